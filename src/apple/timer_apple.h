/* SPDX-License-Identifier: MIT */
// The timer of the run-loop loop: a platform run-loop timer on the loop's run
// loop, in the common modes, made with the timer and rescheduled in place by
// every start, so a start or a stop allocates nothing and touches no shared
// count.
//
// Owned by the host's reference (gy_timer_create .. gy_timer_free); the
// platform timer is the timer's own and calls back into it without a
// reference, which is sound because free invalidates the platform timer first
// and a firing in progress holds the platform timer, not this one. It holds
// its loop weakly: started or due after the loop is gone, it disarms itself
// and calls nothing. No lock: start, stop, set_data and free of one timer must not
// overlap each other or a firing (see gy_timer); firings, the callback and the
// observers run on the loop's thread.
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
  // Unschedules the platform timer until the next start.
  void stop() override;
  // Invalidates the platform timer; it never fires again.
  void destroy() override;
  callback_type timer_callback() override { return callback_; }
  int loop_flag() override { return loop_flags_; }

  // One firing: the callback through the loop's observers (gy_callback_timer).
  void on_timeout();

 private:
  // The platform timer's callout; `info` is the timer_apple.
  static void on_timer(platform::run_loop_timer* timer, void* info);

  const stdext::ref_weak_ptr<gy_loop> loop_;
  callback_type callback_ = gy_timer::nop;
  void* data_ = nullptr;
  const int loop_flags_;
  stdext::ref_count_ptr<platform::run_loop_timer> run_loop_timer_;  // null once destroyed
};

}  // namespace gyre
