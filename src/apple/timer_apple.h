/* SPDX-License-Identifier: MIT */
// The timer of the run-loop loop: an embedded timer of the loop's run loop,
// bound when the timer is made and rescheduled in place by every start, so a
// start or a stop allocates nothing and touches no shared count.
//
// Owned by the host's reference (gy_timer_create .. gy_timer_free); the
// embedded timer calls back into it uncounted, which is sound because free
// invalidates the embedded timer first and a free never overlaps a firing
// but from inside its own callback, after which the firing touches neither.
// It holds its loop weakly: started or due after the loop is gone, it
// disarms itself and calls nothing. No lock: start, stop, set_data and free
// of one timer must not overlap each other or a firing (see gy_timer);
// firings, the callback and the observers run on the loop's thread.
#pragma once

#include "core/gy_timer.h"
#include "linux/run_loop.h"

namespace gyre {

class gy_loop;

class timer_apple final : public gy_timer {
 public:
  explicit timer_apple(gy_loop* loop);

  void set_data(void* data) override { data_ = data; }
  void* data() override { return data_; }
  void start(callback_type callback, unsigned long long timeout, unsigned long long repeat) override;
  // Unschedules the embedded timer until the next start.
  void stop() override;
  // Invalidates the embedded timer; it never fires again.
  void destroy() override;
  callback_type timer_callback() override { return callback_; }
  int loop_flag() override { return loop_flags_; }

  // One firing: the callback through the loop's observers (gy_callback_timer).
  void on_timeout();

 private:
  // The embedded timer's callout; `info` is the timer_apple.
  static void on_timer(void* info);

  const stdext::ref_weak_ptr<gy_loop> loop_;
  callback_type callback_ = gy_timer::nop;
  void* data_ = nullptr;
  const int loop_flags_;
  platform::embedded_timer run_loop_timer_;
};

}  // namespace gyre
