/* SPDX-License-Identifier: MIT */
// The fiber on a queue and group of the platform layer.
//
// Owned through ref_count_ptr by a fiber loop or a file. post and wait may be
// called from any thread; posted tasks run later on the queue's workers,
// never inside post. Each posted task is held from post until its run() has
// returned, also after the fiber itself is gone.
#pragma once

#include "core/gy_fiber.h"
#include "platform/dispatch_queue.h"

namespace gyre {

class fiber_apple final : public gy_fiber {
 public:
  // A new fiber with count 1 on a serial (loop_serial, which wins) or a
  // concurrent (loop_concurrent) queue; null when `flags` has neither. Its
  // tasks run through `owner` when one is given (see platform::queue).
  static stdext::ref_count_ptr<fiber_apple> create_fiber(int flags, platform::queue_owner* owner = nullptr);

  // Takes the task's own count and schedules; no allocation, no lock but
  // the queue's own.
  void post(gy_task* task) override;
  // Schedules t as a task of the fiber: stored inline in the queue.
  void post(const stdext::task_record& t) { queue_->submit(t); }
  // Called from code running on this fiber's queue (one of its tasks, or a
  // timer callback of its loop, which on a serial fiber holds up the tasks
  // behind it), a wait without limit would never return: it returns at once
  // instead. A limited wait there counts the calling task too and returns at
  // its deadline.
  void wait(int timeout) override;

  // The queue its tasks run on; not counted, the fiber owns it.
  platform::queue* queue() const noexcept { return queue_.get(); }

  // The function a posted gy_task runs with: an owner tells its tasks from
  // host functions by it.
  static void run_task(void* context);

 private:
  fiber_apple(platform::queue::kind kind, platform::queue_owner* owner);
  ~fiber_apple() override = default;

  const stdext::ref_count_ptr<platform::group> group_;
  const stdext::ref_count_ptr<platform::queue> queue_;
};

}  // namespace gyre
