/* SPDX-License-Identifier: MIT */
// The abstract timer that every loop kind hands out (gy_timer_create).
//
// Owned by the host through one counted reference (gy_timer_create ..
// gy_timer_free); the platform timer behind it may hold more while it can
// fire. A timer has no lock: start, stop, set_data and free on one timer must
// not overlap each other or a firing of that timer on another thread.
#pragma once

#include "davevar.h"
#include "stdext/ref_count.h"

namespace gyre {

class gy_timer : public stdext::ref_counter<> {
 public:
  using callback_type = void (*)(gy_timer_opaque*);

  virtual void set_data(void* data) = 0;
  virtual void* data() = 0;
  // First firing `timeout` ms from now, then every `repeat` ms (0: once).
  virtual void start(callback_type callback, unsigned long long timeout, unsigned long long repeat) = 0;
  virtual void stop() = 0;
  // Called by gy_timer_free before the host's reference is dropped.
  virtual void destroy() = 0;
  virtual callback_type timer_callback() = 0;
  virtual int loop_flag() = 0;

  static void nop(gy_timer_opaque*) {}

  gy_timer_opaque* opaque() noexcept { return reinterpret_cast<gy_timer_opaque*>(this); }
  static gy_timer* from(gy_timer_opaque* timer) noexcept { return reinterpret_cast<gy_timer*>(timer); }
};

}  // namespace gyre
