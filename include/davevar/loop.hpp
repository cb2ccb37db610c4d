// SPDX-License-Identifier: MIT
/**
 * @file davevar/loop.hpp
 * @brief davevar::loop and davevar::fiber_loop: counted references to a loop, its tasks and its run.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_LOOP_HPP
#define DAVEVAR_LOOP_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/common.hpp>

namespace davevar {
/**
 * A counted reference to a loop: a thread's io or ui loop, or a fiber loop.
 *
 * Copying adds a reference, destruction gives it back, moving hands it over
 * (the source becomes empty). The loop lives while any reference does; see
 * gy_loop_release for where and when it is destroyed. run() and run_once()
 * belong to the loop's own thread; every other member may be called from any
 * thread on a non-empty loop.
 */
class loop {
 public:
  /// An empty reference.
  loop() noexcept = default;
  /// Another reference to the same loop. Any thread.
  loop(const loop& other) noexcept : loop_(other.loop_) {
    if (loop_ != nullptr) gy_loop_add_ref(loop_);
  }
  /// Takes over other's reference, leaving it empty.
  loop(loop&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
  /// Gives back the reference held, then holds other's.
  loop& operator=(loop other) noexcept {
    std::swap(loop_, other.loop_);
    return *this;
  }
  ~loop() {
    if (loop_ != nullptr) gy_loop_release(loop_);
  }

  /// The calling thread's loop, made and bound to the thread when it has none
  /// (an existing loop is returned whatever `kind` asks for). `debug` turns
  /// on the library's diagnostics for a new loop. An empty loop, with errno,
  /// when a new loop's descriptors or memory cannot be had (see
  /// gy_loop_create). Calling thread only.
  [[nodiscard]] static loop create(loop_kind kind, bool debug = false) {
    return adopt(gy_loop_create(static_cast<int>(kind) | (debug ? loop_debug : 0)));
  }
  /// The calling thread's current loop (inside a fiber loop's callback, that
  /// fiber loop), or an empty reference. Any thread.
  [[nodiscard]] static loop current() { return share(gy_loop_current()); }
  /// Takes over one counted reference the caller holds (null gives an empty loop). Any thread.
  static loop adopt(gy_loop_opaque* l) noexcept { return loop(l); }
  /// Adds a reference to a C loop (null gives an empty loop). Any thread.
  static loop share(gy_loop_opaque* l) noexcept {
    if (l != nullptr) gy_loop_add_ref(l);
    return loop(l);
  }

  /// The C handle, uncounted. Any thread.
  gy_loop_opaque* native() const noexcept { return loop_; }
  /// Gives up the reference without releasing it, for the C interface. Any thread.
  gy_loop_opaque* release() noexcept { return std::exchange(loop_, nullptr); }
  /// Whether this holds a loop.
  explicit operator bool() const noexcept { return loop_ != nullptr; }
  /// Whether both name the same loop.
  friend bool operator==(const loop& a, const loop& b) noexcept { return a.loop_ == b.loop_; }

  /// Runs until stop(); returns the stop's code. The loop's own thread only
  /// (a fiber loop returns -1).
  int run() const { return gy_loop_run(loop_); }
  /// Performs what is ready without waiting; 0 (-1 on a fiber loop). The loop's own thread only.
  int run_once() const { return gy_loop_run_once(loop_); }
  /// Makes the running run() return `code`. Any thread.
  void stop(int code = 0) const noexcept { gy_loop_stop(loop_, code); }
  /// The gy_loop_flag bits the loop was created with. Any thread.
  int flags() const noexcept { return gy_loop_get_flag(loop_); }

  /**
   * Queues `f()` to run once on the loop's thread (a worker of a fiber loop's
   * queue), after what this thread queued before. Any callable, move-only
   * ones too. A callable no bigger than a pointer and trivially copyable
   * travels in the task record itself; any other takes one allocation. If the
   * loop is destroyed before the task runs, `f` is destroyed uncalled, on the
   * thread that drops the task (see gy_loop_submit_or_drop). Any thread.
   */
  template <class F>
  void post(F&& f) const {
    static_assert(std::is_invocable_v<std::decay_t<F>>, "post takes a callable with no arguments");
    detail::submit(loop_, std::forward<F>(f));
  }

  /// A new, unarmed timer on this loop. Any thread.
  [[nodiscard]] timer make_timer() const;
  /// A new async handle that runs `f()` on this loop's thread when posted. Any thread.
  template <class F>
  [[nodiscard]] async make_async(F&& f) const;
  /**
   * Registers an observer: `before(const callback_info&)` runs before every
   * callback the loop dispatches and `after` after it, on the dispatching
   * thread. When `before` returns a value (trivially copyable, at most a
   * pointer's size: a time point, a pointer, a count), `after` receives it:
   * `after(const callback_info&, value)`; otherwise `after(const callback_info&)`.
   * The returned token removes the observer when destroyed. Any thread.
   */
  template <class Before, class After>
  [[nodiscard]] observation observe(Before&& before, After&& after) const;

 protected:
  /// Takes over the C reference `l` (none when null).
  explicit loop(gy_loop_opaque* l) noexcept : loop_(l) {}

 private:
  gy_loop_opaque* loop_ = nullptr;
};

/**
 * A loop on a serial or concurrent dispatch queue of the library's worker
 * pool. It is a loop (tasks, timers, async handles, files and observers work
 * alike) without a thread of its own: run(), run_once() and stop() are
 * refused, and wait() takes their place. Any thread.
 */
class fiber_loop : public loop {
 public:
  fiber_loop() noexcept = default;
  /// A new fiber loop; it lives until the last reference is gone and every task posted to it has run.
  /// Throws std::bad_alloc when memory runs out.
  [[nodiscard]] static fiber_loop create(fiber_kind kind) {
    gy_loop_opaque* l = gy_fiber_create(static_cast<int>(kind));
    if (l == nullptr) throw std::bad_alloc();  // the kind is always valid: only memory is missing
    return fiber_loop(l);
  }
  /**
   * Blocks until every task posted so far (and those posted meanwhile) has
   * returned, or `timeout` has passed (rounded up to a millisecond; zero or
   * less returns at once). Any thread.
   */
  template <class Rep, class Period>
  void wait(std::chrono::duration<Rep, Period> timeout) const {
    const unsigned long long ms = detail::to_ms(timeout);
    gy_fiber_wait(native(), ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  }
  /// Blocks until every task posted so far has returned, without limit (at
  /// once from inside one of the loop's own callbacks). Any thread.
  void wait() const { gy_fiber_wait(native(), -1); }

 private:
  explicit fiber_loop(gy_loop_opaque* l) noexcept : loop(l) {}
};

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_LOOP_HPP
