#include "apple/timer_apple.h"

#include "apple/loop_apple.h"

namespace gyre {

timer_apple::timer_apple(gy_loop* loop) : loop_(loop), loop_flags_(loop->flag()) {}

void timer_apple::start(callback_type callback, unsigned long long timeout, unsigned long long repeat) {
  callback_ = callback;
  const auto loop = loop_.lock();
  stop();
  if (!loop) return;
  // First firing `timeout` ms from now, then every `repeat` ms (0: once).
  const auto now = platform::run_loop_clock::now();
  const auto interval = repeat == 0 ? platform::run_loop_clock::duration::zero() : stdext::from_ms(repeat);
  run_loop_timer_ = platform::run_loop_timer::create(stdext::deadline_after_ms(now, timeout), interval,
                                                     &timer_apple::on_timer, {this, &on_retain, &on_release});
  static_cast<loop_apple*>(loop.get())->add_timer(run_loop_timer_.get());
}

const void* timer_apple::on_retain(const void* info) {
  static_cast<timer_apple*>(const_cast<void*>(info))->add_ref();
  return info;
}

void timer_apple::on_release(const void* info) { static_cast<timer_apple*>(const_cast<void*>(info))->release(); }

void timer_apple::on_timer(platform::run_loop_timer*, void* info) { static_cast<timer_apple*>(info)->on_timeout(); }

void timer_apple::stop() {
  // Taken out first: giving the platform timer's reference back may destroy
  // this timer.
  if (const auto timer = std::move(run_loop_timer_)) timer->invalidate();
}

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
