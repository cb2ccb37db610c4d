// SPDX-License-Identifier: MIT
// fork(2) with a live run-loop loop: the child's copy of the forking thread's
// loop runs tasks, timers and started descriptor watches on kernel objects of
// its own, and nothing it does (stopping an inherited timer, waking its loop)
// reaches the parent, whose timer still fires on time. Each row forks from a fresh process (a
// death test), once from the main thread's ui loop and once from an io
// loop's thread.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "test_util.h"

namespace {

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

}  // namespace
