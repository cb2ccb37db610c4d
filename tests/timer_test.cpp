// SPDX-License-Identifier: MIT
// Timers of run-loop loops through the C interface.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "davevar.h"
#include "davevar_platform.h"
#include "test_util.h"

namespace {

using testing_util::assert_capture;
using testing_util::scaled;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Each test body runs on a fresh thread that owns an io loop.
template <class F>
void with_io_loop(F body, int flags = loop_io) {
  std::thread([&] {
    gy_loop_opaque* loop = gy_loop_create(flags);
    body(loop);
    gy_loop_release(loop);
  }).join();
}

// Serves the calling thread's run loop until `done` or a generous deadline.
template <class Pred>
bool serve_until(Pred done) {
  const auto deadline = steady::now() + scaled(10000);
  while (!done()) {
    if (steady::now() > deadline) return false;
    gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0.005, 0);
  }
  return true;
}
void serve_for(std::chrono::milliseconds d) {
  const auto end = steady::now() + d;
  serve_until([&] { return steady::now() >= end; });
}

struct firings {
  std::vector<steady::time_point> at;
  int count() const { return static_cast<int>(at.size()); }
  static void record(gy_timer_opaque* t) { static_cast<firings*>(gy_timer_get_data(t))->at.push_back(steady::now()); }
};

TEST(Timer, OneShotFiresOnceAndNotEarly) {
  with_io_loop([](gy_loop_opaque* loop) {
    gy_timer_opaque* t = gy_timer_create(loop);
    EXPECT_EQ(gy_timer_get_data(t), nullptr);
    firings f;
    gy_timer_set_data(t, &f);
    const auto start = steady::now();
    gy_timer_start(t, firings::record, 30, 0);
    EXPECT_TRUE(serve_until([&] { return f.count() == 1; }));
    EXPECT_GE(f.at[0] - start, 30ms);
    serve_for(50ms);
    EXPECT_EQ(f.count(), 1);
    gy_timer_stop(t);  // only gives back the spent platform timer
    gy_timer_free(t);
  });
}

TEST(Timer, RepeatingFiresOnScheduleUntilStopped) {
  with_io_loop([](gy_loop_opaque* loop) {
    gy_timer_opaque* t = gy_timer_create(loop);
    firings f;
    gy_timer_set_data(t, &f);
    const auto start = steady::now();
    gy_timer_start(t, firings::record, 20, 10);
    EXPECT_TRUE(serve_until([&] { return f.count() >= 4; }));
    gy_timer_stop(t);
    const int seen = f.count();
    for (int n = 0; n < seen; ++n) EXPECT_GE(f.at[n] - start, 20ms + n * 10ms) << n;  // never early
    serve_for(40ms);
    EXPECT_EQ(f.count(), seen);
    gy_timer_free(t);
  });
}

TEST(Timer, StopAndFreeWithoutStart) {
  with_io_loop([](gy_loop_opaque* loop) {
    gy_timer_opaque* t = gy_timer_create(loop);
    gy_timer_stop(t);
    gy_timer_stop(t);
    gy_timer_free(t);
    gy_timer_free(gy_timer_create(loop));
    // Nothing was left registered but the loop's source.
    EXPECT_EQ(gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0), gy_run_loop_timed_out);
  });
}

// A start from the timer's own callback replaces the schedule and callback.
TEST(Timer, RestartFromTheCallback) {
  with_io_loop([](gy_loop_opaque* loop) {
    static int first, second;
    first = second = 0;
    gy_timer_opaque* t = gy_timer_create(loop);
    gy_timer_start(
        t,
        [](gy_timer_opaque* self) {
          ++first;
          gy_timer_start(
              self, [](gy_timer_opaque*) { ++second; }, 10, 0);
        },
        5, 5);
    EXPECT_TRUE(serve_until([] { return second == 1; }));
    serve_for(40ms);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    gy_timer_free(t);
  });
}

// A timer restarted and stopped many times, from its own callback or from a
// task, fires once for each schedule that was left armed, never before that
// schedule's deadline; freed from its callback right after a restart, it never
// fires again.
TEST(Timer, ManyRestartsFireOnlyTheLastScheduleAndNeverEarly) {
  enum class from { callback, task, callback_then_free };
  static constexpr size_t rounds = 5;
  static constexpr unsigned long long timeout_ms = 4;
  struct restarts {
    from where;
    gy_loop_opaque* loop = nullptr;
    gy_timer_opaque* timer = nullptr;
    std::vector<steady::time_point> due;  // of each schedule left armed
    std::vector<steady::time_point> fired;
    bool freed = false;

    // Short schedules, each replaced while armed or stopped before it is
    // due, then one replaced by the schedule that stays.
    static void rearm(restarts* r) {
      for (int i = 0; i < 50; ++i) {
        gy_timer_start(r->timer, fire, 1, 1);
        gy_timer_start(r->timer, fire, 2, 0);
        gy_timer_stop(r->timer);
      }
      gy_timer_start(r->timer, fire, 1, 1);
      r->due.push_back(steady::now() + std::chrono::milliseconds(timeout_ms));
      gy_timer_start(r->timer, fire, timeout_ms, 0);
    }
    static void fire(gy_timer_opaque* self) {
      auto* r = static_cast<restarts*>(gy_timer_get_data(self));
      EXPECT_FALSE(r->freed);
      r->fired.push_back(steady::now());
      if (r->fired.size() == rounds) {
        if (r->where == from::callback_then_free) {
          rearm(r);
          r->due.pop_back();  // freed: never due
          gy_timer_free(self);
          r->freed = true;
        }
      } else if (r->where == from::task) {
        gy_loop_submit(
            r->loop, [](void* arg) { rearm(static_cast<restarts*>(arg)); }, r);
      } else {
        rearm(r);
      }
    }
  };
  for (const from where : {from::callback, from::task, from::callback_then_free}) {
    SCOPED_TRACE(static_cast<int>(where));
    with_io_loop([where](gy_loop_opaque* loop) {
      restarts r{where, nullptr, nullptr, {}, {}, false};
      r.loop = loop;
      r.timer = gy_timer_create(loop);
      gy_timer_set_data(r.timer, &r);
      r.due.push_back(steady::now() + std::chrono::milliseconds(timeout_ms));
      // Repeating where the callback replaces the schedule at once: the
      // replacement must win over the repetition.
      gy_timer_start(r.timer, restarts::fire, timeout_ms, where == from::task ? 0 : 1);
      EXPECT_TRUE(serve_until([&] { return r.fired.size() == rounds; }));
      serve_for(30ms);
      ASSERT_EQ(r.fired.size(), rounds);
      ASSERT_EQ(r.due.size(), rounds);
      for (size_t i = 0; i < rounds; ++i) EXPECT_GE(r.fired[i], r.due[i]) << "firing " << i << " came early";
      if (!r.freed) gy_timer_free(r.timer);
    });
  }
}

// A repeating timer freed from its own callback never fires again; the
// observers' after-callbacks still get the record naming it.
TEST(Timer, FreeFromTheCallbackWithObservers) {
  with_io_loop([](gy_loop_opaque* loop) {
    struct seen {
      std::vector<gy_callback_info> before;
      std::vector<void*> after_handles;
      std::vector<void*> contexts;
    } s;
    const gy_loop_observer observer{[](const gy_callback_info* info, void* data) -> void* {
                                      static_cast<seen*>(data)->before.push_back(*info);
                                      return data;
                                    },
                                    [](const gy_callback_info* info, void* context, void* data) {
                                      static_cast<seen*>(data)->after_handles.push_back(info->handle);
                                      static_cast<seen*>(data)->contexts.push_back(context);
                                    },
                                    &s};
    gy_observer_handle_opaque* h = gy_loop_add_observer(loop, &observer);
    static int calls;
    calls = 0;
    static void (*const callback)(gy_timer_opaque*) = [](gy_timer_opaque* self) {
      ++calls;
      gy_timer_free(self);
    };
    gy_timer_opaque* t = gy_timer_create(loop);
    gy_timer_start(t, callback, 5, 5);
    EXPECT_TRUE(serve_until([] { return calls == 1; }));
    serve_for(30ms);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(s.before.size(), 1u);
    EXPECT_EQ(s.before[0].kind, gy_callback_timer);
    EXPECT_EQ(s.before[0].loop, loop);
    EXPECT_EQ(s.before[0].handle, t);
    EXPECT_EQ(s.before[0].callback, reinterpret_cast<void (*)(void)>(callback));
    EXPECT_EQ(s.after_handles, std::vector<void*>{t});
    EXPECT_EQ(s.contexts, std::vector<void*>{&s});
    gy_loop_remove_observer(loop, h);
  });
}

// Timers due together fire from one batch; what a callback does to those
// still waiting in it counts as it would anywhere: freed or stopped, they do
// not fire, restarted, they fire on their new schedule only.
TEST(Timer, ACallbackFreesStopsAndRestartsOthersDueWithIt) {
  with_io_loop([](gy_loop_opaque* loop) {
    static constexpr int n = 40;
    struct batch {
      gy_timer_opaque* timers[n];
      std::vector<int> fired;
      steady::time_point restarted;
      std::vector<steady::time_point> refired;
    };
    static batch* b;
    batch state{};
    b = &state;
    static void (*const again)(gy_timer_opaque*) = [](gy_timer_opaque*) { b->refired.push_back(steady::now()); };
    static void (*const first)(gy_timer_opaque*) = [](gy_timer_opaque* self) {
      const int id = static_cast<int>(reinterpret_cast<intptr_t>(gy_timer_get_data(self)));
      b->fired.push_back(id);
      if (id != 0) return;
      b->restarted = steady::now();
      for (int i = 1; i < 30; ++i) {
        if (i < 10) {
          gy_timer_free(b->timers[i]);
          b->timers[i] = nullptr;
        } else if (i < 20) {
          gy_timer_stop(b->timers[i]);
        } else {
          gy_timer_start(b->timers[i], again, 5, 0);
        }
      }
    };
    for (int i = 0; i < n; ++i) {
      state.timers[i] = gy_timer_create(loop);
      gy_timer_set_data(state.timers[i], reinterpret_cast<void*>(static_cast<intptr_t>(i)));
      gy_timer_start(state.timers[i], first, 1, 0);
    }
    std::this_thread::sleep_for(20ms);  // every one is due
    EXPECT_TRUE(serve_until([&] { return state.refired.size() == 10; }));
    serve_for(20ms);
    std::vector<int> expected{0};
    for (int i = 30; i < n; ++i) expected.push_back(i);
    EXPECT_EQ(state.fired, expected);
    ASSERT_EQ(state.refired.size(), 10u);
    for (const auto at : state.refired) EXPECT_GE(at, state.restarted + 5ms);
    for (gy_timer_opaque* t : state.timers) {
      if (t != nullptr) gy_timer_free(t);
    }
  });
}

// A repeating timer freed by another timer's callback in a run nested in its
// own callback never fires again, and its firing leaves it alone.
TEST(Timer, RepeatingTimerFreedInARunNestedInItsCallback) {
  with_io_loop([](gy_loop_opaque* loop) {
    static gy_timer_opaque* repeating;
    static gy_timer_opaque* inner;
    static int calls;
    calls = 0;
    repeating = gy_timer_create(loop);
    inner = gy_timer_create(loop);
    gy_timer_start(
        repeating,
        [](gy_timer_opaque*) {
          ++calls;
          gy_timer_start(
              inner,
              [](gy_timer_opaque*) {
                gy_timer_free(repeating);
                repeating = nullptr;
              },
              1, 0);
          serve_until([] { return repeating == nullptr; });
        },
        1, 1);
    EXPECT_TRUE(serve_until([] { return repeating == nullptr; }));
    serve_for(20ms);
    EXPECT_EQ(calls, 1);
    gy_timer_free(inner);
  });
}

// Timers still armed when their loop's thread ends never fire and are freed
// from another thread.
TEST(Timer, ArmedWhenTheThreadEnds) {
  static int calls;
  calls = 0;
  gy_timer_opaque* timers[2];
  std::thread([&timers] {
    gy_loop_opaque* loop = gy_loop_create(loop_io);
    for (gy_timer_opaque*& t : timers) t = gy_timer_create(loop);
    gy_timer_start(
        timers[0], [](gy_timer_opaque*) { ++calls; }, 1, 1);
    gy_timer_start(
        timers[1], [](gy_timer_opaque*) { ++calls; }, 60'000, 0);
    gy_loop_release(loop);
  }).join();
  EXPECT_EQ(calls, 0);
  for (gy_timer_opaque* t : timers) {
    gy_timer_stop(t);
    gy_timer_free(t);
  }
}

// A start on the loop's thread inside a run counts from no earlier than its
// true start, however late in a long callback it comes; stopped or restarted
// within the same pass, the timer fires on its last schedule only. The run's
// return ends the pass: the run loop's descriptor polls readable once the
// timer is due.
TEST(Timer, AStartInAPassIsNeverEarly) {
  enum class then { keep, stop, restart };
  for (const then what : {then::keep, then::stop, then::restart}) {
    SCOPED_TRACE(static_cast<int>(what));
    with_io_loop([what](gy_loop_opaque* loop) {
      struct started {
        then what;
        gy_timer_opaque* timer;
        steady::time_point at;
        steady::duration timeout;
        firings f;
      } s{what, gy_timer_create(loop), {}, {}, {}};
      gy_timer_set_data(s.timer, &s.f);
      gy_loop_submit(
          loop,
          [](void* arg) {
            auto* s = static_cast<started*>(arg);
            std::this_thread::sleep_for(30ms);  // a long callback
            s->at = steady::now();
            s->timeout = 10ms;
            gy_timer_start(s->timer, firings::record, 10, 0);
            if (s->what == then::stop) gy_timer_stop(s->timer);
            if (s->what == then::restart) {
              s->at = steady::now();
              s->timeout = 20ms;
              gy_timer_start(s->timer, firings::record, 20, 0);
            }
          },
          &s);
      gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0);  // one pass, which runs the task
      ASSERT_NE(s.at, steady::time_point{});
      if (what != then::stop) {
        pollfd ready{gy_run_loop_fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&ready, 1, static_cast<int>(scaled(10000).count())), 1);
        EXPECT_TRUE(serve_until([&] { return s.f.count() == 1; }));
      }
      serve_for(40ms);
      ASSERT_EQ(s.f.count(), what == then::stop ? 0 : 1);
      if (what != then::stop) {
        EXPECT_GE(s.f.at[0] - s.at, s.timeout);
      }
      gy_timer_free(s.timer);
    });
  }
}

// Timers started in one pass with the same timeout fire in the order of their
// starts; a stop and a start again make the latest.
TEST(Timer, StartsInOnePassFireInTheirOrder) {
  with_io_loop([](gy_loop_opaque* loop) {
    struct order {
      gy_timer_opaque* timers[3];
      std::vector<int> fired;
    } o{};
    static void (*const record)(gy_timer_opaque*) = [](gy_timer_opaque* t) {
      auto* o = static_cast<order*>(gy_timer_get_data(t));
      for (int i = 0; i < 3; ++i) {
        if (o->timers[i] == t) o->fired.push_back(i);
      }
    };
    for (gy_timer_opaque*& t : o.timers) {
      t = gy_timer_create(loop);
      gy_timer_set_data(t, &o);
    }
    gy_loop_submit(
        loop,
        [](void* arg) {
          auto* o = static_cast<order*>(arg);
          for (gy_timer_opaque* t : o->timers) gy_timer_start(t, record, 5, 0);
          gy_timer_stop(o->timers[0]);
          gy_timer_start(o->timers[0], record, 5, 0);
          gy_timer_start(o->timers[1], record, 5, 0);
        },
        &o);
    EXPECT_TRUE(serve_until([&] { return o.fired.size() == 3; }));
    EXPECT_EQ(o.fired, (std::vector<int>{2, 0, 1}));
    for (gy_timer_opaque* t : o.timers) gy_timer_free(t);
  });
}

// A zero timeout fires at the next pass; under loop_debug it is reported first.
TEST(Timer, ZeroTimeout) {
  for (const int flags : {int{loop_io}, loop_io | loop_debug}) {
    with_io_loop(
        [flags](gy_loop_opaque* loop) {
          assert_capture asserts;
          gy_timer_opaque* t = gy_timer_create(loop);
          firings f;
          gy_timer_set_data(t, &f);
          gy_timer_start(t, firings::record, 0, 0);
          gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0);
          EXPECT_EQ(f.count(), 1);
          EXPECT_EQ(asserts.descriptions(), (flags & loop_debug) ? std::vector<std::string>{"timeout cannot be 0"}
                                                                 : std::vector<std::string>{});
          gy_timer_free(t);
        },
        flags);
  }
}

// An exception from a timer callback leaves gy_loop_run; the timer and the
// loop go on.
TEST(Timer, ExceptionFromTheCallbackPropagates) {
  with_io_loop([](gy_loop_opaque* loop) {
    static int calls;
    calls = 0;
    gy_timer_opaque* t = gy_timer_create(loop);
    gy_timer_set_data(t, loop);
    gy_timer_start(
        t,
        [](gy_timer_opaque* self) {
          if (++calls == 1) throw std::runtime_error("timer");
          gy_loop_stop(static_cast<gy_loop_opaque*>(gy_timer_get_data(self)), 4);
        },
        5, 5);
    EXPECT_THROW(gy_loop_run(loop), std::runtime_error);
    EXPECT_EQ(gy_loop_run(loop), 4);
    EXPECT_EQ(calls, 2);
    gy_timer_free(t);
  });
}

// A timer whose loop is gone calls nothing and disarms itself, whether it is
// started afterwards or was armed before; gy_timer_free still works.
TEST(Timer, LoopGone) {
  std::thread([] {
    static int calls;
    calls = 0;
    gy_loop_opaque* loop = gy_loop_create(loop_io);
    gy_timer_opaque* armed = gy_timer_create(loop);
    gy_timer_opaque* later = gy_timer_create(loop);
    gy_timer_start(
        armed, [](gy_timer_opaque*) { ++calls; }, 10, 10);
    gy_loop_release(loop);

    gy_timer_start(
        later, [](gy_timer_opaque*) { ++calls; }, 1, 1);
    // Only the armed timer is left; it comes due, finds no loop and goes.
    EXPECT_TRUE(
        serve_until([] { return gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0) == gy_run_loop_finished; }));
    EXPECT_EQ(calls, 0);
    gy_timer_stop(armed);
    gy_timer_free(armed);
    gy_timer_free(later);
  }).join();
}

// A timer started from another thread, while the loop's thread is inside a
// run, fires on the loop's thread and not early.
TEST(Timer, StartedFromAnotherThread) {
  with_io_loop([](gy_loop_opaque* loop) {
    static std::thread::id fired_on;
    static steady::time_point fired_at;
    gy_timer_opaque* t = gy_timer_create(loop);
    steady::time_point started;
    std::thread([t, &started] {
      started = steady::now();
      gy_timer_start(
          t,
          [](gy_timer_opaque*) {
            fired_on = std::this_thread::get_id();
            fired_at = steady::now();
          },
          5, 0);
    }).join();
    EXPECT_TRUE(serve_until([] { return fired_on != std::thread::id(); }));
    EXPECT_EQ(fired_on, std::this_thread::get_id());
    EXPECT_GE(fired_at - started, 5ms);
    gy_timer_free(t);
  });
}

}  // namespace
