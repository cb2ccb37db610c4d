// SPDX-License-Identifier: MIT
#include "apple/fiber_apple.h"

#include "stdext/time.h"

namespace gyre {

// Runs gy_task objects on a platform queue: post wraps each in a function-and-argument record,
// run_task unwraps it on a worker, and wait watches the group the queue was created with.
stdext::ref_count_ptr<fiber_apple> fiber_apple::create_fiber(int flags, platform::queue_owner* owner) {
  platform::queue::kind kind;
  if (flags & loop_serial) {
    kind = platform::queue::kind::serial;
  } else if (flags & loop_concurrent) {
    kind = platform::queue::kind::concurrent;
  } else {
    return nullptr;
  }
  return stdext::ref_count_ptr<fiber_apple>(new fiber_apple(kind, owner));
}

stdext::ref_count_ptr<gy_fiber> gy_fiber::create_fiber(int flags) { return fiber_apple::create_fiber(flags); }

// Tasks still queued keep the queue, and the queue its group, until they return.
fiber_apple::fiber_apple(platform::queue::kind kind, platform::queue_owner* owner)
    : group_(platform::group::create()), queue_(platform::queue::create(kind, group_.get(), owner)) {}

void fiber_apple::post(gy_task* task) {
  // This count travels with the queued record and run_task drops it, so the caller may release its
  // own right after post.
  task->add_ref();
  queue_->submit(stdext::task_record{&fiber_apple::run_task, task});
}

void fiber_apple::run_task(void* context) {
  auto* task = static_cast<gy_task*>(context);
  task->run();
  task->release();
}

void fiber_apple::wait(int timeout) {
  if (timeout == 0) return;
  if (timeout < 0) {
    if (platform::queue::current() == queue_.get()) return;
    group_->wait();
    return;
  }
  // A timeout of 250 becomes an absolute deadline 250 ms from now.
  group_->wait(stdext::deadline_after_ms(stdext::steady_clock::now(), static_cast<unsigned long long>(timeout)));
}

}  // namespace gyre
