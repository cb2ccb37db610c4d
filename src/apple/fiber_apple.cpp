#include "apple/fiber_apple.h"

namespace gyre {

stdext::ref_count_ptr<fiber_apple> fiber_apple::create_fiber(int flags) {
  platform::dispatch_queue_attr attr;
  if (flags & loop_serial) {
    attr = platform::dispatch_queue_attr::serial;
  } else if (flags & loop_concurrent) {
    attr = platform::dispatch_queue_attr::concurrent;
  } else {
    return nullptr;
  }
  return stdext::ref_count_ptr<fiber_apple>(new fiber_apple(platform::dispatch_queue_create(attr)));
}

stdext::ref_count_ptr<gy_fiber> gy_fiber::create_fiber(int flags) { return fiber_apple::create_fiber(flags); }

fiber_apple::fiber_apple(platform::dispatch_queue_t queue) noexcept
    : queue_(queue), group_(platform::dispatch_group_create()) {}

fiber_apple::~fiber_apple() {
  // Tasks still scheduled keep the group and the queue alive until they return.
  platform::dispatch_release(group_);
  platform::dispatch_release(queue_);
}

void fiber_apple::post(gy_task* task) {
  task->add_ref();
  platform::dispatch_group_async_f(group_, queue_, task, &fiber_apple::on_dispatch_exec);
}

void fiber_apple::on_dispatch_exec(void* context) {
  auto* task = static_cast<gy_task*>(context);
  task->run();
  task->release();
}

void fiber_apple::wait(int timeout) {
  if (timeout == 0) return;
  if (timeout < 0) {
    if (platform::dispatch_current_queue() == queue_) return;
    platform::dispatch_group_wait(group_, platform::dispatch_time_forever);
    return;
  }
  const auto delta = static_cast<int64_t>(static_cast<uint64_t>(timeout) * 1'000'000u);
  platform::dispatch_group_wait(group_, platform::dispatch_time(platform::dispatch_time_now, delta));
}

}  // namespace gyre
