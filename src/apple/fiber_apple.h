// The fiber on a dispatch queue and group of the platform layer.
//
// Owned through ref_count_ptr by a fiber loop or a file. post and wait may be
// called from any thread; posted tasks run later on the queue's workers,
// never inside post.
#pragma once

#include "gy_fiber.h"
#include "gy_timer.h"

namespace gyre {

class fiber_apple final : public gy_fiber {
 public:
  // A new fiber with count 1 on a serial (loop_serial, which wins) or a
  // concurrent (loop_concurrent) queue; null when `flags` has neither.
  static stdext::ref_count_ptr<fiber_apple> create_fiber(int flags);

  void post(gy_task* task) override;
  void wait(int timeout) override;

  // A new timer whose firings run on this fiber's queue and report to `loop`.
  gy_timer* create_timer(gy_loop* loop);
};

}  // namespace gyre
