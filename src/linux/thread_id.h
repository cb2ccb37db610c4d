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

// Read once per thread, for the hot paths that compare thread ids.
inline pid_t this_thread_id() noexcept {
  static thread_local const pid_t id = read_thread_id();
  return id;
}

}  // namespace gyre::platform
