// Fiber loops through the C interface: creation, refused operations, order
// and parallelism, waits, the current loop, lifetimes, observers, async
// handles and fiber timers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apple/fiber_loop_apple.h"
#include "davevar.h"
#include "linux/dispatch.h"
#include "test_util.h"

namespace {

using testing_util::assert_capture;
using testing_util::eventually;
using testing_util::gate;
using testing_util::scaled;
using clock_type = std::chrono::steady_clock;

// Holds a weak reference, to see when a loop is destroyed.
stdext::ref_weak_ptr<gyre::gy_loop> watch(gy_loop_opaque* loop) {
  return stdext::ref_weak_ptr<gyre::gy_loop>(gyre::gy_loop::from(loop));
}

TEST(FiberCreate, QueueKindFlags) {
  EXPECT_EQ(gy_fiber_create(0), nullptr);
  EXPECT_EQ(gy_fiber_create(loop_debug), nullptr);
  EXPECT_EQ(gy_fiber_create(loop_io), nullptr);
  for (int flags : {+loop_serial, +loop_concurrent, loop_debug | loop_serial, loop_serial | loop_concurrent | 64}) {
    gy_loop_opaque* loop = gy_fiber_create(flags);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(gy_loop_get_flag(loop), flags);
    EXPECT_EQ(gy_loop_current(), nullptr);  // the creating thread's slot is untouched
    EXPECT_EQ(gy_loop_add_ref(loop), 2);
    EXPECT_EQ(gy_loop_release(loop), 1);
    EXPECT_EQ(gy_loop_release(loop), 0);
  }
}

TEST(FiberLoop, RunRunOnceAndStopAreRefused) {
  struct row {
    int flags;
    std::vector<std::string> reports;
  };
  for (const row& r : {row{loop_serial, {}}, row{loop_serial | loop_debug,
                                                 {"fiber do not support run", "fiber do not support run_once",
                                                  "fiber do not support stop"}}}) {
    assert_capture asserts;
    gy_loop_opaque* loop = gy_fiber_create(r.flags);
    std::atomic<int> ran{0};
    gy_loop_submit(
        loop, [](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &ran);
    gy_fiber_wait(loop, -1);
    EXPECT_EQ(gy_loop_run(loop), -1);
    EXPECT_EQ(gy_loop_run_once(loop), -1);
    gy_loop_stop(loop, 7);
    EXPECT_EQ(asserts.descriptions(), r.reports);
    EXPECT_EQ(ran.load(), 1);
    gy_loop_release(loop);
  }
}

// Both the serial flag and both flags together give a loop whose tasks run in
// submission order and never overlap.
TEST(FiberLoop, SerialTasksRunInOrderWithoutOverlap) {
  for (int flags : {+loop_serial, loop_serial | loop_concurrent}) {
    gy_loop_opaque* loop = gy_fiber_create(flags);
    struct state {
      std::atomic<int> in_flight{0};
      int next = 0;
      int faults = 0;
    } s;
    constexpr int n = 20000;
    struct item {
      state* s;
      int index;
    };
    std::vector<item> items(n);
    for (int i = 0; i < n; ++i) {
      items[i] = item{&s, i};
      gy_loop_submit(
          loop,
          [](void* c) {
            auto* it = static_cast<item*>(c);
            if (it->s->in_flight.fetch_add(1) != 0 || it->s->next != it->index) ++it->s->faults;
            it->s->next = it->index + 1;
            it->s->in_flight.fetch_sub(1);
          },
          &items[i]);
    }
    gy_fiber_wait(loop, -1);
    EXPECT_EQ(s.next, n);
    EXPECT_EQ(s.faults, 0);
    gy_loop_release(loop);
  }
}

TEST(FiberLoop, ConcurrentTasksRunAtOnce) {
  gy_loop_opaque* loop = gy_fiber_create(loop_concurrent);
  struct state {
    std::atomic<int> started{0};
    std::atomic<int> met{0};
  } s;
  auto meet = [](void* c) {
    auto* s = static_cast<state*>(c);
    s->started.fetch_add(1);
    if (eventually([s] { return s->started.load() == 2; })) s->met.fetch_add(1);
  };
  gy_loop_submit(loop, meet, &s);
  gy_loop_submit(loop, meet, &s);
  gy_fiber_wait(loop, -1);
  EXPECT_EQ(s.met.load(), 2);
  gy_loop_release(loop);
}

// A task that holds the fiber until the test opens its gate stands for one
// that runs for a second, without tying the test to the machine's speed.
TEST(FiberLoop, WaitZeroLimitedAndUnlimited) {
  gy_loop_opaque* loop = gy_fiber_create(loop_concurrent);
  gate g;
  std::atomic<bool> done{false};
  struct work {
    gate* g;
    std::atomic<bool>* done;
  } w{&g, &done};
  gy_loop_submit(
      loop,
      [](void* c) {
        auto* w = static_cast<work*>(c);
        w->g->pass();
        *w->done = true;
      },
      &w);

  auto t0 = clock_type::now();
  gy_fiber_wait(loop, 0);
  EXPECT_LT(clock_type::now() - t0, scaled(500));
  t0 = clock_type::now();
  gy_fiber_wait(loop, 50);
  const auto waited = clock_type::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  EXPECT_LT(waited, scaled(2000));
  EXPECT_FALSE(done.load());

  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    g.open();
  });
  gy_fiber_wait(loop, -1);
  EXPECT_TRUE(done.load());
  opener.join();
  gy_loop_release(loop);
}

// From inside its own task, an unlimited wait would wait for itself: it
// returns at once, on both queue kinds.
TEST(FiberLoop, UnlimitedWaitFromItsOwnTaskReturns) {
  for (int flags : {+loop_serial, +loop_concurrent}) {
    gy_loop_opaque* loop = gy_fiber_create(flags);
    std::atomic<bool> returned{false};
    struct ctx {
      gy_loop_opaque* loop;
      std::atomic<bool>* returned;
    } c{loop, &returned};
    gy_loop_submit(
        loop,
        [](void* p) {
          auto* c = static_cast<ctx*>(p);
          gy_fiber_wait(c->loop, -1);
          *c->returned = true;
        },
        &c);
    EXPECT_TRUE(eventually([&] { return returned.load(); }));
    gy_fiber_wait(loop, -1);
    gy_loop_release(loop);
  }
}

// The same from a timer callback of a serial loop, which holds up the task
// queued behind it: waiting for that task would never end.
TEST(FiberLoop, UnlimitedWaitFromATimerCallbackReturns) {
  static gy_loop_opaque* loop;
  static std::atomic<bool> returned;
  loop = gy_fiber_create(loop_serial);
  returned = false;
  gy_timer_opaque* timer = gy_timer_create(loop);
  gy_timer_start(
      timer,
      [](gy_timer_opaque*) {
        gy_loop_submit(
            loop, [](void*) {}, nullptr);
        gy_fiber_wait(loop, -1);
        returned = true;
      },
      1, 0);
  EXPECT_TRUE(eventually([] { return returned.load(); }));
  gy_fiber_wait(loop, -1);
  gy_timer_free(timer);
  gy_loop_release(loop);
}

// ---- The current loop -----------------------------------------------------------

// The pool is shrunk to one worker so that a probe that runs after a callback
// runs on the same thread and shows the slot that the callback left behind.
struct CurrentLoop : ::testing::Test {
  void SetUp() override { gyre::platform::dispatch_set_pool_size(1); }
  void TearDown() override { gyre::platform::dispatch_set_pool_size(0); }

  struct seen {
    std::thread::id thread;
    gy_loop_opaque* current = nullptr;
  };

  // Probes raw dispatch functions until one runs on `thread`; returns whether
  // one did, with `dirty` counting probes that found a loop in their slot.
  static bool probe_thread(std::thread::id thread, int& dirty) {
    namespace d = gyre::platform;
    d::dispatch_queue_t queue = d::dispatch_queue_create(d::dispatch_queue_attr::serial);
    d::dispatch_group_t group = d::dispatch_group_create();
    bool found = false;
    for (int i = 0; i < 1000 && !found; ++i) {
      seen s;
      d::dispatch_group_async_f(group, queue, &s, [](void* c) {
        *static_cast<seen*>(c) = seen{std::this_thread::get_id(), gy_loop_current()};
      });
      d::dispatch_group_wait(group, d::dispatch_time_forever);
      if (s.current != nullptr) ++dirty;
      found = s.thread == thread;
    }
    d::dispatch_release(group);
    d::dispatch_release(queue);
    return found;
  }
};

TEST_F(CurrentLoop, IsTheFiberLoopInTasksAndRestoredAfter) {
  gy_loop_opaque* loop = gy_fiber_create(loop_serial);
  seen in_task;
  gy_loop_submit(
      loop,
      [](void* c) {
        *static_cast<seen*>(c) = seen{std::this_thread::get_id(), gy_loop_current()};
      },
      &in_task);
  gy_fiber_wait(loop, -1);
  EXPECT_EQ(in_task.current, loop);
  EXPECT_EQ(gy_loop_current(), nullptr);
  int dirty = 0;
  EXPECT_TRUE(probe_thread(in_task.thread, dirty));
  EXPECT_EQ(dirty, 0);
  gy_loop_release(loop);
}

TEST_F(CurrentLoop, IsTheFiberLoopInTimerCallbacksAndRestoredAfter) {
  gy_loop_opaque* loop = gy_fiber_create(loop_concurrent);
  gy_timer_opaque* timer = gy_timer_create(loop);
  static seen in_callback;
  static std::atomic<bool> fired;
  fired = false;
  gy_timer_start(
      timer,
      [](gy_timer_opaque*) {
        in_callback = seen{std::this_thread::get_id(), gy_loop_current()};
        fired = true;
      },
      1, 0);
  ASSERT_TRUE(eventually([] { return fired.load(); }));
  EXPECT_EQ(in_callback.current, loop);
  int dirty = 0;
  EXPECT_TRUE(probe_thread(in_callback.thread, dirty));
  EXPECT_EQ(dirty, 0);
  gy_timer_free(timer);
  gy_loop_release(loop);
}

// A wrapper run on a thread whose slot holds another loop puts that loop back.
TEST(FiberLoopTask, PutsThePreviousLoopBack) {
  gy_loop_opaque* loop = gy_fiber_create(loop_serial);
  testing_util::manual_loop other;
  gyre::gy_loop::thread_local_loop.store(&other);
  static gy_loop_opaque* inside;
  inside = nullptr;
  stdext::ref_count_ptr<gyre::gy_task> wrapper(new gyre::fiber_loop_task(
      new gyre::simple_task([](void*) { inside = gy_loop_current(); }, nullptr), gyre::gy_loop::from(loop)));
  wrapper->run();
  EXPECT_EQ(inside, loop);
  EXPECT_EQ(gyre::gy_loop::current(), &other);
  gyre::gy_loop::thread_local_loop.store(nullptr);
  wrapper.reset();
  gy_loop_release(loop);
}

TEST(FiberLoop, LoopCreateInATaskReturnsTheFiberLoop) {
  gy_loop_opaque* loop = gy_fiber_create(loop_serial);
  struct result {
    gy_loop_opaque* created = nullptr;
    long long count = 0;
  } r;
  gy_loop_submit(
      loop,
      [](void* c) {
        auto* r = static_cast<result*>(c);
        r->created = gy_loop_create(loop_io);
        r->count = gy_loop_release(r->created);
      },
      &r);
  gy_fiber_wait(loop, -1);
  EXPECT_EQ(r.created, loop);
  EXPECT_EQ(r.count, 2);  // the host's and the running task's
  gy_loop_release(loop);
}

// The host lets go while tasks wait behind a held one: they all still run with
// the loop current, and the loop goes after the last.
TEST(FiberLoop, HostReleaseWithTasksPending) {
  gy_loop_opaque* loop = gy_fiber_create(loop_serial);
  const auto weak = watch(loop);
  gate g;
  gy_loop_submit(loop, gate::pass_fn, &g);
  struct state {
    gy_loop_opaque* loop;
    std::atomic<int> ran{0};
    std::atomic<int> not_current{0};
  } s;
  s.loop = loop;
  for (int i = 0; i < 100; ++i) {
    gy_loop_submit(
        loop,
        [](void* c) {
          auto* s = static_cast<state*>(c);
          if (gy_loop_current() != s->loop) s->not_current.fetch_add(1);
          s->ran.fetch_add(1);
        },
        &s);
  }
  EXPECT_GT(gy_loop_release(loop), 0);
  EXPECT_FALSE(weak.expired());
  g.open();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_EQ(s.ran.load(), 100);
  EXPECT_EQ(s.not_current.load(), 0);
}

// ---- Observers, the callback-context hook and async handles ---------------------

struct recorded {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

struct ObservedLoop : ::testing::Test {
  gy_loop_opaque* loop = gy_fiber_create(loop_serial);
  recorded log;
  static inline std::atomic<int> hook_calls{0};

  void SetUp() override {
    for (const char* name : {"A", "B"}) names_.emplace_back(this, name);
    for (auto& n : names_) {
      gy_loop_observer o{};
      o.before = before_;
      o.after = after_;
      o.data = &n;
      ASSERT_NE(gy_loop_add_observer(loop, &o), nullptr);
    }
    gy_loop_set_callback_context(loop, [](void (*fn)(void*), void* arg) {
      hook_calls.fetch_add(1);
      fn(arg);
    });
  }
  void TearDown() override {
    EXPECT_EQ(hook_calls.load(), 0);
    gy_loop_release(loop);
  }

  std::vector<std::string> expected(gy_callback_kind kind, const std::string& inner) {
    const std::string k = std::to_string(kind);
    return {"before A " + k + " loop", "before B " + k + " loop", inner, "after B ctx B", "after A ctx A"};
  }

 private:
  static void* before_(const gy_callback_info* info, void* data) {
    auto* self = static_cast<std::pair<ObservedLoop*, const char*>*>(data);
    self->first->log.add(std::string("before ") + self->second + " " + std::to_string(info->kind) +
                         (info->loop == self->first->loop ? " loop" : " other"));
    return const_cast<char*>(self->second);
  }
  static void after_(const gy_callback_info*, void* context, void* data) {
    auto* self = static_cast<std::pair<ObservedLoop*, const char*>*>(data);
    self->first->log.add(std::string("after ") + self->second + " ctx " + static_cast<const char*>(context));
  }
  std::vector<std::pair<ObservedLoop*, const char*>> names_;
};

TEST_F(ObservedLoop, TaskTimerAndAsyncAreAnnounced) {
  gy_loop_submit(
      loop, [](void* c) { static_cast<recorded*>(c)->add("task"); }, &log);
  gy_fiber_wait(loop, -1);
  EXPECT_EQ(log.take(), expected(gy_callback_task, "task"));

  static recorded* timer_log;
  timer_log = &log;
  gy_timer_opaque* timer = gy_timer_create(loop);
  gy_timer_start(
      timer, [](gy_timer_opaque*) { timer_log->add("timer"); }, 1, 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(log.mutex);
    return log.events.size() == 5;
  }));
  EXPECT_EQ(log.take(), expected(gy_callback_timer, "timer"));
  gy_timer_free(timer);

  gy_async_opaque* async = gy_async_create(loop, [](gy_async_opaque* self) {
    static_cast<recorded*>(gy_async_get_data(self))->add(gy_loop_current() ? "async current" : "async none");
  });
  gy_async_set_data(async, &log);
  gy_async_post(async);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(log.mutex);
    return log.events.size() == 5;
  }));
  gy_fiber_wait(loop, -1);
  EXPECT_EQ(log.take(), expected(gy_callback_async, "async current"));
  gy_async_free(async);
}

TEST(FiberAsync, PostAfterTheLoopIsGoneDoesNothing) {
  gy_loop_opaque* loop = gy_fiber_create(loop_concurrent);
  static std::atomic<int> calls;
  calls = 0;
  gy_async_opaque* async = gy_async_create(loop, [](gy_async_opaque*) { calls.fetch_add(1); });
  for (int i = 0; i < 3; ++i) {
    gy_async_post(async);
    ASSERT_TRUE(eventually([&] { return calls.load() == i + 1; }));
    gy_fiber_wait(loop, -1);
  }
  gy_loop_release(loop);
  gy_async_post(async);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 3);
  gy_async_free(async);
}

// ---- Fiber timers -----------------------------------------------------------------

struct FiberTimerOnLoop : ::testing::Test {
  gy_loop_opaque* loop = gy_fiber_create(loop_serial);
  gy_timer_opaque* timer = gy_timer_create(loop);
  static inline std::atomic<int> first{0};
  static inline std::atomic<int> second{0};
  static void count_first(gy_timer_opaque*) { first.fetch_add(1); }
  static void count_second(gy_timer_opaque*) { second.fetch_add(1); }
  void SetUp() override {
    first = 0;
    second = 0;
  }
  void TearDown() override {
    if (timer) gy_timer_free(timer);
    if (loop) gy_loop_release(loop);
  }
};

TEST_F(FiberTimerOnLoop, OneShotFiresOnceAfterItsDelay) {
  EXPECT_EQ(gy_timer_get_data(timer), nullptr);
  gy_timer_stop(timer);  // never started: nothing
  const auto t0 = clock_type::now();
  gy_timer_start(timer, count_first, 100, 0);
  ASSERT_TRUE(eventually([] { return first.load() == 1; }));
  EXPECT_GE(clock_type::now() - t0, std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(first.load(), 1);
  gy_timer_stop(timer);
  gy_timer_stop(timer);
}

TEST_F(FiberTimerOnLoop, RepeatsUntilStoppedThenStartsAgain) {
  gy_timer_start(timer, count_first, 1, 20);
  ASSERT_TRUE(eventually([] { return first.load() >= 4; }));
  gy_timer_stop(timer);
  gy_fiber_wait(loop, -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a firing taken before the stop may still end
  const int at_stop = first.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(first.load(), at_stop);

  gy_timer_start(timer, count_second, 30, 0);  // a new source on a new schedule
  ASSERT_TRUE(eventually([] { return second.load() == 1; }));
  EXPECT_EQ(first.load(), at_stop);
}

TEST_F(FiberTimerOnLoop, RestartReplacesCallbackAndSchedule) {
  gy_timer_start(timer, count_first, 100, 0);
  gy_timer_start(timer, count_second, 10000, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(first.load() + second.load(), 0);
  gy_timer_start(timer, count_second, 1, 0);
  ASSERT_TRUE(eventually([] { return second.load() == 1; }));
  EXPECT_EQ(first.load(), 0);
}

TEST_F(FiberTimerOnLoop, RestartAndFreeFromItsOwnCallback) {
  gy_timer_start(
      timer,
      [](gy_timer_opaque* t) {
        if (first.fetch_add(1) == 0) {
          gy_timer_start(t, count_first, 1, 0);
        } else {
          gy_timer_free(t);
        }
      },
      1, 0);
  ASSERT_TRUE(eventually([] { return first.load() == 2; }));
  timer = nullptr;  // freed by its callback
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(first.load(), 2);
}

// The loop goes while a repeating timer is armed: no callback runs after, and
// the timer stays safe to start and free.
TEST_F(FiberTimerOnLoop, LoopGoneWhileArmed) {
  gy_timer_start(timer, count_first, 1, 10);
  ASSERT_TRUE(eventually([] { return first.load() >= 2; }));
  const auto weak = watch(loop);
  gy_loop_release(loop);
  loop = nullptr;
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int after_loop = first.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(first.load(), after_loop);

  gy_timer_start(timer, count_second, 1, 0);  // the timer stopped itself: no queue to make a source on
  gy_timer_stop(timer);
  gy_timer_start(timer, count_second, 1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(second.load(), 0);
}

TEST(FiberTimer, StartAfterTheLoopIsGoneMakesNoSource) {
  gy_loop_opaque* loop = gy_fiber_create(loop_concurrent | loop_debug);
  gy_timer_opaque* timer = gy_timer_create(loop);
  EXPECT_EQ(gy_loop_release(loop), 0);
  static std::atomic<int> fired;
  fired = 0;
  gy_timer_start(
      timer, [](gy_timer_opaque*) { fired.fetch_add(1); }, 1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fired.load(), 0);
  gy_timer_free(timer);
}

}  // namespace
