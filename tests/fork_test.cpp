// SPDX-License-Identifier: MIT
// fork(2) with a live run-loop loop: the child's copy of the forking thread's
// loop runs tasks, timers and started descriptor watches on kernel objects of
// its own, and nothing it does (stopping an inherited timer, waking its loop)
// reaches the parent, whose timer still fires on time. Each row forks from a fresh process (a
// death test), once from the main thread's ui loop and once from an io
// loop's thread. Forks made while other threads use the library leave the
// child nothing held: it uses the inherited loop and a fresh fiber loop at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fork_guard.h"
#include "test_util.h"

#if defined(__SANITIZE_THREAD__)
#define DAVEVAR_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DAVEVAR_THREAD_SANITIZED 1
#endif
#endif

namespace {

using testing_util::eventually;
using testing_util::scaled;

struct timer_state {
  bool fired = false;
};

void on_fire(gy_timer_opaque* t) {
  static_cast<timer_state*>(gy_timer_get_data(t))->fired = true;
  gy_loop_stop(gy_loop_current(), 0);
}

// A watch of a pipe's reading end, started before the fork.
struct pipe_watch {
  int fd[2] = {-1, -1};
  bool heard = false;
  static void on_ready(gy_watch_opaque*, int, void* data) {
    auto* p = static_cast<pipe_watch*>(data);
    char c;
    p->heard = ::read(p->fd[0], &c, 1) == 1;
    gy_loop_stop(gy_loop_current(), 0);
  }
};

// Runs `loop` until its timer `t` fires and stops it: blocked in the kernel
// until the timerfd says so, so a timer the kernel forgot never fires (the
// alarm then ends the process, failing the test).
bool runs_until_fired(gy_loop_opaque* loop, const timer_state& t) {
  alarm(static_cast<unsigned>(scaled(30000).count() / 1000));
  gy_loop_run(loop);
  alarm(0);
  return t.fired;
}

// What the child does; returns its number of faults.
int child(gy_loop_opaque* loop, gy_timer_opaque* parents_timer, int parents_fd, pipe_watch& watched) {
  int faults = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      ++faults;
      std::fprintf(stderr, "FAULT in the child: %s\n", what);
    }
  };
  check(gy_run_loop_fd() == parents_fd, "the run loop keeps its descriptor number");
  gy_timer_stop(parents_timer);  // on the parent's timerfd, this would disarm the parent's timer
  bool ran = false;
  gy_loop_submit(
      loop, [](void* r) { *static_cast<bool*>(r) = true; }, &ran);
  gy_loop_run_once(loop);
  check(ran, "a task runs on the inherited loop");
  timer_state mine;
  gy_timer_opaque* t = gy_timer_create(loop);
  gy_timer_set_data(t, &mine);
  gy_timer_start(t, on_fire, 10, 0);
  check(runs_until_fired(loop, mine), "a timer fires on the inherited loop");
  gy_timer_free(t);
  (void)::write(watched.fd[1], "x", 1);
  alarm(static_cast<unsigned>(scaled(30000).count() / 1000));
  gy_loop_run(loop);  // blocked in the kernel until the child's epoll set tells of the pipe
  alarm(0);
  check(watched.heard, "a watch started in the parent hears its descriptor");
  gy_loop_submit(
      loop, [](void*) {}, nullptr);  // a wake-up written on the child's own eventfd
  return faults;
}

// The forking thread's part; returns the parent's faults.
int fork_with_a_loop(int flags) {
  int faults = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      ++faults;
      std::fprintf(stderr, "FAULT in the parent: %s\n", what);
    }
  };
  gy_loop_opaque* loop = gy_loop_create(flags);
  timer_state parents;
  gy_timer_opaque* t = gy_timer_create(loop);
  gy_timer_set_data(t, &parents);
  gy_timer_start(t, on_fire, static_cast<unsigned long long>(scaled(1000).count()), 0);
  const int fd = gy_run_loop_fd();
  pipe_watch watched;
  check(::pipe(watched.fd) == 0, "a pipe");
  gy_watch_opaque* w = gy_watch_create(loop, watched.fd[0], watch_readable);
  check(w != nullptr && gy_watch_start(w, pipe_watch::on_ready, &watched) == 0, "a started watch");
  const pid_t pid = fork();
  if (pid == 0) std::_Exit(child(loop, t, fd, watched));
  int status = 0;
  check(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child did well");
  pollfd p{fd, POLLIN, 0};
  check(poll(&p, 1, 0) == 0, "nothing the child did made the parent's run loop ready");
  check(runs_until_fired(loop, parents), "the parent's timer fires");
  check(!watched.heard, "the child's byte was the child's to read");
  gy_watch_free(w);
  for (int end : watched.fd) ::close(end);
  gy_timer_free(t);
  gy_loop_release(loop);
  return faults;
}

TEST(ForkDeathTest, ChildUsesItsOwnKernelObjects) {
  if (DAVEVAR_UNDER_VALGRIND()) GTEST_SKIP() << "forks under memcheck are slow to no purpose";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(fork_with_a_loop(loop_ui)), testing::ExitedWithCode(0), "") << "from the ui loop";
  EXPECT_EXIT(
      {
        int faults = 0;
        std::thread([&] { faults = fork_with_a_loop(loop_io); }).join();
        std::_Exit(faults);
      },
      testing::ExitedWithCode(0), "")
      << "from an io loop's thread";
}

// ---- forks under load ----
//
// Other threads keep using the library while the test thread forks; every
// child must do what it was promised and exit. A child that waits on a lock
// or a ring slot its parent's threads held is killed after a generous bound,
// failing the row.

constexpr int forks_per_load = 40;

struct load {
  const char* name;
  bool allocates;  // the load's threads allocate, which AddressSanitizer's allocator does not survive in a fork
  bool child_starts_threads;  // which ThreadSanitizer refuses after a fork of a process with threads
  // Starts the load on the test thread's loop; returns the threads' body.
  std::function<void(gy_loop_opaque* loop, std::atomic<bool>& stop)> busy;
  // What the child does on the inherited loop; true when it did it.
  std::function<bool(gy_loop_opaque* loop)> child;
  // What the parent does between forks.
  std::function<void(gy_loop_opaque* loop)> between = [](gy_loop_opaque*) {};
};

void set_flag(void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// A task runs on the inherited loop, through its dispatch and its queue,
// also when a submitter had claimed the loop's perform but not yet signalled
// it as the fork was made.
bool runs_a_task(gy_loop_opaque* loop) {
  std::atomic<bool> ran{false};
  gy_loop_submit(loop, &set_flag, &ran);
  for (int i = 0; i < 100 && !ran.load(); ++i) gy_loop_run_once(loop);
  return ran.load();
}

// A fresh serial fiber loop starts its own worker and runs what it is given.
bool fresh_fiber_loop_runs(gy_loop_opaque*) {
  gy_loop_opaque* fiber = gy_fiber_create(loop_serial);
  std::atomic<bool> ran{false};
  gy_loop_submit(fiber, &set_flag, &ran);
  gy_fiber_wait(fiber, -1);
  gy_loop_release(fiber);
  return ran.load();
}

// Waits for the child to exit, killing it after the bound; a line tells a
// hung child from one that failed.
bool child_exits_well(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(10000);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "a child hung; killed after the bound\n");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!well) std::fprintf(stderr, "a child ended with wait status %#x\n", static_cast<unsigned>(status));
  return well;
}

struct watched_pipe {
  int fd[2] = {-1, -1};
  static void on_ready(gy_watch_opaque*, int, void* data) {
    char c;
    if (::read(static_cast<watched_pipe*>(data)->fd[0], &c, 1) == 1) gy_loop_stop(gy_loop_current(), 0);
  }
};

TEST(ForkUnderLoad, ChildIsNeverLeftHolding) {
  if (DAVEVAR_UNDER_VALGRIND()) GTEST_SKIP() << "forks under memcheck are slow to no purpose";
  watched_pipe pipe_ends;
  ASSERT_EQ(::pipe(pipe_ends.fd), 0);
  gy_watch_opaque* watch = nullptr;
  gy_udp_opaque* udp = nullptr;
  gy_resolve_opaque* resolution = nullptr;
  gy_connect_opaque* connect = nullptr;
  gy_loop_opaque* const shared_fiber = gy_fiber_create(loop_serial);
  gy_loop_opaque* const shared_concurrent = gy_fiber_create(loop_concurrent);
  const gy_loop_observer observer{[](const gy_callback_info*, void*) -> void* { return nullptr; },
                                  [](const gy_callback_info*, void*, void*) {}, nullptr};
  const load loads[] = {
      {"threads submitting to the forking thread's loop", true, false,
       [](gy_loop_opaque* loop, std::atomic<bool>& stop) {
         // Bounded: the loop runs only between forks, and a queue that grew
         // without end made each fork slower still (7 GB on a loaded machine).
         static std::atomic<int> queued{0};
         while (!stop.load(std::memory_order_relaxed)) {
           if (queued.load(std::memory_order_relaxed) >= 4096) {
             std::this_thread::yield();
             continue;
           }
           queued.fetch_add(1, std::memory_order_relaxed);
           gy_loop_submit(
               loop, [](void*) { queued.fetch_sub(1, std::memory_order_relaxed); }, nullptr);
         }
       },
       &runs_a_task,
       [](gy_loop_opaque* loop) {
         for (int i = 0; i < 4; ++i) gy_loop_run_once(loop);
       }},
      {"threads keeping fiber loops busy", true, true,
       [](gy_loop_opaque*, std::atomic<bool>& stop) {
         gy_loop_opaque* fiber = gy_fiber_create(loop_serial);
         while (!stop.load(std::memory_order_relaxed)) {
           gy_loop_submit(
               fiber, [](void*) {}, nullptr);
           gy_fiber_wait(fiber, -1);
         }
         gy_loop_release(fiber);
       },
       &fresh_fiber_loop_runs},
      {"threads setting a started watch's data", false, false,
       [&](gy_loop_opaque*, std::atomic<bool>& stop) {
         while (!stop.load(std::memory_order_relaxed)) gy_watch_set_data(watch, &pipe_ends);
       },
       [&](gy_loop_opaque* loop) {
         if (::write(pipe_ends.fd[1], "x", 1) != 1) return false;
         gy_loop_run(loop);  // until the watch's callback stops it
         return true;
       }},
      {"threads setting a UDP socket's data", false, false,
       [&](gy_loop_opaque*, std::atomic<bool>& stop) {
         while (!stop.load(std::memory_order_relaxed)) gy_udp_set_data(udp, &pipe_ends);
       },
       [&](gy_loop_opaque*) {
         gy_udp_set_data(udp, nullptr);
         return gy_udp_get_data(udp) == nullptr;
       }},
      {"threads setting a resolution's data", false, false,
       [&](gy_loop_opaque*, std::atomic<bool>& stop) {
         while (!stop.load(std::memory_order_relaxed)) gy_resolve_set_data(resolution, &pipe_ends);
       },
       [&](gy_loop_opaque*) {
         gy_resolve_set_data(resolution, nullptr);
         return gy_resolve_get_data(resolution) == nullptr;
       }},
      {"threads setting a connect's data", false, false,
       [&](gy_loop_opaque*, std::atomic<bool>& stop) {
         while (!stop.load(std::memory_order_relaxed)) gy_connect_set_data(connect, &pipe_ends);
       },
       [&](gy_loop_opaque*) {
         gy_connect_set_data(connect, nullptr);
         return gy_connect_get_data(connect) == nullptr;
       }},
      {"threads submitting to a fiber loop the child inherits", true, true,
       [&](gy_loop_opaque*, std::atomic<bool>& stop) {
         while (!stop.load(std::memory_order_relaxed)) {
           for (int i = 0; i < 64; ++i)
             gy_loop_submit(
                 shared_fiber, [](void*) {}, nullptr);
           gy_fiber_wait(shared_fiber, -1);
         }
       },
       [&](gy_loop_opaque*) {
         // The parent's threads were handing its queue to the pool, draining
         // it or waiting on its group: the child's task runs, its wait returns.
         std::atomic<bool> ran{false};
         gy_loop_submit(shared_fiber, &set_flag, &ran);
         gy_fiber_wait(shared_fiber, -1);
         return ran.load();
       }},
      {"threads submitting to a concurrent fiber loop the child inherits", true, true,
       [&](gy_loop_opaque*, std::atomic<bool>& stop) {
         while (!stop.load(std::memory_order_relaxed)) {
           for (int i = 0; i < 64; ++i)
             gy_loop_submit(
                 shared_concurrent, [](void*) {}, nullptr);
           gy_fiber_wait(shared_concurrent, -1);
         }
       },
       [&](gy_loop_opaque*) {
         // Its wait is not promised: tasks that ran on the parent's workers
         // at the fork never return in the child.
         std::atomic<bool> ran{false};
         gy_loop_submit(shared_concurrent, &set_flag, &ran);
         return eventually([&] { return ran.load(); });
       }},
      {"threads adding and removing observers", true, false,
       [&](gy_loop_opaque* loop, std::atomic<bool>& stop) {
         while (!stop.load(std::memory_order_relaxed)) {
           gy_loop_remove_observer(loop, gy_loop_add_observer(loop, &observer));
         }
       },
       &runs_a_task},
  };
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  watch = gy_watch_create(loop, pipe_ends.fd[0], watch_readable);
  ASSERT_NE(watch, nullptr);
  ASSERT_EQ(gy_watch_start(watch, &watched_pipe::on_ready, &pipe_ends), 0);
  udp = gy_udp_create(loop, AF_INET);
  ASSERT_NE(udp, nullptr);
  // Answered or not while the rows run the loop, their data stays settable.
  resolution = gy_resolve_host(
      loop, "localhost", nullptr, nullptr, [](gy_resolve_opaque*, int, const addrinfo*, void*) {}, nullptr);
  ASSERT_NE(resolution, nullptr);
  connect = gy_stream_connect_host(
      loop, "localhost", "1", 0, [](gy_connect_opaque*, int, gy_stream_opaque*, void*) {}, nullptr);
  ASSERT_NE(connect, nullptr);
  for (const load& l : loads) {
#ifdef DAVEVAR_ADDRESS_SANITIZED
    if (l.allocates) {
      std::printf("skipped under AddressSanitizer, whose allocator takes no lock around fork: %s\n", l.name);
      continue;
    }
#endif
#ifdef DAVEVAR_THREAD_SANITIZED
    if (l.child_starts_threads) {
      std::printf("skipped under ThreadSanitizer, which does not follow threads after fork: %s\n", l.name);
      continue;
    }
#endif
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        started.fetch_add(1);
        l.busy(loop, stop);
      });
    }
    ASSERT_TRUE(eventually([&] { return started.load() == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the load under way
    int hung = 0;  // the first one ends the row: the others would only wait out the bound too
    for (int i = 0; i < forks_per_load && hung == 0; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        alarm(static_cast<unsigned>(scaled(60000).count() / 1000));  // should the parent be gone
        std::_Exit(l.child(loop) ? 0 : 1);
      }
      ASSERT_GT(pid, 0);
      if (!child_exits_well(pid)) ++hung;
      l.between(loop);
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(hung, 0) << "a child hung or failed: " << l.name;
  }
  gy_connect_free(connect);
  gy_resolve_free(resolution);
  gy_udp_free(udp);
  gy_watch_free(watch);
  for (int end : pipe_ends.fd) ::close(end);
  gy_loop_release(loop);
  gy_loop_release(shared_fiber);
  gy_loop_release(shared_concurrent);
}

// A lock given a rank that another holds already, or one outside the table,
// ends the process at once with a line, rather than leaving the order of the
// locks around a fork to chance.
TEST(ForkGuardDeathTest, RefusesARankTakenAndOneOutsideTheTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using gyre::platform::fork_rank;
  namespace fork_guard = gyre::platform::fork_guard;
  static std::mutex extra;
  EXPECT_DEATH(fork_guard::enrol_mutex(fork_rank::watches, extra), "a rank enrolled twice");
  EXPECT_DEATH(fork_guard::enrol_mutex(fork_rank::count, extra), "a rank outside the table");
}

}  // namespace
