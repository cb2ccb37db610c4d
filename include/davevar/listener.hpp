// SPDX-License-Identifier: MIT
/**
 * @file davevar/listener.hpp
 * @brief davevar::tcp_listener: a listening socket, its accepts awaited.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_LISTENER_HPP
#define DAVEVAR_LISTENER_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/stream.hpp>

namespace davevar {
namespace detail {

/// What a tcp_listener shares with its C callback and its accepts: the
/// connections not yet awaited and the accept waiting for one. `mutex`
/// guards them and is never held across a C call.
struct listener_state {
  gy_loop_opaque* loop = nullptr;
  std::mutex mutex;
  std::vector<gy_stream_opaque*> ready;
  stream_op* waiting = nullptr;
  int refused = 0;  // a refusal not yet told to an accept

  static void on_connection(gy_listener_opaque*, gy_stream_opaque* s, void* data) {
    const int error = errno;
    auto* self = static_cast<listener_state*>(data);
    stream_op* op;
    {
      const std::lock_guard lock(self->mutex);
      op = std::exchange(self->waiting, nullptr);
      if (op == nullptr || !op->claim()) {
        // No accept waits (or it was stopped just now): kept for the next.
        if (s != nullptr) {
          self->ready.push_back(s);
        } else {
          self->refused = error;
        }
        if (op != nullptr) op->release();  // the C side's: the undoing found it gone
        return;
      }
    }
    if (s == nullptr) {
      op->fail(error);
    } else {
      op->made = s;
    }
    op->release();
    op->handle.resume();
  }
  static void undo_accept(stream_op* op) {
    auto* self = static_cast<listener_state*>(op->owner);
    bool ours;
    {
      const std::lock_guard lock(self->mutex);
      ours = self->waiting == op;
      if (ours) self->waiting = nullptr;
    }
    if (ours) op->release();  // the C side's
  }
};

}  // namespace detail

/**
 * A listening TCP or Unix-domain socket (see gy_listener_* in davevar.h):
 * move-only owner of its C listener, accepting from the moment it is made.
 * `co_await l.accept()` gives the next connection as a davevar::stream (on
 * the listener's loop); a refusal at the descriptor limit is thrown once as
 * std::system_error (EMFILE or ENFILE). Connections that come while no accept
 * waits queue in the wrapper. One accept at a time; its optional
 * std::stop_token resumes it with operation_canceled, leaving the connection
 * that comes next for the next accept. close() and the destructor from any
 * thread while no accept waits, or from the loop.
 */
class tcp_listener {
 public:
  struct made;
  class accept_awaiter;

  tcp_listener() noexcept = default;
  /// Takes over other's listener, leaving it empty.
  tcp_listener(tcp_listener&& other) noexcept
      : c_(std::exchange(other.c_, nullptr)), state_(std::exchange(other.state_, nullptr)) {}
  /// Closes the listener held, then takes over other's.
  tcp_listener& operator=(tcp_listener&& other) noexcept {
    if (this != &other) {
      close();
      c_ = std::exchange(other.c_, nullptr);
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~tcp_listener() { close(); }

  /// Binds and listens on `addr` (see gy_listener_create); the listener, or
  /// the error (EADDRINUSE, ...). Any thread.
  static made listen(const loop& l, const sockaddr* addr, std::size_t size, int backlog = 0);

  /// `co_await l.accept()`: the next connection, as a stream on the listener's loop.
  accept_awaiter accept(std::stop_token token = {});

  /// The bound address (the port chosen for port 0); see gy_listener_address.
  std::error_code address(sockaddr* addr, std::size_t* size) const {
    if (gy_listener_address(c_, addr, size) == 0) return {};
    return {errno, std::generic_category()};
  }

  /// Frees the C listener and the connections not yet accepted; an accept
  /// still waiting resumes with operation_canceled.
  void close() {
    if (c_ == nullptr) return;
    gy_listener_free(std::exchange(c_, nullptr));
    for (gy_stream_opaque* s : state_->ready) gy_stream_free(s);
    // No callback comes now: an accept still waiting ends as cancelled.
    if (detail::stream_op* op = std::exchange(state_->waiting, nullptr)) {
      if (op->at.exchange(detail::stream_op::cancelled, std::memory_order_acq_rel) == detail::stream_op::pending) {
        gy_loop_submit(state_->loop, &detail::stream_op::resume_cancelled, op);  // the awaiter's reference keeps it
      }
      op->release();  // the C side's
    }
    delete std::exchange(state_, nullptr);
  }
  /// Whether the listener is open.
  explicit operator bool() const noexcept { return c_ != nullptr; }
  /// The C handle, uncounted. Its callback belongs to this wrapper.
  gy_listener_opaque* native() const noexcept { return c_; }

 private:
  tcp_listener(gy_listener_opaque* c, gy_loop_opaque* l) : c_(c), state_(new detail::listener_state) {
    state_->loop = l;
  }

  gy_listener_opaque* c_ = nullptr;
  detail::listener_state* state_ = nullptr;
};

/// The result of tcp_listener::listen: the listener, or the error when it is empty.
struct tcp_listener::made {
  tcp_listener listener;  // the listener, empty when it could not be made
  std::error_code error;  // why it could not (EADDRINUSE, ...)
  /// Whether the listener was made.
  explicit operator bool() const noexcept { return static_cast<bool>(listener); }
};

inline tcp_listener::made tcp_listener::listen(const loop& l, const sockaddr* addr, std::size_t size, int backlog) {
  gy_listener_opaque* c = gy_listener_create(l.native(), addr, size, backlog);
  if (c == nullptr) return {tcp_listener(), std::error_code(errno, std::generic_category())};
  tcp_listener made_one(c, l.native());
  if (gy_listener_start(c, &detail::listener_state::on_connection, made_one.state_) != 0) {
    return {tcp_listener(), std::error_code(errno, std::generic_category())};
  }
  return {std::move(made_one), {}};
}

/// What `co_await l.accept()` waits with (see tcp_listener).
class tcp_listener::accept_awaiter : detail::stream_awaiter_base {
 public:
  accept_awaiter(detail::listener_state* s, std::stop_token token) noexcept
      : stream_awaiter_base(std::move(token)), state_(s), loop_(s->loop) {}

  bool await_ready() {
    if (token_.stop_requested()) return true;
    const std::lock_guard lock(state_->mutex);
    if (!state_->ready.empty()) {
      ready_ = state_->ready.front();
      state_->ready.erase(state_->ready.begin());
      return true;
    }
    refused_ = std::exchange(state_->refused, 0);
    return refused_ != 0;
  }
  bool await_suspend(std::coroutine_handle<> h) {
    detail::stream_op* op = make(h, state_->loop, state_, &detail::listener_state::undo_accept);
    {
      const std::lock_guard lock(state_->mutex);
      // A connection that came since await_ready: taken at once.
      if (!state_->ready.empty()) {
        op->made = state_->ready.front();
        state_->ready.erase(state_->ready.begin());
        op->at.store(detail::stream_op::done, std::memory_order_relaxed);
        op->release();  // the C side's
        op->release();  // the suspending call's
        return false;
      }
      state_->waiting = op;
    }
    watch_stop(op);
    return true;
  }
  davevar::stream await_resume() {
    if (op_ == nullptr) {
      if (ready_ != nullptr) return davevar::stream(ready_, state_->loop);
      if (refused_ != 0) throw std::system_error(std::error_code(refused_, std::generic_category()));
      throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    }
    return take_stream(loop_);
  }

 private:
  detail::listener_state* state_;
  gy_loop_opaque* loop_;  // the state may be gone when a closed listener's accept resumes
  gy_stream_opaque* ready_ = nullptr;
  int refused_ = 0;
};

inline tcp_listener::accept_awaiter tcp_listener::accept(std::stop_token token) { return {state_, std::move(token)}; }

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_LISTENER_HPP
