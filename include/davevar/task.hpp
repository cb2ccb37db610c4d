// SPDX-License-Identifier: MIT
/**
 * @file davevar/task.hpp
 * @brief davevar::task: the lazy coroutine of davevar.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_TASK_HPP
#define DAVEVAR_TASK_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/common.hpp>

namespace davevar {
// ---- Coroutines -------------------------------------------------------------

/**
 * A lazy coroutine yielding a T: it starts when awaited (or given to spawn()
 * or sync_wait()) and resumes its awaiter when it finishes, on whatever
 * thread it finished on. An exception that leaves it is rethrown from the
 * co_await. Destroying the task destroys its coroutine, also one suspended
 * mid-flight: every davevar awaitable it waits on then never resumes it.
 * Move-only; one awaiter.
 */
template <class T = void>
class [[nodiscard]] task;

namespace detail {

template <class T>
struct task_promise_base : hop_frame {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() const noexcept { return {}; }
  struct final_awaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
      const std::coroutine_handle<> next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  final_awaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct task_promise : task_promise_base<T> {
  std::optional<T> value;
  task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (this->error) std::rethrow_exception(this->error);
    return std::move(*value);
  }
};

template <>
struct task_promise<void> : task_promise_base<void> {
  task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void take() const {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] task {
 public:
  /// The promise the compiler makes for a coroutine that returns task<T>.
  using promise_type = detail::task_promise<T>;
  /// The coroutine the task owns.
  using handle_type = std::coroutine_handle<promise_type>;

  task() noexcept = default;
  /// Takes over other's coroutine, leaving it empty.
  task(task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  /// Frees the coroutine held, then takes over other's.
  task& operator=(task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~task() {
    if (handle_) handle_.destroy();
  }

  /// Whether this holds a coroutine.
  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

  struct awaiter {
    handle_type handle;
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) const noexcept {
      handle.promise().continuation = awaiting;
      return handle;
    }
    T await_resume() const { return handle.promise().take(); }
  };
  /// Starts the task and waits for its result.
  awaiter operator co_await() const& noexcept { return {handle_}; }
  /// Starts the task and waits for its result.
  awaiter operator co_await() const&& noexcept { return {handle_}; }

 private:
  friend promise_type;
  explicit task(handle_type h) noexcept : handle_(h) {}
  handle_type handle_;
};

namespace detail {
template <class T>
task<T> task_promise<T>::get_return_object() noexcept {
  const auto h = std::coroutine_handle<task_promise<T>>::from_promise(*this);
  this->adopt(h.address());
  return task<T>(h);
}
inline task<void> task_promise<void>::get_return_object() noexcept {
  const auto h = std::coroutine_handle<task_promise<void>>::from_promise(*this);
  adopt(h.address());
  return task<void>(h);
}
}  // namespace detail

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_TASK_HPP
