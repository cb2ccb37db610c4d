/* SPDX-License-Identifier: MIT */
// What the run loop's files share, and nothing else includes: run_loop.cpp
// (the thread's run loop, its sources' registry, descriptors and the run
// with its passes), run_loop_wake.cpp (sources signalled from any thread,
// the wake state, the eventfd and the spin), run_loop_timers.cpp (the timer
// heap, its due batch and the timerfd) and run_loop_fork.cpp (what a forked
// child does to each run loop).
#pragma once

#include <atomic>
#include <utility>

#include "linux/run_loop.h"

namespace gyre::platform {

using clock = run_loop_clock;

// Runs `fn` when the scope ends, by return or by exception.
template <class F>
class at_scope_exit {
 public:
  explicit at_scope_exit(F fn) : fn_(std::move(fn)) {}
  ~at_scope_exit() { fn_(); }
  at_scope_exit(const at_scope_exit&) = delete;
  at_scope_exit& operator=(const at_scope_exit&) = delete;

 private:
  F fn_;
};

// Opens the epoll descriptor, the eventfd and the timerfd of a run loop and
// registers the two with the first. On failure closes what it opened and
// returns false with errno (EMFILE, ENFILE, ENOMEM, ENOSPC).
bool open_kernel_objects(int& epoll_fd, int& wake_fd, int& timer_fd) noexcept;

// The calling thread's run loop, null before its first use. No reference.
run_loop* this_thread_loop() noexcept;

// Run loops inside a run and not asleep in epoll_wait, process-wide.
extern std::atomic<int> awake_run_loops;

}  // namespace gyre::platform
