// SPDX-License-Identifier: MIT
/**
 * @file davevar/resolve.hpp
 * @brief Endpoints and name resolution: endpoint, resolve, resolution, resolve_category.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_RESOLVE_HPP
#define DAVEVAR_RESOLVE_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/loop.hpp>

namespace davevar {

// ---- Endpoints, names and UDP -------------------------------------------------

/// An IPv4 or IPv6 address with its port: a sockaddr_in or sockaddr_in6 by value.
struct endpoint {
  sockaddr_storage storage{};  // the address
  socklen_t size = 0;          // its length: 0 for none

  /// From a numeric address ("127.0.0.1", "::1") and a port; nullopt for text that is neither.
  static std::optional<endpoint> parse(const char* numeric, std::uint16_t port) noexcept {
    endpoint e;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&e.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.storage);
    if (numeric != nullptr && ::inet_pton(AF_INET, numeric, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      e.size = sizeof(sockaddr_in);
    } else if (numeric != nullptr && ::inet_pton(AF_INET6, numeric, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      e.size = sizeof(sockaddr_in6);
    } else {
      return std::nullopt;
    }
    return e;
  }
  /// A copy of `size` bytes at `address` (at most a sockaddr_storage's).
  static endpoint from(const sockaddr* address, socklen_t size) noexcept {
    endpoint e;
    e.size = std::min<socklen_t>(size, sizeof e.storage);
    std::memcpy(&e.storage, address, e.size);
    return e;
  }
  /// The address for the C calls (`size` bytes).
  const sockaddr* data() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
  /// AF_INET or AF_INET6.
  int family() const noexcept { return storage.ss_family; }
  /// The port, in host byte order.
  std::uint16_t port() const noexcept {
    return ntohs(family() == AF_INET ? reinterpret_cast<const sockaddr_in&>(storage).sin_port
                                     : reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  }
  /// The address as numeric text.
  std::string host() const {
    char text[INET6_ADDRSTRLEN] = "";
    const void* where = family() == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(storage).sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr);
    ::inet_ntop(family(), where, text, sizeof text);
    return text;
  }
};

/// The category of getaddrinfo's own codes (EAI_NONAME, EAI_AGAIN, ...): a
/// resolution's failure is one of them, never mistaken for an errno value.
inline const std::error_category& resolve_category() noexcept {
  struct category final : std::error_category {
    const char* name() const noexcept override { return "davevar.resolve"; }
    std::string message(int code) const override { return ::gai_strerror(code); }
  };
  static const category instance;
  return instance;
}

namespace detail {

/// A resolution's outcome as an error code: EAI_SYSTEM becomes the errno it carries.
inline std::error_code resolve_error(int status, int error) noexcept {
  if (status == 0) return {};
  if (status == EAI_SYSTEM) return {error != 0 ? error : EIO, std::generic_category()};
  return {status, resolve_category()};
}

inline std::vector<endpoint> endpoints_of(const addrinfo* list) {
  std::vector<endpoint> out;
  for (const addrinfo* i = list; i != nullptr; i = i->ai_next) {
    if (i->ai_family == AF_INET || i->ai_family == AF_INET6) out.push_back(endpoint::from(i->ai_addr, i->ai_addrlen));
  }
  return out;
}

inline addrinfo hints_for(int family, int socktype) noexcept {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_ADDRCONFIG;
  return hints;
}

}  // namespace detail

/// The names getnameinfo found for an address: its host and its service.
struct host_name {
  std::string host;     // the host's name, or the numeric address with NI_NUMERICHOST
  std::string service;  // the service's name, or the port with NI_NUMERICSERV
};

/**
 * One name resolution whose outcome goes to a callable: for start,
 * `f(std::error_code, std::vector<endpoint>)`, for start_address,
 * `f(std::error_code, host_name)`; it runs once on the loop's thread or
 * queue, the error in resolve_category() (or std::generic_category() for a
 * system error). Destroying or cancelling the resolution first drops it: `f`
 * is never called (one running on another thread is waited for). Move-only;
 * any thread, also from inside `f`.
 */
class resolution {
 public:
  resolution() noexcept = default;
  /// Takes over other's resolution, leaving it empty.
  resolution(resolution&& other) noexcept
      : resolve_(std::exchange(other.resolve_, nullptr)), fn_(std::move(other.fn_)) {}
  /// Cancels the resolution held, then takes over other's.
  resolution& operator=(resolution&& other) noexcept {
    if (this != &other) {
      cancel();
      resolve_ = std::exchange(other.resolve_, nullptr);
      fn_ = std::move(other.fn_);
    }
    return *this;
  }
  ~resolution() { cancel(); }

  /// Resolves `host` and `service` (see gy_resolve_host) for `family`
  /// (AF_UNSPEC: any) and `socktype` (0: any). Throws std::bad_alloc.
  template <class F>
  static resolution start(const loop& l, const char* host, const char* service, F&& f, int family = AF_UNSPEC,
                          int socktype = 0) {
    resolution r;
    r.fn_ = std::make_unique<handler>(
        [f = std::forward<F>(f)](std::error_code error, const addrinfo* list, const char*, const char*) mutable {
          f(error, detail::endpoints_of(list));
        });
    const addrinfo hints = detail::hints_for(family, socktype);
    r.resolve_ = gy_resolve_host(l.native(), host, service, &hints, &resolution::found, r.fn_.get());
    if (r.resolve_ == nullptr) throw std::bad_alloc();
    return r;
  }
  /// The names of `address` (see gy_resolve_address) with getnameinfo's
  /// NI_* `flags`. Throws std::bad_alloc.
  template <class F>
  static resolution start_address(const loop& l, const endpoint& address, F&& f, int flags = 0) {
    resolution r;
    r.fn_ = std::make_unique<handler>([f = std::forward<F>(f)](std::error_code error, const addrinfo*, const char* host,
                                                               const char* service) mutable {
      f(error, host_name{host, service});
    });
    r.resolve_ = gy_resolve_address(l.native(), address.data(), address.size, flags, &resolution::named, r.fn_.get());
    if (r.resolve_ == nullptr) throw std::bad_alloc();
    return r;
  }
  /// Drops the resolution (see the class comment); nothing for an empty one.
  void cancel() noexcept {
    if (resolve_ != nullptr) gy_resolve_free(std::exchange(resolve_, nullptr));
    fn_.reset();
  }
  /// Whether a resolution is under way (or answered and not yet cancelled).
  explicit operator bool() const noexcept { return resolve_ != nullptr; }

 private:
  using handler = std::function<void(std::error_code, const addrinfo*, const char*, const char*)>;
  static void tell(void* data, int status, const addrinfo* list, const char* host, const char* service) {
    const int error = errno;
    // Moved out first: the callable may destroy this resolution.
    handler fn = std::move(*static_cast<handler*>(data));
    fn(detail::resolve_error(status, error), list, host, service);
  }
  static void found(gy_resolve_opaque*, int status, const addrinfo* list, void* data) {
    tell(data, status, list, "", "");
  }
  static void named(gy_resolve_opaque*, int status, const char* host, const char* service, void* data) {
    tell(data, status, nullptr, host, service);
  }
  gy_resolve_opaque* resolve_ = nullptr;
  std::unique_ptr<handler> fn_;
};

namespace detail {

/**
 * What the awaits of a resolution share (resolve, resolve_address): the
 * outcome `Result` on the loop's thread or queue, a failure thrown as
 * std::system_error (resolve_error's codes). A stop requested meanwhile
 * resumes the coroutine at once on the loop with
 * std::errc::operation_canceled thrown, the resolution dropped; a coroutine
 * destroyed while it waits drops it too.
 */
template <class Result>
class resolve_wait {
 public:
  resolve_wait(const resolve_wait&) = delete;
  resolve_wait& operator=(const resolve_wait&) = delete;

  bool await_ready() const noexcept { return token_.stop_requested(); }
  Result await_resume() {
    if (resolve_ == nullptr) throw_cancelled();  // stopped before the await
    relay_.release();
    gy_resolve_free(std::exchange(resolve_, nullptr));
    resumption_ = nullptr;  // if a stop queued it, it ran and freed itself
    if (at_.load(std::memory_order_acquire) == stopped) throw_cancelled();
    if (error_) throw std::system_error(error_);
    return std::move(result_);
  }

 protected:
  resolve_wait(gy_loop_opaque* l, std::stop_token token) noexcept
      : loop_(l), token_(std::move(token)), relay_(&resolve_wait::stop, this) {}
  ~resolve_wait() {
    relay_.release();
    if (resolve_ != nullptr) {
      at_.store(cancelled, std::memory_order_release);
      gy_resolve_free(resolve_);  // no callback after this
    }
    if (resumption_ != nullptr) resumption_->at.exchange(resumption::cancelled, std::memory_order_acq_rel);
    delete spare_;
  }

  /// Suspends on the resolution `start(data)` makes (null when memory ran
  /// out), whose C callback hands `data` to answer().
  template <class Start>
  bool suspend(std::coroutine_handle<> h, Start start) {
    handle_ = h;
    if (token_.stop_possible()) spare_ = new resumption{h};
    relay_.watch(token_);
    resolve_ = start(static_cast<void*>(this));
    if (resolve_ == nullptr) {
      relay_.release();
      throw std::bad_alloc();
    }
    relay_.arm();
    return !resumer_.arrive();
  }
  /// From the C callback: `fill(result)` and the coroutine resumed, unless a
  /// stop came first.
  template <class Fill>
  static void answer(void* data, int status, int error, Fill fill) {
    auto* a = static_cast<resolve_wait*>(data);
    int expected = pending;
    if (!a->at_.compare_exchange_strong(expected, done_, std::memory_order_acq_rel)) return;
    a->error_ = resolve_error(status, error);
    fill(a->result_);
    if (a->resumer_.arrive()) a->handle_.resume();
  }

  gy_loop_opaque* const loop_;

 private:
  enum state : int { pending, done_, stopped, cancelled };
  static void stop(void* self) {
    auto* a = static_cast<resolve_wait*>(self);
    int expected = pending;
    if (!a->at_.compare_exchange_strong(expected, stopped, std::memory_order_acq_rel)) return;
    if (!a->resumer_.arrive()) return;  // await_suspend, still running, goes on at once
    a->resumption_ = std::exchange(a->spare_, nullptr);
    gy_loop_submit(a->loop_, &resumption::run, a->resumption_);
  }

  std::stop_token token_;
  std::coroutine_handle<> handle_;
  gy_resolve_opaque* resolve_ = nullptr;
  std::atomic<int> at_{pending};
  handoff resumer_;
  std::error_code error_;
  Result result_{};
  resumption* spare_ = nullptr;
  resumption* resumption_ = nullptr;
  stop_relay relay_;
};

}  // namespace detail

/**
 * What `co_await resolve(l, host, service)` waits with: the endpoints
 * getaddrinfo found, on `l`'s thread or queue; a failure is thrown as
 * std::system_error with its code in resolve_category() (EAI_NONAME for a
 * name that does not exist). The texts are copied when the coroutine
 * suspends. Stops and destruction as detail::resolve_wait says.
 */
class resolve_awaiter : public detail::resolve_wait<std::vector<endpoint>> {
 public:
  resolve_awaiter(gy_loop_opaque* l, const char* host, const char* service, addrinfo hints,
                  std::stop_token token) noexcept
      : resolve_wait(l, std::move(token)), host_(host), service_(service), hints_(hints) {}

  bool await_suspend(std::coroutine_handle<> h) {
    return suspend(h, [this](void* data) { return gy_resolve_host(loop_, host_, service_, &hints_, &done, data); });
  }

 private:
  static void done(gy_resolve_opaque*, int status, const addrinfo* list, void* data) {
    answer(data, status, errno, [list](std::vector<endpoint>& found) { found = detail::endpoints_of(list); });
  }
  const char* host_;
  const char* service_;
  addrinfo hints_;
};

/**
 * What `co_await resolve_address(l, address)` waits with: the host_name
 * getnameinfo found, as resolve_awaiter does for names (EAI_NONAME for an
 * address without a name under NI_NAMEREQD).
 */
class name_awaiter : public detail::resolve_wait<host_name> {
 public:
  name_awaiter(gy_loop_opaque* l, const endpoint& address, int flags, std::stop_token token) noexcept
      : resolve_wait(l, std::move(token)), address_(address), flags_(flags) {}

  bool await_suspend(std::coroutine_handle<> h) {
    return suspend(h, [this](void* data) {
      return gy_resolve_address(loop_, address_.data(), address_.size, flags_, &done, data);
    });
  }

 private:
  static void done(gy_resolve_opaque*, int status, const char* host, const char* service, void* data) {
    answer(data, status, errno, [=](host_name& found) { found = {host, service}; });
  }
  endpoint address_;
  int flags_;
};

/// `co_await resolve(l, host, service)`: the endpoints of `host` and `service`
/// for `family` (AF_UNSPEC: any) and `socktype` (0: any).
inline resolve_awaiter resolve(const loop& l, const char* host, const char* service, int family = AF_UNSPEC,
                               int socktype = 0, std::stop_token token = {}) noexcept {
  return resolve_awaiter(l.native(), host, service, detail::hints_for(family, socktype), std::move(token));
}

/// `co_await resolve_address(l, address)`: the names of `address` with
/// getnameinfo's NI_* `flags` (NI_NUMERICHOST, NI_NAMEREQD, ...).
inline name_awaiter resolve_address(const loop& l, const endpoint& address, int flags = 0,
                                    std::stop_token token = {}) noexcept {
  return name_awaiter(l.native(), address, flags, std::move(token));
}

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_RESOLVE_HPP
