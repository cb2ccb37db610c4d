/* SPDX-License-Identifier: MIT */
// Socket options and addresses of streams and listeners. Each call is one
// system call on the descriptor: any thread.
#pragma once

#include <cstddef>

struct sockaddr;

namespace gyre {

// 0, or -1 with errno.
int tcp_set_nodelay(int fd, bool on);
int tcp_set_keepalive(int fd, bool on, unsigned delay);
// getsockname (peer false) or getpeername (peer true) into `addr`, at most
// *addrlen bytes; *addrlen becomes the address's full length.
int socket_address(int fd, bool peer, sockaddr* addr, size_t* addrlen);

}  // namespace gyre
