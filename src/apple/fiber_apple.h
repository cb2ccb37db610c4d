// The fiber on a dispatch queue and group of the platform layer.
//
// Owned through ref_count_ptr by a fiber loop or a file. post and wait may be
// called from any thread; posted tasks run later on the queue's workers,
// never inside post. Each posted task is held from post until its run() has
// returned, also after the fiber itself is gone.
#pragma once

#include "gy_fiber.h"
#include "linux/dispatch.h"

namespace gyre {

class fiber_apple final : public gy_fiber {
 public:
  // A new fiber with count 1 on a serial (loop_serial, which wins) or a
  // concurrent (loop_concurrent) queue; null when `flags` has neither.
  static stdext::ref_count_ptr<fiber_apple> create_fiber(int flags);

  // Takes one atomic increment and schedules; no allocation, no lock but
  // the queue's own.
  void post(gy_task* task) override;
  // Called from code running on this fiber's queue (one of its tasks, or a
  // timer callback of its loop, which on a serial fiber holds up the tasks
  // behind it), a wait without limit would never return: it returns at once
  // instead. A limited wait there counts the calling task too and returns at
  // its deadline.
  void wait(int timeout) override;

  // The queue its tasks run on; not counted, the fiber owns it.
  platform::dispatch_queue_t queue() const noexcept { return queue_; }

 private:
  explicit fiber_apple(platform::dispatch_queue_t queue) noexcept;
  ~fiber_apple() override;

  static void on_dispatch_exec(void* context);

  const platform::dispatch_queue_t queue_;
  const platform::dispatch_group_t group_;
};

}  // namespace gyre
