#include "apple/fiber_loop_apple.h"

#include "apple/fiber_timer_apple.h"
#include "debug.h"
#include "posix/file_posix.h"

namespace gyre {

stdext::ref_count_ptr<gy_fiber_loop> gy_fiber_loop::create_loop(int flags) {
  stdext::ref_count_ptr<fiber_apple> fiber = fiber_apple::create_fiber(flags);
  if (!fiber) return nullptr;
  stdext::ref_count_ptr<gy_fiber_loop> loop(new fiber_loop_apple(flags, std::move(fiber)));
  if (flags & loop_serial) loop->dispatcher().set_kind(platform::trace::loop_kind::serial);
  return loop;
}

fiber_loop_apple::fiber_loop_apple(int flags, stdext::ref_count_ptr<fiber_apple> fiber)
    : flags_(flags), fiber_(std::move(fiber)) {}

void fiber_loop_apple::submit(gy_task* task) { fiber_->post(new fiber_loop_task(task, this)); }

void fiber_loop_apple::submit_function(void (*fn)(void*), void* arg) {
  fiber_->post(new fiber_loop_task(fn, arg, this));
}

int fiber_loop_apple::run() {
  GYRE_DEBUG_ASSERT(flags_, false, "fiber do not support run");
  return -1;
}

int fiber_loop_apple::run_once() {
  GYRE_DEBUG_ASSERT(flags_, false, "fiber do not support run_once");
  return -1;
}

void fiber_loop_apple::stop(int) { GYRE_DEBUG_ASSERT(flags_, false, "fiber do not support stop"); }

gy_timer* fiber_loop_apple::create_timer() { return new fiber_timer_apple(fiber_->queue(), this); }

gy_file* fiber_loop_apple::create_file(const char* path, int flags) {
  return file_posix::create_file(path, flags, this);
}

int fiber_loop_apple::flag() { return flags_; }

void fiber_loop_apple::set_callback_context(callback_context_hook) {}

void fiber_loop_apple::wait(int timeout) { fiber_->wait(timeout); }

void fiber_loop_task::run() {
  const current_loop_scope current(loop_.get());
  if (task_) {
    task_->run();
  } else {
    run_submitted(loop_.get(), fn_, arg_);
  }
}

}  // namespace gyre
