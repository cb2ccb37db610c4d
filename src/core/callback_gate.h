/* SPDX-License-Identifier: MIT */
// The promise of a stop: no callback starts once it returns, and a callback
// running on another thread is waited for.
//
// Part of a watch (descriptor or signal), guarded by the owner's mutex: the
// owner checks its state and enters under that mutex, so a stop that takes
// the mutex after the check waits for the callback; a stop made from inside
// the callback itself does not wait for itself.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "platform/thread_id.h"
#include "stdext/thread_safety.h"

namespace gyre {

// Small, allocating nothing: one per watch, and a process may hold many.
// A stop waits on the running flag itself (an atomic wait) rather than on a
// condition variable.
class callback_gate {
 public:
  // Under the owner's mutex: marks a callback as begun on the calling thread.
  // False, marking nothing, while one runs already.
  bool enter_locked() noexcept {
    if (running_.load(std::memory_order_relaxed)) return false;
    running_.store(true, std::memory_order_relaxed);
    thread_ = platform::this_thread_id();
    return true;
  }
  // Takes the owner's mutex: the callback has returned (or thrown). Tells
  // the waiters under the mutex, which a waiter takes again before it
  // returns, so the gate still exists while it is told.
  void leave(stdext::mutex& mutex) GYRE_EXCLUDES(mutex) {
    stdext::lock_guard lock(mutex);
    running_.store(false, std::memory_order_release);
    running_.notify_all();
  }
  // Under the owner's mutex (released while waiting): waits until no callback
  // runs, unless the running one is the caller's own.
  void wait_idle(stdext::mutex& mutex) GYRE_REQUIRES(mutex) {
    if (thread_ == platform::this_thread_id()) return;
    while (running_.load(std::memory_order_acquire)) {
      mutex.unlock();
      running_.wait(true, std::memory_order_acquire);
      mutex.lock();
    }
  }

 private:
  pid_t thread_ = 0;
  std::atomic<bool> running_{false};  // last: an owner may keep flags in the padding after it
};
// Leaves the gate when the callback's scope ends, by return or by exception.
class gate_scope {
 public:
  gate_scope(callback_gate& gate, stdext::mutex& mutex) noexcept : gate_(gate), mutex_(mutex) {}
  ~gate_scope() { gate_.leave(mutex_); }
  gate_scope(const gate_scope&) = delete;
  gate_scope& operator=(const gate_scope&) = delete;

 private:
  callback_gate& gate_;
  stdext::mutex& mutex_;
};

}  // namespace gyre
