// SPDX-License-Identifier: MIT
// The C interface of UDP sockets and name resolution: thin wrappers, as in
// c_api.cpp, each calling one operation and taking or dropping the host's
// reference where it creates or frees.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "capi/c_api_support.h"
#include "capi/export.h"
#include "core/gy_loop.h"
#include "davevar.h"
#include "io/resolve.h"
#include "io/udp.h"

using gyre::gy_loop;
using gyre::or_failure;
using gyre::io::resolve;
using gyre::io::udp;

namespace {

// An address size as the socket calls take it: one no address has stays one
// (too large), rather than wrap around to a small one.
socklen_t as_socklen(size_t size) noexcept {
  // With a 32-bit socklen_t, a plain cast would turn 4294967312 (2^32 + 16) into 16, a believable
  // IPv4 size. Limited first, it becomes 129 where sockaddr_storage has 128 bytes.
  return static_cast<socklen_t>(std::min<size_t>(size, sizeof(sockaddr_storage) + 1));
}

}  // namespace

// ---- UDP sockets ------------------------------------------------------------

GY_EXPORT gy_udp_opaque* gy_udp_create(gy_loop_opaque* loop, int family) {
  return or_failure<gy_udp_opaque*>(nullptr, [=]() -> gy_udp_opaque* {
    // create returns an owning pointer and detach passes its reference to the host, so there is no
    // add_ref. gy_udp_free gives it back.
    udp* made = udp::create(gy_loop::from(loop), family).detach();
    return made != nullptr ? made->opaque() : nullptr;
  });
}

GY_EXPORT int gy_udp_bind(gy_udp_opaque* u, const struct sockaddr* address, size_t size, int flags) {
  return udp::from(u)->bind(address, as_socklen(size), flags);
}

GY_EXPORT int gy_udp_get_address(gy_udp_opaque* u, struct sockaddr* address, size_t* size) {
  // On entry *size is the room in the caller's buffer. More room than any address needs is no
  // error here, so it is cut to the largest address, not to one byte beyond: 4096 becomes 128,
  // while 16 stays 16.
  socklen_t length = as_socklen(std::min<size_t>(*size, sizeof(sockaddr_storage)));
  const int result = udp::from(u)->local_address(address, &length);
  // Written only on success, so after a failure the caller's variable still holds its buffer size
  // and can be used for another try.
  if (result == 0) *size = length;
  return result;
}

GY_EXPORT int gy_udp_fd(gy_udp_opaque* u) { return udp::from(u)->fd(); }

GY_EXPORT int gy_udp_send(gy_udp_opaque* u, const gy_buf_t* bufs, size_t count, const struct sockaddr* address,
                          size_t size, void (*callback)(gy_udp_opaque*, long long, void*), void* data) {
  return or_failure(-1, [=] { return udp::from(u)->send(bufs, count, address, as_socklen(size), callback, data); });
}

GY_EXPORT size_t gy_udp_send_queue_size(gy_udp_opaque* u) { return udp::from(u)->queued(); }

GY_EXPORT void gy_udp_set_send_limit(gy_udp_opaque* u, size_t limit) { udp::from(u)->set_send_limit(limit); }

GY_EXPORT int gy_udp_recv_start(gy_udp_opaque* u, size_t buffer_size,
                                void (*callback)(gy_udp_opaque*, long long, const gy_udp_datagram*, void*),
                                void* data) {
  return or_failure(-1, [=] { return udp::from(u)->recv_start(buffer_size, callback, data); });
}

GY_EXPORT void gy_udp_recv_stop(gy_udp_opaque* u) { udp::from(u)->recv_stop(); }

GY_EXPORT int gy_udp_set_broadcast(gy_udp_opaque* u, int on) {
  // Any nonzero value counts as on: 5 is passed as 1.
  return udp::from(u)->set_option(SOL_SOCKET, SO_BROADCAST, on != 0);
}

GY_EXPORT int gy_udp_set_membership(gy_udp_opaque* u, const char* group, const char* interface_address, int join) {
  return udp::from(u)->set_membership(group, interface_address, join != 0);
}

GY_EXPORT int gy_udp_set_multicast_interface(gy_udp_opaque* u, const char* interface_address) {
  return udp::from(u)->set_multicast_interface(interface_address);
}

GY_EXPORT int gy_udp_set_multicast_loop(gy_udp_opaque* u, int on) {
  // IPv4 and IPv6 number this option differently, so both names are passed and the one for the
  // socket's family can be used.
  return udp::from(u)->set_multicast_option(IP_MULTICAST_LOOP, IPV6_MULTICAST_LOOP, on != 0);
}

GY_EXPORT int gy_udp_set_multicast_ttl(gy_udp_opaque* u, int ttl) {
  // Unlike the switches above, the value goes through unchanged: 0 and 5 stay 0 and 5, and no
  // range is checked here.
  return udp::from(u)->set_multicast_option(IP_MULTICAST_TTL, IPV6_MULTICAST_HOPS, ttl);
}

GY_EXPORT void gy_udp_set_data(gy_udp_opaque* u, void* data) { udp::from(u)->set_data(data); }

GY_EXPORT void* gy_udp_get_data(gy_udp_opaque* u) { return udp::from(u)->data(); }

GY_EXPORT void gy_udp_free(gy_udp_opaque* u) {
  udp* socket = udp::from(u);
  // Closed while the host's reference still holds the socket; the release may delete it, so the
  // two cannot change places.
  socket->close();
  socket->release();
}

// ---- Name resolution --------------------------------------------------------

GY_EXPORT gy_resolve_opaque* gy_resolve_host(gy_loop_opaque* loop, const char* host, const char* service,
                                             const struct addrinfo* hints,
                                             void (*callback)(gy_resolve_opaque*, int, const struct addrinfo*, void*),
                                             void* data) {
  // The reference from start_host passes to the host, which drops it with gy_resolve_free. If the
  // callback has done so already, the pointer returned is stale and must not be used, not even to
  // free it.
  return or_failure<gy_resolve_opaque*>(nullptr, [=] {
    // Its callback may run, and free it, before this returns: no member call.
    return reinterpret_cast<gy_resolve_opaque*>(
        resolve::start_host(gy_loop::from(loop), host, service, hints, callback, data).detach());
  });
}

GY_EXPORT gy_resolve_opaque* gy_resolve_address(
    gy_loop_opaque* loop, const struct sockaddr* address, size_t size, int flags,
    void (*callback)(gy_resolve_opaque*, int, const char*, const char*, void*), void* data) {
  // An oversized address is refused here, not limited as in as_socklen: 128 bytes pass and 129
  // fail with EINVAL. This check is also why the plain cast to socklen_t below cannot lose
  // anything.
  if (address == nullptr || size > sizeof(sockaddr_storage)) {
    errno = EINVAL;
    return nullptr;
  }
  // The result is cast rather than asked for its opaque pointer, for the same reason as in
  // gy_resolve_host: a member call would touch an object that may be gone.
  return or_failure<gy_resolve_opaque*>(nullptr, [=] {
    return reinterpret_cast<gy_resolve_opaque*>(
        resolve::start_address(gy_loop::from(loop), address, static_cast<socklen_t>(size), flags, callback, data)
            .detach());
  });
}

GY_EXPORT void gy_resolve_set_data(gy_resolve_opaque* r, void* data) { resolve::from(r)->set_data(data); }

GY_EXPORT void* gy_resolve_get_data(gy_resolve_opaque* r) { return resolve::from(r)->data(); }

GY_EXPORT void gy_resolve_free(gy_resolve_opaque* r) {
  resolve* resolution = resolve::from(r);
  // Must come before the release, which may delete the resolution. The local pointer is not
  // touched after that.
  resolution->drop();
  resolution->release();
}
