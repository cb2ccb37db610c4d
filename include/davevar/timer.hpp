// SPDX-License-Identifier: MIT
/**
 * @file davevar/timer.hpp
 * @brief davevar::timer: a loop's timer that owns its callable.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_TIMER_HPP
#define DAVEVAR_TIMER_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/loop.hpp>

namespace davevar {
/**
 * A timer of a loop; owns its C timer and the callable it runs.
 *
 * Threads: as for the C timer, one call at a time, and from another thread
 * than the loop's only while the timer is not firing; on the loop's thread
 * (inside the timer's own callback too) every member is safe. The timer holds
 * no reference on its loop: when the loop goes first, the timer never fires
 * again and can still be stopped and destroyed anywhere. Destruction frees
 * the C timer at once (it never fires after the destructor returns); it
 * follows the same thread rule, so a timer that may be firing is destroyed on
 * its loop's thread, e.g. by moving it into a task posted there.
 */
class timer {
 public:
  timer() noexcept = default;
  /// Takes over other's timer, leaving it empty.
  timer(timer&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  /// Frees the timer held, then takes over other's.
  timer& operator=(timer&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~timer() { reset(); }

  /// Runs `f()` once, `timeout` from now; replaces any earlier schedule and callable.
  template <class Rep, class Period, class F>
  void start(std::chrono::duration<Rep, Period> timeout, F&& f) {
    arm(detail::to_ms(timeout), 0, detail::callable(std::forward<F>(f)));
  }
  /// Runs `f()` `period` from now and then every `period` (an absolute
  /// schedule: no drift, missed firings skipped). Periods under 1 ms count as 1 ms.
  template <class Rep, class Period, class F>
  void start(std::chrono::duration<Rep, Period> period, F&& f, repeat_t) {
    const unsigned long long ms = std::max(1ull, detail::to_ms(period));
    arm(ms, ms, detail::callable(std::forward<F>(f)));
  }
  /// Disarms the timer and lets go of its callable (after the call, when the
  /// callable itself stops the timer).
  void stop() {
    gy_timer_stop(state_->timer);
    state_->replace({});
  }
  /// Whether this holds one.
  explicit operator bool() const noexcept { return state_ != nullptr; }
  /// The C handle, uncounted.
  gy_timer_opaque* native() const noexcept { return state_ != nullptr ? state_->timer : nullptr; }

 private:
  friend class loop;
  struct state {
    gy_timer_opaque* timer = nullptr;
    detail::callable fn;
    detail::callable retired;  // the running callable, replaced from inside itself
    bool repeating = false;
    bool running = false;
    bool dead = false;  // destroyed from inside its own callback

    void replace(detail::callable next) {
      if (running && !retired) retired = std::move(fn);
      fn = std::move(next);
    }
  };
  explicit timer(gy_loop_opaque* l) {
    auto s = std::make_unique<state>();
    s->timer = gy_timer_create(l);
    if (s->timer == nullptr) throw std::bad_alloc();  // the one way it fails
    gy_timer_set_data(s->timer, s.get());
    state_ = s.release();
  }

  void arm(unsigned long long timeout, unsigned long long period, detail::callable f) {
    state_->replace(std::move(f));
    state_->repeating = period != 0;
    gy_timer_start(state_->timer, &fire, timeout, period);
  }

  static void fire(gy_timer_opaque* t) {
    auto* s = static_cast<state*>(gy_timer_get_data(t));
    // Runs when the call returns or throws: frees what the call left behind.
    struct after_call {
      state* s;
      detail::callable once;
      ~after_call() {
        s->running = false;
        s->retired = {};
        if (s->dead) delete s;
      }
    } guard{s, {}};
    s->running = true;
    if (s->repeating) {
      s->fn();
    } else {
      guard.once = std::move(s->fn);  // a one-shot timer lets go of its callable once called
      guard.once();
    }
  }

  void reset() noexcept {
    if (state_ == nullptr) return;
    gy_timer_free(state_->timer);
    if (state_->running) {
      state_->dead = true;  // the firing in progress frees it
    } else {
      delete state_;
    }
    state_ = nullptr;
  }

  state* state_ = nullptr;
};

inline timer loop::make_timer() const { return timer(loop_); }

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_TIMER_HPP
