// SPDX-License-Identifier: MIT
// The Linux run loop on its own: sources, timers, modes, stop, wake-ups and
// the end of a thread.
#include "linux/run_loop.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "davevar_platform.h"
#include "test_util.h"

namespace {

using gyre::platform::run_loop;
using gyre::platform::run_loop_clock;
using gyre::platform::run_loop_source;
using gyre::platform::run_loop_timer;
using gyre::platform::run_result;
using stdext::ref_count_ptr;
using testing_util::scaled;
using testing_util::wake_writes;
using namespace std::chrono_literals;

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

// A source that records its performs and can run an action inside them.
struct recorded_source {
  std::vector<int>* log;
  int id;
  std::function<void()> action;
  ref_count_ptr<run_loop_source> source;
  int hand_offs = 0;

  recorded_source(std::vector<int>* l, int i, int order) : log(l), id(i) {
    source = run_loop_source::create(order, {this, &perform, &hand_off});
  }
  static void perform(void* info) {
    auto* self = static_cast<recorded_source*>(info);
    self->log->push_back(self->id);
    if (self->action) self->action();
  }
  static void hand_off(void* info) { ++static_cast<recorded_source*>(info)->hand_offs; }
};

// Every source and timer lives on a run loop of a fresh thread, so tests do
// not share state.
template <class F>
void on_fresh_thread(F body) {
  std::thread(body).join();
}

// The common setup: one source (id 1, order 0) registered on a fresh thread's
// run loop, with its perform log; invalidated when `body` returns.
template <class F>
void with_one_source(F body) {
  on_fresh_thread([&] {
    run_loop& rl = run_loop::current();
    std::vector<int> log;
    recorded_source s(&log, 1, 0);
    rl.add_source(s.source.get());
    body(rl, s, log);
    s.source->invalidate();
  });
}

TEST(RunLoop, SourcesRunInOrderOnceAPassAndNotAfterInvalidation) {
  on_fresh_thread([] {
    run_loop& rl = run_loop::current();
    std::vector<int> log;
    recorded_source late(&log, 3, 30), early(&log, 1, 10), middle(&log, 2, 20);
    for (auto* s : {&late, &early, &middle}) rl.add_source(s->source.get());
    // A source signalled during its own perform waits for the next pass.
    early.action = [&] { early.source->signal(); };
    for (auto* s : {&late, &early, &middle}) s->source->signal();

    EXPECT_EQ(rl.run_in_mode(run_loop::default_mode, 0, false), run_result::timed_out);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));

    early.action = nullptr;
    middle.source->signal();
    middle.source->invalidate();
    log.clear();
    EXPECT_EQ(rl.run_in_mode(run_loop::default_mode, 0, true), run_result::handled_source);
    EXPECT_EQ(log, (std::vector<int>{1}));
    EXPECT_EQ(rl.run_in_mode(run_loop::default_mode, 0, true), run_result::timed_out);
    early.source->invalidate();
    late.source->invalidate();
    EXPECT_EQ(rl.run_in_mode(run_loop::default_mode, 0, false), run_result::finished);
  });
}

TEST(RunLoop, ModesDecideWhatIsServiced) {
  on_fresh_thread([] {
    run_loop& rl = run_loop::current();
    EXPECT_EQ(rl.run_in_mode(run_loop::default_mode, 0, false), run_result::finished);  // nothing registered
    std::vector<int> log;
    recorded_source s(&log, 1, 0);
    rl.add_source(s.source.get());
    s.source->signal();
    EXPECT_EQ(rl.run_in_mode("host.mode", 0, false), run_result::finished);
    EXPECT_TRUE(log.empty());
    // Added after the source was registered, and compared by text.
    gy_run_loop_add_common_mode(std::string("host.mode").c_str());
    EXPECT_EQ(gy_run_loop_run_in_mode("host.mode", 0, 1), gy_run_loop_handled_source);
    EXPECT_EQ(log.size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0.05, 0), gy_run_loop_timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    s.source->invalidate();
  });
}

TEST(RunLoop, StopEndsTheRunningRunOrTheNextOne) {
  with_one_source([](run_loop& rl, recorded_source& s, std::vector<int>& log) {
    rl.stop();  // remembered: the next run ends at once, performing nothing
    s.source->signal();
    EXPECT_EQ(rl.run_in_mode(run_loop::default_mode, 10, false), run_result::stopped);
    EXPECT_TRUE(log.empty());

    // From another thread while blocked.
    ref_count_ptr<run_loop> held(&rl);
    std::thread stopper([held] {
      std::this_thread::sleep_for(20ms);
      held->stop();
    });
    EXPECT_EQ(rl.run_in_mode(run_loop::default_mode, scaled(10000).count() / 1000.0, false), run_result::stopped);
    stopper.join();
    EXPECT_EQ(log.size(), 1u);  // the signalled source ran on the way
  });
}

// A waiting thread, in a run or polling fd() from outside, is woken by a
// signal and wake-up from another thread; a handled wake-up leaves fd()
// quiet again.
TEST(RunLoop, WakeUpFromAnotherThread) {
  with_one_source([](run_loop& rl, recorded_source& s, std::vector<int>& log) {
    ref_count_ptr<run_loop_source> source = s.source;
    ref_count_ptr<run_loop> held(&rl);
    auto signal_later = [&] {
      return std::thread([source, held] {
        std::this_thread::sleep_for(20ms);
        for (int i = 0; i < 3; ++i) {
          source->signal();
          held->wake_up();
        }
      });
    };

    // A lost wake-up shows as the wait running to its bound: generous beside
    // the 20 ms until the signal, and the first miss ends the test.
    const auto bound = scaled(2000);
    std::thread t = signal_later();
    const run_result woken = rl.run_in_mode(run_loop::default_mode, bound.count() / 1000.0, true);
    t.join();
    ASSERT_EQ(woken, run_result::handled_source) << "a run not woken within " << bound.count() << " ms";
    rl.run_in_mode(run_loop::default_mode, 0, false);  // signals that came after the return

    EXPECT_FALSE(readable(rl.fd(), 0));
    t = signal_later();
    const bool polled = readable(rl.fd(), static_cast<int>(bound.count()));
    t.join();
    ASSERT_TRUE(polled) << "fd() not readable within " << bound.count() << " ms";
    EXPECT_EQ(gy_run_loop_fd(), rl.fd());
    EXPECT_EQ(gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0), gy_run_loop_timed_out);
    EXPECT_FALSE(readable(rl.fd(), 0));
    EXPECT_GE(log.size(), 2u);
  });
}

// A wake-up writes the eventfd only when the thread may be blocked and no
// write is pending: never while it is inside a run and will look again, and
// once however many come while it waits.
TEST(RunLoop, AWakeUpCostsAtMostOneWrite) {
  with_one_source([](run_loop& rl, recorded_source& s, std::vector<int>&) {
    ref_count_ptr<run_loop_source> source = s.source;
    ref_count_ptr<run_loop> held(&rl);
    auto hammer = [&] {
      std::thread([source, held] {
        for (int i = 0; i < 1000; ++i) {
          source->signal();
          held->wake_up();
        }
      }).join();
    };
    const long before = wake_writes(rl.fd());
    hammer();  // not running: the first one writes
    EXPECT_EQ(wake_writes(rl.fd()), before + 1);
    rl.run_in_mode(run_loop::default_mode, 0, false);
    EXPECT_EQ(wake_writes(rl.fd()), before + 1);

    s.action = hammer;  // inside the run: none
    s.source->signal();
    rl.run_in_mode(run_loop::default_mode, 0, true);
    s.action = nullptr;
    // Leaving with the source signalled again makes fd() readable: one write.
    EXPECT_EQ(wake_writes(rl.fd()), before + 2);
    EXPECT_TRUE(readable(rl.fd(), 0));
    rl.run_in_mode(run_loop::default_mode, 0, false);
    EXPECT_FALSE(readable(rl.fd(), 0));
  });
}

// ---- the spin before a sleep ---------------------------------------------

// Forces every wait to spin for `window` (zero: to sleep at once) while it
// lives.
class forced_spin {
 public:
  explicit forced_spin(std::chrono::nanoseconds window) { run_loop::set_spin_window_for_testing(window); }
  ~forced_spin() { run_loop::set_spin_window_for_testing(-1ns); }
  forced_spin(const forced_spin&) = delete;
  forced_spin& operator=(const forced_spin&) = delete;
};

// A thread running its run loop with one source, whose performs count.
class running_run_loop {
 public:
  running_run_loop() {
    thread_ = std::thread([this] {
      run_loop& rl = run_loop::current();
      source_ = run_loop_source::create(0, {this, &perform, nullptr});
      rl.add_source(source_.get());
      held_ = ref_count_ptr<run_loop>(&rl);
      ready_.store(true);
      rl.run();
      source_->invalidate();
    });
    while (!ready_.load()) std::this_thread::yield();
  }
  ~running_run_loop() {
    held_->stop();
    thread_.join();
  }
  void post() {
    source_->signal();
    held_->wake_up();
  }
  run_loop& loop() { return *held_; }
  int performs() const { return performs_.load(); }

 private:
  static void perform(void* info) { static_cast<running_run_loop*>(info)->performs_.fetch_add(1); }
  std::thread thread_;
  ref_count_ptr<run_loop_source> source_;
  ref_count_ptr<run_loop> held_;
  std::atomic<bool> ready_{false};
  std::atomic<int> performs_{0};
};

// A post to a thread that spins is seen without a write of the eventfd; one
// to a thread that sleeps still wakes it, with one write. Either way the
// source is performed once.
TEST(RunLoopSpin, APostClaimsASpinningThreadAndWakesASleepingOne) {
  struct wake_case {
    const char* name;
    std::chrono::nanoseconds window;
    run_loop::wake_state waits_in;
    long writes;
  };
  const wake_case cases[] = {
      {"spinning", std::chrono::duration_cast<std::chrono::nanoseconds>(scaled(60000)), run_loop::spinning, 0},
      {"sleeping", 0ns, run_loop::waiting, 1},
  };
  for (const wake_case& c : cases) {
    SCOPED_TRACE(c.name);
    const forced_spin forced(c.window);
    running_run_loop r;
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(testing_util::eventually([&] { return r.loop().state() == c.waits_in; }));
      const long before = wake_writes(r.loop().fd());
      const int performs = r.performs();
      r.post();
      ASSERT_TRUE(testing_util::eventually([&] { return r.performs() == performs + 1; }));
      EXPECT_EQ(wake_writes(r.loop().fd()), before + c.writes);
    }
  }
}

// A thread woken every 20 us, well inside the spin's window, would spin a
// whole core for a few microseconds of latency: once its spins have used
// their budget of a period it sleeps, and the posts of the rest of the
// period wake it with a write.
TEST(RunLoopSpin, ASteadyFeedSpinsOnlyItsBudget) {
  running_run_loop r;
  constexpr int posts = 2000;
  const long before = wake_writes(r.loop().fd());
  for (int i = 0; i < posts; ++i) {
    r.post();
    while (r.performs() != i + 1) std::this_thread::yield();
    const auto next = std::chrono::steady_clock::now() + 20us;
    while (std::chrono::steady_clock::now() < next) {
    }
  }
  EXPECT_GT(wake_writes(r.loop().fd()) - before, posts / 4);
}

// A stop from another thread that lands in the pass, the spin or the sleep
// ends exactly one run, and none is lost.
TEST(RunLoopSpin, AStopRacingTheSpinIsNeverLost) {
  const int rounds = testing_util::time_scale() > 1 ? 2000 : 4000;
  std::atomic<int> ended{0};
  std::atomic<run_loop*> target{nullptr};
  const forced_spin forced(20us);
  std::thread runner([&] {
    run_loop& rl = run_loop::current();
    const auto source = run_loop_source::create(0, {nullptr, [](void*) {}, nullptr});
    rl.add_source(source.get());
    target.store(&rl);
    for (int i = 0; i < rounds; ++i) {
      rl.run();
      ended.fetch_add(1);
    }
    source->invalidate();
  });
  while (target.load() == nullptr) std::this_thread::yield();
  const ref_count_ptr<run_loop> rl(target.load());
  std::mt19937 random(11);
  for (int i = 0; i < rounds; ++i) {
    // Up to twice the window: some stops land in the spin, some after it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 40);
    while (std::chrono::steady_clock::now() < until) {
    }
    rl->stop();
    const auto deadline = std::chrono::steady_clock::now() + scaled(10000);
    while (ended.load() != i + 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stop " << i << " was lost";
      std::this_thread::yield();
    }
  }
  runner.join();
}

TEST(RunLoop, ExceptionsLeaveTheRunLoopUsable) {
  with_one_source([](run_loop& rl, recorded_source& s, std::vector<int>& log) {
    s.action = [] { throw std::runtime_error("from perform"); };
    s.source->signal();
    EXPECT_THROW(rl.run_in_mode(run_loop::default_mode, 1, false), std::runtime_error);
    s.action = nullptr;
    s.source->signal();
    EXPECT_EQ(rl.run_in_mode(run_loop::default_mode, 0, true), run_result::handled_source);
    EXPECT_EQ(log.size(), 2u);
  });
}

// invalidate_or_hand_off declines while the source performs on its thread and
// the hand-off runs there right after; otherwise it invalidates at once.
TEST(RunLoop, InvalidateOrHandOffOrdersAgainstAPerform) {
  std::mutex m;
  std::condition_variable cv;
  bool performing = false, answered = false, declined = false;
  std::vector<int> log;
  recorded_source s(&log, 1, 0);
  std::thread owner([&] {
    run_loop::current().add_source(s.source.get());
    s.action = [&] {
      std::unique_lock lock(m);
      performing = true;
      cv.notify_all();
      cv.wait(lock, [&] { return answered; });
      EXPECT_EQ(s.hand_offs, 0);
    };
    s.source->signal();
    run_loop::current().run_in_mode(run_loop::default_mode, 0, false);
    EXPECT_EQ(s.hand_offs, 1);
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return performing; });
    declined = !s.source->invalidate_or_hand_off();
    answered = true;
    cv.notify_all();
  }
  owner.join();
  EXPECT_TRUE(declined);
  EXPECT_TRUE(s.source->invalidate_or_hand_off());  // idle now
}

// ---- timers -------------------------------------------------------------------

struct timer_log {
  std::vector<int> ids;
  std::vector<run_loop_clock::time_point> times;
  int retained = 0;
  int released = 0;
};

struct recorded_timer {
  timer_log* log;
  int id;
  std::function<void(run_loop_timer*)> action;
  ref_count_ptr<run_loop_timer> timer;

  recorded_timer(timer_log* l, int i, run_loop_clock::time_point fire, run_loop_clock::duration interval)
      : log(l), id(i) {
    timer = run_loop_timer::create(fire, interval, &callout, {this, &retain, &release});
  }
  static void callout(run_loop_timer* t, void* info) {
    auto* self = static_cast<recorded_timer*>(info);
    self->log->ids.push_back(self->id);
    self->log->times.push_back(run_loop_clock::now());
    if (self->action) self->action(t);
  }
  static const void* retain(const void* info) {
    ++static_cast<const recorded_timer*>(info)->log->retained;
    return info;
  }
  static void release(const void* info) { ++static_cast<const recorded_timer*>(info)->log->released; }
};

// Runs the calling thread's run loop until `done` or a generous deadline.
template <class Pred>
void run_until(Pred done) {
  const auto deadline = run_loop_clock::now() + scaled(10000);
  while (!done() && run_loop_clock::now() < deadline)
    run_loop::current().run_in_mode(run_loop::default_mode, 0.01, false);
}

// Due timers fire by fire date, ties in the order they were added; a fired
// one-shot timer stays valid, to be scheduled again, and gives its context
// back once, when it is invalidated or destroyed. Half are due at once and
// leave the heap together; the rest, spread over 40 ms from a little later,
// stay in the heap rebuilt without them, where they are still found and
// removed by position and fire in order, a few at a time.
TEST(RunLoopTimers, FireInDeadlineThenStartOrder) {
  on_fresh_thread([] {
    timer_log log;
    std::vector<std::unique_ptr<recorded_timer>> timers;
    for (int id = 0; id < 2000; ++id) {
      timers.push_back(std::make_unique<recorded_timer>(&log, id, run_loop_clock::time_point::max(),
                                                        run_loop_clock::duration::zero()));
      run_loop::current().bind_timer(timers.back()->timer.get());
    }
    const auto past = run_loop_clock::now() - 1s;
    const auto soon = run_loop_clock::now() + 50ms;
    std::mt19937 random(7);
    std::vector<std::pair<run_loop_clock::time_point, int>> expected;  // (fire date, id)
    for (int id = 0; id < 2000; ++id) {
      const auto date = id % 2 == 0 ? past + std::chrono::microseconds(random() % 50)
                                    : soon + std::chrono::microseconds(random() % 40000);
      timers[id]->timer->schedule(date, run_loop_clock::duration::zero());
      expected.emplace_back(date, id);
    }
    const auto forget = [&](int id) {
      timers[id]->timer->invalidate();
      timers[id]->timer->invalidate();
      expected.erase(std::find_if(expected.begin(), expected.end(), [id](auto e) { return e.second == id; }));
    };
    // Stopped before firing: never fires, context given back once.
    forget(4);
    forget(5);
    std::stable_sort(expected.begin(), expected.end(), [](auto a, auto b) { return a.first < b.first; });
    std::vector<int> ids;
    for (auto [date, id] : expected) ids.push_back(id);

    run_loop::current().run_in_mode(run_loop::default_mode, 0, false);
    EXPECT_EQ(log.ids, std::vector<int>(ids.begin(), ids.begin() + 999));  // the past ones
    for (const int id : {7, 1001, 1999}) {
      forget(id);
      ids.erase(std::find(ids.begin(), ids.end(), id));
    }
    run_until([&] { return log.ids.size() == ids.size(); });
    EXPECT_EQ(log.ids, ids);
    EXPECT_EQ(log.retained, 2000);
    EXPECT_EQ(log.released, 5);
    EXPECT_EQ(run_loop::current().run_in_mode(run_loop::default_mode, 0, false), run_result::finished);
    timers.clear();
    EXPECT_EQ(log.released, 2000);
  });
}

// Timers due together leave the heap in one batch; what a callout does to
// those still waiting in it counts as it would in the heap: freed, stopped or
// moved, they do not fire from it; moved to now, one waits for the next pass,
// or fires in a run nested in the callout, in fire-date order with a timer
// started earlier than the rest.
TEST(RunLoopTimers, CalloutsChangeTimersWaitingInTheSameBatch) {
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested);
    on_fresh_thread([nested] {
      run_loop& rl = run_loop::current();
      timer_log log;
      const auto base = run_loop_clock::now() - 1s;
      const auto once = run_loop_clock::duration::zero();
      std::vector<std::unique_ptr<recorded_timer>> t;
      for (int id = 0; id < 10; ++id) {
        t.push_back(std::make_unique<recorded_timer>(&log, id, base + id * 1us, once));
        rl.add_timer(t.back()->timer.get());
      }
      t.push_back(std::make_unique<recorded_timer>(&log, 10, base - 1us, once));
      t[0]->action = [&](run_loop_timer*) {
        t[2]->timer->invalidate();
        t[2]->timer.reset();  // the batch's reference is the last
        t[3]->timer->unschedule();
        t[4]->timer->schedule(run_loop_clock::now(), once);
        t[5]->timer->schedule(run_loop_clock::now() + 1h, once);
        t[6]->timer->schedule(run_loop_clock::now(), once);
        t[6]->timer->unschedule();
      };
      t[1]->action = [&](run_loop_timer*) {
        if (!nested) return;
        rl.add_timer(t[10]->timer.get());
        rl.run_in_mode(run_loop::default_mode, 0, false);
      };
      rl.run_in_mode(run_loop::default_mode, 0, false);
      EXPECT_EQ(log.ids, nested ? (std::vector<int>{0, 1, 10, 7, 8, 9, 4}) : (std::vector<int>{0, 1, 7, 8, 9}));
      log.ids.clear();
      rl.run_in_mode(run_loop::default_mode, 0, false);
      EXPECT_EQ(log.ids, nested ? std::vector<int>{} : std::vector<int>{4});
      EXPECT_EQ(log.released, 1);
      for (auto& r : t) {
        if (r->timer) r->timer->invalidate();
      }
      EXPECT_EQ(log.released, 11);
    });
  }
}

// The n-th firing is due at start + n * interval: never early, and firings the
// thread was too busy for are skipped, not bunched.
TEST(RunLoopTimers, RepeatingKeepsItsScheduleAndSkipsMissedFirings) {
  on_fresh_thread([] {
    timer_log log;
    const auto interval = 20ms;
    const auto first = run_loop_clock::now() + interval;
    recorded_timer t(&log, 1, first, interval);
    t.action = [&](run_loop_timer* self) {
      if (log.times.size() == 1) std::this_thread::sleep_for(3 * interval + 5ms);  // busy past three slots
      if (log.times.size() == 4) self->invalidate();
    };
    run_loop::current().add_timer(t.timer.get());
    run_until([&] { return log.times.size() >= 4; });
    ASSERT_EQ(log.times.size(), 4u);
    EXPECT_GE(log.times[0], first);
    // After the busy firing the schedule resumes at its own slots.
    EXPECT_GE(log.times[1], first + 4 * interval);
    EXPECT_GE(log.times[2], first + 5 * interval);
    EXPECT_GE(log.times[3], first + 6 * interval);
    EXPECT_EQ(log.released, 1);
  });
}

TEST(RunLoopTimers, AddedFromAnotherThreadWakesTheRunLoop) {
  on_fresh_thread([] {
    timer_log log;
    ref_count_ptr<run_loop> held(&run_loop::current());
    std::vector<int> unused;
    recorded_source keep(&unused, 0, 0);  // so that the run is not finished
    held->add_source(keep.source.get());
    recorded_timer t(&log, 1, run_loop_clock::now() + 30ms, run_loop_clock::duration::zero());
    std::thread adder([&] { held->add_timer(t.timer.get()); });
    adder.join();
    run_until([&] { return !log.ids.empty(); });
    EXPECT_EQ(log.ids.size(), 1u);
    keep.source->invalidate();
  });
}

// A run nested in a perform serves timers and other sources, but not the
// source whose perform it is in.
TEST(RunLoop, NestedRunInsideAPerform) {
  on_fresh_thread([] {
    run_loop& rl = run_loop::current();
    std::vector<int> log;
    recorded_source outer(&log, 1, 0), other(&log, 2, 1);
    rl.add_source(outer.source.get());
    rl.add_source(other.source.get());
    timer_log fired;
    recorded_timer t(&fired, 7, run_loop_clock::now(), run_loop_clock::duration::zero());
    rl.add_timer(t.timer.get());
    outer.action = [&] {
      outer.source->signal();
      other.source->signal();
      EXPECT_EQ(rl.run_in_mode(run_loop::default_mode, 0, false), run_result::timed_out);
      EXPECT_EQ(fired.ids, std::vector<int>{7});
    };
    outer.source->signal();
    rl.run_in_mode(run_loop::default_mode, 0, false);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
    outer.action = nullptr;
    rl.run_in_mode(run_loop::default_mode, 0, false);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 1}));  // signalled inside its own perform
    outer.source->invalidate();
    other.source->invalidate();
  });
}

// A run loop outlives its thread for those holding it; the thread's end
// invalidates what is still registered, and later registrations at once.
TEST(RunLoop, ThreadEndInvalidatesEverything) {
  timer_log log;
  std::vector<int> performs;
  recorded_source s(&performs, 1, 0);
  recorded_timer t(&log, 1, run_loop_clock::now() + 1h, 1s);
  ref_count_ptr<run_loop> held;
  std::thread([&] {
    held = ref_count_ptr<run_loop>(&run_loop::current());
    held->add_source(s.source.get());
    held->add_timer(t.timer.get());
    EXPECT_TRUE(held->is_current());
  }).join();
  EXPECT_FALSE(held->is_current());
  EXPECT_EQ(log.released, 1);
  EXPECT_FALSE(held->with_thread_alive([] {}));
  s.source->signal();
  held->wake_up();
  EXPECT_TRUE(s.source->invalidate_or_hand_off());

  recorded_timer late(&log, 2, run_loop_clock::now(), run_loop_clock::duration::zero());
  held->add_timer(late.timer.get());
  EXPECT_EQ(log.released, 2);
  EXPECT_TRUE(performs.empty());
  EXPECT_TRUE(log.ids.empty());
}

TEST(RunLoop, MainRunLoopIsReachableFromAnyThread) {
  run_loop* on_main = &run_loop::current();  // gtest runs tests on the main thread
  ASSERT_EQ(::gettid(), ::getpid());
  run_loop* seen = nullptr;
  std::thread([&] {
    seen = run_loop::main().get();
    EXPECT_NE(&run_loop::current(), seen);
    EXPECT_FALSE(seen->is_current());
  }).join();
  EXPECT_EQ(seen, on_main);
  EXPECT_TRUE(on_main->is_current());
}

}  // namespace
