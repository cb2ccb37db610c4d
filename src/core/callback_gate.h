/* SPDX-License-Identifier: MIT */
// The promise of a stop: no callback starts once it returns, and a callback
// running on another thread is waited for.
//
// Part of a watch (descriptor or signal), guarded by the owner's mutex: the
// owner checks its state and enters under that mutex, so a stop that takes
// the mutex after the check waits for the callback; a stop made from inside
// the callback itself does not wait for itself.
#pragma once

#include <condition_variable>
#include <thread>

#include "stdext/thread_safety.h"

namespace gyre {

class callback_gate {
 public:
  // Under the owner's mutex: marks a callback as begun on the calling thread.
  // False, marking nothing, while one runs already.
  bool enter_locked() {
    if (running_) return false;
    running_ = true;
    thread_ = std::this_thread::get_id();
    return true;
  }
  // Takes the owner's mutex: the callback has returned (or thrown).
  void leave(stdext::mutex& mutex) GYRE_EXCLUDES(mutex) {
    stdext::lock_guard lock(mutex);
    running_ = false;
    // The condition variable takes a lock of its own to notify: not for
    // every callback when no stop waits.
    if (waiters_ != 0) idle_.notify_all();
  }
  // Under the owner's mutex (released while waiting): waits until no callback
  // runs, unless the running one is the caller's own.
  void wait_idle(stdext::mutex& mutex) GYRE_REQUIRES(mutex) {
    if (thread_ == std::this_thread::get_id()) return;
    ++waiters_;
    idle_.wait(mutex, [this] { return !running_; });
    --waiters_;
  }

 private:
  std::condition_variable_any idle_;
  bool running_ = false;
  int waiters_ = 0;  // stops in wait_idle
  std::thread::id thread_;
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
