// SPDX-License-Identifier: MIT
/**
 * @file davevar/join.hpp
 * @brief Awaiting several tasks at once: when_all, when_any.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_JOIN_HPP
#define DAVEVAR_JOIN_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/task.hpp>

namespace davevar {

// ---- Joining tasks ----------------------------------------------------------

namespace detail {

/// A child of when_all or when_any: started by hand, its frame gone at its
/// end. The child that completes the join resumes the awaiting coroutine
/// from its last step, as a plain call: a frame that destroys itself in an
/// await_suspend to hand the thread over is read after its end by clang's
/// code for the transfer.
struct join_child {
  struct promise_type {
    join_child get_return_object() noexcept { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }  // the bodies catch everything
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
struct join_state {
  explicit join_state(std::vector<task<T>> t) : tasks(std::move(t)), values(tasks.size()), pending(tasks.size() + 1) {}
  std::vector<task<T>> tasks;
  std::vector<std::optional<std::conditional_t<std::is_void_v<T>, char, T>>> values;
  std::mutex mutex;
  std::exception_ptr error;
  std::size_t winner = 0;
  std::atomic<bool> won{false};
  std::atomic<std::size_t> pending;
  std::coroutine_handle<> parent;
};

template <class T>
join_child run_for_all(std::shared_ptr<join_state<T>> s, std::size_t i) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await s->tasks[i];
      s->values[i].emplace('\0');
    } else {
      s->values[i].emplace(co_await s->tasks[i]);
    }
  } catch (...) {
    const std::lock_guard lock(s->mutex);
    if (!s->error) s->error = std::current_exception();
  }
  if (s->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) s->parent.resume();
}

template <class T>
join_child run_for_any(std::shared_ptr<join_state<T>> s, std::size_t i) {
  bool first = false;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await s->tasks[i];
      first = !s->won.exchange(true, std::memory_order_acq_rel);
    } else {
      auto value = co_await s->tasks[i];
      first = !s->won.exchange(true, std::memory_order_acq_rel);
      if (first) s->values[i].emplace(std::move(value));
    }
  } catch (...) {
    first = !s->won.exchange(true, std::memory_order_acq_rel);
    if (first) s->error = std::current_exception();
  }
  if (first) s->winner = i;
  // The winner and the starter each take one of the two counts.
  if (first && s->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) s->parent.resume();
}

/// Starts every child, then suspends unless they all met `pending` first:
/// `pending` counts the children still to finish (for when_any, the first
/// one) plus this starter, and the one that takes it to 0 goes on with the
/// awaiting coroutine.
template <class T>
struct start_children {
  std::shared_ptr<join_state<T>> s;
  join_child (*run)(std::shared_ptr<join_state<T>>, std::size_t);
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) const {
    s->parent = h;
    for (std::size_t i = 0; i < s->tasks.size(); ++i) run(s, i).handle.resume();
    return s->pending.fetch_sub(1, std::memory_order_acq_rel) != 1;
  }
  void await_resume() const noexcept {}
};

}  // namespace detail

/**
 * Runs every task of `tasks` at once and finishes when all have: with their
 * results in order (nothing for tasks of void). Each task starts on the
 * calling thread and goes where its awaits take it; the awaiting coroutine
 * goes on on the thread where the last one finished. When tasks throw, the
 * first exception to come out of one is rethrown, once all have finished.
 */
template <class T>
task<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> when_all(std::vector<task<T>> tasks) {
  auto s = std::make_shared<detail::join_state<T>>(std::move(tasks));
  // A named awaiter: its state must outlive the suspension whole.
  const detail::start_children<T> start{s, &detail::run_for_all<T>};
  co_await start;
  if (s->error) std::rethrow_exception(s->error);
  if constexpr (!std::is_void_v<T>) {
    std::vector<T> values;
    values.reserve(s->values.size());
    for (auto& v : s->values) values.push_back(std::move(*v));
    co_return values;
  }
}

/**
 * Runs every task of `tasks` at once and finishes with the first one that
 * does: its index (and its result, for tasks of a type), or its exception
 * rethrown. The others run on to their ends, their results dropped; to
 * cancel them, give them the std::stop_token of a std::stop_source and
 * request stop once this returns. The awaiting coroutine goes on on the
 * thread where the first one finished. Throws std::invalid_argument for no
 * tasks.
 */
template <class T>
task<std::conditional_t<std::is_void_v<T>, std::size_t, std::pair<std::size_t, T>>> when_any(
    std::vector<task<T>> tasks) {
  if (tasks.empty()) throw std::invalid_argument("when_any of no tasks");
  auto s = std::make_shared<detail::join_state<T>>(std::move(tasks));
  s->pending.store(2, std::memory_order_relaxed);
  const detail::start_children<T> start{s, &detail::run_for_any<T>};
  co_await start;
  if (s->error) std::rethrow_exception(s->error);
  if constexpr (std::is_void_v<T>) {
    co_return s->winner;
  } else {
    co_return std::pair<std::size_t, T>(s->winner, std::move(*s->values[s->winner]));
  }
}

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_JOIN_HPP
