// SPDX-License-Identifier: MIT
/**
 * @file davevar/connect.hpp
 * @brief davevar::connect: a connect by name, awaited.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_CONNECT_HPP
#define DAVEVAR_CONNECT_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/resolve.hpp>
#include <davevar/stream.hpp>

namespace davevar {

/**
 * What `co_await connect(l, host, service)` waits with (see
 * gy_stream_connect_host): the connected stream, on `l`'s thread or queue.
 * A failure is thrown as std::system_error, its code in resolve_category()
 * for the resolver's (EAI_NONAME for a name that does not exist) or in
 * std::generic_category() for the system's (ECONNREFUSED when every address
 * refused, ETIMEDOUT when the deadline passed). The texts are copied. A stop
 * requested meanwhile cancels the connect (every attempt closed) and resumes
 * the coroutine on `l` with std::errc::operation_canceled thrown; a coroutine
 * destroyed while it waits cancels it too.
 */
class host_connect_awaiter : detail::stream_awaiter_base {
 public:
  host_connect_awaiter(gy_loop_opaque* l, std::string host, std::string service, std::chrono::milliseconds timeout,
                       std::stop_token token) noexcept
      : stream_awaiter_base(std::move(token)),
        loop_(l),
        host_(std::move(host)),
        service_(std::move(service)),
        timeout_(timeout) {}

  bool await_ready() const noexcept { return token_.stop_requested(); }
  bool await_suspend(std::coroutine_handle<> h) {
    detail::stream_op* op = make(h, loop_, nullptr, &undo);
    const auto ms = timeout_.count() <= 0 ? 0ULL : static_cast<unsigned long long>(timeout_.count());
    // Its callback may resume the coroutine on another thread before this
    // returns: only `op` is touched from here on.
    gy_connect_opaque* c = gy_stream_connect_host(loop_, host_.c_str(), service_.c_str(), ms, &connected, op);
    if (c == nullptr) return failed_start(op, errno);
    op->owner = c;
    watch_stop(op);
    return true;
  }
  davevar::stream await_resume() {
    if (finish() == nullptr) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    return take_stream(loop_);
  }

 private:
  static void connected(gy_connect_opaque* c, int status, gy_stream_opaque* made, void* data) {
    const int error = errno;
    auto* op = static_cast<detail::stream_op*>(data);
    if (!op->claim()) {  // stopped: the undoing frees the connect
      if (made != nullptr) gy_stream_free(made);
      return;
    }
    gy_connect_free(c);
    op->error = detail::resolve_error(status, error);
    op->made = made;
    op->release();
    op->handle.resume();
  }
  static void undo(detail::stream_op* op) {
    gy_connect_free(static_cast<gy_connect_opaque*>(op->owner));  // waits for a callback under way
    op->release();                                                // the C side's: no callback comes now
  }
  gy_loop_opaque* loop_;
  std::string host_;
  std::string service_;
  std::chrono::milliseconds timeout_;
};

/// `co_await connect(l, host, service)`: a stream connected to `host` (a name
/// or numeric address) at `service` (a service name or port number), the
/// addresses raced as gy_stream_connect_host does, within `timeout` unless 0.
inline host_connect_awaiter connect(const loop& l, std::string host, std::string service,
                                    std::chrono::milliseconds timeout = {}, std::stop_token token = {}) {
  return {l.native(), std::move(host), std::move(service), timeout, std::move(token)};
}

/// `co_await connect(l, host, port)`: as above, with a port number.
inline host_connect_awaiter connect(const loop& l, std::string host, std::uint16_t port,
                                    std::chrono::milliseconds timeout = {}, std::stop_token token = {}) {
  return {l.native(), std::move(host), std::to_string(port), timeout, std::move(token)};
}

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_CONNECT_HPP
