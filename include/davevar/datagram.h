/* SPDX-License-Identifier: MIT */
/*
 * UDP sockets and name resolution.
 *
 * One of the headers davevar.h includes: a program includes davevar.h.
 */
#ifndef DAVEVAR_DATAGRAM_H
#define DAVEVAR_DATAGRAM_H

#include <davevar/base.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- UDP sockets -------------------------------------------------------- */

/* Datagram flags, an int bit set told with each received datagram. */
typedef enum gy_udp_datagram_flag {
  udp_datagram_truncated = 1 /* larger than the buffer: the rest of it is lost */
} gy_udp_datagram_flag;

/* Bind flags, an int bit set. */
typedef enum gy_udp_bind_flag {
  udp_bind_reuseaddr = 1, /* SO_REUSEADDR: several sockets may bind one multicast port */
  udp_bind_ipv6only = 2   /* IPV6_V6ONLY on an AF_INET6 socket: no IPv4 peers */
} gy_udp_bind_flag;

/* One received datagram, valid only during the receive callback: `base` is
 * the socket's own buffer, which the next datagram reuses. `from` is the
 * sender's address (`from_size` bytes, a sockaddr_in or sockaddr_in6). */
typedef struct gy_udp_datagram {
  const void* base;            /* the bytes received, in the socket's buffer */
  size_t size;                 /* how many of them */
  const struct sockaddr* from; /* the sender's address */
  size_t from_size;            /* its length */
  int flags;                   /* gy_udp_datagram_flag */
} gy_udp_datagram;

/* A new UDP socket of `family` (AF_INET or AF_INET6), non-blocking and
 * close-on-exec, on `loop`, with one counted reference given back with
 * gy_udp_free. Nothing is received until gy_udp_recv_start. Returns null
 * with errno, making nothing: EAFNOSUPPORT for another family, socket(2)'s
 * error (EMFILE, ENFILE, ENOMEM). The socket holds no reference on its loop:
 * once the loop is gone it calls nothing. Any thread. */
gy_udp_opaque* gy_udp_create(gy_loop_opaque* loop, int family);

/* Binds the socket to `address` (`size` bytes; port 0 picks a free port,
 * see gy_udp_get_address) with the bind flags. Returns 0, or -1 with errno
 * from bind(2) or setsockopt(2) (EADDRINUSE, EINVAL for a size that is not
 * the family's). A socket that sends before it is bound is bound by the
 * kernel to a free port. Any thread, before the socket receives. */
int gy_udp_bind(gy_udp_opaque* udp, const struct sockaddr* address, size_t size, int flags);

/* Writes the bound address into `address` (room for `*size` bytes; a
 * sockaddr_storage always fits) and sets `*size` to its length. Returns 0,
 * or -1 with errno from getsockname(2). Any thread. */
int gy_udp_get_address(gy_udp_opaque* udp, struct sockaddr* address, size_t* size);

/* The socket's descriptor, still the socket's own (for socket options of
 * the host's choosing): never read, write or close it. Any thread. */
int gy_udp_fd(gy_udp_opaque* udp);

/* Queues one datagram of the bytes of `count` buffers, one after another, to
 * `address` (`size` bytes). The bytes and the address are copied: the
 * caller's buffers are its own again when the call returns. Datagrams leave
 * in the order their calls returned, from the loop's thread (a worker of a
 * fiber loop's queue) once the socket is writable, the ones queued by then
 * together in one sendmmsg(2). Then `callback(udp, result, data)`, unless
 * null, runs on the loop's thread or queue with the byte count, or -1 with
 * errno on that thread holding sendmsg's error (EMSGSIZE, EACCES for a
 * broadcast without gy_udp_set_broadcast, ENETUNREACH, ...). Never inside this
 * call. Returns 0, or -1 with errno, queueing nothing: EINVAL for a null
 * address or a size below the family's, EAGAIN when datagrams are queued and
 * this one would take the queue over its limit (gy_udp_set_send_limit; try
 * again from a send's callback), ENOMEM. Datagrams still queued when the
 * socket is freed are dropped without their callbacks. Any thread. */
int gy_udp_send(gy_udp_opaque* udp, const gy_buf_t* bufs, size_t count, const struct sockaddr* address, size_t size,
                void (*callback)(gy_udp_opaque* udp, long long result, void* data), void* data);

/* The bytes of the datagrams queued: sent with gy_udp_send and not yet
 * handed to the kernel. Any thread. */
size_t gy_udp_send_queue_size(gy_udp_opaque* udp);

/* Limits the queue: a send that finds datagrams queued and would take the
 * queue's bytes over `limit` fails with EAGAIN. A send made on an empty queue
 * is always taken, whatever its size. 0 (the default) means no limit. Any
 * thread. */
void gy_udp_set_send_limit(gy_udp_opaque* udp, size_t limit);

/* Starts receiving: for each datagram that arrives, `callback(udp, result,
 * datagram, data)` runs on the loop's thread (on its queue for a fiber loop)
 * with result the datagram's size in the buffer and `datagram` describing it;
 * datagrams that wait are taken in batches (recvmmsg(2)) of up to 16, in
 * buffers of `buffer_size` bytes the socket lends (0 means 65536, the largest
 * datagram there is). A larger datagram comes with its first `buffer_size`
 * bytes and udp_datagram_truncated. A failed receive calls back with -1,
 * errno holding the error, and a null datagram. One socket's callbacks
 * (receives and sends) never run at once, also on a concurrent fiber loop.
 * Starting a receiving socket replaces its callback, data and buffer size.
 * Returns 0, or -1 with errno: ENOMEM, ESHUTDOWN when the loop is gone.
 * Any thread; callback must not be null. */
int gy_udp_recv_start(gy_udp_opaque* udp, size_t buffer_size,
                      void (*callback)(gy_udp_opaque* udp, long long result, const gy_udp_datagram* datagram,
                                       void* data),
                      void* data);

/* Stops receiving; nothing happens if the socket does not receive. No receive
 * callback starts after this returns, except that one already running on
 * another thread may finish; datagrams that arrive meanwhile wait in the
 * kernel, and those of a batch taken already that a stop from a callback
 * left undelivered come first at the next start. Any thread. */
void gy_udp_recv_stop(gy_udp_opaque* udp);

/* SO_BROADCAST: whether datagrams may go to a broadcast address. Returns 0,
 * or -1 with errno from setsockopt(2). Any thread. */
int gy_udp_set_broadcast(gy_udp_opaque* udp, int on);

/* Joins (`join` non-zero) or leaves the multicast group `group`, a numeric
 * address of the socket's family, on the interface `interface_address` (an
 * IPv4 socket: the interface's numeric address; IPv6: the interface's name,
 * "lo"), or null for the one the kernel picks. Returns 0, or -1 with errno:
 * EINVAL for text that is no address of the family (or an interface name that
 * names none, ENODEV), setsockopt(2)'s error otherwise (EADDRINUSE for a group
 * joined already, EADDRNOTAVAIL for one not joined). Any thread. */
int gy_udp_set_membership(gy_udp_opaque* udp, const char* group, const char* interface_address, int join);

/* Multicast sending: the interface datagrams to groups leave by
 * (`interface_address` as for gy_udp_set_membership; null: the kernel's
 * choice). Returns 0, or -1 with errno (EINVAL for text that is no address).
 * Any thread. */
int gy_udp_set_multicast_interface(gy_udp_opaque* udp, const char* interface_address);
/* Whether datagrams sent to groups loop back to this host's members. Returns
 * 0, or -1 with errno from setsockopt(2). Any thread. */
int gy_udp_set_multicast_loop(gy_udp_opaque* udp, int on);
/* The hop limit of datagrams sent to groups (1 stays on the link). Returns 0,
 * or -1 with errno (EINVAL for a ttl outside 0..255). Any thread. */
int gy_udp_set_multicast_ttl(gy_udp_opaque* udp, int ttl);

/* Stores the caller's value, which gy_udp_get_data returns. Any thread. */
void gy_udp_set_data(gy_udp_opaque* udp, void* data);
/* The value gy_udp_set_data stored (null before the first set). Any thread. */
void* gy_udp_get_data(gy_udp_opaque* udp);

/* Stops receiving, drops the queued datagrams without their callbacks, closes
 * the descriptor and gives back the caller's reference. No callback of the
 * socket starts after this returns; one running on another thread is waited
 * for (so it must not wait for this thread). Safe from inside the socket's
 * own callbacks (the socket then lives until the callback returns). Must not
 * overlap another call on the same socket. */
void gy_udp_free(gy_udp_opaque* udp);

/* ---- Name resolution ---------------------------------------------------- */

/* Resolves `host` and `service` (either may be null, not both) with
 * getaddrinfo(3) on a worker thread, `hints` (copied; null: any family, any
 * socket type) as getaddrinfo takes them. Then `callback(resolve, status,
 * list, data)` runs once on the loop's thread (on its queue for a fiber loop):
 * `status` is getaddrinfo's own code, 0 or an EAI_* value of <netdb.h> (such
 * as EAI_NONAME for a name that does not exist), never an errno; for
 * EAI_SYSTEM alone errno on that thread holds the system's error (it is 0
 * otherwise). `list` is the addresses, null unless status is 0, owned by the
 * resolution and valid until gy_resolve_free. Returns the resolution with
 * one counted reference given back with gy_resolve_free, or null with errno
 * ENOMEM (a thread the pool cannot start delays the resolution, never fails
 * it). The callback may run on another thread before this call returns (and
 * free the resolution there). The resolution holds no reference on its loop:
 * once the loop is gone the callback is dropped. Any thread; callback must
 * not be null. */
gy_resolve_opaque* gy_resolve_host(
    gy_loop_opaque* loop, const char* host, const char* service, const struct addrinfo* hints,
    void (*callback)(gy_resolve_opaque* resolve, int status, const struct addrinfo* list, void* data), void* data);

/* The reverse: getnameinfo(3) of `address` (`size` bytes, copied) with its
 * NI_* flags, on a worker thread. `callback(resolve, status, host, service,
 * data)` then runs as gy_resolve_host's does, `status` 0 or an EAI_* value
 * (errno as above), `host` and `service` the names found (empty strings
 * unless status is 0), valid until gy_resolve_free. Returns as
 * gy_resolve_host does, and null with errno EINVAL, starting nothing, for a
 * null address or a size above a sockaddr_storage's. Any thread. */
gy_resolve_opaque* gy_resolve_address(gy_loop_opaque* loop, const struct sockaddr* address, size_t size, int flags,
                                      void (*callback)(gy_resolve_opaque* resolve, int status, const char* host,
                                                       const char* service, void* data),
                                      void* data);

/* Stores the value handed to the callback (the start's until set). Any
 * thread. */
void gy_resolve_set_data(gy_resolve_opaque* resolve, void* data);
/* The value handed to the callback (see gy_resolve_set_data). Any thread. */
void* gy_resolve_get_data(gy_resolve_opaque* resolve);

/* Gives back the caller's reference and what the resolution holds (its
 * results). A resolution freed before its callback has started is dropped:
 * the callback never runs (the worker's system call finishes, unseen). One
 * running on another thread is waited for; safe from inside the callback.
 * Any thread. */
void gy_resolve_free(gy_resolve_opaque* resolve);

#ifdef __cplusplus
}
#endif

#endif /* DAVEVAR_DATAGRAM_H */
