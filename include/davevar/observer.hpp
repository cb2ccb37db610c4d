// SPDX-License-Identifier: MIT
/**
 * @file davevar/observer.hpp
 * @brief davevar::observation: an observer of a loop's callbacks.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_OBSERVER_HPP
#define DAVEVAR_OBSERVER_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/loop.hpp>

namespace davevar {
/**
 * The token of an observer registered with loop::observe. It holds a
 * reference on the loop, so removing is always possible; destroying it
 * removes the observer: no dispatch that begins afterwards calls it.
 *
 * Threads: destroy it on the loop's thread (inside any callback or the
 * observer's own before/after too: a dispatch under way still finishes with
 * the observer's after, and the callables go with the last of them), or
 * anywhere while the loop dispatches nothing (a fiber loop after wait()).
 * When a callback throws while the observer is being removed, its after is
 * skipped and the callables are never freed.
 */
class observation {
 public:
  observation() noexcept = default;
  /// Takes over other's registration, leaving it empty.
  observation(observation&& other) noexcept
      : loop_(std::move(other.loop_)),
        handle_(std::exchange(other.handle_, nullptr)),
        state_(std::exchange(other.state_, nullptr)) {}
  /// Removes the registration held, then takes over other's.
  observation& operator=(observation&& other) noexcept {
    if (this != &other) {
      reset();
      loop_ = std::move(other.loop_);
      handle_ = std::exchange(other.handle_, nullptr);
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~observation() { reset(); }
  /// Whether this holds a registration.
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  friend class loop;
  struct state_base {
    std::atomic<long> in_flight{0};
    std::atomic<bool> removed{false};
    virtual ~state_base() = default;
    // Frees the state once removed and no dispatch still holds it.
    void leave() {
      if (in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1 && removed.load(std::memory_order_acquire)) {
        delete this;
      }
    }
  };

  template <class Before, class After>
  struct state final : state_base {
    using context = std::invoke_result_t<Before&, const callback_info&>;
    static constexpr bool has_context = !std::is_void_v<context>;
    static constexpr bool context_fits() {
      if constexpr (has_context) {
        return detail::fits_in_word<context>;
      } else {
        return true;
      }
    }
    static_assert(context_fits(),
                  "an observer's before may return a trivially copyable value no bigger than a pointer");

    state(Before b, After a) : before(std::move(b)), after(std::move(a)) {}
    Before before;
    After after;

    static void* on_before(const gy_callback_info* info, void* data) {
      auto* s = static_cast<state*>(data);
      s->in_flight.fetch_add(1, std::memory_order_relaxed);
      if constexpr (has_context) {
        return detail::pack_word(std::invoke(s->before, *info));
      } else {
        std::invoke(s->before, *info);
        return nullptr;
      }
    }
    static void on_after(const gy_callback_info* info, void* ctx, void* data) {
      auto* s = static_cast<state*>(data);
      struct leave_at_end {
        state* s;
        ~leave_at_end() { s->leave(); }
      } guard{s};
      if constexpr (has_context) {
        alignas(context) unsigned char bytes[sizeof(context)];
        std::memcpy(bytes, static_cast<const void*>(&ctx), sizeof(context));
        std::invoke(s->after, *info, *std::launder(reinterpret_cast<context*>(bytes)));
      } else {
        std::invoke(s->after, *info);
      }
    }
  };

  template <class S>
  observation(const loop& l, std::unique_ptr<S> s) : loop_(l) {
    const gy_loop_observer record{&S::on_before, &S::on_after, s.get()};
    handle_ = gy_loop_add_observer(l.native(), &record);
    if (handle_ == nullptr) throw std::bad_alloc();  // the one way it fails
    state_ = s.release();
  }

  void reset() noexcept {
    if (handle_ == nullptr) return;
    gy_loop_remove_observer(loop_.native(), handle_);
    handle_ = nullptr;
    state_->removed.store(true, std::memory_order_release);
    if (state_->in_flight.load(std::memory_order_acquire) == 0) delete state_;
    state_ = nullptr;
    loop_ = {};
  }

  loop loop_;
  gy_observer_handle_opaque* handle_ = nullptr;
  state_base* state_ = nullptr;
};

template <class Before, class After>
observation loop::observe(Before&& before, After&& after) const {
  using S = observation::state<std::decay_t<Before>, std::decay_t<After>>;
  return observation(*this, std::make_unique<S>(std::forward<Before>(before), std::forward<After>(after)));
}

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_OBSERVER_HPP
