// SPDX-License-Identifier: MIT
/**
 * @file davevar/udp.hpp
 * @brief UDP sockets: udp_socket, its sends and receives.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_UDP_HPP
#define DAVEVAR_UDP_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/resolve.hpp>
#include <davevar/transfer.hpp>

namespace davevar {

namespace detail {

/// What a UDP socket wrapper shares with its C socket: the sends not yet
/// completed, and whoever takes received datagrams.
struct udp_state : file_state {
  struct one_datagram;
  std::mutex receive_mutex;
  // Under receive_mutex: an awaiter waiting for one datagram, or the handler
  // of receive(); the C callback takes the awaiter out before it delivers.
  one_datagram* waiting = nullptr;
  std::shared_ptr<std::function<void(std::error_code, const gy_udp_datagram*)>> handler;

  static void on_datagram(gy_udp_opaque* udp, long long result, const gy_udp_datagram* d, void* data);
};

}  // namespace detail

/**
 * A UDP socket on a loop (see gy_udp_create): datagrams sent to an endpoint
 * and received with their senders' endpoints, with callables or as a
 * coroutine's co_await. Every callable runs on the loop's thread (its queue
 * for a fiber loop), never two of one socket at once.
 *
 * Sends copy the bytes: the caller's buffer is its own again once the call
 * returns. Receiving is either a handler for every datagram (receive()) or
 * one datagram for one co_await (receive_from()), not both at once.
 *
 * Threads: everything from any thread. close() and the destructor once at a
 * time; they wait for a callable running on another thread. A send whose
 * completion had not run by then completes with std::errc::operation_canceled
 * in a task on the loop: keep the loop alive until close() has returned.
 * Move-only.
 */
class udp_socket {
 public:
  struct opened;
  class send_awaiter;
  class receive_awaiter;
  /// A datagram received by receive(): valid only during the handler's call.
  struct datagram {
    std::span<const std::byte> bytes;  // the datagram's bytes, in the socket's buffer
    endpoint from;                     // the sender
    bool truncated;                    // larger than the buffer: the rest is lost
  };
  /// What `co_await receive_from(buffer)` gives: the bytes in the buffer.
  struct received {
    std::size_t size;  // the bytes copied into the buffer
    endpoint from;     // the sender
    bool truncated;    // larger than the buffer: the rest is lost
  };

  udp_socket() noexcept = default;
  /// Takes over other's socket, leaving it empty.
  udp_socket(udp_socket&& other) noexcept
      : udp_(std::exchange(other.udp_, nullptr)), state_(std::exchange(other.state_, nullptr)) {}
  /// Closes the socket held, then takes over other's.
  udp_socket& operator=(udp_socket&& other) noexcept {
    if (this != &other) {
      close();
      udp_ = std::exchange(other.udp_, nullptr);
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~udp_socket() { close(); }

  /// A socket of `family` (AF_INET or AF_INET6) on `l`, or the error.
  static opened open(const loop& l, int family);

  /// Binds to `at` (port 0: a free port) with gy_udp_bind_flag bits.
  std::error_code bind(const endpoint& at, int flags = 0) noexcept {
    return result(gy_udp_bind(udp_, at.data(), at.size, flags));
  }
  /// The bound endpoint (empty when getsockname fails).
  endpoint local_endpoint() const noexcept {
    endpoint e;
    std::size_t size = sizeof e.storage;
    if (gy_udp_get_address(udp_, reinterpret_cast<sockaddr*>(&e.storage), &size) == 0) {
      e.size = static_cast<socklen_t>(size);
    }
    return e;
  }

  /// Sends `bytes` to `to`; `f(error, bytes_sent)` runs on the loop. Throws
  /// std::system_error when the send cannot be queued.
  template <class F>
  void send_to(std::span<const std::byte> bytes, const endpoint& to, F&& f) {
    static_assert(std::is_invocable_v<std::decay_t<F>&, std::error_code, std::size_t>,
                  "a send's callback takes (std::error_code, std::size_t)");
    start_send(bytes, to, new detail::callback_transfer<std::decay_t<F>>(state_, std::forward<F>(f)));
  }
  /// `co_await s.send_to(bytes, to)`: the byte count; throws std::system_error on failure.
  send_awaiter send_to(std::span<const std::byte> bytes, const endpoint& to, std::stop_token token = {});

  /// Receives every datagram into buffers of `buffer_size` bytes (0: 65536)
  /// the socket lends: `f(error, datagram)` runs for each, and with the
  /// error of a failed receive (the datagram then empty). Replaces an
  /// earlier handler.
  template <class F>
  std::error_code receive(F&& f, std::size_t buffer_size = 0) {
    auto handler = std::make_shared<std::function<void(std::error_code, const gy_udp_datagram*)>>(
        [fn = std::forward<F>(f)](std::error_code error, const gy_udp_datagram* d) mutable {
          if (d == nullptr) {
            fn(error, datagram{{}, endpoint{}, false});
          } else {
            fn(error, datagram{{static_cast<const std::byte*>(d->base), d->size},
                               endpoint::from(d->from, static_cast<socklen_t>(d->from_size)),
                               (d->flags & udp_datagram_truncated) != 0});
          }
        });
    {
      const std::lock_guard lock(state_->receive_mutex);
      state_->handler = std::move(handler);
    }
    return result(gy_udp_recv_start(udp_, buffer_size, &detail::udp_state::on_datagram, state_));
  }
  /// Stops receiving; the handler is kept for a later receive() to replace.
  void stop_receiving() noexcept { gy_udp_recv_stop(udp_); }
  /// `co_await s.receive_from(buffer)`: the next datagram, copied into `buffer`.
  receive_awaiter receive_from(std::span<std::byte> buffer, std::stop_token token = {});

  /// Limits the bytes queued for sending (see gy_udp_set_send_limit): a
  /// send_to past it throws std::system_error with EAGAIN.
  void set_send_limit(std::size_t limit) noexcept { gy_udp_set_send_limit(udp_, limit); }
  /// The bytes queued for sending (see gy_udp_send_queue_size).
  std::size_t send_queue_size() const noexcept { return gy_udp_send_queue_size(udp_); }
  /// Whether datagrams may go to a broadcast address (see gy_udp_set_broadcast).
  std::error_code set_broadcast(bool on) noexcept { return result(gy_udp_set_broadcast(udp_, on)); }
  /// Joins a multicast group (see gy_udp_set_membership).
  std::error_code join_group(const char* group, const char* interface_address = nullptr) noexcept {
    return result(gy_udp_set_membership(udp_, group, interface_address, 1));
  }
  /// Leaves a multicast group joined before.
  std::error_code leave_group(const char* group, const char* interface_address = nullptr) noexcept {
    return result(gy_udp_set_membership(udp_, group, interface_address, 0));
  }

  /// Closes the socket (see the class comment); nothing for an empty one.
  void close() noexcept {
    if (udp_ == nullptr) return;
    gy_udp_free(std::exchange(udp_, nullptr));
    state_->cancel_all();
    std::exchange(state_, nullptr)->release();
  }
  /// Whether this holds an open socket.
  explicit operator bool() const noexcept { return udp_ != nullptr; }
  /// The C handle, uncounted.
  gy_udp_opaque* native() const noexcept { return udp_; }

 private:
  udp_socket(gy_udp_opaque* u, gy_loop_opaque* l) : udp_(u), state_(new detail::udp_state) { state_->loop = l; }
  static std::error_code result(int r) noexcept {
    return r == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
  }
  void start_send(std::span<const std::byte> bytes, const endpoint& to, detail::transfer* t) {
    state_->link(t);
    gy_buf_t buf{const_cast<std::byte*>(bytes.data()), bytes.size(), nullptr};
    if (gy_udp_send(udp_, &buf, 1, to.data(), to.size, &detail::file_state::complete_send, t) != 0) {
      const std::error_code error(errno, std::generic_category());
      if (state_->claim(t)) delete t;
      throw std::system_error(error);
    }
  }

  gy_udp_opaque* udp_ = nullptr;
  detail::udp_state* state_ = nullptr;
};

/// The result of udp_socket::open: the socket, or the error when it is empty.
struct udp_socket::opened {
  udp_socket socket;      // the socket, empty when it did not open
  std::error_code error;  // why it did not open
  /// Whether the socket opened.
  explicit operator bool() const noexcept { return static_cast<bool>(socket); }
};

inline udp_socket::opened udp_socket::open(const loop& l, int family) {
  gy_udp_opaque* u = gy_udp_create(l.native(), family);
  if (u == nullptr) return {udp_socket(), std::error_code(errno, std::generic_category())};
  return {udp_socket(u, l.native()), {}};
}

/**
 * What `co_await s.send_to(bytes, to)` waits with, as a file transfer's
 * awaiter does. A stop resumes the coroutine at once; the datagram, copied
 * into the socket's queue already, may still leave.
 */
class udp_socket::send_awaiter : public detail::transfer_awaiter_base {
 public:
  send_awaiter(udp_socket* s, std::span<const std::byte> bytes, const endpoint& to, std::stop_token token) noexcept
      : transfer_awaiter_base(s->state_, std::move(token)), socket_(s), bytes_(bytes), to_(to) {}
  bool await_suspend(std::coroutine_handle<> h) {
    return suspend(h, [this](detail::transfer* t) { socket_->start_send(bytes_, to_, t); });
  }

 private:
  udp_socket* socket_;
  std::span<const std::byte> bytes_;
  endpoint to_;
};

inline udp_socket::send_awaiter udp_socket::send_to(std::span<const std::byte> bytes, const endpoint& to,
                                                    std::stop_token token) {
  return {this, bytes, to, std::move(token)};
}

/// One receive_from, waiting in the socket's state for the C callback.
struct detail::udp_state::one_datagram {
  std::span<std::byte> buffer;
  std::coroutine_handle<> handle;
  handoff resumer;
  bool stopped = false;  // published by resumer
  std::error_code error;
  udp_socket::received got{0, endpoint{}, false};
};

inline void detail::udp_state::on_datagram(gy_udp_opaque* udp, long long result, const gy_udp_datagram* d, void* data) {
  const int error = errno;
  auto* st = static_cast<udp_state*>(data);
  one_datagram* one;
  std::shared_ptr<std::function<void(std::error_code, const gy_udp_datagram*)>> handler;
  {
    const std::lock_guard lock(st->receive_mutex);
    one = std::exchange(st->waiting, nullptr);
    if (one == nullptr) handler = st->handler;
  }
  const std::error_code failure = result < 0 ? std::error_code(error, std::generic_category()) : std::error_code();
  if (one != nullptr) {
    gy_udp_recv_stop(udp);
    one->error = failure;
    if (d != nullptr) {
      const std::size_t n = std::min(d->size, one->buffer.size());
      if (n != 0) std::memcpy(one->buffer.data(), d->base, n);
      one->got = {n, endpoint::from(d->from, static_cast<socklen_t>(d->from_size)),
                  (d->flags & udp_datagram_truncated) != 0 || n < d->size};
    }
    if (one->resumer.arrive()) one->handle.resume();
  } else if (handler) {
    (*handler)(failure, d);
  }
}

/**
 * What `co_await s.receive_from(buffer)` waits with: the socket receives
 * until one datagram comes, copies it into `buffer` and resumes the coroutine
 * on the loop with its size and sender; a failed receive is thrown as
 * std::system_error. A stop requested meanwhile stops the receive and
 * resumes the coroutine at once on the loop with std::errc::operation_canceled
 * thrown; a coroutine destroyed while it waits stops it too.
 */
class udp_socket::receive_awaiter {
 public:
  receive_awaiter(udp_socket* s, std::span<std::byte> buffer, std::stop_token token) noexcept
      : socket_(s), token_(std::move(token)), relay_(&receive_awaiter::stop, this) {
    one_.buffer = buffer;
  }
  receive_awaiter(const receive_awaiter&) = delete;
  receive_awaiter& operator=(const receive_awaiter&) = delete;
  ~receive_awaiter() {
    relay_.release();
    if (suspended_ && take_back()) gy_udp_recv_stop(socket_->udp_);
    if (resumption_ != nullptr) resumption_->at.exchange(detail::resumption::cancelled, std::memory_order_acq_rel);
    delete spare_;
  }

  bool await_ready() const noexcept { return token_.stop_requested(); }
  bool await_suspend(std::coroutine_handle<> h) {
    one_.handle = h;
    if (token_.stop_possible()) spare_ = new detail::resumption{h};
    {
      const std::lock_guard lock(socket_->state_->receive_mutex);
      socket_->state_->waiting = &one_;
    }
    suspended_ = true;
    relay_.watch(token_);
    if (gy_udp_recv_start(socket_->udp_, std::max<std::size_t>(one_.buffer.size(), 1), &detail::udp_state::on_datagram,
                          socket_->state_) != 0) {
      const std::error_code error(errno, std::generic_category());
      relay_.release();
      take_back();
      suspended_ = false;
      throw std::system_error(error);
    }
    relay_.arm();
    return !one_.resumer.arrive();
  }
  received await_resume() {
    if (!suspended_) detail::throw_cancelled();  // stopped before the await
    relay_.release();
    suspended_ = false;
    resumption_ = nullptr;  // if a stop queued it, it ran and freed itself
    if (one_.stopped) detail::throw_cancelled();
    if (one_.error) throw std::system_error(one_.error);
    return one_.got;
  }

 private:
  // Whether this call took the waiting record back before a datagram did.
  bool take_back() noexcept {
    const std::lock_guard lock(socket_->state_->receive_mutex);
    if (socket_->state_->waiting != &one_) return false;
    socket_->state_->waiting = nullptr;
    return true;
  }
  static void stop(void* self) {
    auto* a = static_cast<receive_awaiter*>(self);
    if (!a->take_back()) return;  // a datagram came first
    gy_udp_recv_stop(a->socket_->udp_);
    a->one_.stopped = true;
    if (!a->one_.resumer.arrive()) return;  // await_suspend, still running, goes on at once
    a->resumption_ = std::exchange(a->spare_, nullptr);
    gy_loop_submit(a->socket_->state_->loop, &detail::resumption::run, a->resumption_);
  }

  udp_socket* socket_;
  std::stop_token token_;
  detail::udp_state::one_datagram one_;
  bool suspended_ = false;
  detail::resumption* spare_ = nullptr;
  detail::resumption* resumption_ = nullptr;
  detail::stop_relay relay_;
};

inline udp_socket::receive_awaiter udp_socket::receive_from(std::span<std::byte> buffer, std::stop_token token) {
  return {this, buffer, std::move(token)};
}

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_UDP_HPP
