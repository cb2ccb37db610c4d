// SPDX-License-Identifier: MIT
// Fiber loops through the C interface: creation, refused operations, order
// and parallelism, waits, the current loop, lifetimes, observers, async
// handles and fiber timers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apple/fiber_loop_apple.h"
#include "davevar.h"
#include "platform/dispatch_queue.h"
#include "platform/worker_pool.h"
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
  void SetUp() override { gyre::platform::pool::set_size(1); }
  void TearDown() override { gyre::platform::pool::set_size(0); }

  struct seen {
    std::thread::id thread;
    gy_loop_opaque* current = nullptr;
  };

  // Probes raw dispatch functions until one runs on `thread`; returns whether
  // one did, with `dirty` counting probes that found a loop in their slot.
  // Each round keeps several workers busy at once, so that the probes do not
  // all land on the one worker the pool keeps waking.
  static bool probe_thread(std::thread::id thread, int& dirty) {
    namespace d = gyre::platform;
    constexpr int width = 16;
    auto group = d::group::create();
    std::vector<stdext::ref_count_ptr<d::queue>> queues;
    for (int i = 0; i < width; ++i) queues.push_back(d::queue::create(d::queue::kind::serial, group.get()));
    bool found = false;
    const auto until = std::chrono::steady_clock::now() + testing_util::scaled(10000);
    while (!found && std::chrono::steady_clock::now() < until) {
      seen s[width];
      for (int i = 0; i < width; ++i) {
        queues[i]->submit(
            stdext::task_record{[](void* c) {
                                  *static_cast<seen*>(c) = seen{std::this_thread::get_id(), gy_loop_current()};
                                  std::this_thread::sleep_for(std::chrono::microseconds(200));
                                },
                                &s[i]});
      }
      group->wait();
      for (const seen& one : s) {
        if (one.current != nullptr) ++dirty;
        found = found || one.thread == thread;
      }
    }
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

// A task run on a thread whose slot holds another loop puts that loop back.
TEST(FiberLoopTask, PutsThePreviousLoopBack) {
  const auto loop = gyre::fiber_loop_apple::create(loop_serial);
  testing_util::manual_loop other;
  const gyre::current_loop_scope outer(&other);
  static gy_loop_opaque* inside;
  inside = nullptr;
  loop->run(stdext::task_record{[](void*) { inside = gy_loop_current(); }, nullptr});
  EXPECT_EQ(inside, loop->opaque());
  EXPECT_EQ(gyre::gy_loop::current(), &other);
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

// ---- The pool under blocked tasks, failed thread starts and fork -----------------

namespace pool = gyre::platform::pool;

// Tasks of a concurrent loop block in read(2) of an empty pipe, which the
// pool cannot see, and a serial loop none of whose tasks blocks gets a task.
// With a few more blocked than the pool has workers, the pool grows past
// them. With 10,000 blocked, every thread the pool may have is stuck (the
// ceiling lowered to keep the test light): the serial loop gets a reserve
// worker, the stuck concurrent loop none, and the pool's own threads never
// pass the ceiling. Once the pipe has data, everything finishes and the pool
// shrinks back to its size.
TEST(FiberPool, QueuesThatNeverBlockedRunPastTasksBlockedInReads) {
  const int size = pool::size();
  struct scenario {
    int blocked;
    int ceiling;  // 0: the default
  };
  for (const scenario sc : {scenario{size + 2, 0}, scenario{10000, size + 4}}) {
    SCOPED_TRACE(sc.blocked);
    pool::set_ceiling(sc.ceiling);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct state {
      int fd;
      std::atomic<int> reading{0};
      std::atomic<int> read_ok{0};
    } s;
    s.fd = fds[0];
    gy_loop_opaque* blocked = gy_fiber_create(loop_concurrent);
    for (int i = 0; i < sc.blocked; ++i) {
      gy_loop_submit(
          blocked,
          [](void* c) {
            auto* s = static_cast<state*>(c);
            s->reading.fetch_add(1);
            char byte;
            if (read(s->fd, &byte, 1) == 1) s->read_ok.fetch_add(1);
          },
          &s);
    }
    ASSERT_TRUE(eventually([&] { return s.reading.load() >= size; }));
    if (sc.ceiling != 0) {
      EXPECT_TRUE(eventually([] { return pool::threads() == pool::ceiling(); }));
    }
    gy_loop_opaque* serial = gy_fiber_create(loop_serial);
    static std::atomic<bool> probed;
    probed = false;
    gy_loop_submit(
        serial, [](void*) { probed = true; }, nullptr);
    EXPECT_TRUE(eventually([] { return probed.load(); }));
    // The reserve worker ends with its queue's work; the stuck loop gets none.
    std::this_thread::sleep_for(pool::progress_threshold * 5);
    EXPECT_TRUE(eventually([] { return pool::reserve_threads() == 0; }));
    EXPECT_LE(pool::threads(), pool::ceiling());
    EXPECT_LE(s.reading.load(), pool::ceiling());  // no reserve worker took a blocking task

    const std::string bytes(static_cast<size_t>(sc.blocked), 'x');
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    gy_fiber_wait(blocked, -1);
    gy_fiber_wait(serial, -1);
    EXPECT_EQ(s.read_ok.load(), sc.blocked);
    EXPECT_TRUE(eventually([&] { return pool::threads() <= size; }));
    gy_loop_release(serial);
    gy_loop_release(blocked);
    close(fds[0]);
    close(fds[1]);
    pool::set_ceiling(0);
  }
}

// Many tasks on a concurrent loop, taken by the workers in shares: each one
// is announced to the observer before and after, with the loop current, and
// the wait returns only after the last has returned.
TEST(FiberPool, SharesOfAConcurrentLoopKeepObserversAndWaits) {
  gy_loop_opaque* loop = gy_fiber_create(loop_concurrent);
  struct counts {
    std::atomic<int> before{0}, after{0}, returned{0}, not_current{0};
    gy_loop_opaque* loop;
  } c;
  c.loop = loop;
  gy_loop_observer o{};
  o.before = [](const gy_callback_info*, void* data) -> void* {
    static_cast<counts*>(data)->before.fetch_add(1);
    return nullptr;
  };
  o.after = [](const gy_callback_info*, void*, void* data) { static_cast<counts*>(data)->after.fetch_add(1); };
  o.data = &c;
  ASSERT_NE(gy_loop_add_observer(loop, &o), nullptr);
  constexpr int n = 20000;
  for (int i = 0; i < n; ++i) {
    gy_loop_submit(
        loop,
        [](void* p) {
          auto* c = static_cast<counts*>(p);
          if (gy_loop_current() != c->loop) c->not_current.fetch_add(1);
          std::this_thread::yield();
          c->returned.fetch_add(1);
        },
        &c);
  }
  gy_fiber_wait(loop, -1);
  EXPECT_EQ(c.returned.load(), n);
  EXPECT_EQ(c.before.load(), n);
  EXPECT_TRUE(eventually([&] { return c.after.load() == n; }));
  EXPECT_EQ(c.not_current.load(), 0);
  gy_loop_release(loop);
}

// A throw from a task of a fiber loop still ends the process, also from the
// middle of a worker's share.
TEST(FiberPoolDeathTest, ThrowFromATaskInAShareEndsTheProcess) {
  EXPECT_DEATH(
      {
        gy_loop_opaque* loop = gy_fiber_create(loop_concurrent);
        for (int i = 0; i < 100; ++i)
          gy_loop_submit(
              loop, [](void*) {}, nullptr);
        gy_loop_submit(
            loop, [](void*) { throw 1; }, nullptr);
        gy_fiber_wait(loop, -1);
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      "");
}

// Runs `body` in a child process made with fork(), whose pool starts with no
// thread; a failed check prints and exits non-zero. ThreadSanitizer cannot
// follow threads in the child of a threaded process (it refuses them, or
// reuses the parent's thread ids): skipped there.
#if defined(__SANITIZE_THREAD__)
#define DAVEVAR_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DAVEVAR_FIBER_TSAN 1
#endif
#endif

#define CHILD_CHECK(condition)                                \
  do {                                                        \
    if (!(condition)) {                                       \
      std::fprintf(stderr, "child: %s failed\n", #condition); \
      std::_Exit(1);                                          \
    }                                                         \
  } while (0)

template <class Body>
void in_child(Body body) {
#ifdef DAVEVAR_FIBER_TSAN
  GTEST_SKIP() << "ThreadSanitizer does not follow threads after fork";
#endif
  // The child has none of the parent's workers, so memcheck finds what their
  // thread-local storage holds unreachable and fails the child for it.
  if (DAVEVAR_UNDER_VALGRIND()) GTEST_SKIP() << "memcheck counts the parent's threads' storage as lost";
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    body();
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

struct ran_flag {
  std::atomic<int> count{0};
  static void bump(void* self) { static_cast<ran_flag*>(self)->count.fetch_add(1); }
  static void bump_timer(gy_timer_opaque* timer) {
    static_cast<ran_flag*>(gy_timer_get_data(timer))->count.fetch_add(1);
  }
};

// A child of a process whose pool and timer thread are busy (a repeating
// timer on another loop): its inherited fiber loop, idle at the fork, runs
// tasks and its unlimited wait returns, and a fiber timer fires; a serial
// loop whose worker was inside a task at the fork runs what the child
// submits behind it (the task itself stayed in the parent), and its wait
// returns too; the parent's loops and timer go on as before.
TEST(FiberFork, ChildRunsTasksWaitsAndFiresTimers) {
#ifdef DAVEVAR_ADDRESS_SANITIZED
  // The parent allocates on its busy threads as the fork is made.
  GTEST_SKIP() << "AddressSanitizer's allocator is not forked safely from a busy process";
#endif
  struct blocked_task {
    std::atomic<bool> started{false};
    testing_util::gate g;
    static void run(void* self) {
      auto* b = static_cast<blocked_task*>(self);
      b->started.store(true);
      b->g.pass();
    }
  } blocked;
  gy_loop_opaque* held_up = gy_fiber_create(loop_serial);
  gy_loop_submit(held_up, &blocked_task::run, &blocked);
  ASSERT_TRUE(eventually([&] { return blocked.started.load(); }));
  gy_loop_opaque* busy = gy_fiber_create(loop_concurrent);
  gy_timer_opaque* timer = gy_timer_create(busy);
  ran_flag parent_timer;
  gy_timer_set_data(timer, &parent_timer);
  gy_timer_start(timer, &ran_flag::bump_timer, 1, 1);
  ASSERT_TRUE(eventually([&] { return parent_timer.count.load() > 0; }));
  gy_loop_opaque* loop = gy_fiber_create(loop_serial);
  ran_flag before;
  gy_loop_submit(loop, &ran_flag::bump, &before);
  gy_fiber_wait(loop, -1);
  in_child([&] {
    ran_flag task;
    for (int i = 0; i < 1000; ++i) gy_loop_submit(loop, &ran_flag::bump, &task);
    gy_fiber_wait(loop, -1);
    CHILD_CHECK(task.count.load() == 1000);
    ran_flag fired;
    gy_timer_opaque* child_timer = gy_timer_create(loop);
    gy_timer_set_data(child_timer, &fired);
    gy_timer_start(child_timer, &ran_flag::bump_timer, 1, 0);
    CHILD_CHECK(eventually([&] { return fired.count.load() == 1; }));
    gy_timer_free(child_timer);
    ran_flag behind;
    gy_loop_submit(held_up, &ran_flag::bump, &behind);
    CHILD_CHECK(eventually([&] { return behind.count.load() == 1; }));
    gy_fiber_wait(held_up, -1);
  });
  blocked.g.open();
  gy_fiber_wait(held_up, -1);
  gy_loop_release(held_up);
  const int seen = parent_timer.count.load();
  EXPECT_TRUE(eventually([&] { return parent_timer.count.load() > seen; }));
  gy_timer_free(timer);
  gy_loop_release(loop);
  gy_loop_release(busy);
}

// In a child whose pool has no thread, every thread start fails: submits
// and waits neither abort nor run the work, and a loop_debug loop says so
// once. Once threads can start again the work runs, whether the next call is
// a submit or a gy_fiber_wait already waiting; a timer armed meanwhile fires
// once another timer has started the timer thread.
TEST(FiberFork, FailedThreadStartsLeaveNothingStranded) {
  for (const bool retried_by_wait : {true, false}) {
    SCOPED_TRACE(retried_by_wait ? "a waiting wait" : "the next submit");
    in_child([retried_by_wait] {
      testing_util::log_capture logs;
      gy_loop_opaque* loop = gy_fiber_create(loop_serial | loop_debug);
      gyre::platform::fail_thread_starts_for_testing(true);
      ran_flag tasks;
      gy_loop_submit(loop, &ran_flag::bump, &tasks);
      gy_loop_submit(loop, &ran_flag::bump, &tasks);
      ran_flag early;
      gy_timer_opaque* early_timer = gy_timer_create(loop);
      gy_timer_set_data(early_timer, &early);
      gy_timer_start(early_timer, &ran_flag::bump_timer, 1, 0);
      gy_fiber_wait(loop, 50);
      CHILD_CHECK(tasks.count.load() == 0);
      CHILD_CHECK(pool::threads() == 0);
      const auto lines = logs.lines();
      CHILD_CHECK(lines.size() == 1);
      CHILD_CHECK(lines[0].find("cannot start a worker thread") != std::string::npos);

      if (retried_by_wait) {
        std::thread waiter([&] { gy_fiber_wait(loop, -1); });
        std::this_thread::sleep_for(pool::progress_threshold * 3);
        gyre::platform::fail_thread_starts_for_testing(false);
        waiter.join();
        CHILD_CHECK(tasks.count.load() == 2);
      } else {
        gyre::platform::fail_thread_starts_for_testing(false);
        gy_loop_submit(loop, &ran_flag::bump, &tasks);
        CHILD_CHECK(eventually([&] { return tasks.count.load() == 3; }));
      }

      ran_flag late;
      gy_timer_opaque* late_timer = gy_timer_create(loop);
      gy_timer_set_data(late_timer, &late);
      gy_timer_start(late_timer, &ran_flag::bump_timer, 1, 0);
      CHILD_CHECK(eventually([&] { return late.count.load() == 1 && early.count.load() == 1; }));
      gy_timer_free(late_timer);
      gy_timer_free(early_timer);
      gy_loop_release(loop);
    });
  }
}

}  // namespace
