// SPDX-License-Identifier: MIT
// Run-loop loops through the C interface: the factory's decisions, tasks and
// batches, running and stopping, the ways a loop is destroyed, exceptions.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/gy_loop.h"
#include "davevar.h"
#include "davevar_platform.h"
#include "test_util.h"

namespace {

using testing_util::assert_capture;
using testing_util::eventually;
using testing_util::gate;
using testing_util::log_capture;
using testing_util::scaled;
using testing_util::wake_writes;
using namespace std::chrono_literals;

template <class F>
void on_fresh_thread(F body) {
  std::thread(body).join();
}

// A task that tells when it runs and when it is destroyed, and where.
struct probe {
  std::atomic<int> ran{0};
  std::atomic<int> destroyed{0};
  std::atomic<pid_t> destroyed_on{0};
};
class probe_task final : public gyre::gy_task {
 public:
  explicit probe_task(probe* p) : p_(p) {}
  ~probe_task() override {
    p_->destroyed_on = ::gettid();
    p_->destroyed.fetch_add(1);
  }
  void run() override { p_->ran.fetch_add(1); }

 private:
  probe* const p_;
};
void submit_probe(gy_loop_opaque* loop, probe* p) { gyre::gy_loop::from(loop)->submit(new probe_task(p)); }

// Runs the calling thread's run loop until `done` or a generous deadline.
template <class Pred>
bool serve_until(Pred done, const char* mode = gy_run_loop_default_mode) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(10000);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    gy_run_loop_run_in_mode(mode, 0.01, 0);
  }
  return true;
}

// ---- the factory ------------------------------------------------------------

TEST(LoopFactory, MakesOneLoopPerThreadAndCountsReferences) {
  on_fresh_thread([] {
    log_capture logs;
    EXPECT_EQ(gy_loop_current(), nullptr);
    EXPECT_EQ(gy_loop_create(0), nullptr);
    EXPECT_EQ(gy_loop_create(loop_debug), nullptr);
    EXPECT_EQ(gy_loop_current(), nullptr);

    gy_loop_opaque* loop = gy_loop_create(loop_io | 64);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(gy_loop_current(), loop);
    EXPECT_EQ(gy_loop_get_flag(loop), loop_io | 64);  // kept exactly, unknown bits too
    EXPECT_EQ(gy_loop_create(loop_ui), loop);         // the thread's loop, whatever is asked
    EXPECT_EQ(gy_loop_create(0), loop);
    EXPECT_EQ(gy_loop_get_flag(loop), loop_io | 64);
    EXPECT_EQ(gy_loop_add_ref(loop), 4);
    EXPECT_EQ(gy_loop_release(loop), 3);
    EXPECT_EQ(gy_loop_release(loop), 2);
    EXPECT_EQ(gy_loop_release(loop), 1);
    EXPECT_EQ(gy_loop_release(loop), 0);
    EXPECT_EQ(gy_loop_current(), nullptr);
    EXPECT_TRUE(logs.lines().empty());
  });
}

struct diagnostics_row {
  bool on_main;
  int flags;
  const char* assertion;  // null: none
  const char* log;        // null: none
  int kind;               // loop_ui or loop_io
};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(LoopFactory, CreationDiagnostics) {
  const diagnostics_row rows[] = {
      {false, loop_debug | loop_ui, "ui loop is not created from main thread", nullptr, loop_ui},
      {false, loop_ui, nullptr, nullptr, loop_ui},
      {false, loop_debug | loop_io, nullptr, nullptr, loop_io},
      {true, loop_debug | loop_io, nullptr, "creating io loop from main thread", loop_io},
      {true, loop_io, nullptr, nullptr, loop_io},
      {true, loop_debug | loop_ui, nullptr, nullptr, loop_ui},
      {true, loop_debug | loop_ui | loop_io, nullptr, "set both loop_ui and loop_io flags result in an ui loop",
       loop_ui},
      {true, loop_ui | loop_io, nullptr, nullptr, loop_ui},
  };
  for (const diagnostics_row& r : rows) {
    SCOPED_TRACE(r.flags);
    auto body = [&] {
      log_capture logs;
      assert_capture asserts;
      gy_loop_opaque* loop = gy_loop_create(r.flags);
      ASSERT_NE(loop, nullptr);
      EXPECT_EQ(gy_loop_get_flag(loop), r.flags);
      const auto a = asserts.descriptions();
      if (r.assertion) {
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0], r.assertion);
      } else {
        EXPECT_TRUE(a.empty());
      }
      const auto l = logs.lines();
      if (r.log) {
        ASSERT_EQ(l.size(), 1u);
        EXPECT_TRUE(ends_with(l[0], std::string("] ") + r.log)) << l[0];
      } else {
        EXPECT_TRUE(l.empty());
      }
      // The kind shows in how a release on another thread ends it: a ui loop
      // waits for its own thread.
      std::thread([loop] { gy_loop_release(loop); }).join();
      if (r.kind == loop_ui) {
        EXPECT_EQ(gy_loop_current(), loop);
        gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0);
      }
      EXPECT_EQ(gy_loop_current(), nullptr);
    };
    if (r.on_main) {
      ASSERT_EQ(::gettid(), ::getpid());
      body();
    } else {
      on_fresh_thread(body);
    }
  }
}

TEST(LoopFactory, AskingForAUiLoopOnAnIoThreadFailsTheCheck) {
  on_fresh_thread([] {
    gy_loop_opaque* io = gy_loop_create(loop_io);
    assert_capture asserts;
    EXPECT_EQ(gy_loop_create(loop_debug | loop_io), io);
    EXPECT_TRUE(asserts.descriptions().empty());
    EXPECT_EQ(gy_loop_create(loop_debug | loop_ui), io);
    EXPECT_EQ(asserts.descriptions(),
              std::vector<std::string>{"try to get a ui loop, however the original loop is io loop"});
    for (int i = 0; i < 3; ++i) gy_loop_release(io);
  });
}

TEST(LoopFactory, RunningOnAnotherThreadFailsTheCheckWhateverTheFlags) {
  on_fresh_thread([] {
    gy_loop_opaque* loop = gy_loop_create(loop_io);
    std::thread([loop] {
      assert_capture asserts;
      gy_loop_run_once(loop);
      gy_loop_run(loop);  // runs this thread's own run loop, which has nothing: returns
      EXPECT_EQ(asserts.descriptions(),
                std::vector<std::string>(2, "loop should only be run in the accociated thread"));
    }).join();
    gy_loop_release(loop);
  });
}

// ---- tasks ------------------------------------------------------------------

// Tasks submitted from several threads while the loop's thread is busy run in
// one batch, each producer's in its order.
TEST(LoopTasks, ProducersBatchInOrder) {
  constexpr int producers = 4, per_producer = 1000;
  struct entry {
    std::vector<int>* ran;
    int code;
  };
  static std::vector<entry> entries(producers * per_producer);
  std::vector<int> ran;
  for (int i = 0; i < producers * per_producer; ++i) entries[i] = {&ran, i};

  on_fresh_thread([&] {
    gy_loop_opaque* loop = gy_loop_create(loop_io);
    static gate busy, all_submitted;
    gy_loop_submit(
        loop,
        [](void*) {
          busy.open();
          EXPECT_TRUE(all_submitted.pass());
        },
        nullptr);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([loop, p] {
        EXPECT_TRUE(busy.pass());
        for (int i = 0; i < per_producer; ++i) {
          gy_loop_submit(
              loop, [](void* e) { static_cast<entry*>(e)->ran->push_back(static_cast<entry*>(e)->code); },
              &entries[p * per_producer + i]);
        }
      });
    }
    const long writes = wake_writes(gy_run_loop_fd());
    std::thread opener([&] {
      for (auto& t : threads) t.join();
      all_submitted.open();
    });
    EXPECT_EQ(gy_run_loop_run_in_mode(gy_run_loop_default_mode, 10, 1), gy_run_loop_handled_source);
    opener.join();
    EXPECT_TRUE(ran.empty());
    // One more pass performs the source once: the whole batch.
    EXPECT_EQ(gy_run_loop_run_in_mode(gy_run_loop_default_mode, 10, 1), gy_run_loop_handled_source);
    EXPECT_EQ(ran.size(), static_cast<size_t>(producers * per_producer));
    // The thread was inside its run while the producers submitted, so the only
    // wake-up is the one it left for itself on the way out.
    EXPECT_EQ(wake_writes(gy_run_loop_fd()), writes + 1);
    std::vector<int> last(producers, -1);
    for (int code : ran) {
      const int p = code / per_producer;
      EXPECT_LT(last[p], code);
      last[p] = code;
    }
    gy_loop_release(loop);
  });
}

// A task submitted by a running task runs in a later perform, so a task that
// resubmits itself cannot keep run_once from returning.
TEST(LoopTasks, TaskSubmittedByATaskRunsInALaterPass) {
  on_fresh_thread([] {
    static gy_loop_opaque* loop;
    static int runs;
    loop = gy_loop_create(loop_io);
    runs = 0;
    static void (*again)(void*) = [](void*) {
      ++runs;
      gy_loop_submit(loop, again, nullptr);
    };
    gy_loop_submit(loop, again, nullptr);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(gy_loop_run_once(loop), 0);
      EXPECT_EQ(runs, i);
    }
    gy_loop_release(loop);  // the queued task is released unrun
    EXPECT_EQ(runs, 3);
  });
}

// A task that runs its own loop (a host's modal dialog) is served there: the
// rest of the batch the task came in, then what its own queue and another
// thread post, each once and in submission order, whether the task runs it
// with gy_loop_run, gy_loop_run_once or the host's own run of the run loop.
// A stop ends only the nested run. A watchdog timer ends a run that serves
// no task.
enum class nesting { run, run_once, host };
TEST(LoopTasks, NestedRunsServeTasksInOrder) {
  for (const int kind : {loop_ui, loop_io}) {
    for (const nesting how : {nesting::run, nesting::run_once, nesting::host}) {
      SCOPED_TRACE(testing::Message() << (kind == loop_ui ? "ui " : "io ") << static_cast<int>(how));
      on_fresh_thread([kind, how] {
        struct state {
          gy_loop_opaque* loop;
          nesting how;
          std::vector<std::string> log;
          int inner_code = 0;
          bool inner_stopped = false;
        } st{gy_loop_create(kind), how, {}, 0, false};
        using entry = std::pair<state*, const char*>;
        static void (*note)(void*) = [](void* a) {
          auto* e = static_cast<entry*>(a);
          e->first->log.emplace_back(e->second);
        };
        entry b{&st, "b"}, c{&st, "c"}, d{&st, "d"}, f{&st, "f"};
        gy_timer_opaque* watchdog = gy_timer_create(st.loop);
        gy_timer_set_data(watchdog, &st);
        gy_timer_start(
            watchdog, [](gy_timer_opaque* t) { gy_loop_stop(static_cast<state*>(gy_timer_get_data(t))->loop, -2); },
            static_cast<unsigned long long>(scaled(5000).count()),
            static_cast<unsigned long long>(scaled(5000).count()));
        static entry* f_entry;
        static entry* d_entry;
        f_entry = &f;
        d_entry = &d;
        gy_loop_submit(
            st.loop,
            [](void* a) {
              auto* s = static_cast<state*>(a);
              s->log.emplace_back("a");
              gy_loop_submit(s->loop, note, d_entry);
              std::thread poster([s] {
                gy_loop_submit(
                    s->loop,
                    [](void* a) {
                      auto* s = static_cast<state*>(a);
                      s->log.emplace_back("e");
                      s->inner_stopped = true;
                      gy_loop_stop(s->loop, 42);
                    },
                    s);
              });
              if (s->how == nesting::run) {
                s->inner_code = gy_loop_run(s->loop);
              } else {
                const auto deadline = std::chrono::steady_clock::now() + scaled(5000);
                while (!s->inner_stopped && std::chrono::steady_clock::now() < deadline) {
                  if (s->how == nesting::run_once) {
                    EXPECT_EQ(gy_loop_run_once(s->loop), 0);
                    std::this_thread::sleep_for(1ms);
                  } else {
                    gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0.01, 0);
                  }
                }
              }
              poster.join();
              s->log.emplace_back("a done");
              gy_loop_submit(
                  s->loop,
                  [](void* a) {
                    auto* e = static_cast<entry*>(a);
                    e->first->log.emplace_back(e->second);
                    gy_loop_stop(e->first->loop, 7);
                  },
                  f_entry);
            },
            &st);
        gy_loop_submit(st.loop, note, &b);
        gy_loop_submit(st.loop, note, &c);
        EXPECT_EQ(gy_loop_run(st.loop), 7);
        EXPECT_EQ(st.log, (std::vector<std::string>{"a", "b", "c", "d", "e", "a done", "f"}));
        if (how == nesting::run) {
          EXPECT_EQ(st.inner_code, 42);
        }
        gy_timer_free(watchdog);
        gy_loop_release(st.loop);
      });
    }
  }
}

TEST(LoopTasks, RunReturnsTheStopCode) {
  on_fresh_thread([] {
    gy_loop_opaque* loop = gy_loop_create(loop_io);
    gy_loop_submit(
        loop, [](void* l) { gy_loop_stop(static_cast<gy_loop_opaque*>(l), 7); }, loop);
    EXPECT_EQ(gy_loop_run(loop), 7);

    std::thread stopper([loop] {
      std::this_thread::sleep_for(20ms);
      gy_loop_stop(loop, 9);
    });
    EXPECT_EQ(gy_loop_run(loop), 9);
    stopper.join();

    // A stop before the run ends it at once, but run resets the code.
    gy_loop_stop(loop, 5);
    EXPECT_EQ(gy_loop_run(loop), 0);

    gy_loop_set_callback_context(loop, [](void (*)(void*), void*) { FAIL() << "the hook is never called"; });
    probe p;
    submit_probe(loop, &p);
    gy_loop_run_once(loop);
    EXPECT_EQ(p.ran, 1);
    gy_loop_release(loop);
  });
}

// A stop, or a submitted task that stops the loop, from a thread holding no
// reference: the loop's thread returns from its run, drops the last reference
// and ends while the stopping call may still be on its way out.
TEST(LoopTasks, StopFromAThreadWithoutAReference) {
  for (int round = 0; round < 200; ++round) {
    gy_loop_opaque* loop = nullptr;
    gate created;
    std::thread owner([&] {
      gy_loop_opaque* mine = gy_loop_create(loop_io);
      loop = mine;
      created.open();
      gy_loop_run(mine);
      gy_loop_release(mine);
    });
    EXPECT_TRUE(created.pass());
    if (round % 2) {
      gy_loop_stop(loop, 1);
    } else {
      gy_loop_submit(
          loop, [](void*) { gy_loop_stop(gy_loop_current(), 1); }, nullptr);
    }
    owner.join();
  }
}

// A host that drives the main thread's run loop in a mode of its own, made
// common, services the ui loop's tasks and timers without gy_loop_run.
TEST(LoopTasks, HostDrivenMainThreadServicesTheUiLoop) {
  ASSERT_EQ(::gettid(), ::getpid());
  gy_loop_opaque* ui = gy_loop_create(loop_ui);
  gy_run_loop_add_common_mode("host.modal");
  static std::atomic<int> tasks, firings;
  tasks = 0;
  firings = 0;
  std::thread([ui] {
    gy_loop_submit(
        ui, [](void*) { ++tasks; }, nullptr);
  }).join();
  gy_timer_opaque* timer = gy_timer_create(ui);
  gy_timer_start(
      timer, [](gy_timer_opaque*) { ++firings; }, 5, 5);
  EXPECT_EQ(gy_run_loop_run_in_mode("not.common", 0.01, 0), gy_run_loop_finished);
  EXPECT_EQ(tasks, 0);
  EXPECT_TRUE(serve_until([] { return tasks == 1 && firings >= 3; }, "host.modal"));
  gy_timer_free(timer);
  gy_loop_release(ui);
}

TEST(LoopTasks, FdReadableAfterASubmitFromAnotherThread) {
  on_fresh_thread([] {
    gy_loop_opaque* loop = gy_loop_create(loop_io);
    const int fd = gy_run_loop_fd();
    gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    probe pr;
    std::thread([loop, &pr] { submit_probe(loop, &pr); }).join();
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(scaled(10000).count())), 1);
    EXPECT_EQ(gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0), gy_run_loop_timed_out);
    EXPECT_EQ(pr.ran, 1);
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    gy_loop_release(loop);
  });
}

// An exception from a task leaves gy_loop_run_once or gy_loop_run; the tasks
// behind it in the batch run in a later pass,
// an async run among them (whose loss would swallow every later post), and
// the loop goes on working.
TEST(LoopTasks, ExceptionsPropagateAndTheLoopStaysUsable) {
  on_fresh_thread([] {
    gy_loop_opaque* loop = gy_loop_create(loop_io);
    auto thrower = [](void*) { throw std::runtime_error("task"); };
    static int async_runs = 0;
    gy_async_opaque* async = gy_async_create(loop, [](gy_async_opaque*) { ++async_runs; });
    probe behind, later;
    gy_loop_submit(loop, thrower, nullptr);
    submit_probe(loop, &behind);
    gy_async_post(async);
    EXPECT_THROW(gy_loop_run_once(loop), std::runtime_error);
    EXPECT_EQ(behind.ran, 0);
    submit_probe(loop, &later);
    gy_loop_run_once(loop);
    EXPECT_EQ(behind.ran, 1);
    EXPECT_EQ(later.ran, 1);
    EXPECT_EQ(behind.destroyed, 1);
    EXPECT_EQ(async_runs, 1);
    gy_async_post(async);
    gy_loop_run_once(loop);
    EXPECT_EQ(async_runs, 2);
    gy_async_free(async);

    gy_loop_submit(loop, thrower, nullptr);
    EXPECT_THROW(gy_loop_run(loop), std::runtime_error);
    gy_loop_submit(
        loop, [](void* l) { gy_loop_stop(static_cast<gy_loop_opaque*>(l), 3); }, loop);
    EXPECT_EQ(gy_loop_run(loop), 3);
    gy_loop_release(loop);
  });
}

// ---- destruction ------------------------------------------------------------

// A task that drops the last reference on the loop's thread destroys the loop
// at once; the tasks behind it are released unrun.
TEST(LoopDestruction, LastReleaseOnTheLoopsThread) {
  on_fresh_thread([] {
    gy_loop_opaque* loop = gy_loop_create(loop_io);
    probe behind;
    gy_loop_submit(
        loop, [](void* l) { gy_loop_release(static_cast<gy_loop_opaque*>(l)); }, loop);
    submit_probe(loop, &behind);
    // The source went with the loop: nothing is left to run.
    EXPECT_EQ(gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0), gy_run_loop_finished);
    EXPECT_EQ(gy_loop_current(), nullptr);
    EXPECT_EQ(behind.ran, 0);
    EXPECT_EQ(behind.destroyed, 1);
  });
}

// A ui loop released on another thread is destroyed by a task on its own
// thread: tasks queued before it run, those behind it do not; a reference the
// thread takes meanwhile keeps it.
TEST(LoopDestruction, UiLoopReleasedElsewhere) {
  on_fresh_thread([] {
    gy_loop_opaque* loop = gy_loop_create(loop_ui);
    probe before, behind;
    submit_probe(loop, &before);
    std::thread([loop, &behind] {
      EXPECT_EQ(gy_loop_release(loop), 0);
      submit_probe(loop, &behind);  // the object still exists until its thread runs
    }).join();
    EXPECT_EQ(gy_loop_current(), loop);
    EXPECT_EQ(before.ran, 0);
    gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0);
    EXPECT_EQ(before.ran, 1);
    EXPECT_EQ(behind.ran, 0);
    EXPECT_EQ(behind.destroyed, 1);
    EXPECT_EQ(gy_loop_current(), nullptr);

    // Revived by its own thread before the queued destruction runs.
    loop = gy_loop_create(loop_ui);
    std::thread([loop] { gy_loop_release(loop); }).join();
    EXPECT_EQ(gy_loop_add_ref(gy_loop_current()), 1);
    gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0);
    EXPECT_EQ(gy_loop_current(), loop);
    probe still;
    submit_probe(loop, &still);
    gy_loop_run_once(loop);
    EXPECT_EQ(still.ran, 1);
    EXPECT_EQ(gy_loop_release(loop), 0);
    EXPECT_EQ(gy_loop_current(), nullptr);
  });
}

// A ui loop whose thread ends without running the queued destruction:
// released after the end it goes at once; released before, the end takes it.
TEST(LoopDestruction, UiLoopWhoseThreadEnds) {
  for (const bool released_first : {false, true}) {
    SCOPED_TRACE(released_first);
    probe pending;
    gy_loop_opaque* loop = nullptr;
    pid_t owner_tid = 0;
    gate created, released;
    std::thread owner([&] {
      owner_tid = ::gettid();
      loop = gy_loop_create(loop_ui);
      submit_probe(loop, &pending);
      created.open();
      if (released_first) {
        EXPECT_TRUE(released.pass());
      }
    });
    EXPECT_TRUE(created.pass());
    if (!released_first) {
      owner.join();
      EXPECT_EQ(pending.destroyed, 1);  // the thread's end released it
    }
    EXPECT_EQ(gy_loop_release(loop), 0);
    released.open();
    if (released_first) owner.join();
    EXPECT_EQ(pending.ran, 0);
    EXPECT_EQ(pending.destroyed, 1);
    EXPECT_EQ(pending.destroyed_on, owner_tid);
  }
}

// A loop whose thread has ended runs nothing again: the tasks queued when it
// ended are released then, every later one at once, with one loop_debug line
// for each; the loop itself lives on until its last reference goes.
TEST(LoopDestruction, TasksForALoopWhoseThreadEnded) {
  for (const int flags : {int{loop_io}, loop_io | loop_debug}) {
    SCOPED_TRACE(flags);
    log_capture log;
    probe queued, later[2];
    gy_loop_opaque* loop = nullptr;
    on_fresh_thread([&] {
      loop = gy_loop_create(flags);
      for (int i = 0; i < 1000; ++i)
        gy_loop_submit(
            loop, [](void*) {}, nullptr);
      submit_probe(loop, &queued);
    });
    EXPECT_EQ(queued.destroyed, 1);
    for (probe& p : later) {
      submit_probe(loop, &p);
      EXPECT_EQ(p.destroyed, 1);
      EXPECT_EQ(p.destroyed_on, ::gettid());
      gy_loop_submit(
          loop, [](void*) { ADD_FAILURE() << "ran on a loop whose thread has ended"; }, nullptr);
    }
    EXPECT_EQ(queued.ran + later[0].ran + later[1].ran, 0);
    const auto lines = log.lines();
    if (flags & loop_debug) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_NE(lines[0].find("1001 queued tasks are released unrun"), std::string::npos) << lines[0];
      EXPECT_NE(lines[1].find("tasks submitted to it are released unrun"), std::string::npos) << lines[1];
    } else {
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_EQ(gy_loop_release(loop), 0);
  }
}

// What gy_loop_submit_or_drop's task owns: which of fn and drop was called,
// and where drop was.
struct owned {
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
  std::atomic<pid_t> dropped_on{0};
  static void run(void* self) { static_cast<owned*>(self)->ran.fetch_add(1); }
  static void run_and_throw(void* self) {
    run(self);
    throw std::runtime_error("fn");
  }
  static void drop(void* self) {
    auto* o = static_cast<owned*>(self);
    o->dropped_on = ::gettid();
    o->dropped.fetch_add(1);
  }
  void submit(gy_loop_opaque* loop, void (*fn)(void*) = &run) { gy_loop_submit_or_drop(loop, fn, this, &drop); }
  void expect(int want_ran, int want_dropped) const {
    EXPECT_EQ(ran.load(), want_ran);
    EXPECT_EQ(dropped.load(), want_dropped);
  }
};

// gy_loop_submit_or_drop calls exactly one of fn and drop, once: fn when the
// task runs (also when fn throws), drop on the thread that releases the task
// unrun, wherever a thread loop goes; a fiber loop runs its tasks.
TEST(LoopDestruction, SubmitOrDropCallsFnOrDropOnce) {
  on_fresh_thread([] {
    gy_loop_opaque* loop = gy_loop_create(loop_io);
    owned ran, threw, unrun;
    ran.submit(loop);
    threw.submit(loop, &owned::run_and_throw);
    unrun.submit(loop);
    EXPECT_THROW(gy_loop_run_once(loop), std::runtime_error);
    gy_loop_submit_or_drop(
        loop, [](void* l) { gy_loop_release(static_cast<gy_loop_opaque*>(l)); }, loop, nullptr);
    owned behind;
    behind.submit(loop);
    gy_loop_run_once(loop);  // the first task destroys the loop: the one behind it is dropped
    ran.expect(1, 0);
    threw.expect(1, 0);
    unrun.expect(1, 0);
    behind.expect(0, 1);
    EXPECT_EQ(behind.dropped_on, ::gettid());
  });

  // An idle io loop released elsewhere drops its tasks on the releasing thread.
  owned queued;
  gy_loop_opaque* loop = nullptr;
  gate created, released;
  std::thread owner([&] {
    loop = gy_loop_create(loop_io);
    queued.submit(loop);
    created.open();
    EXPECT_TRUE(released.pass());
  });
  EXPECT_TRUE(created.pass());
  EXPECT_EQ(gy_loop_release(loop), 0);
  queued.expect(0, 1);
  EXPECT_EQ(queued.dropped_on, ::gettid());
  released.open();
  owner.join();

  // A loop whose thread ended: what was queued went with the end, on that
  // thread; what comes later is dropped inside the submit.
  owned at_end, later;
  pid_t ended = 0;
  on_fresh_thread([&] {
    ended = ::gettid();
    loop = gy_loop_create(loop_io);
    at_end.submit(loop);
  });
  at_end.expect(0, 1);
  EXPECT_EQ(at_end.dropped_on, ended);
  later.submit(loop);
  later.expect(0, 1);
  EXPECT_EQ(later.dropped_on, ::gettid());
  EXPECT_EQ(gy_loop_release(loop), 0);

  for (const int kind : {int{loop_serial}, int{loop_concurrent}}) {
    SCOPED_TRACE(kind);
    owned on_fiber;
    // On a serial queue, holds the task below back. On a concurrent one it may
    // still be in the gate after that task ran: the gate lives until it left.
    struct holder {
      gate hold;
      std::atomic<bool> left{false};
    } h;
    gy_loop_opaque* fiber = gy_fiber_create(kind);
    gy_loop_submit(
        fiber,
        [](void* arg) {
          auto* h = static_cast<holder*>(arg);
          h->hold.pass();
          h->left.store(true);
        },
        &h);
    on_fiber.submit(fiber);
    gy_loop_release(fiber);
    h.hold.open();
    EXPECT_TRUE(eventually([&] { return on_fiber.ran.load() == 1 && h.left.load(); }));
    on_fiber.expect(1, 0);
  }
}

// An idle io loop released on another thread is destroyed there at once; its
// own thread's current loop is null afterwards, also if that thread has ended.
TEST(LoopDestruction, IdleIoLoopReleasedElsewhere) {
  for (const bool thread_ended : {false, true}) {
    SCOPED_TRACE(thread_ended);
    probe pending;
    gate released, checked;
    gy_loop_opaque* loop = nullptr;
    gate created;
    std::thread owner([&] {
      loop = gy_loop_create(loop_io);
      submit_probe(loop, &pending);
      created.open();
      if (thread_ended) return;
      EXPECT_TRUE(released.pass());
      EXPECT_EQ(gy_loop_current(), nullptr);
      EXPECT_EQ(gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0), gy_run_loop_finished);
      checked.open();
    });
    EXPECT_TRUE(created.pass());
    if (thread_ended) {
      owner.join();
      EXPECT_EQ(pending.destroyed, 1);  // the thread's end released it
    }
    EXPECT_EQ(gy_loop_release(loop), 0);
    EXPECT_EQ(pending.destroyed, 1);
    if (!thread_ended) {
      EXPECT_EQ(pending.destroyed_on, ::gettid());
    }
    EXPECT_EQ(pending.ran, 0);
    released.open();
    if (!thread_ended) {
      EXPECT_TRUE(checked.pass());
      owner.join();
    }
  }
}

// An io loop released on another thread while its thread is inside the loop's
// perform: the release returns without waiting, and the loop's thread
// destroys the loop right after the perform.
TEST(LoopDestruction, IoLoopReleasedElsewhereDuringAPerform) {
  static gate in_task, released;
  probe pending;
  gy_loop_opaque* loop = nullptr;
  pid_t owner_tid = 0;
  std::atomic<bool> done{false};
  std::thread owner([&] {
    owner_tid = ::gettid();
    loop = gy_loop_create(loop_io);
    gy_loop_submit(
        loop,
        [](void*) {
          in_task.open();
          EXPECT_TRUE(released.pass());
        },
        nullptr);
    submit_probe(loop, &pending);  // in the same batch, behind the blocking task
    EXPECT_TRUE(serve_until([&] { return gy_loop_current() == nullptr; }));
    done = true;
  });
  EXPECT_TRUE(in_task.pass());
  EXPECT_EQ(gy_loop_release(loop), 0);
  EXPECT_EQ(pending.destroyed, 0);  // the loop lives until the perform ends
  released.open();
  owner.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(pending.destroyed, 1);
  EXPECT_EQ(pending.destroyed_on, owner_tid);
}

// A callback that another thread made runnable (an async post, the library's
// own thread telling of a signal) finds only the host's references on the
// loop: once the host has seen it run, its last release destroys the loop on
// its own thread. Each round starts while the loop is still spinning after
// the previous callback, where it takes a new task at once.
long long others_count(gy_loop_opaque* loop) {
  const long long with_ours = gy_loop_add_ref(loop);
  gy_loop_release(loop);
  return with_ours - 1;
}

struct count_seen {
  gy_loop_opaque* loop = nullptr;
  std::atomic<long long> most{0};
  std::atomic<int> runs{0};
  void record() {
    const long long n = others_count(loop);
    long long m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    runs.fetch_add(1);
  }
};

TEST(LoopDestruction, NoReferenceOfAPosterIsLeftOnceItsCallbackRan) {
  struct poster {
    const char* name;
    // Starts a watch that records into `seen`; returns what makes it run once.
    std::function<std::function<void()>(count_seen&)> start;
  };
  std::vector<std::function<void()>> cleanup;
  const poster posters[] = {
      {"async posted from another thread",
       [&](count_seen& seen) -> std::function<void()> {
         gy_async_opaque* a = gy_async_create(
             seen.loop, [](gy_async_opaque* self) { static_cast<count_seen*>(gy_async_get_data(self))->record(); });
         gy_async_set_data(a, &seen);
         cleanup.emplace_back([a] { gy_async_free(a); });
         return [a] { gy_async_post(a); };
       }},
      {"signal",
       [&](count_seen& seen) -> std::function<void()> {
         gy_signal_opaque* sig = gy_signal_create(seen.loop, SIGUSR2);
         EXPECT_EQ(
             gy_signal_start(
                 sig, [](gy_signal_opaque*, int, void* data) { static_cast<count_seen*>(data)->record(); }, &seen),
             0);
         cleanup.emplace_back([sig] { gy_signal_free(sig); });
         return [] { ::raise(SIGUSR2); };
       }},
  };
  for (const poster& p : posters) {
    SCOPED_TRACE(p.name);
    count_seen seen;
    std::atomic<gy_loop_opaque*> made{nullptr};
    std::thread owner([&] {
      gy_loop_opaque* loop = gy_loop_create(loop_io);
      made = loop;
      gy_loop_run(loop);
    });
    while (made.load() == nullptr) std::this_thread::yield();
    seen.loop = made.load();
    const std::function<void()> make_run = p.start(seen);
    // What the callback finds when its poster is long done: the owner's, and
    // any the loop holds while it runs the callback.
    gate hold;
    gy_loop_submit(seen.loop, &gate::pass_fn, &hold);
    std::thread(make_run).join();
    std::this_thread::sleep_for(scaled(50));
    hold.open();
    ASSERT_TRUE(eventually([&] { return seen.runs.load() == 1; }));
    const long long settled = seen.most.exchange(0);
    seen.runs = 0;
    std::thread([&] {
      for (int round = 1; round <= 300; ++round) {
        make_run();
        ASSERT_TRUE(eventually([&] { return seen.runs.load() >= round; }));
      }
    }).join();
    EXPECT_EQ(seen.most.load(), settled);
    for (auto& c : cleanup) c();
    cleanup.clear();
    gy_loop_stop(seen.loop, 0);
    owner.join();
    EXPECT_EQ(gy_loop_release(seen.loop), 0);
  }
}

}  // namespace
