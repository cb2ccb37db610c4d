/* SPDX-License-Identifier: MIT */
// The abstract loop, its tasks and the thread's current loop.
//
// gy_loop is weak-capable: async handles, fiber timers and file tasks hold
// weak references and upgrade them at each use. Its two kinds are loop_apple
// (bound to a thread's run loop) and gy_fiber_loop (on a dispatch queue).
// submit, stop, flag, create_timer, create_file and the counts may be used
// from any thread; run and run_once belong to the loop's own thread.
#pragma once

#include <atomic>
#include <chrono>

#include "core/current_loop.h"
#include "core/dispatcher.h"
#include "davevar.h"
#include "stdext/block_pool.h"
#include "stdext/ref_count.h"
#include "stdext/task_record.h"
#include "stdext/time.h"

namespace gyre {

class gy_timer;
class gy_file;
class gy_async_impl;
class watch_port;

// A unit of work run once on a loop. Created with count 0; the loop's submit
// takes the reference that keeps it alive until run() has returned.
class gy_task : public stdext::ref_counter<> {
 public:
  virtual void run() = 0;
};

using callback_context_hook = void (*)(void (*fn)(void*), void* arg);

class gy_loop : public stdext::ref_weak_counter<> {
 public:
  // The calling thread's current loop: uncounted (see current_loop.h).
  static gy_loop* current() noexcept { return current_loop::get(); }

  // Ownership: borrowed. The calling thread's loop, or a new run-loop loop
  // for loop_ui/loop_io; null otherwise, or with errno when the thread's run
  // loop cannot be made. Takes no reference: the caller takes one if it keeps
  // the loop (gy_loop_create does).
  static gy_loop* create_loop(int flag);

  virtual void submit(gy_task* task) = 0;
  // As submit, for a thread that took `self`, a reference to this loop, only
  // to submit (an async post, a signal's arrival). A thread loop gives it
  // back before the task can start, so that once the task's callback has run
  // the host's last release finds none of ours and destroys the loop on the
  // releasing thread. Should `self` be the last reference, dropping it after
  // the submit destroys the loop and releases the task unrun. The default,
  // for loops with no thread of their own, drops it after the submit.
  virtual void submit_and_release(stdext::ref_count_ptr<gy_loop> self, gy_task* task);
  // Runs fn(arg) once on the loop as a task of kind 0 (gy_loop_submit). The
  // default wraps it in a host_task; a loop may keep it inline instead.
  virtual void submit_function(void (*fn)(void*), void* arg);
  // gy_loop_submit: submit_function, or while tracing is on a host_task
  // that carries its submit time.
  // As submit_function, and drop(arg) is called instead of fn(arg) when the
  // task is released unrun. The default makes a host_task; a loop may
  // keep the three inline instead, and one that runs every task may forget
  // drop.
  virtual void submit_function_or_drop(void (*fn)(void*), void* arg, void (*drop)(void*));
  // gy_loop_submit_or_drop: submit_function_or_drop, or while tracing is on
  // a host_task that carries its submit time.
  void post_or_drop(void (*fn)(void*), void* arg, void (*drop)(void*));
  void post(void (*fn)(void*), void* arg) {
    if (platform::trace::enabled()) [[unlikely]] {
      post_traced(fn, arg);
    } else {
      submit_function(fn, arg);
    }
  }
  virtual int run() = 0;
  virtual int run_once() = 0;
  virtual void stop(int code) = 0;
  virtual gy_timer* create_timer() = 0;
  virtual gy_file* create_file(const char* path, int flags) = 0;
  virtual int flag() = 0;
  virtual void set_callback_context(callback_context_hook hook) = 0;
  // Where this loop kind registers descriptor watches (see gy_watch.h);
  // borrowed, a watch takes its own reference. Any thread.
  virtual watch_port* watches() noexcept = 0;
  // How long a hot async handle's next run waits after its callback
  // returned (see gy_async.h); zero on a loop that runs it at once. Any
  // thread.
  virtual std::chrono::nanoseconds hot_pace() const noexcept { return {}; }
  // Runs `task` on the loop at `when`, holding a reference to it until then:
  // what a paced async handle waits on. The default submits it at once. The
  // loop's thread.
  virtual void submit_at(gy_task* task, stdext::steady_clock::time_point when);

  // A new async handle on this loop, count 0 (see gy_async.h).
  gy_async_impl* create_async();

  gyre::dispatcher& dispatcher() noexcept { return dispatcher_; }

  gy_loop_opaque* opaque() noexcept { return reinterpret_cast<gy_loop_opaque*>(this); }
  static gy_loop* from(gy_loop_opaque* loop) noexcept { return reinterpret_cast<gy_loop*>(loop); }

 protected:
  gy_loop() : dispatcher_(this) {}
  ~gy_loop() override = default;

 private:
  void post_traced(void (*fn)(void*), void* arg);

  gyre::dispatcher dispatcher_;
};

// The run-loop backend's factory, defined by the backend: a new loop bound to
// the calling thread's run loop, count 0, the thread's current loop when it
// returns.
gy_loop* create_thread_loop(int flags);

// A host function posted with gy_loop_submit(_or_drop) that a loop does not
// keep inline: while tracing was on, or on a loop that keeps none. Dispatched
// as kind 0; one released unrun calls drop(arg) instead (when given), on the
// thread that releases it. With a submit time, its queue wait is traced and
// it counts in the loop's queue length from submit to run. Pooled: the
// submitting thread makes it and the loop's thread frees it.
class host_task final : public gy_task, public stdext::pooled<host_task> {
 public:
  host_task(gy_loop* loop, void (*fn)(void*), void* arg, void (*drop)(void*), uint64_t submitted) noexcept
      : loop_(loop), call_{fn, arg}, drop_(drop), submitted_(submitted) {}
  ~host_task() override {
    if (drop_ != nullptr) drop_(call_.arg);
  }
  void run() override;

 private:
  gy_loop* const loop_;  // uncounted: the loop holds the task
  const stdext::task_record call_;
  void (*drop_)(void*);       // cleared once fn is about to be called
  const uint64_t submitted_;  // 0 when tracing was off at the submit
};

// A library-internal function call, never shown to observers.
class simple_task final : public gy_task {
 public:
  simple_task(void (*fn)(void*), void* arg) noexcept : call_{fn, arg} {}
  void run() override { call_(); }

 private:
  const stdext::task_record call_;
};

// The loop of a dispatch queue (gy_fiber_create). Never a thread's loop
// through create_loop; its workers see it as current while its callbacks run.
class gy_fiber_loop : public gy_loop {
 public:
  // Ownership: the caller's. A new fiber loop with count 1 (the returned
  // pointer holds it), or null when `flags` names no queue kind. Defined by
  // the fiber backend.
  static stdext::ref_count_ptr<gy_fiber_loop> create_loop(int flags);

  virtual void wait(int timeout) = 0;
};

}  // namespace gyre
