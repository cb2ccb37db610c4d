/* SPDX-License-Identifier: MIT */
// Holds a stdext::mutex for a scope in the form a condition variable waits
// with, visible to clang's thread-safety analysis. A wait releases the mutex
// while it sleeps, which the analysis does not see: to it the mutex stays
// held, as it is again when the wait returns. Predicates that read guarded
// fields are written as loops in the caller, not as lambdas the analysis
// cannot follow.
#pragma once

#include <condition_variable>
#include <mutex>

#include "stdext/thread_safety.h"

namespace gyre::platform {

class GYRE_SCOPED_CAPABILITY condition_lock {
 public:
  explicit condition_lock(stdext::mutex& m) GYRE_ACQUIRE(m) : lock_(m.native()) {}
  ~condition_lock() GYRE_RELEASE() = default;
  condition_lock(const condition_lock&) = delete;
  condition_lock& operator=(const condition_lock&) = delete;

  void lock() GYRE_ACQUIRE() { lock_.lock(); }
  void unlock() GYRE_RELEASE() { lock_.unlock(); }
  std::unique_lock<std::mutex>& native() noexcept { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace gyre::platform
