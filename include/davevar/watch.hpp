// SPDX-License-Identifier: MIT
/**
 * @file davevar/watch.hpp
 * @brief davevar::watch: a descriptor watch that owns its callable.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_WATCH_HPP
#define DAVEVAR_WATCH_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/loop.hpp>

namespace davevar {
namespace detail {

/// The C calls of a descriptor watch, for basic_watch.
struct fd_watch_calls {
  using handle = gy_watch_opaque;
  static int start(handle* h, void (*f)(handle*, int, void*), void* data) { return gy_watch_start(h, f, data); }
  static void stop(handle* h) { gy_watch_stop(h); }
  static void free(handle* h) { gy_watch_free(h); }
};

}  // namespace detail

/**
 * A watch that owns its C watch and the callable it runs with `Args`: a
 * descriptor watch (davevar::watch, whose callable gets the ready
 * gy_watch_event bits), a signal watch (davevar::signal_watch, whose callable
 * gets the signal's number) or a change-event watch (davevar::fs_watch, whose
 * callable gets the gy_fs_event_change bits and the names). The callable runs
 * on the loop's thread, or on its queue for a fiber loop, never twice at once
 * for one watch.
 *
 * Threads: start(), stop() and destruction from any thread, one at a time,
 * and from inside the callable itself. Once stop() or the destructor has
 * returned the callable is not called again; called on another thread while
 * it runs, they wait for it to return. The watch holds no reference on its
 * loop: once the loop is gone it calls nothing.
 */
template <class Calls, class... Args>
class basic_watch {
 public:
  /// The C handle of the watch.
  using handle_type = typename Calls::handle;

  basic_watch() noexcept = default;
  /// Takes over other's watch, leaving it empty.
  basic_watch(basic_watch&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  /// Frees the watch held, then takes over other's.
  basic_watch& operator=(basic_watch&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~basic_watch() { reset(); }

  /// Starts calling `f(Args...)`, replacing an earlier callable; the error of
  /// the C start on failure.
  template <class F>
  std::error_code start(F&& f) {
    using fn = std::decay_t<F>;
    static_assert(std::is_invocable_v<fn&, Args...>, "the callable does not take the watch's arguments");
    auto box = std::make_shared<fn>(std::forward<F>(f));
    {
      const std::lock_guard lock(state_->mutex);
      state_->fn = box;
      state_->call = [](void* boxed, Args... values) { std::invoke(*static_cast<fn*>(boxed), values...); };
    }
    if (Calls::start(state_->handle, &trampoline, state_) != 0) return {errno, std::generic_category()};
    return {};
  }
  /// Stops calling; the callable is let go (after the call, from inside it).
  void stop() {
    Calls::stop(state_->handle);
    const std::lock_guard lock(state_->mutex);
    state_->fn.reset();
  }
  /// Whether this holds one.
  explicit operator bool() const noexcept { return state_ != nullptr; }
  /// The C handle, uncounted.
  handle_type* native() const noexcept { return state_ != nullptr ? state_->handle : nullptr; }

 protected:
  /// Owns `h` (none when null).
  explicit basic_watch(handle_type* h) : state_(own(h)) {}

 private:
  struct state {
    explicit state(handle_type* h) noexcept : handle(h) {}
    handle_type* const handle;
    std::mutex mutex;          // fn and call: start() may replace them while a call begins
    std::shared_ptr<void> fn;  // shared with a call under way
    void (*call)(void*, Args...) = nullptr;
  };

  // The wrapper's state for a new C watch, which is freed when the state cannot be had.
  static state* own(handle_type* h) {
    try {
      return new state(h);
    } catch (...) {
      Calls::free(h);
      throw;
    }
  }

  static void trampoline(handle_type*, Args... values, void* data) {
    auto* s = static_cast<state*>(data);
    std::shared_ptr<void> fn;
    void (*call)(void*, Args...);
    {
      const std::lock_guard lock(s->mutex);
      fn = s->fn;
      call = s->call;
    }
    // From here on the watch may be destroyed by its own callable: only the
    // callable's own reference is used.
    if (fn) call(fn.get(), values...);
  }

  void reset() noexcept {
    if (state_ == nullptr) return;
    Calls::free(state_->handle);  // no call starts after this, none runs elsewhere
    delete std::exchange(state_, nullptr);
  }

  state* state_ = nullptr;
};

/// What watch::create and signal_watch::create give: the watch, empty with
/// the error when it could not be made.
template <class W>
struct made_watch {
  W watch;                // the watch, empty when it could not be made
  std::error_code error;  // why it could not be made
};

/// A watch of a descriptor the caller owns: the callable gets the ready
/// gy_watch_event bits, level-triggered. Stop it before closing the descriptor.
class watch : public basic_watch<detail::fd_watch_calls, int> {
 public:
  watch() noexcept = default;
  /// A stopped watch of `fd` for `events` (watch_readable, watch_writable) on
  /// `l`, or an empty one with the error (EBADF, EPERM, EINVAL, ENOMEM...). Any thread.
  [[nodiscard]] static made_watch<watch> create(const loop& l, int fd, int events) {
    gy_watch_opaque* h = gy_watch_create(l.native(), fd, events);
    if (h == nullptr) return {watch(), {errno, std::generic_category()}};
    return {watch(h), {}};
  }

 private:
  explicit watch(gy_watch_opaque* h) : basic_watch(h) {}
};

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_WATCH_HPP
