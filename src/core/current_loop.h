/* SPDX-License-Identifier: MIT */
// The calling thread's current loop (gy_loop_current): one slot per thread,
// and the only code that writes it.
//
// The slot is uncounted. A run-loop loop names itself in its thread's slot
// when it is made (make) and empties it when it goes (clear), which may be on
// another thread while the slot's thread lives (hence atomic); a fiber loop's
// tasks and timers run inside a current_loop_scope on the worker.
#pragma once

#include <atomic>

namespace gyre {

class gy_loop;

class current_loop {
 public:
  static gy_loop* get() noexcept { return slot_.load(std::memory_order_acquire); }
  // Makes `loop` the calling thread's current loop; returns the thread's
  // slot, for the loop to clear when it goes.
  static std::atomic<gy_loop*>* make(gy_loop* loop) noexcept {
    slot_.store(loop, std::memory_order_release);
    return &slot_;
  }
  // Empties `slot` if it still names `loop`: on the slot's thread, or on
  // another while that thread lives.
  static void clear(std::atomic<gy_loop*>* slot, gy_loop* loop) noexcept {
    slot->compare_exchange_strong(loop, nullptr, std::memory_order_acq_rel);
  }

 private:
  friend class current_loop_scope;
  static thread_local std::atomic<gy_loop*> slot_;
};

// Makes `loop` the calling worker's current loop for the scope's lifetime and
// puts the previous value back at its end, also when a callback throws: the
// fiber loops' tasks and timers run inside one. Only the worker itself writes
// its current loop: another thread clears a thread's value only when it
// destroys that thread's run-loop loop, and a worker has none (a loop made in
// a task is the task's fiber loop). So a load and a store do what an
// exchange would, without a locked instruction per callback.
class current_loop_scope {
 public:
  explicit current_loop_scope(gy_loop* loop) noexcept : saved_(current_loop::slot_.load(std::memory_order_relaxed)) {
    current_loop::slot_.store(loop, std::memory_order_release);
  }
  ~current_loop_scope() { current_loop::slot_.store(saved_, std::memory_order_release); }
  current_loop_scope(const current_loop_scope&) = delete;
  current_loop_scope& operator=(const current_loop_scope&) = delete;

 private:
  gy_loop* const saved_;
};

}  // namespace gyre
