/* SPDX-License-Identifier: MIT */
// The sockets of streams and listeners: their making, options and
// addresses. Each call is a system call or two: any thread.
#pragma once

#include <cstddef>

struct sockaddr;

namespace gyre {

// A non-blocking, close-on-exec stream socket of `addr`'s family, or -1
// with errno (EINVAL for an address too short to name a family).
int stream_socket(const sockaddr* addr, size_t addrlen);
// 0, or -1 with errno.
int tcp_set_nodelay(int fd, bool on);
int tcp_set_keepalive(int fd, bool on, unsigned delay);
// getsockname (peer false) or getpeername (peer true) into `addr`, at most
// *addrlen bytes; *addrlen becomes the address's full length.
int socket_address(int fd, bool peer, sockaddr* addr, size_t* addrlen);

}  // namespace gyre
