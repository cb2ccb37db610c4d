#include "apple/fiber_timer_apple.h"

#include <cstdint>

#include "apple/fiber_loop_apple.h"
#include "debug.h"
#include "stdext/time.h"

namespace gyre {

fiber_timer_apple::fiber_timer_apple(platform::dispatch_queue_t queue, gy_loop* loop)
    : queue_(queue), loop_(loop), loop_flags_(loop->flag()) {}

fiber_timer_apple::~fiber_timer_apple() {
  if (platform::dispatch_source_t source = source_.load()) platform::dispatch_release(source);
}

void fiber_timer_apple::set_data(void* data) { data_ = data; }

void* fiber_timer_apple::data() { return data_; }

void fiber_timer_apple::start(callback_type callback, unsigned long long timeout, unsigned long long repeat) {
  callback_.exchange(callback);
  platform::dispatch_source_t source = source_.load();
  if (source == nullptr) {
    // The queue is the loop's fiber's: while the loop lives, so does it.
    const stdext::ref_count_ptr<gy_loop> loop = loop_.lock();
    if (!loop) return;
    source = platform::dispatch_source_create_timer(queue_);
    platform::dispatch_source_set_event_handler_f(source, this, &fiber_timer_apple::on_fire);
    platform::dispatch_activate(source);
    source_.store(source);
  }
  int64_t delay = 0;
  const platform::dispatch_time_t first = stdext::ms_to_ns(timeout, delay)
                                              ? platform::dispatch_time(platform::dispatch_time_now, delay)
                                              : platform::dispatch_time_forever;
  int64_t interval = 0;
  const uint64_t every = repeat == 0 || !stdext::ms_to_ns(repeat, interval) ? platform::dispatch_interval_once
                                                                            : static_cast<uint64_t>(interval);
  platform::dispatch_source_set_timer(source, first, every, 20'000'000);
}

void fiber_timer_apple::stop() {
  if (platform::dispatch_source_t source = source_.exchange(nullptr)) {
    platform::dispatch_source_cancel(source);
    platform::dispatch_release(source);
  }
}

void fiber_timer_apple::destroy() { stop(); }

gy_timer::callback_type fiber_timer_apple::timer_callback() { return callback_.load(); }

int fiber_timer_apple::loop_flag() { return loop_flags_; }

void fiber_timer_apple::on_fire(void* context) {
  auto* self = static_cast<fiber_timer_apple*>(context);
  const stdext::ref_count_ptr<gy_loop> loop = self->loop_.lock();
  if (!loop) {
    GYRE_DEBUG_ASSERT(self->loop_flags_, false, "");
    self->stop();
    return;
  }
  const current_loop_scope current(loop.get());
  const callback_type cb = self->timer_callback();
  // From here on the timer may be freed by its own callback: only `cb` and
  // the loop are used.
  gy_timer_opaque* const handle = self->opaque();
  loop->dispatcher().dispatch(gy_callback_timer, handle, untyped(cb), [cb, handle] { cb(handle); });
}

}  // namespace gyre
