/* SPDX-License-Identifier: MIT */
// The loop of a fiber (gy_fiber_create).
//
// fiber_loop_apple is owned by the host's counted reference and, while its
// fiber's queue has tasks queued or running, by one reference the queue
// holds; so it lives until both are gone, and the last may go on a worker
// thread. A task costs the loop no count of its own: it is a {function,
// argument} record in the queue's ring. Timers and async handles hold only
// weak references to it. Every operation may be called from any thread; run,
// run_once and stop are refused, as there is no thread to drive.
#pragma once

#include <atomic>

#include "apple/fiber_apple.h"
#include "core/gy_loop.h"

namespace gyre {

class fiber_loop_apple final : public gy_fiber_loop, public platform::queue_owner {
 public:
  // Null when `flags` names no queue kind.
  static stdext::ref_count_ptr<fiber_loop_apple> create(int flags);

  void submit(gy_task* task) override;
  // Stores fn and arg inline in the queue: no allocation, no count.
  void submit_function(void (*fn)(void*), void* arg) override;
  // The same: the queue runs every task it was given, so drop is never due.
  void submit_function_or_drop(void (*fn)(void*), void* arg, void (*drop)(void*)) override;
  // -1 at once; with loop_debug, the assertion "fiber do not support run".
  int run() override;
  // -1 at once; with loop_debug, the assertion "fiber do not support run_once".
  int run_once() override;
  // Does nothing; with loop_debug, the assertion "fiber do not support stop".
  void stop(int code) override;
  gy_timer* create_timer() override;
  gy_file* create_file(const char* path, int flags) override;
  int flag() override;
  // Ignores the hook: every callback is called directly.
  void set_callback_context(callback_context_hook hook) override;
  // The readiness service's port: one-shot registrations, each ready event
  // a delivery task to the loop.
  watch_port* watches() noexcept override;
  void wait(int timeout) override;

  // The queue's side. run() makes the loop the worker's current loop for the
  // task and puts the previous value back, also when the task throws; a host
  // function is dispatched as a task of kind 0.
  void hold() noexcept override { add_ref(); }
  void let_go() noexcept override { release(); }
  void run(const stdext::task_record& t) override;
  // Logs once, with loop_debug, that the loop's work waits for a thread.
  void no_worker(int error) noexcept override;

 private:
  explicit fiber_loop_apple(int flags);
  ~fiber_loop_apple() override = default;

  const int flags_;
  const stdext::ref_count_ptr<fiber_apple> fiber_;
  std::atomic<bool> told_no_worker_{false};
};

}  // namespace gyre
