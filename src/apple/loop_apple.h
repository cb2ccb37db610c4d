// The loop bound to a thread's run loop (loop_ui and loop_io).
#pragma once

#include "gy_loop.h"

namespace gyre {

class loop_apple final : public gy_loop {
 public:
  // A new loop bound to the calling thread's run loop, count 0; it is the
  // thread's current loop when this returns.
  static gy_loop* create_loop(int flags);
};

}  // namespace gyre
