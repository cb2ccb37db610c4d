// SPDX-License-Identifier: MIT
/**
 * @file davevar/async.hpp
 * @brief davevar::async: a handle any thread posts, its callable run on the loop.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_ASYNC_HPP
#define DAVEVAR_ASYNC_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/loop.hpp>

namespace davevar {
/**
 * An async handle: post() from any thread queues one run of its callable on
 * the loop's thread; posts made before a run starts coalesce into it, and a
 * post made once the run began (from the callable itself too) queues one
 * more, so no post is lost. The handle holds only a weak reference on its
 * loop: after the loop is gone, post() does nothing.
 *
 * Threads: post() from any thread. Destruction from any thread that is not
 * posting the same handle at the time; the callable is not called after the
 * destructor returns, and a run under way on another thread is waited for
 * (as gy_async_free does), so the callable must not wait for the destroying
 * thread. Destroying it inside its own callable is safe too.
 */
class async {
 public:
  async() noexcept = default;
  /// Takes over other's async handle, leaving it empty.
  async(async&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  /// Frees the async handle held, then takes over other's.
  async& operator=(async&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~async() { reset(); }

  /// Queues one run unless one is queued already. Any thread; lock-free when one is.
  void post() const noexcept { gy_async_post(state_->async); }
  /// Whether this holds one.
  explicit operator bool() const noexcept { return state_ != nullptr; }
  /// The C handle, uncounted.
  gy_async_opaque* native() const noexcept { return state_ != nullptr ? state_->async : nullptr; }

 private:
  friend class loop;
  struct state {
    gy_async_opaque* async = nullptr;
    detail::callable fn;
    std::atomic<int> running{0};  // runs under way: on a concurrent fiber loop they may overlap
    std::atomic<bool> dead{false};
  };
  async(gy_loop_opaque* l, detail::callable fn) {
    auto s = std::make_unique<state>();
    s->fn = std::move(fn);
    s->async = gy_async_create(l, &run);
    if (s->async == nullptr) throw std::bad_alloc();  // the one way it fails
    gy_async_set_data(s->async, s.get());
    state_ = s.release();
  }

  static void run(gy_async_opaque* a) {
    auto* s = static_cast<state*>(gy_async_get_data(a));
    struct after_call {
      state* s;
      ~after_call() {
        if (s->running.fetch_sub(1, std::memory_order_acq_rel) == 1 && s->dead.load(std::memory_order_acquire)) {
          delete s;
        }
      }
    } guard{s};
    s->running.fetch_add(1, std::memory_order_acq_rel);
    s->fn();
  }

  void reset() noexcept {
    if (state_ == nullptr) return;
    gy_async_free(state_->async);
    // Destroyed from inside a run: the last run under way frees it.
    state_->dead.store(true, std::memory_order_release);
    if (state_->running.load(std::memory_order_acquire) == 0) delete state_;
    state_ = nullptr;
  }

  state* state_ = nullptr;
};

template <class F>
async loop::make_async(F&& f) const {
  static_assert(std::is_invocable_v<std::decay_t<F>&>, "make_async takes a callable with no arguments");
  return async(loop_, detail::callable(std::forward<F>(f)));
}

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_ASYNC_HPP
