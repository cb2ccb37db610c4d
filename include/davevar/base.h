/* SPDX-License-Identifier: MIT */
/*
 * The handles, flags and records every part of the C interface shares.
 *
 * One of the headers davevar.h includes: a program includes davevar.h.
 */
#ifndef DAVEVAR_BASE_H
#define DAVEVAR_BASE_H

#include <stddef.h>

#include "davevar_version.h" /* DAVEVAR_VERSION_MAJOR, _MINOR, _PATCH, _HEX */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gy_loop_opaque gy_loop_opaque;                       /* a loop (gy_loop_create, gy_fiber_create) */
typedef struct gy_timer_opaque gy_timer_opaque;                     /* a timer (gy_timer_create) */
typedef struct gy_async_opaque gy_async_opaque;                     /* an async handle (gy_async_create) */
typedef struct gy_file_opaque gy_file_opaque;                       /* an open file (gy_file_open) */
typedef struct gy_observer_handle_opaque gy_observer_handle_opaque; /* an observer's registration */
typedef struct gy_watch_opaque gy_watch_opaque;                     /* a descriptor watch (gy_watch_create) */
typedef struct gy_signal_opaque gy_signal_opaque;                   /* a signal watch (gy_signal_create) */
typedef struct gy_dir_opaque gy_dir_opaque;                         /* a directory being listed (gy_fs_opendir) */
typedef struct gy_process_opaque gy_process_opaque;                 /* a child process (gy_process_spawn) */
typedef struct gy_fs_event_opaque gy_fs_event_opaque;               /* a change-event watch (gy_fs_event_create) */
typedef struct gy_stream_opaque gy_stream_opaque;                   /* a byte stream (gy_stream_open_fd, _connect) */
typedef struct gy_listener_opaque gy_listener_opaque;               /* a listening socket (gy_listener_create) */
typedef struct gy_udp_opaque gy_udp_opaque;                         /* a UDP socket (gy_udp_create) */
typedef struct gy_resolve_opaque gy_resolve_opaque;                 /* a name resolution (gy_resolve_host, _address) */
typedef struct gy_connect_opaque gy_connect_opaque;                 /* a connect by name (gy_stream_connect_host) */
struct sockaddr; /* an address of <sys/socket.h>: sockaddr_in, sockaddr_in6, sockaddr_un */
struct addrinfo; /* an address list of <netdb.h> (getaddrinfo) */

/* Loop flags, an int bit set. */
typedef enum gy_loop_flag {
  loop_debug = 1,      /* diagnostics (log lines, assertions) for this loop and what is made on it */
  loop_io = 2,         /* a loop for a thread other than the main thread */
  loop_ui = 4,         /* a loop for the main thread; wins over loop_io */
  loop_serial = 8,     /* fiber loop on a serial queue; wins over loop_concurrent */
  loop_concurrent = 16 /* fiber loop on a concurrent queue */
} gy_loop_flag;

/* What an observer is told about. */
typedef enum gy_callback_kind {
  gy_callback_task = 0,       /* a function posted with gy_loop_submit(_or_drop); handle is null */
  gy_callback_async = 1,      /* an async handle's callback; handle is the gy_async_opaque* */
  gy_callback_timer = 2,      /* a timer's callback; handle is the gy_timer_opaque* */
  gy_callback_file = 3,       /* a file transfer's completion; handle is the gy_file_opaque* */
  gy_callback_watch = 4,      /* a descriptor watch's callback; handle is the gy_watch_opaque* */
  gy_callback_signal = 5,     /* a signal watch's callback; handle is the gy_signal_opaque* */
  gy_callback_connection = 6, /* a listener's connection or a connect's result; handle: the listener, the stream
                               * or, for a connect by name, the gy_connect_opaque* */
  gy_callback_read = 7,       /* a stream's read callback (with its allocation); handle is the gy_stream_opaque* */
  gy_callback_write = 8,      /* a stream's write or shutdown completion; handle is the gy_stream_opaque* */
  gy_callback_resolve = 9,    /* a name resolution's callback; handle is the gy_resolve_opaque* */
  gy_callback_process = 10,   /* a child process's exit callback; handle is the gy_process_opaque* */
  gy_callback_fs_event = 11,  /* a change event's callback; handle is the gy_fs_event_opaque* */
  gy_callback_fs = 12,        /* a file operation's completion (gy_fs_*, the gy_file_* taking a
                               * gy_fs_req); handle is the gy_fs_req* */
  gy_callback_datagram = 13   /* a UDP socket's receive or send callback; handle is the gy_udp_opaque* */
} gy_callback_kind;

/* Describes one dispatched callback. Built by the loop on its stack; valid only
 * during the before- and after-calls of that dispatch. `callback` is the
 * callback about to run, cast to an untyped function pointer. */
typedef struct gy_callback_info {
  gy_callback_kind kind;  /* what kind of callback runs */
  gy_loop_opaque* loop;   /* the loop that dispatches it */
  void* handle;           /* the object whose callback runs (see gy_callback_kind); null for a task */
  void (*callback)(void); /* the callback itself */
} gy_callback_info;

/* An observer: `before` runs before every callback the loop dispatches and
 * returns a context that is handed to `after` of the same observer for the
 * same dispatch. Either function may be null. Both run on the thread that
 * dispatches (the loop's thread, or a worker of a fiber loop's queue), with no
 * lock of the library held; they may add and remove observers. */
typedef struct gy_loop_observer {
  void* (*before)(const gy_callback_info* info, void* data);              /* before the callback; returns the context */
  void (*after)(const gy_callback_info* info, void* context, void* data); /* after it, with that context */
  void* data;                                                             /* handed to both */
} gy_loop_observer;

/* A caller's buffer for a file transfer. The library copies the record and
 * never reads `data`; the bytes at `base` are used in place. */
typedef struct gy_buf_t {
  void* base;  /* the bytes to read into or write from */
  size_t size; /* how many */
  void* data;  /* the caller's, never read by the library */
} gy_buf_t;

/* The flags of gy_file_open, or-ed together. */
typedef enum gy_file_flag {
  file_flag_read = 1,    /* with file_flag_write: O_RDWR; alone or neither: O_RDONLY */
  file_flag_write = 2,   /* alone: O_WRONLY */
  file_flag_append = 8,  /* O_APPEND */
  file_flag_create = 16, /* O_CREAT, mode 0644 less the umask */
  file_flag_excl = 32,   /* O_EXCL */
  file_flag_trunc = 64   /* O_TRUNC */
} gy_file_flag;

/* In C++ the type is given C's representation, so an origin outside the table
 * (which gy_file_seek refuses with EINVAL) is still a value of the type. */
typedef enum gy_file_seek_whence
#ifdef __cplusplus
    : unsigned
#endif
{ file_seek_set = 0,
  file_seek_cur = 1,
  file_seek_end = 2 } gy_file_seek_whence;

/* Descriptor readiness, an int bit set: what a watch asks for (readable,
 * writable) and what its callback is told (any of the four). */
typedef enum gy_watch_event {
  watch_readable = 1, /* data to read, or the end of the stream (told with watch_hangup, pipes too) */
  watch_writable = 2, /* room to write */
  watch_error = 4,    /* an error is pending on the descriptor (told whatever was asked) */
  watch_hangup = 8    /* the peer hung up (told whatever was asked) */
} gy_watch_event;

#ifdef __cplusplus
}
#endif

#endif /* DAVEVAR_BASE_H */
