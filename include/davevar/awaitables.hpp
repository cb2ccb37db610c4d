// SPDX-License-Identifier: MIT
/**
 * @file davevar/awaitables.hpp
 * @brief What a davevar::task awaits and how it is started: resume_on, sleep_for,
 * spawn, sync_wait.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_AWAITABLES_HPP
#define DAVEVAR_AWAITABLES_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/loop.hpp>
#include <davevar/task.hpp>

namespace davevar {
/**
 * What `co_await resume_on(l)` waits with: the coroutine goes on in a task
 * queued on `l` (on its thread, or a worker of a fiber loop's queue), after
 * the work queued there before, also when it already runs on `l`. For
 * davevar's own coroutines (task, spawn) the task carries the frame itself:
 * no allocation; other coroutine types take one small record per hop. A
 * coroutine destroyed while it waits is never resumed; the queued task then
 * only frees what it holds (for davevar's coroutines, the frame's memory).
 * `l` must be alive when the coroutine suspends; a loop destroyed before the
 * task runs drops it, and the coroutine stays suspended for its owner to
 * destroy (a spawned coroutine that never started is destroyed then).
 *
 * With a std::stop_token: a stop requested before the await throws
 * std::system_error(std::errc::operation_canceled) at once, on the calling
 * thread, without a hop; one requested while the hop is queued throws it on
 * `l` when the task runs (a queued task cannot be taken back).
 */
class resume_on_awaiter {
 public:
  explicit resume_on_awaiter(gy_loop_opaque* l, std::stop_token token = {}) noexcept
      : loop_(l), token_(std::move(token)) {}
  resume_on_awaiter(const resume_on_awaiter&) = delete;
  resume_on_awaiter& operator=(const resume_on_awaiter&) = delete;
  ~resume_on_awaiter() {
    // Destroyed while suspended: the queued task must not resume the frame.
    if (header_ != nullptr) header_->cancel();
    if (record_ != nullptr) record_->cancel();
  }
  bool await_ready() const noexcept { return token_.stop_requested(); }
  template <class Promise>
  void await_suspend(std::coroutine_handle<Promise> h) {
    if constexpr (std::is_base_of_v<detail::hop_frame, Promise>) {
      if (detail::frame_header* header = h.promise().header()) {
        header_ = header;
        gy_loop_submit_or_drop(loop_, &detail::frame_header::run, header, &detail::frame_header::drop);
        return;
      }
    }
    record_ = new detail::resumption{h};
    gy_loop_submit_or_drop(loop_, &detail::resumption::run, record_, &detail::resumption::drop);
  }
  void await_resume() {
    header_ = nullptr;
    record_ = nullptr;  // the task freed it
    if (token_.stop_requested()) detail::throw_cancelled();
  }

 private:
  gy_loop_opaque* loop_;
  std::stop_token token_;
  // While suspended, one of them: the frame's header, or the record of the hop.
  detail::frame_header* header_ = nullptr;
  detail::resumption* record_ = nullptr;
};

/// `co_await resume_on(l)`: continue on `l`'s thread or queue.
[[nodiscard]] inline resume_on_awaiter resume_on(const loop& l, std::stop_token token = {}) noexcept {
  return resume_on_awaiter(l.native(), std::move(token));
}

/**
 * What `co_await sleep_for(l, d)` waits with: the coroutine goes on on `l`'s
 * thread or queue once `d` has passed (rounded up to a millisecond; zero or
 * less acts as resume_on(l)), through a one-shot timer of `l`. A coroutine
 * destroyed while it sleeps is never resumed: on `l`'s thread (a thread loop
 * or a serial fiber loop) the timer is freed at once, elsewhere the timer
 * frees itself when it comes due (never, if `l` is gone by then).
 *
 * With a std::stop_token: a stop requested while it sleeps resumes the
 * coroutine on `l` at once, throwing std::system_error
 * (std::errc::operation_canceled); the timer is freed first on a thread loop
 * or a serial fiber loop, and on a concurrent fiber loop (whose firing may be
 * under way on another worker) it frees itself when due, calling nothing. A
 * stop requested before the await throws at once, on the calling thread.
 */
class sleep_awaiter {
 public:
  sleep_awaiter(gy_loop_opaque* l, unsigned long long ms, std::stop_token token = {}) noexcept
      : loop_(l), ms_(ms), token_(token), now_(l, std::move(token)), relay_(&sleep_awaiter::stop, this) {}
  sleep_awaiter(const sleep_awaiter&) = delete;
  sleep_awaiter& operator=(const sleep_awaiter&) = delete;
  ~sleep_awaiter() {
    relay_.release();
    if (sleep_ == nullptr) return;
    int expected = sleeping::pending;
    if (sleep_->at.compare_exchange_strong(expected, sleeping::cancelled, std::memory_order_acq_rel)) {
      if (serialized_here()) sleep_->free_timer();
    } else if (expected == sleeping::stopped) {
      sleep_->frame_gone.store(true, std::memory_order_release);  // the stop's task must not resume it
    }
    sleep_->release();
  }
  bool await_ready() const noexcept { return token_.stop_requested(); }
  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> h) {
    if (ms_ == 0) {
      now_.await_suspend(h);
      return true;
    }
    auto s = std::make_unique<sleeping>();
    s->handle = h;
    s->loop = loop_;
    s->serialized = (gy_loop_get_flag(loop_) & (loop_serial | loop_concurrent)) != loop_concurrent;
    s->timer = gy_timer_create(loop_);
    if (s->timer == nullptr) throw std::bad_alloc();  // thrown from the co_await
    gy_timer_set_data(s->timer, s.get());
    sleep_ = s.release();
    relay_.watch(token_);
    gy_timer_start(sleep_->timer, &sleeping::fire, ms_, 0);
    relay_.arm();
    if (!sleep_->resumer.arrive()) return true;
    // The timer fired, or a stop came, before this returned.
    if (sleep_->at.load(std::memory_order_acquire) == sleeping::fired) return false;
    gy_loop_submit(loop_, &sleeping::stopped_on_loop, sleep_);
    return true;
  }
  void await_resume() {
    if (ms_ == 0) {
      now_.await_resume();
      return;
    }
    if (sleep_ == nullptr) detail::throw_cancelled();  // stopped before the await
    relay_.release();
    const bool stopped = sleep_->at.load(std::memory_order_acquire) == sleeping::stopped;
    std::exchange(sleep_, nullptr)->release();
    if (stopped) detail::throw_cancelled();
  }

 private:
  // Shared by the timer (one reference until it is freed), the awaiter (one
  // until it resumes or is destroyed, so a stop request never finds it gone)
  // and a stop's task (one more while it is queued).
  struct sleeping {
    enum state : int { pending, cancelled, fired, stopped };
    gy_timer_opaque* timer = nullptr;
    gy_loop_opaque* loop = nullptr;
    std::coroutine_handle<> handle;
    std::atomic<int> at{pending};
    std::atomic<int> refs{2};
    std::atomic<bool> frame_gone{false};
    detail::handoff resumer;
    bool serialized = false;   // a thread loop or a serial fiber loop
    bool timer_freed = false;  // on such a loop, touched only by its callbacks

    void release() noexcept {
      if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    void free_timer() noexcept {
      timer_freed = true;
      gy_timer_free(timer);
      release();
    }
    static void fire(gy_timer_opaque* t) {
      auto* s = static_cast<sleeping*>(gy_timer_get_data(t));
      const std::coroutine_handle<> h = s->handle;
      int expected = pending;
      const bool go = s->at.compare_exchange_strong(expected, fired, std::memory_order_acq_rel) && s->resumer.arrive();
      s->free_timer();  // safe from its own callback
      if (go) h.resume();
    }
    // The stop's task, on the loop.
    static void stopped_on_loop(void* self) {
      auto* s = static_cast<sleeping*>(self);
      if (s->serialized && !s->timer_freed) s->free_timer();
      if (!s->frame_gone.load(std::memory_order_acquire)) s->handle.resume();
      s->release();
    }
  };
  bool serialized_here() const noexcept { return gy_loop_current() == loop_ && sleep_->serialized; }
  static void stop(void* self) {
    auto* a = static_cast<sleep_awaiter*>(self);
    sleeping* s = a->sleep_;
    int expected = sleeping::pending;
    if (!s->at.compare_exchange_strong(expected, sleeping::stopped, std::memory_order_acq_rel)) return;
    s->refs.fetch_add(1, std::memory_order_relaxed);
    if (s->resumer.arrive()) gy_loop_submit(s->loop, &sleeping::stopped_on_loop, s);
  }
  gy_loop_opaque* loop_;
  unsigned long long ms_;
  std::stop_token token_;
  resume_on_awaiter now_;
  sleeping* sleep_ = nullptr;
  detail::stop_relay relay_;
};

/// `co_await sleep_for(l, d)`: continue on `l` once `d` has passed.
template <class Rep, class Period>
[[nodiscard]] sleep_awaiter sleep_for(const loop& l, std::chrono::duration<Rep, Period> d,
                                      std::stop_token token = {}) noexcept {
  return sleep_awaiter(l.native(), detail::to_ms(d), std::move(token));
}

namespace detail {

/// The root of a spawned task: runs by itself and frees itself at the end.
struct detached {
  struct promise_type : hop_frame {
    detached get_return_object() noexcept {
      adopt(std::coroutine_handle<promise_type>::from_promise(*this).address());
      if (frame_header* h = header()) h->state.fetch_or(frame_header::root, std::memory_order_relaxed);
      return {};
    }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    // Rethrown from a task on the loop where it escaped, as a throwing
    // callback of that loop would be: out of run() or std::terminate.
    void unhandled_exception() const { rethrow_on_current_loop(std::current_exception()); }
  };
};

template <class T>
detached run_detached(gy_loop_opaque* l, task<T> t) {
  co_await resume_on_awaiter(l);
  co_await std::move(t);
}

/// The root of sync_wait: tells the waiting thread when the task is done.
template <class T>
struct sync_root {
  struct promise_type {
    std::binary_semaphore done{0};
    sync_root get_return_object() noexcept { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    struct signal {
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> h) const noexcept { h.promise().done.release(); }
      void await_resume() const noexcept {}
    };
    signal final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }  // the body catches everything
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
sync_root<T> run_sync(task<T>& t, std::optional<std::conditional_t<std::is_void_v<T>, int, T>>& value,
                      std::exception_ptr& error) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      value.emplace(0);
    } else {
      value.emplace(co_await std::move(t));
    }
  } catch (...) {
    error = std::current_exception();
  }
}

}  // namespace detail

/**
 * Runs `t` detached on `l`: it starts in a task queued on `l` and frees
 * itself when it ends. An exception that escapes it is rethrown from a task
 * queued on the loop it escaped on (the loop whose callback resumed it last),
 * so it leaves that loop's run() (std::terminate on a fiber loop), like any
 * callback's. `l` must be alive now; should it go before the task starts, the
 * task is destroyed unstarted. Keep the loops the task waits on alive until
 * it ends. Any thread.
 */
template <class T>
void spawn(const loop& l, task<T> t) {
  detail::run_detached(l.native(), std::move(t));
}

/**
 * Runs `t` to its end and returns its result (or rethrows its exception),
 * blocking the calling thread meanwhile. The task starts on the calling
 * thread; its first step is usually `co_await resume_on(l)`. For a thread
 * that is not a loop's (one whose loop must run for the task to finish would
 * wait forever).
 */
template <class T>
T sync_wait(task<T> t) {
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
  std::exception_ptr error;
  auto root = detail::run_sync(t, value, error);
  root.handle.resume();
  root.handle.promise().done.acquire();
  root.handle.destroy();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_AWAITABLES_HPP
