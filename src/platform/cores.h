/* SPDX-License-Identifier: MIT */
// The cores the process may run on.
#pragma once

#include <sched.h>

#include <thread>

namespace gyre::platform {

// The CPUs of the process's affinity mask, read at each call (else the
// machine's count; at least 1). What each user makes of it is its own: the
// worker pool's default size (at least two workers), the run loop's rule of
// when a wait may spin (three cores or more, read once). Any thread.
inline int usable_cores() noexcept {
  cpu_set_t set;
  int n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return n > 0 ? n : 1;
}

}  // namespace gyre::platform
