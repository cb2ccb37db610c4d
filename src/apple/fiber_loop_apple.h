// The loop of a fiber (gy_fiber_create) and the wrapper of its tasks.
//
// fiber_loop_apple is owned by the host's counted reference and by every
// submitted task not yet run (through its fiber_loop_task), so it lives until
// both are gone; the last may go on a worker thread. Timers and async handles
// hold only weak references to it. Every operation may be called from any
// thread; run, run_once and stop are refused, as there is no thread to drive.
#pragma once

#include "apple/fiber_apple.h"
#include "gy_loop.h"
#include "stdext/block_pool.h"

namespace gyre {

class fiber_loop_apple final : public gy_fiber_loop {
 public:
  fiber_loop_apple(int flags, stdext::ref_count_ptr<fiber_apple> fiber);

  void submit(gy_task* task) override;
  // Wraps fn and arg in the task wrapper itself: one pooled object per post.
  void submit_function(void (*fn)(void*), void* arg) override;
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
  void wait(int timeout) override;

 private:
  ~fiber_loop_apple() override = default;

  const int flags_;
  const stdext::ref_count_ptr<fiber_apple> fiber_;
};

// Makes `loop` the calling worker's current loop for the scope's lifetime and
// puts the previous value back at its end, also when a callback throws.
class current_loop_scope {
 public:
  explicit current_loop_scope(gy_loop* loop) noexcept
      : saved_(gy_loop::thread_local_loop.exchange(loop, std::memory_order_acq_rel)) {}
  ~current_loop_scope() { gy_loop::thread_local_loop.store(saved_, std::memory_order_release); }
  current_loop_scope(const current_loop_scope&) = delete;
  current_loop_scope& operator=(const current_loop_scope&) = delete;

 private:
  gy_loop* const saved_;
};

// A task submitted to a fiber loop, or a function posted to it with
// gy_loop_submit, run on the fiber with the loop as the worker's current loop
// and the previous value put back afterwards. Holds the loop and the task;
// drops the loop first. Pooled: one thread usually makes wrappers and another
// frees them.
class fiber_loop_task final : public gy_task, public stdext::pooled<fiber_loop_task> {
 public:
  fiber_loop_task(gy_task* task, gy_loop* loop) noexcept : task_(task), loop_(loop) {}
  fiber_loop_task(void (*fn)(void*), void* arg, gy_loop* loop) noexcept : fn_(fn), arg_(arg), loop_(loop) {}
  void run() override;

 private:
  const stdext::ref_count_ptr<gy_task> task_;  // null for a posted function
  void (*const fn_)(void*) = nullptr;
  void* const arg_ = nullptr;
  const stdext::ref_count_ptr<gy_loop> loop_;
};

}  // namespace gyre
