/* SPDX-License-Identifier: MIT */
// The timer of a fiber loop: a timer source on the fiber's queue.
//
// Owned by the host's counted reference (gy_timer_create .. gy_timer_free)
// and by the source it has started, which holds the timer until the source
// is destroyed: a firing that runs while another thread stops or frees the
// timer still finds it alive, and no callback starts after stop or free has
// returned (one already running finishes). The timer holds a weak reference
// to its loop and a strong one only while a firing runs; a firing that finds
// the loop gone stops the timer without a callback, and a start that needs a
// new source after the loop has gone makes none, so nothing fires.
//
// start, stop, set_data and gy_timer_free on one timer must not overlap each
// other; each may overlap a firing on any thread, and all of them are safe
// from inside the timer's own callback.
#pragma once

#include <atomic>

#include "core/gy_loop.h"
#include "core/gy_timer.h"
#include "platform/timer_source.h"

namespace gyre {

class fiber_timer_apple final : public gy_timer {
 public:
  // A timer with count 0 delivering on `queue` (not counted: the loop's
  // fiber owns it, and a source holds it) and reporting to `loop`.
  fiber_timer_apple(platform::queue* queue, gy_loop* loop);

  void set_data(void* data) override;
  void* data() override;
  // Keeps an existing source and replaces the callback and the schedule,
  // counted from now. Timeouts too large for the clock never fire.
  void start(callback_type callback, unsigned long long timeout, unsigned long long repeat) override;
  void stop() override;
  void destroy() override;
  callback_type timer_callback() override;
  int loop_flag() override;

 private:
  ~fiber_timer_apple() override = default;

  static void on_fire(void* context);

  platform::queue* const queue_;
  // Holds one reference. Taken by exchange, so a firing that stops the
  // timer and the host's stop never release one source twice.
  std::atomic<platform::timer_source*> source_{nullptr};
  void* data_ = nullptr;
  std::atomic<callback_type> callback_{nop};
  const stdext::ref_weak_ptr<gy_loop> loop_;
  const int loop_flags_;
};

}  // namespace gyre
