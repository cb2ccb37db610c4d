// SPDX-License-Identifier: MIT
#include "core/gy_loop.h"

#include "core/debug.h"

namespace gyre {

// Finds or makes the calling thread's loop and turns plain function calls into tasks for it. The
// posting paths choose between an untraced submit and a host_task stamped with its submit time.
// When that task runs, the stamp decides whether it is counted out of the queue, and the loop's
// dispatcher makes the call.
thread_local std::atomic<gy_loop*> current_loop::slot_{nullptr};

void gy_loop::submit_at(gy_task* task, stdext::steady_clock::time_point) { submit(task); }

gy_loop* gy_loop::create_loop(int flag) {
  if (gy_loop* existing = current()) {
    GYRE_DEBUG_ASSERT(flag, !(flag & loop_ui) || (existing->flag() & loop_ui),
                      "try to get a ui loop, however the original loop is io loop");
    // An existing loop keeps its kind: `flag` changes nothing on it.
    return existing;
  }
  const int wanted = loop_ui | loop_io;
  GYRE_DEBUG_LOG(flag, (flag & wanted) == wanted, "set both loop_ui and loop_io flags result in an ui loop");
  if (!(flag & wanted)) return nullptr;
  // The backend's constructor makes the new loop the thread's current loop.
  create_thread_loop(flag);
  gy_loop* loop = current();
  if (loop == nullptr) return nullptr;  // the thread's run loop could not be made (errno says why)
  const auto kind = (flag & loop_ui) ? platform::trace::loop_kind::ui : platform::trace::loop_kind::io;
  loop->dispatcher().set_kind(kind);
  platform::trace::name_loop_thread(loop->dispatcher().id(), kind);
  return loop;
}

void gy_loop::submit_function(void (*fn)(void*), void* arg) { submit(new host_task(this, fn, arg, nullptr, 0)); }

void gy_loop::submit_and_release(stdext::ref_count_ptr<gy_loop> self, gy_task* task) {
  submit(task);
  // Comes last because it may destroy this loop: no member may be touched after it.
  self.reset();
}

void gy_loop::post_traced(void (*fn)(void*), void* arg) {
  // Counted before the submit, since the loop's thread may run the task before submit() returns.
  dispatcher_.traced_submit();
  submit(new host_task(this, fn, arg, nullptr, platform::trace::ticks()));
}

void gy_loop::submit_function_or_drop(void (*fn)(void*), void* arg, void (*drop)(void*)) {
  submit(new host_task(this, fn, arg, drop, 0));
}

void gy_loop::post_or_drop(void (*fn)(void*), void* arg, void (*drop)(void*)) {
  if (drop == nullptr) {
    post(fn, arg);
  } else if (platform::trace::enabled()) [[unlikely]] {
    dispatcher_.traced_submit();
    submit(new host_task(this, fn, arg, drop, platform::trace::ticks()));
  } else {
    submit_function_or_drop(fn, arg, drop);
  }
}

void host_task::run() {
  drop_ = nullptr;  // fn takes arg over, also when it throws
  // Tests the stamp, not whether tracing is on now, so a task counted at its submit is counted out
  // even if tracing has stopped meanwhile.
  if (submitted_ != 0) loop_->dispatcher().traced_run();
  loop_->dispatcher().dispatch_function(call_.fn, call_.arg, submitted_);
}

}  // namespace gyre
