/* SPDX-License-Identifier: MIT */
/*
 * Streams and listeners.
 *
 * One of the headers davevar.h includes: a program includes davevar.h.
 */
#ifndef DAVEVAR_STREAM_H
#define DAVEVAR_STREAM_H

#include <davevar/base.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Streams ------------------------------------------------------------ */

/* A stream is one connected byte stream, whatever is under it: a TCP
 * connection (IPv4 or IPv6), a Unix-domain socket (a path or a Linux abstract
 * name), a pipe, a FIFO or a terminal. Its callbacks run on the loop's thread
 * (on its queue for a fiber loop) and one stream's callbacks never overlap,
 * also on a concurrent fiber loop. No SIGPIPE reaches the process from a
 * stream: sockets are written with MSG_NOSIGNAL, and a write to a pipe, FIFO
 * or terminal blocks SIGPIPE on the writing thread around the system call and
 * takes back a SIGPIPE that it raised there. A stream holds no reference on
 * its loop: once the loop is gone it calls nothing; free every stream before
 * the loop's last reference is dropped. */

/* The completion of a write, a shutdown or a connect: `result` is the write's
 * byte count (0 for a shutdown or a connect), or -1 with errno set on the
 * calling thread when the callback starts; `data` is the value given to the
 * call that started it. */
typedef void (*gy_stream_done_cb)(gy_stream_opaque* stream, long long result, void* data);
/* Gives the stream a buffer to read into: sets buf->base and buf->size
 * (`suggested` is what the stream would read at most); a size of 0 reads
 * nothing, hands the empty buffer to the read callback with -1 and errno
 * ENOBUFS, and stops reading. */
typedef void (*gy_stream_alloc_cb)(gy_stream_opaque* stream, size_t suggested, gy_buf_t* buf);
/* Told what one read gave: `nread` bytes at buf->base, 0 at the end of the
 * stream, or -1 with errno; after 0 or -1 the stream reads no more until the
 * next gy_stream_read_start. With an allocation callback `buf` is the buffer
 * it gave (also for 0 and -1, so that the callback can take it back; -1 with
 * EAGAIN when the descriptor had nothing after all, which ends nothing);
 * without one it is the stream's own, valid until the callback returns. */
typedef void (*gy_stream_read_cb)(gy_stream_opaque* stream, long long nread, const gy_buf_t* buf);

/* Adopts a connected descriptor: a pipe, a FIFO, a terminal or a connected
 * socket. The stream takes the descriptor over (it closes it when it is
 * freed) and makes it non-blocking, on the open file description, so every
 * duplicate of it (another process's terminal too) sees the flag. Returns the
 * stream with one counted reference given back with gy_stream_free, or null
 * with errno, leaving the descriptor the caller's: EBADF, EPERM for a
 * descriptor epoll refuses (a regular file), ENOMEM. Any thread. */
gy_stream_opaque* gy_stream_open_fd(gy_loop_opaque* loop, int fd);

/* Connects a new stream socket to `addr` (`addrlen` bytes: a sockaddr_in, a
 * sockaddr_in6 or a sockaddr_un; a Unix abstract name has a first path byte of
 * 0 and `addrlen` counts its bytes exactly). The call returns at once with the
 * stream (one counted reference, given back with gy_stream_free); `callback(
 * stream, 0 or -1, data)` later tells the result on the loop (ECONNREFUSED,
 * ENOENT for a missing socket path, ENETUNREACH, ETIMEDOUT when `timeout` ms
 * (0: no limit of ours) passed first, ...), as a gy_callback_connection. Until
 * it has succeeded, writes fail with ENOTCONN and reading waits. Returns null
 * with errno when no socket can be made (EAFNOSUPPORT, EINVAL for an
 * `addrlen` that does not fit the family, EMFILE, ENFILE, ENOMEM). Any
 * thread; callback must not be null. */
gy_stream_opaque* gy_stream_connect(gy_loop_opaque* loop, const struct sockaddr* addr, size_t addrlen,
                                    unsigned long long timeout, gy_stream_done_cb callback, void* data);

/* Told how a connect by name ended: `status` 0 and `stream` the connected
 * stream, whose one counted reference is the callback's (given back with
 * gy_stream_free); or a null stream and `status` an EAI_* value of <netdb.h>
 * from resolving the name (EAI_NONAME for a name that does not exist), never
 * an errno. For EAI_SYSTEM errno on the calling thread holds the system's
 * error: the resolver's, or when every address failed the last connect's
 * (ECONNREFUSED, ENETUNREACH, ...), ETIMEDOUT when the deadline passed first.
 * `data` is gy_connect_set_data's value (the start's until set). */
typedef void (*gy_connect_cb)(gy_connect_opaque* connect, int status, gy_stream_opaque* stream, void* data);

/* Connects a new stream to `host` and `service` (a name or numeric address,
 * and a service name or port number; neither may be null): the name is
 * resolved with getaddrinfo(3) on a worker thread, as gy_resolve_host does,
 * for TCP over IPv4 and IPv6. Its addresses are then tried with the families
 * taken in turn, IPv6 first: the first connect starts at once, each next one
 * 250 ms after the one before or at once when every connect under way has
 * failed, and the first connection made wins; the others are closed. Then
 * `callback` runs once on the loop's thread (on its queue for a fiber loop)
 * as a gy_callback_connection whose handle is the connect; `timeout` ms (0:
 * no limit of ours) bounds the whole, resolution included. Returns the
 * connect with one counted reference given back with gy_connect_free, or null
 * with errno, starting nothing: EINVAL for a null host or service, EMFILE,
 * ENFILE, ENOMEM. The callback may run on another thread before this call
 * returns (and free the connect there). The connect holds no reference on its
 * loop: once the loop is gone nothing more is tried and the callback is
 * dropped. Any thread;
 * callback must not be null. */
gy_connect_opaque* gy_stream_connect_host(gy_loop_opaque* loop, const char* host, const char* service,
                                          unsigned long long timeout, gy_connect_cb callback, void* data);

/* Stores the value handed to the callback. Any thread. */
void gy_connect_set_data(gy_connect_opaque* connect, void* data);
/* The value handed to the callback (see gy_connect_set_data). Any thread. */
void* gy_connect_get_data(gy_connect_opaque* connect);

/* Gives back the caller's reference. A connect freed before its callback has
 * started is cancelled: the callback never runs, every connect under way is
 * closed and the resolution is dropped (the worker's system call finishes,
 * unseen). A callback running on another thread is waited for; safe from
 * inside the callback. Any thread. */
void gy_connect_free(gy_connect_opaque* connect);

/* Closes the stream and gives back the caller's reference. No callback of
 * the stream starts after this returns: the callbacks of writes still queued,
 * of a shutdown and of a connect not yet told are not called at all, and the
 * bytes of those writes are the caller's again. Called on another thread
 * while one of the stream's callbacks runs, it waits for that callback to
 * return (so the callback must not wait for that thread); called from inside
 * one, it returns at once and the descriptor is closed when that callback
 * returns. Any thread; no other call on the stream may follow or overlap it. */
void gy_stream_free(gy_stream_opaque* stream);

/* Stores the caller's value, which the callbacks find with
 * gy_stream_get_data. Any thread. */
void gy_stream_set_data(gy_stream_opaque* stream, void* data);
/* The value gy_stream_set_data stored (null before the first set). Any
 * thread. */
void* gy_stream_get_data(gy_stream_opaque* stream);

/* Starts reading: while started, each time the descriptor has data `callback`
 * runs with what one read gave (see gy_stream_read_cb), reading into the
 * buffer `alloc` gives or, with a null alloc, into the stream's own 64 KiB
 * buffer. While reading is stopped nothing is read, so a slow consumer holds
 * the peer back through the kernel's buffers. Starting a started stream
 * replaces its callbacks. Returns 0, or -1 with errno ESHUTDOWN when the loop
 * is gone. Any thread; callback must not be null. */
int gy_stream_read_start(gy_stream_opaque* stream, gy_stream_alloc_cb alloc, gy_stream_read_cb callback);

/* Stops reading; nothing happens if it is stopped. No read callback starts
 * after this returns; called on another thread while one of the stream's
 * callbacks runs, it waits for that callback to return, as gy_stream_free
 * does. Any thread. */
void gy_stream_read_stop(gy_stream_opaque* stream);

/* Writes the `count` buffers, in that order, as one write (scatter/gather);
 * their bytes must stay valid and unchanged until its callback runs or
 * gy_stream_free has returned (the records themselves may be reused at once).
 * Writes go out in the order the calls returned, also from several threads.
 * When nothing is queued the first system call is made at once, inside the
 * call; what it could not take waits in the queue for room. `callback`
 * (may be null) runs once every byte was handed to the kernel, or with -1
 * and the error (ECONNRESET, EPIPE, ...) that ended the stream's writing, as
 * a gy_callback_write on the loop, never inside this call. Returns 0 when the
 * write was started (its callback then tells the rest), or -1 with errno,
 * starting nothing: EAGAIN when writes are queued and this one would take the
 * queue over its limit (gy_stream_set_write_limit; try again from a write's
 * callback), ENOTCONN while a connect is under way or after it failed, EPIPE
 * after gy_stream_shutdown, the error of an earlier write that failed, ENOMEM.
 * Any thread. */
int gy_stream_write(gy_stream_opaque* stream, const gy_buf_t* bufs, size_t count, gy_stream_done_cb callback,
                    void* data);

/* The bytes queued: given to writes that have not yet handed them all to
 * the kernel. Any thread. */
size_t gy_stream_write_queue_size(gy_stream_opaque* stream);

/* Limits the queue: a write that finds writes queued and would take the
 * queue's bytes over `limit` fails with EAGAIN. A write made on an empty queue
 * is always taken, whatever its size. 0 (the default) means no limit. Any
 * thread. */
void gy_stream_set_write_limit(gy_stream_opaque* stream, size_t limit);

/* Half-closes the stream once the writes queued before it are out: shuts
 * down a socket's sending side (the peer reads the end of the stream; reading
 * goes on). `callback` (may be null) runs as a gy_callback_write with 0, or
 * -1 with errno (the failed write's error, ENOTSOCK for a pipe, FIFO or
 * terminal). Later writes fail with EPIPE. Returns 0, or -1 with errno EPIPE
 * for a second shutdown. Any thread. */
int gy_stream_shutdown(gy_stream_opaque* stream, gy_stream_done_cb callback, void* data);

/* Turns TCP_NODELAY on (`on` not 0) or off. Returns 0, or -1 with errno:
 * EOPNOTSUPP on a Unix socket, ENOTSOCK on a pipe, FIFO or terminal. Any
 * thread. */
int gy_stream_set_nodelay(gy_stream_opaque* stream, int on);
/* Turns SO_KEEPALIVE on (`on` not 0) or off; when on, `delay` is the idle
 * time in seconds before the first probe (0 keeps the system's). Returns 0,
 * or -1 with errno as gy_stream_set_nodelay. Any thread. */
int gy_stream_set_keepalive(gy_stream_opaque* stream, int on, unsigned delay);
/* The socket's own address: writes up to *addrlen bytes at `addr` and sets
 * *addrlen to the address's full length. Returns 0, or -1 with errno
 * (ENOTSOCK on a pipe, FIFO or terminal). Any thread. */
int gy_stream_local_address(gy_stream_opaque* stream, struct sockaddr* addr, size_t* addrlen);
/* The peer's address, as gy_stream_local_address (ENOTCONN once the
 * connection is gone). Any thread. */
int gy_stream_peer_address(gy_stream_opaque* stream, struct sockaddr* addr, size_t* addrlen);

/* ---- Listeners ---------------------------------------------------------- */

/* Told about one connection: `stream` is a new stream on the listener's loop,
 * with one counted reference that is the callback's (give it back with
 * gy_stream_free). A null stream tells a refusal, with errno: EMFILE or
 * ENFILE when the process or the system had no descriptor for it. The
 * listener then closes a descriptor it keeps spare, accepts the waiting
 * connections and closes them at once (their peers see the connection
 * reset), takes its spare again, and tells this once until an accept
 * succeeds again: a listener at the descriptor limit never spins the loop. */
typedef void (*gy_listener_cb)(gy_listener_opaque* listener, gy_stream_opaque* stream, void* data);

/* A new, stopped listener on `addr` (`addrlen` bytes: sockaddr_in,
 * sockaddr_in6 with port 0 for any free port, or sockaddr_un for a path or an
 * abstract name), bound and listening when the call returns, with `backlog`
 * connections waiting at most (0 or less: the system's maximum). TCP sockets
 * get SO_REUSEADDR. Returns the listener with one counted reference given back
 * with gy_listener_free, or null with errno from socket, bind or listen
 * (EADDRINUSE for an address in use, EACCES, EAFNOSUPPORT, EINVAL), EMFILE
 * or ENFILE, ENOMEM. A socket path stays on disk after free: removing it is
 * the caller's. Any thread. */
gy_listener_opaque* gy_listener_create(gy_loop_opaque* loop, const struct sockaddr* addr, size_t addrlen, int backlog);

/* Starts accepting: for each connection, `callback(listener, stream, data)`
 * runs on the loop as a gy_callback_connection; connections are taken with
 * accept4 in batches (non-blocking, close-on-exec). Starting a started
 * listener replaces its callback and data. Returns 0, or -1 with errno
 * (ESHUTDOWN when the loop is gone). Same thread rules as gy_watch_start;
 * callback must not be null. */
int gy_listener_start(gy_listener_opaque* listener, gy_listener_cb callback, void* data);

/* Stops accepting (connections wait in the backlog), as gy_watch_stop does
 * for a descriptor: no callback starts after it returns. */
void gy_listener_stop(gy_listener_opaque* listener);

/* Stops the listener, closes its socket and gives back the caller's
 * reference; safe from inside its callback. */
void gy_listener_free(gy_listener_opaque* listener);

/* The bound address (the port chosen for port 0), as for
 * gy_stream_local_address. Any thread. */
int gy_listener_address(gy_listener_opaque* listener, struct sockaddr* addr, size_t* addrlen);

#ifdef __cplusplus
}
#endif

#endif /* DAVEVAR_STREAM_H */
