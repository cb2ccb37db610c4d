/* SPDX-License-Identifier: MIT */
// The calling thread's kernel thread id (gettid), read once per thread.
// The main thread's equals the process id.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace gyre::platform {

// Asks the kernel each time: right in a child made by fork, whose main
// thread inherits the forking thread's thread-local storage.
inline pid_t read_thread_id() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

namespace detail {
inline thread_local pid_t cached_thread_id = 0;
}  // namespace detail

// Read once per thread, for the hot paths that compare thread ids.
inline pid_t this_thread_id() noexcept {
  if (detail::cached_thread_id == 0) detail::cached_thread_id = read_thread_id();
  return detail::cached_thread_id;
}

// Makes the next this_thread_id() ask the kernel again: for a forked child's
// one thread, which has a new id.
inline void forget_thread_id() noexcept { detail::cached_thread_id = 0; }

}  // namespace gyre::platform
