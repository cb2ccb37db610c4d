// SPDX-License-Identifier: MIT
#include "io/tcp_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace gyre {
namespace {

// TCP options on a Unix socket fail with EOPNOTSUPP, as the contract says,
// rather than the kernel's mixed answers.
bool is_tcp(int fd) {
  int domain = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return false;  // errno: ENOTSOCK
  if (domain == AF_INET || domain == AF_INET6) return true;
  errno = EOPNOTSUPP;
  return false;
}

}  // namespace

int stream_socket(const sockaddr* addr, size_t addrlen) {
  // The length is checked before sa_family is read; whether it suits the family is left to the
  // later bind or connect.
  if (addr == nullptr || addrlen < sizeof(sa_family_t)) {
    errno = EINVAL;
    return -1;
  }
  return ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int tcp_set_nodelay(int fd, bool on) {
  if (!is_tcp(fd)) return -1;
  const int value = on ? 1 : 0;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

int tcp_set_keepalive(int fd, bool on, unsigned delay) {
  if (!is_tcp(fd)) return -1;
  const int value = on ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) != 0) return -1;
  // The idle time is touched only when turning keepalive on with a delay. (true, 60) enables it
  // with 60 idle seconds, (true, 0) keeps the socket's present idle time, and (false, 60) only
  // disables it.
  if (!on || delay == 0) return 0;
  const int idle = static_cast<int>(delay);
  return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

int socket_address(int fd, bool peer, sockaddr* addr, size_t* addrlen) {
  auto size = static_cast<socklen_t>(*addrlen);
  const int result = peer ? ::getpeername(fd, addr, &size) : ::getsockname(fd, addr, &size);
  // On failure *addrlen keeps the caller's value. On success it may exceed the buffer: a 16-byte
  // IPv4 address read into 8 bytes is cut, yet reports 16.
  if (result != 0) return -1;
  *addrlen = size;
  return 0;
}

}  // namespace gyre
