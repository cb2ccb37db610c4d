#include "apple/timer_apple.h"

#include "apple/loop_apple.h"

namespace gyre {

timer_apple::timer_apple(gy_loop* loop) : loop_(loop), loop_flags_(loop->flag()) {}

void timer_apple::start(callback_type callback, unsigned long long timeout, unsigned long long repeat) {
  callback_ = callback;
  if (const auto loop = loop_.lock()) {
    static_cast<loop_apple*>(loop.get())->timer_start(this, timeout, repeat);
  } else {
    stop();
  }
}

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
