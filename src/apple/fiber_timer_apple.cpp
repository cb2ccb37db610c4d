// SPDX-License-Identifier: MIT
#include "apple/fiber_timer_apple.h"

#include <cstdint>

#include "apple/fiber_loop_apple.h"
#include "core/debug.h"
#include "stdext/time.h"

namespace gyre {

// Copies the loop's flags, as loop_flag() and on_fire may need them once the loop is gone.
fiber_timer_apple::fiber_timer_apple(platform::queue* queue, gy_loop* loop)
    : queue_(queue), loop_(loop), loop_flags_(loop->flag()) {}

void fiber_timer_apple::set_data(void* data) { data_ = data; }

void* fiber_timer_apple::data() { return data_; }

void fiber_timer_apple::start(callback_type callback, unsigned long long timeout, unsigned long long repeat) {
  callback_.exchange(callback);
  platform::timer_source* source = source_.load();
  if (source == nullptr) {
    // The queue is the loop's fiber's: while the loop lives, so does it.
    const stdext::ref_count_ptr<gy_loop> loop = loop_.lock();
    if (!loop) return;
    source =
        platform::timer_source::create(queue_, stdext::task_record{&fiber_timer_apple::on_fire, this}, this).detach();
    source->activate();
    // Stored before the schedule is set: with timeout 0 the callback may run on a worker before
    // start returns, and a stop from it must find the source here.
    source_.store(source);
  }
  const stdext::steady_clock::time_point first = stdext::deadline_after_ms(stdext::steady_clock::now(), timeout);
  // With timeout 100 and repeat 50 the first firing is due in 100 ms and later ones 50 ms apart;
  // repeat 0 gives a single firing.
  if (repeat != 0) {
    source->schedule_repeating(first, stdext::from_ms(repeat));
  } else {
    source->schedule_once(first);
  }
}

void fiber_timer_apple::stop() {
  if (platform::timer_source* source = source_.exchange(nullptr)) {
    source->cancel();
    // The source holds the timer, so this release can end in the timer's own destruction: no
    // member is touched after it.
    source->release();
  }
}

void fiber_timer_apple::destroy() { stop(); }

gy_timer::callback_type fiber_timer_apple::timer_callback() { return callback_.load(); }

int fiber_timer_apple::loop_flag() { return loop_flags_; }

void fiber_timer_apple::on_fire(void* context) {
  auto* self = static_cast<fiber_timer_apple*>(context);
  // Held until the firing ends, so a callback that drops the host's last reference to the loop
  // does not destroy it during the dispatch.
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
