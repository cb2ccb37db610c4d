/* SPDX-License-Identifier: MIT */
// An execution context on a dispatch queue: tasks posted to it run later on
// the dispatch facility's workers, one at a time in post order (serial) or
// several at once (concurrent). Owned through ref_count_ptr by a fiber loop or
// a file. post and wait may be called from any thread.
#pragma once

#include "core/gy_loop.h"
#include "stdext/ref_count.h"

namespace gyre {

class gy_fiber : public stdext::ref_counter<> {
 public:
  // A new fiber with count 1 on a serial (loop_serial, which wins) or a
  // concurrent (loop_concurrent) queue; null when `flags` has neither.
  // Defined by the fiber backend.
  static stdext::ref_count_ptr<gy_fiber> create_fiber(int flags);

  // Holds a reference to `task` (its count may be 0) until its run() returns.
  virtual void post(gy_task* task) = 0;
  // Blocks until every posted task has returned or `timeout` ms passed
  // (0: at once; negative: no limit).
  virtual void wait(int timeout) = 0;
};

}  // namespace gyre
