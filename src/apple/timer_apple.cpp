// SPDX-License-Identifier: MIT
#include "apple/timer_apple.h"

#include "apple/loop_apple.h"

namespace gyre {

timer_apple::timer_apple(gy_loop* loop)
    : loop_(loop), loop_flags_(loop->flag()), run_loop_timer_(&timer_apple::on_timer, this) {
  static_cast<loop_apple*>(loop)->bind_timer(&run_loop_timer_);
}

void timer_apple::start(callback_type callback, unsigned long long timeout, unsigned long long repeat) {
  callback_ = callback;
  // A look at the loop's count, not an upgrade: the firing upgrades.
  if (loop_.expired()) {
    stop();
    return;
  }
  // First firing `timeout` ms from now, then every `repeat` ms (0: once).
  const auto interval = repeat == 0 ? platform::run_loop_clock::duration::zero() : stdext::from_ms(repeat);
  run_loop_timer_.schedule_after(stdext::from_ms(timeout), interval);
}

void timer_apple::on_timer(void* info) { static_cast<timer_apple*>(info)->on_timeout(); }

void timer_apple::stop() { run_loop_timer_.unschedule(); }

void timer_apple::destroy() { run_loop_timer_.invalidate(); }

void timer_apple::on_timeout() {
  const auto loop = loop_.lock();
  if (!loop) {
    stop();
    return;
  }
  const callback_type cb = timer_callback();
  // The callback may free this timer: nothing here touches it afterwards.
  loop->dispatcher().dispatch(gy_callback_timer, this, untyped(cb), [this, cb] { cb(opaque()); });
}

}  // namespace gyre
