/* SPDX-License-Identifier: MIT */
/*
 * davevar: event loops for host applications.
 *
 * Every thread that asks gets a loop bound to its own run loop: a ui loop on
 * the main thread, io loops on other threads. Any thread may post work to a
 * loop; the work runs on the loop's thread. On a loop there are one-shot and
 * repeating timers, async handles whose posts coalesce, file operations
 * (stat, rename, listings and the rest) on worker threads, files whose reads
 * and writes run on worker threads (or wait for readiness, on pipes and
 * sockets) and complete on the loop, watches of descriptors, signals and
 * file-system changes whose callbacks run on the loop, child processes whose
 * ends are heard there, and streams (TCP, Unix-domain sockets, pipes,
 * terminals) and listeners served by the loop. Observers are
 * told before and after every callback a loop dispatches. Fiber loops offer
 * the same interface on a serial or concurrent dispatch queue instead of a
 * thread.
 *
 * Conventions used by every comment below:
 *  - "Any thread" means the call is safe from any thread at any time, also
 *    concurrently with other calls on the same object, unless a sentence says
 *    otherwise.
 *  - A function that creates an object for the caller hands it one counted
 *    reference; the matching release/free/close gives it back. Pointers
 *    documented as "uncounted" must not be released.
 *  - Handle arguments are never tested for null: passing null, or a handle
 *    whose reference was given back, is the caller's error. The few inputs the
 *    library does check are listed with each function.
 *  - Failures are reported through results (null, -1 with errno, a callback's
 *    result). When memory runs out, a call with a result fails with ENOMEM
 *    and keeps nothing; gy_loop_submit (and gy_loop_submit_or_drop),
 *    gy_async_post and gy_timer_start, which have no result to fail with,
 *    write a log line saying so ("CALL: out of memory: the work cannot be
 *    queued, aborting", made without allocating) and abort the process
 *    rather than lose the work silently. The library throws
 *    nothing itself; an exception thrown by a C++ callback propagates to
 *    whoever drives the loop (gy_loop_run, gy_loop_run_once, the host's run
 *    loop), after the library has released what that dispatch held. The loop stays usable: the task that threw is
 *    released, and the tasks queued behind it run in a later pass. A fiber
 *    loop has no one to receive it: the process ends (std::terminate).
 *  - Times are milliseconds.
 */
#ifndef DAVEVAR_H
#define DAVEVAR_H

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
struct sockaddr; /* an address of <sys/socket.h>: sockaddr_in, sockaddr_in6, sockaddr_un */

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
  gy_callback_connection = 6, /* a listener's connection or a connect's result; handle: the listener or stream */
  gy_callback_read = 7,       /* a stream's read callback (with its allocation); handle is the gy_stream_opaque* */
  gy_callback_write = 8,      /* a stream's write or shutdown completion; handle is the gy_stream_opaque* */
  gy_callback_process = 10,   /* a child process's exit callback; handle is the gy_process_opaque* */
  gy_callback_fs_event = 11,  /* a change event's callback; handle is the gy_fs_event_opaque* */
  gy_callback_fs = 12         /* a file operation's completion (gy_fs_*, the gy_file_* taking a
                               * gy_fs_req); handle is the gy_fs_req* */
} gy_callback_kind;

/* Describes one dispatched callback. Built by the loop on its stack; valid only
 * during the before- and after-calls of that dispatch. `callback` is the
 * callback about to run, cast to an untyped function pointer. */
typedef struct gy_callback_info {
  gy_callback_kind kind;  /* what kind of callback runs */
  gy_loop_opaque* loop;   /* the loop that dispatches it */
  void* handle;           /* its timer, async handle, file or watch; null for a task */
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

/* ---- Version ------------------------------------------------------------ */

/* The version the library was built as, in DAVEVAR_VERSION_HEX's form
 * (0xMMmmpp), to compare with the DAVEVAR_VERSION_HEX a program was compiled
 * with: a library of the same SONAME that is as new as the header or newer
 * has every function the header declares (see the ABI policy in
 * DEVELOPERS.md). Any thread. */
unsigned gy_version(void);

/* The same version as text, "MAJOR.MINOR.PATCH": a static string owned by the
 * library, never null, never to be freed. Any thread. */
const char* gy_version_string(void);

/* ---- Loops -------------------------------------------------------------- */

/* Returns the calling thread's loop with one new counted reference, creating
 * it when the thread has none and `flag` holds loop_ui or loop_io (loop_ui
 * wins when both are set). A new loop is bound to the calling thread and
 * becomes its current loop. A thread that already has a loop gets that loop,
 * whatever `flag` asks for, and the flags of the existing loop stay as they
 * were. Every non-null result is balanced by gy_loop_release.
 * Returns null, creating nothing, when the thread has no loop and `flag` holds
 * neither loop_ui nor loop_io; null with errno (EMFILE, ENFILE, ENOMEM),
 * creating and keeping nothing, when the descriptors or the memory of a new
 * loop cannot be had (a later call tries again).
 * With loop_debug: asking for a ui loop where an io loop exists fails an
 * assertion; a ui loop made off the main thread fails an assertion; an io loop
 * made on the main thread, or a request with both loop_ui and loop_io, writes
 * a log line. Thread: the calling thread only acts on its own loop. */
gy_loop_opaque* gy_loop_create(int flag);

/* The calling thread's current loop, or null: uncounted, do not release it.
 * Inside a callback of a fiber loop this is the fiber loop. Any thread. */
gy_loop_opaque* gy_loop_current(void);

/* The flags the loop was created with, unchanged (bits it ignores included).
 * Any thread. */
int gy_loop_get_flag(gy_loop_opaque* loop);

/* Adds one counted reference; returns the new count. Any thread. */
long long gy_loop_add_ref(gy_loop_opaque* loop);

/* Drops one counted reference; returns the new count. At 0 the loop is
 * destroyed: at once when released on its own thread, or when an io loop is
 * idle; a ui loop released on another thread is destroyed by a task queued on
 * its own thread (or by that thread's end); an io loop busy on its thread at
 * that moment is destroyed by its thread right after the batch of tasks
 * running there, without the releasing thread waiting for it. Tasks still
 * pending are released without running. A fiber loop lives on until every
 * task submitted to it has run. Timers of a gone loop never fire again
 * (gy_timer_free still works); files made on a run-loop loop must be closed
 * before its last reference is dropped. Any thread. */
long long gy_loop_release(gy_loop_opaque* loop);

/* Runs the loop on its own thread until gy_loop_stop; returns the code given
 * to the stop that ended it. A stop made while the loop was not running ends
 * the next run at once, which then returns 0. The caller holds a reference
 * across the call.
 * Called from inside one of the loop's own tasks or callbacks (a nested run,
 * as a modal dialog makes), the run serves everything an outer one would:
 * the tasks queued behind the running one, then those submitted since from
 * any thread, each once and in submission order, as well as timers and
 * watches; a stop ends the innermost run only.
 * Called on another thread: an assertion failure (whatever the flags).
 * A fiber loop returns -1 at once (with loop_debug, after an assertion). */
int gy_loop_run(gy_loop_opaque* loop);

/* Performs what is ready (tasks, due timers) without waiting and returns 0.
 * Work posted by that work runs on a later call. Nested in a task of the
 * loop it serves tasks as gy_loop_run does. Same thread rules as
 * gy_loop_run; a fiber loop returns -1. */
int gy_loop_run_once(gy_loop_opaque* loop);

/* Makes the running gy_loop_run return `code`. Any thread. No effect on a
 * fiber loop (an assertion with loop_debug). */
void gy_loop_stop(gy_loop_opaque* loop, int code);

/* Accepts a callback-context hook and ignores it: every callback of the
 * library is called directly. Any thread. */
void gy_loop_set_callback_context(gy_loop_opaque* loop, void (*hook)(void (*fn)(void*), void* arg));

/* Queues `fn(arg)` to run once on the loop's thread (a worker of the queue for
 * a fiber loop), after the tasks queued before it by the same thread. If the
 * loop is destroyed first, fn is never called (gy_loop_submit_or_drop then
 * tells). Once a run-loop loop's thread has ended, nothing runs its tasks:
 * those still queued then are released unrun when it ends, and later ones at
 * once, keeping no memory (with loop_debug, a log line says so when the
 * thread ends and at the first later submit). Any thread; fn must not be
 * null. */
void gy_loop_submit(gy_loop_opaque* loop, void (*fn)(void*), void* arg);

/* As gy_loop_submit, for an `arg` that the task owns: exactly one of fn(arg)
 * and drop(arg) is called, once. fn runs as gy_loop_submit's does and takes
 * `arg` over (also when it throws): drop is not called after it. drop runs
 * instead when the task is released unrun, on the thread that releases it,
 * with no lock of the library held: the thread that destroys the loop (see
 * gy_loop_release), the loop's thread as it ends, or, once that thread has
 * ended, the caller of this function before it returns. drop must neither
 * throw nor use the loop. A fiber loop runs every task, so there drop is
 * never called. `drop` may be null (then this is gy_loop_submit). Any thread;
 * fn must not be null; out of memory as gy_loop_submit. */
void gy_loop_submit_or_drop(gy_loop_opaque* loop, void (*fn)(void*), void* arg, void (*drop)(void*));

/* Registers an observer (the record is copied) and returns its handle, an
 * uncounted pointer valid until gy_loop_remove_observer or the loop's end.
 * Dispatches that begin after the call returns see it. Registering the same
 * record twice gives two independent observers. Returns null, registering
 * nothing, when `observer` is null. Any thread. */
gy_observer_handle_opaque* gy_loop_add_observer(gy_loop_opaque* loop, const gy_loop_observer* observer);

/* Unregisters an observer: no dispatch that begins after the call calls it; a
 * dispatch already under way still calls its `after`. Does nothing for null,
 * for a handle of another loop or for a handle already removed (no later
 * registration ever gets a removed handle back). Any thread,
 * also from inside the observer's own callbacks. */
void gy_loop_remove_observer(gy_loop_opaque* loop, gy_observer_handle_opaque* handle);

/* What a loop's callbacks have cost since the loop was made. The caller sets
 * `size` to sizeof(gy_loop_stats) as it was compiled; the library fills the
 * whole fields that fit in that size (each count of `callbacks` is a field;
 * one that the size ends inside is left untouched) and sets `size` to the end
 * of the last one it filled, so a program built against an older, shorter
 * record keeps working when the record grows. Times are nanoseconds. */
typedef struct gy_loop_stats {
  size_t size; /* the record's size: set by the caller, then to what was filled */
  /* Callbacks dispatched, indexed by gy_callback_kind, kinds 0 to 7; kinds
   * 8 to 15 are in later_callbacks. A record too short for later_callbacks
   * (one compiled before it came) gets their counts added to the last slot. */
  unsigned long long callbacks[8];
  /* Time inside dispatched callbacks, observers included; on a concurrent
   * fiber loop the callbacks' times add up even when they overlap. */
  unsigned long long busy_ns;
  /* Time since the loop was made not spent inside callbacks (0 when the
   * overlapping callbacks of a concurrent fiber loop add up to more). */
  unsigned long long idle_ns;
  unsigned long long longest_callback_ns; /* the longest single callback */
  /* The longest a gy_loop_submit task waited between its submit and the start
   * of its run, among the tasks submitted while a trace was being recorded
   * (gy_trace_start in davevar_platform.h): a task's submit time is taken only
   * then. 0 when there were none. */
  unsigned long long longest_wait_ns;
  /* Callbacks dispatched of kinds 8 to 15 (gy_callback_write is
   * later_callbacks[0], gy_callback_process later_callbacks[2]); the last
   * slot also counts any kind beyond them. */
  unsigned long long later_callbacks[8];
} gy_loop_stats;

/* Fills `stats` (see gy_loop_stats) and returns 0. Each field is read on its
 * own, so figures of a loop that runs meanwhile may be a few callbacks apart.
 * Returns -1 with errno EINVAL, filling nothing, when `stats` is null or its
 * `size` cannot hold the size field itself. Any thread. */
int gy_loop_get_stats(gy_loop_opaque* loop, gy_loop_stats* stats);

/* ---- Timers ------------------------------------------------------------- */

/* A new, unarmed timer on `loop`, with one counted reference the caller gives
 * back with gy_timer_free. A timer of a run-loop loop holds no reference on
 * it; if the loop goes first the timer disarms itself and never fires. Any
 * thread. */
gy_timer_opaque* gy_timer_create(gy_loop_opaque* loop);

/* Stops the timer and gives back the caller's reference; the timer never
 * fires after this returns (nor, when called from its own callback, again).
 * Safe from inside the timer's callback. Must not overlap another call on the
 * same timer. */
void gy_timer_free(gy_timer_opaque* timer);

/* Stores / returns the caller's value (null before the first set). */
void gy_timer_set_data(gy_timer_opaque* timer, void* data);
/* The value gy_timer_set_data stored (null before the first set). */
void* gy_timer_get_data(gy_timer_opaque* timer);

/* Arms the timer: `callback(timer)` runs on the loop's thread `timeout` ms
 * from now, then every `repeat` ms (0: once). A repeating timer keeps an
 * absolute schedule (no drift) and skips firings missed while the thread was
 * busy; a timer never fires early, and timers due at the same moment fire in
 * the order they were started. Starting an armed timer (also from its own
 * callback) replaces its schedule and callback. A zero timeout fires at the
 * next pass (an assertion with loop_debug). On a fiber loop the firing runs on
 * the queue with up to 20 ms leeway. Must not overlap another call on the same
 * timer; from another thread than the loop's, the timer must not be firing. */
void gy_timer_start(gy_timer_opaque* timer, void (*callback)(gy_timer_opaque*), unsigned long long timeout,
                    unsigned long long repeat);

/* Disarms the timer; nothing happens if it is not armed. Same rules as
 * gy_timer_start. */
void gy_timer_stop(gy_timer_opaque* timer);

/* ---- Async handles ------------------------------------------------------ */

/* A new async handle that runs `callback(async)` on the loop's thread when
 * posted, with one counted reference the caller gives back with
 * gy_async_free. The handle holds no strong reference on its loop. Any
 * thread; callback must not be null. */
gy_async_opaque* gy_async_create(gy_loop_opaque* loop, void (*callback)(gy_async_opaque*));

/* Gives back the caller's reference; the callback does not start after this
 * returns, whatever observers are doing (a run already queued still reaches
 * the observers, with a callback that does nothing). A callback already
 * running on another thread is waited for; called from inside the callback,
 * it returns at once. Any thread, but not overlapping gy_async_post on the
 * same handle. */
void gy_async_free(gy_async_opaque* async);

/* Stores / returns the caller's value (null before the first set). */
void gy_async_set_data(gy_async_opaque* async, void* data);
/* The value gy_async_set_data stored (null before the first set). */
void* gy_async_get_data(gy_async_opaque* async);

/* Queues one run of the callback unless one is queued already: posts made
 * before a run starts coalesce into it, a post made after the run began
 * (from the callback itself too) queues one more. No post is lost. After the
 * loop is gone a post does nothing (an assertion with loop_debug). On a ui
 * or io loop, a run queued by a post made while the callback ran starts no
 * sooner than 50 us after that callback returned. Any thread, lock-free
 * when a run is already queued. */
void gy_async_post(gy_async_opaque* async);

/* ---- Fiber loops -------------------------------------------------------- */

/* A new fiber loop on a serial (loop_serial, which wins) or concurrent
 * (loop_concurrent) dispatch queue, with one counted reference given back
 * with gy_loop_release. Its callbacks run on the queue's worker threads, one
 * at a time in order on a serial queue, possibly at once on a concurrent one;
 * while they run, gy_loop_current returns the fiber loop. It lives until the
 * caller's reference is released and every submitted task has run. Does not
 * touch the calling thread's current loop. Returns null when `flags` holds
 * neither loop_serial nor loop_concurrent. Any thread. */
gy_loop_opaque* gy_fiber_create(int flags);

/* Blocks until every task submitted to the fiber loop so far (and those
 * submitted meanwhile) has returned, or `timeout` ms have passed; 0 returns at
 * once, a negative value waits without limit. Called from inside a task or a
 * timer callback of the same fiber loop with a negative timeout, it returns at
 * once instead of waiting for itself. `loop` must be a fiber loop. Any thread. */
void gy_fiber_wait(gy_loop_opaque* loop, int timeout);

/* ---- Files -------------------------------------------------------------- */

/* Opens `path` with the file flags (see gy_file_flag; other bits ignored) and
 * binds the file to `loop`; returns it with one counted reference given back
 * by gy_file_close. Returns null with errno set when open(2) fails, or with
 * EFAULT for a null path (with loop_debug on the loop, after a log line). The
 * file holds no reference on its loop: keep the loop alive until
 * gy_file_close has returned. Any thread. */
gy_file_opaque* gy_file_open(gy_loop_opaque* loop, const char* path, int flags);

/* Stores / returns the caller's value (null before the first set). Any
 * thread. */
void gy_file_set_data(gy_file_opaque* file, void* data);
/* The value gy_file_set_data stored (null before the first set). Any thread. */
void* gy_file_get_data(gy_file_opaque* file);

/* The file's size in bytes; 0 with errno from fstat(2) when it fails (logged
 * with loop_debug). Any thread. */
long long gy_file_size(gy_file_opaque* file);

/* Moves the file position (shared with every non-positioned transfer) and
 * returns the new one, or -1 with errno from lseek(2). An origin outside
 * gy_file_seek_whence gives -1 with errno EINVAL and moves nothing. Any
 * thread. */
long long gy_file_seek(gy_file_opaque* file, long long offset, gy_file_seek_whence whence);

/* Transfers: read or write buf->size bytes at buf->base, at the file position
 * (read, write, which move it) or at `pos` (pread, pwrite, which do not).
 *
 * With a null callback the transfer is one system call on the calling thread;
 * the result is the byte count (0 at the end of the file), or -1 with errno.
 * A system call interrupted by a signal is made again, never a failure. On
 * a pipe, FIFO, socket or terminal the call blocks as on a blocking
 * descriptor: a read until data comes, a write until every byte is across.
 *
 * With a callback the call returns 0 at once; one system call is made later
 * on a worker thread, directly on the caller's bytes, which must stay valid
 * (and, for a read, untouched) until the callback runs or gy_file_close has
 * returned (on a pipe, FIFO, socket or terminal the call waits, holding no
 * worker, until the descriptor is ready, and a transfer at `pos` fails with
 * ESPIPE). `callback(file, result, buf)` then runs on the loop's thread (on
 * its queue for a fiber loop), with the system call's result (a count, or -1)
 * and a copy of the caller's record (the caller's own record may be reused as
 * soon as the call returns). errno on that thread holds the system call's
 * error when the callback starts (0 for a success), set after the observers'
 * before-calls. Completions arrive in the order the system calls finished.
 * A completion still queued when the file is closed is dropped without its
 * callback. Partial transfers are not continued.
 *
 * A negative `pos` gives -1 with errno EINVAL at once, with a callback or
 * without: no system call is made and no callback runs.
 * Failures are logged with loop_debug. Any thread. */
long long gy_file_read(gy_file_opaque* file, void (*callback)(gy_file_opaque*, long long, gy_buf_t*), gy_buf_t* buf);
/* Writes at the file position, as the transfers above say. */
long long gy_file_write(gy_file_opaque* file, void (*callback)(gy_file_opaque*, long long, gy_buf_t*), gy_buf_t* buf);
/* Reads at `pos`, leaving the file position alone, as the transfers above say. */
long long gy_file_pread(gy_file_opaque* file, void (*callback)(gy_file_opaque*, long long, gy_buf_t*), gy_buf_t* buf,
                        long long pos);
/* Writes at `pos`, leaving the file position alone, as the transfers above say. */
long long gy_file_pwrite(gy_file_opaque* file, void (*callback)(gy_file_opaque*, long long, gy_buf_t*), gy_buf_t* buf,
                         long long pos);

/* Waits until the system calls of every asynchronous transfer started on the
 * file have returned, closes the descriptor and gives back the caller's
 * reference. Completions not yet run are dropped, on every loop kind and
 * whatever observers are doing: no completion callback starts after this
 * returns, and one running on another thread (a concurrent fiber loop's
 * worker, the loop's thread) is waited for. The transfers of a pipe, FIFO,
 * socket or terminal still waiting for it to be ready are dropped too, and
 * their buffers are the caller's again once this returns. May be called on the loop's
 * thread and from inside one of the file's completion callbacks (the file
 * then lives until that callback returns). Must not overlap any other call on
 * the same file. */
void gy_file_close(gy_file_opaque* file);

/* ---- File operations ---------------------------------------------------- */

/* What stat(2) says of a file. */
typedef struct gy_fs_stat_t {
  unsigned long long size;   /* bytes */
  unsigned long long blocks; /* 512-byte blocks allocated on disk */
  unsigned long long ino;    /* the inode number */
  unsigned long long dev;    /* the device holding the file */
  unsigned long long rdev;   /* the device a device file stands for */
  unsigned long long nlink;  /* hard links */
  unsigned int mode; /* type and permission bits, as st_mode (S_ISREG and the rest apply) */
  unsigned int uid;  /* the owner */
  unsigned int gid;  /* the owning group */
  long long atime_ns; /* last access, nanoseconds since the epoch */
  long long mtime_ns; /* last change of the content */
  long long ctime_ns; /* last change of the content or of the attributes */
} gy_fs_stat_t;

/* The type of a directory entry. */
typedef enum gy_fs_type {
  fs_type_unknown = 0, /* the file system does not say: lstat the entry */
  fs_type_file = 1,
  fs_type_dir = 2,
  fs_type_link = 3,
  fs_type_fifo = 4,
  fs_type_socket = 5,
  fs_type_char = 6,
  fs_type_block = 7
} gy_fs_type;

/* One directory entry of a gy_fs_readdir batch. */
typedef struct gy_fs_dirent {
  const char* name; /* the bytes the file system holds, NUL-terminated */
  gy_fs_type type;  /* what the entry is, as the file system says */
} gy_fs_dirent;

/* A file operation's record (struct gy_fs_req below). */
typedef struct gy_fs_req gy_fs_req;

/* The one completion of every file operation. */
typedef void (*gy_fs_callback)(gy_fs_req* req);

/* One file operation: the caller's record, lent to the library from the
 * call that starts an operation until its callback starts (the callback may
 * reuse or free it). The library fills `result` and `error`, and what the
 * operation gives back; it never reads or writes `data`. */
struct gy_fs_req {
  void* data;       /* the caller's, never touched by the library */
  long long result; /* the call's result: 0, a count, or -1 */
  int error;        /* errno of a failure, 0 for a success */
  gy_fs_stat_t stat; /* gy_fs_stat, gy_fs_lstat, gy_file_stat */
  gy_dir_opaque* dir;          /* gy_fs_opendir */
  const gy_fs_dirent* entries; /* gy_fs_readdir: `result` entries */
  int state;                   /* the library's */
};

/* Every operation below takes a callback last and works in two ways.
 *
 * With a null callback the operation runs on the calling thread and its
 * result is returned (0, a count, or -1 with errno); `req`, when not null,
 * gets result, error and what the operation gives back. `req` may be null
 * where nothing but the result comes back.
 *
 * With a callback the call returns 0 once the operation is queued for a
 * worker thread (or -1 with errno ENOMEM, or EINVAL for a null `req`, with
 * nothing queued, and the callback never called). Path arguments are
 * copied: the caller's strings may go when the call returns; buffers are
 * used in place and must stay valid until the callback starts.
 * `callback(req)` then runs on the loop's thread (on its queue for a fiber
 * loop), dispatched to the observers as gy_callback_fs with `req` as the
 * handle, with req->result and req->error set and errno set to req->error.
 * Operations of one loop run side by side, in no particular order.
 *
 * Path operations (gy_fs_*) hold a weak reference on their loop; let a loop
 * go only once the operations started on it have called back: one whose
 * loop is gone by the time a worker takes it up is dropped without its
 * system call or callback, and one whose loop goes during its system call
 * without its callback, its request never given back.
 * Operations on a file (gy_file_* taking a gy_fs_req) run on the file's
 * workers like its transfers: gy_file_close waits for their system calls and
 * drops the completions not yet run, without their callbacks.
 *
 * Paths are bytes: any byte but NUL, newlines and invalid UTF-8 included. A
 * null path fails with EFAULT. A system call interrupted by a signal is made
 * again. Failures are logged with loop_debug on the loop. Any thread. */

/* stat(2) and lstat(2): `req->stat` is filled; `req` must not be null. */
long long gy_fs_stat(gy_loop_opaque* loop, gy_fs_req* req, const char* path, gy_fs_callback callback);
/* lstat(2): as gy_fs_stat, of a symlink itself rather than what it names. */
long long gy_fs_lstat(gy_loop_opaque* loop, gy_fs_req* req, const char* path, gy_fs_callback callback);

/* rename(2) of `from` to `to`: 0 or -1, in `req->result` and as the result of
 * a synchronous call, like the operations below. */
long long gy_fs_rename(gy_loop_opaque* loop, gy_fs_req* req, const char* from, const char* to,
                       gy_fs_callback callback);
/* unlink(2), as gy_fs_rename. */
long long gy_fs_unlink(gy_loop_opaque* loop, gy_fs_req* req, const char* path, gy_fs_callback callback);
/* mkdir(2), with `mode` less the umask, as gy_fs_rename. */
long long gy_fs_mkdir(gy_loop_opaque* loop, gy_fs_req* req, const char* path, unsigned int mode,
                      gy_fs_callback callback);
/* rmdir(2), as gy_fs_rename. */
long long gy_fs_rmdir(gy_loop_opaque* loop, gy_fs_req* req, const char* path, gy_fs_callback callback);
/* chmod(2), as gy_fs_rename. */
long long gy_fs_chmod(gy_loop_opaque* loop, gy_fs_req* req, const char* path, unsigned int mode,
                      gy_fs_callback callback);
/* truncate(2) to `size` bytes, as gy_fs_rename. */
long long gy_fs_truncate(gy_loop_opaque* loop, gy_fs_req* req, const char* path, long long size,
                         gy_fs_callback callback);
/* symlink(2): a link at `path` holding `target`, which is never looked at,
 * as gy_fs_rename. */
long long gy_fs_symlink(gy_loop_opaque* loop, gy_fs_req* req, const char* target, const char* path,
                        gy_fs_callback callback);
/* utimensat(2) with both times in nanoseconds since the epoch, following
 * symlinks, as gy_fs_rename. */
long long gy_fs_utimes(gy_loop_opaque* loop, gy_fs_req* req, const char* path, long long atime_ns,
                       long long mtime_ns, gy_fs_callback callback);

/* readlink(2) into buf->base, at most buf->size bytes: the result is the
 * target's length, and a NUL follows it when there is room. A target longer
 * than the buffer comes back cut to its size, as readlink(2) does. */
long long gy_fs_readlink(gy_loop_opaque* loop, gy_fs_req* req, const char* path, gy_buf_t* buf,
                         gy_fs_callback callback);

/* Opens a directory for listing: req->dir is the new directory, with one
 * counted reference given back with gy_fs_closedir; `req` must not be null.
 * The directory holds no reference on its loop. */
long long gy_fs_opendir(gy_loop_opaque* loop, gy_fs_req* req, const char* path, gy_fs_callback callback);

/* The next batch of the directory's entries, "." and ".." left out: the
 * result is their count (at most 64; 0 once the listing is over), in
 * req->entries. The entries and their names stay valid until the next
 * gy_fs_readdir or gy_fs_closedir of the directory. One batch at a time: a
 * readdir must not overlap another on the same directory. Once the loop of
 * gy_fs_opendir is gone, a queued readdir fails with ESHUTDOWN (a
 * synchronous one still lists). */
long long gy_fs_readdir(gy_fs_req* req, gy_dir_opaque* dir, gy_fs_callback callback);

/* Closes the directory and gives back the caller's reference; 0, or -1 with
 * errno from closedir(3). Must not overlap a gy_fs_readdir of it: call it
 * from that one's callback, or once it has returned. */
int gy_fs_closedir(gy_dir_opaque* dir);

/* Cancels an operation whose system call has not started: its callback then
 * runs as usual, with result -1 and error ECANCELED. Returns 0, or -1 with
 * errno EBUSY when the operation has started or is over (its callback runs
 * with its own result). A file's transfers started with gy_fs_req (such as
 * gy_file_preadv) are cancelled this way without closing the file. Any
 * thread, as long as `req` is still lent to the library. */
int gy_fs_cancel(gy_fs_req* req);

/* fstat(2) of the file: `req->stat` is filled; `req` must not be null. */
long long gy_file_stat(gy_file_opaque* file, gy_fs_req* req, gy_fs_callback callback);

/* fsync(2), or with `data_only` fdatasync(2). */
long long gy_file_sync(gy_file_opaque* file, gy_fs_req* req, int data_only, gy_fs_callback callback);

/* ftruncate(2). */
long long gy_file_truncate(gy_file_opaque* file, gy_fs_req* req, long long size, gy_fs_callback callback);

/* preadv(2) and pwritev(2) at `pos` over `count` buffers (the records are
 * copied, the bytes used in place): the byte count, which may be short, as
 * with gy_file_pread. A count outside 1 to 1024 or a negative `pos` gives
 * EINVAL, null `bufs` EFAULT. */
long long gy_file_preadv(gy_file_opaque* file, gy_fs_req* req, const gy_buf_t* bufs, int count, long long pos,
                         gy_fs_callback callback);
/* pwritev(2): as gy_file_preadv, writing. */
long long gy_file_pwritev(gy_file_opaque* file, gy_fs_req* req, const gy_buf_t* bufs, int count, long long pos,
                          gy_fs_callback callback);

/* Copies `size` bytes of the file from `pos` into `to` at `to_pos` inside the
 * kernel (copy_file_range(2)), with reads and writes instead where the file
 * systems refuse (across devices on older kernels, special files); the
 * positions of both files do not move. Goes on until `size` bytes are across
 * or the file ends: the result is the count. A failure after some bytes gives
 * the count (the next call reports it), before any -1 with errno; a
 * negative position or size gives EINVAL. Runs and completes as an
 * operation of `file`; `to` must stay open until the callback starts. */
long long gy_file_copy_range(gy_file_opaque* file, gy_fs_req* req, long long pos, gy_file_opaque* to,
                             long long to_pos, long long size, gy_fs_callback callback);

/* Sends `size` bytes of the file from `pos` to the socket (or pipe)
 * descriptor `fd` with sendfile(2), waiting while the descriptor is full when
 * it is non-blocking. Counts and failures as with gy_file_copy_range. The
 * descriptor stays the caller's and must stay open until the callback
 * starts. */
long long gy_file_sendfile(gy_file_opaque* file, gy_fs_req* req, long long pos, int fd, long long size,
                           gy_fs_callback callback);

/* ---- Descriptor watches ------------------------------------------------- */

/* A new, stopped watch of descriptor `fd` on `loop` for `events` (a mask of
 * watch_readable and watch_writable), with one counted reference given back
 * with gy_watch_free. The descriptor stays the caller's: the watch never
 * reads, writes or closes it. Returns null with errno, making nothing, for
 * `events` empty or holding other bits (EINVAL), a bad descriptor (EBADF), a
 * descriptor that cannot be polled, such as a regular file (EPERM), or when
 * the kernel has no room (ENOMEM, ENOSPC, EMFILE); with loop_debug, after a
 * log line. The watch holds no reference on its loop: once the loop is gone it
 * calls nothing. Any thread. */
gy_watch_opaque* gy_watch_create(gy_loop_opaque* loop, int fd, int events);

/* Starts watching: while the descriptor is ready, `callback(watch, revents,
 * data)` runs on the loop's thread (on its queue for a fiber loop), revents
 * holding the ready events of the mask and watch_error or watch_hangup when
 * they apply. Level-triggered: a callback that leaves data unread is called
 * again at the next pass. On a fiber loop the watch waits while its callback
 * is queued or running, so one watch's callback never runs twice at once,
 * also on a concurrent queue. Starting a started watch replaces its callback
 * and data. Returns 0, or -1 with errno: ESHUTDOWN when the loop is gone (an
 * assertion with loop_debug), or the kernel's error (EBADF when the
 * descriptor was closed). Any thread; must not overlap another call on the
 * same watch, except from inside its callback; callback must not be null. */
int gy_watch_start(gy_watch_opaque* watch, void (*callback)(gy_watch_opaque* watch, int revents, void* data),
                   void* data);

/* Stops watching; nothing happens if the watch is stopped. No callback starts
 * after this returns; called on another thread while the callback runs, it
 * waits for the callback to return (so the callback must not wait for that
 * thread). A stop is enough before the descriptor is closed: closing a
 * descriptor that is still watched is the caller's error. Same thread rules as
 * gy_watch_start. */
void gy_watch_stop(gy_watch_opaque* watch);

/* Stops the watch and gives back the caller's reference. Safe from inside
 * the watch's callback (the watch then lives until the callback returns). */
void gy_watch_free(gy_watch_opaque* watch);

/* Stores / returns the value handed to the callback (the last start's until
 * set). Any thread. */
void gy_watch_set_data(gy_watch_opaque* watch, void* data);
/* The value handed to the callback (see gy_watch_set_data). Any thread. */
void* gy_watch_get_data(gy_watch_opaque* watch);

/* ---- Signal watches ----------------------------------------------------- */

/* A new, stopped watch of signal `signo` on `loop`, with one counted
 * reference given back with gy_signal_free. Returns null with errno EINVAL
 * for SIGKILL, SIGSTOP, the signals the C library keeps for itself, numbers
 * out of range, and the signals of a fault (SIGSEGV, SIGBUS, SIGFPE,
 * SIGILL): the library's handler only records a signal and returns, which
 * for a fault means back into the faulting instruction, faulting again for
 * ever. The watch holds no reference on its loop: once the loop is gone it
 * calls nothing. Any thread. */
gy_signal_opaque* gy_signal_create(gy_loop_opaque* loop, int signo);

/* Starts hearing the signal: each time it arrives, `callback(sig, signo,
 * data)` runs on the loop's thread (on its queue for a fiber loop); arrivals
 * before the callback starts are folded into that one call. While at least one
 * watch of a signal is started, the library's handler is the process's
 * disposition for it; the handler only records the signal and wakes the
 * loops, so host code never runs in signal context. The first start replaces
 * the host's disposition (kept), the last stop puts it back. Several watches,
 * on one loop or many, may hear one signal: each is called. Starting a started
 * watch replaces its callback and data. Returns 0, or -1 with errno
 * (ESHUTDOWN when the loop is gone, an assertion with loop_debug). Same
 * thread rules as gy_watch_start; callback must not be null. */
int gy_signal_start(gy_signal_opaque* sig, void (*callback)(gy_signal_opaque* sig, int signo, void* data), void* data);

/* Stops hearing the signal, as gy_watch_stop does for a descriptor. */
void gy_signal_stop(gy_signal_opaque* sig);

/* Stops the watch and gives back the caller's reference; safe from inside
 * its callback. */
void gy_signal_free(gy_signal_opaque* sig);

/* ---- Child processes ---------------------------------------------------- */

/* How one of a child's standard descriptors (0, 1, 2) is set up. */
typedef enum gy_process_stdio_kind {
  process_stdio_inherit = 0, /* the parent's own descriptor of that number */
  process_stdio_null = 1,    /* /dev/null, for reading and writing */
  process_stdio_fd = 2,      /* the caller's descriptor `fd`, which stays the caller's */
  process_stdio_pipe = 3     /* a new pipe: the parent's end is handed back in `fd` */
} gy_process_stdio_kind;

/* One of a child's standard descriptors, for gy_process_options. */
typedef struct gy_process_stdio {
  int kind; /* a gy_process_stdio_kind */
  int fd;   /* process_stdio_fd: the descriptor; process_stdio_pipe: set by the spawn */
} gy_process_stdio;

/* Process flags, an int bit set. */
typedef enum gy_process_flag {
  process_search_path = 1, /* a file name without a slash is looked up in the caller's PATH */
  process_new_group = 2,   /* the child leads a new process group */
  process_new_session = 4  /* the child leads a new session (and group); wins over process_new_group */
} gy_process_flag;

/* What gy_process_spawn starts. The caller sets `size` to
 * sizeof(gy_process_options) as it was compiled, so that the record may grow
 * (a later library takes the fields an older record does not reach as zero).
 * A zeroed record's stdio slots inherit. */
typedef struct gy_process_options {
  size_t size;               /* sizeof(gy_process_options), set by the caller */
  const char* file;          /* the program: a path, or a name with process_search_path */
  char* const* argv;         /* null-terminated; argv[0] is required */
  char* const* env;          /* null-terminated "NAME=value" strings; null: the caller's environment */
  const char* cwd;           /* the child's working directory; null: the caller's */
  int flags;                 /* gy_process_flag bits */
  gy_process_stdio stdio[3]; /* the child's 0, 1 and 2 */
} gy_process_options;

/* Starts `options->file` as a child of the calling process, bound to `loop`,
 * and returns it with one counted reference given back with gy_process_free.
 * The child is started without copying the caller's memory (posix_spawn),
 * with every signal at its default disposition and none blocked, its
 * descriptors those of the caller that are not close-on-exec, set up as
 * `options->stdio` says, in `options->cwd` (a relative `file` is found from
 * there). Each process_stdio_pipe slot gets a new pipe: the child's end is its
 * descriptor, the parent's end (the write end for stdin, the read end for
 * stdout and stderr) is stored in that slot's `fd`, non-blocking and
 * close-on-exec, the caller's to close (it may be given to a stream or a
 * descriptor watch). When `callback` is not null, `callback(process,
 * exit_code, signo, data)` runs once on the loop's thread (on its queue for a
 * fiber loop) when the child has ended: `exit_code` its exit status and
 * `signo` 0, or `exit_code` -1 and `signo` the signal that ended it; both -1
 * and 0 when the status was taken by someone else (a host that reaps with
 * waitpid(-1) or sets SIGCHLD to SIG_IGN). It never starts before this
 * returns, so it may free the process at once. The library reaps its own
 * children alone, each through a pidfd: it never waits for any other and
 * needs no SIGCHLD.
 * Returns null with errno, starting nothing and keeping no descriptor, when
 * the child cannot be started: EINVAL (options, file, argv or argv[0] null, a
 * size smaller than this record's, a stdio kind outside the table), EBADF (a
 * process_stdio_fd descriptor that is not open), the error of the exec when
 * the program cannot run (ENOENT: no such file or not found in PATH, EACCES:
 * not executable or a directory, ENOEXEC, E2BIG...), of the working directory
 * (ENOENT, ENOTDIR, EACCES) or of the resources (EAGAIN, EMFILE, ENOMEM). No
 * child is ever left running a program it was not asked to. The process holds
 * no reference on its loop: once the loop is gone its callback is not called,
 * and the child is still reaped once freed. Any thread. */
gy_process_opaque* gy_process_spawn(gy_loop_opaque* loop, gy_process_options* options,
                                    void (*callback)(gy_process_opaque* process, int exit_code, int signo, void* data),
                                    void* data);

/* The child's process id. Once its end has been heard the id may belong to
 * another process: gy_process_kill is the safe way to signal it. Any thread. */
int gy_process_pid(gy_process_opaque* process);

/* Sends signal `signo` to the child (through its pidfd, so never to a process
 * that took its id after it ended). Returns 0, or -1 with errno: ESRCH when
 * the child has ended (whether or not its end has been heard), EINVAL for a
 * bad signal number, EPERM. Signal 0 checks that the child is still there.
 * Any thread, but not overlapping gy_process_free. */
int gy_process_kill(gy_process_opaque* process, int signo);

/* Gives back the caller's reference: the callback does not start after this
 * returns (one running on another thread is waited for; called from inside
 * the callback, it returns at once). A child still running is neither killed
 * nor left a zombie: the library reaps it in the background when it ends.
 * Must not overlap another call on the same process. */
void gy_process_free(gy_process_opaque* process);

/* Stores the value handed to the callback (the spawn's until set). Any
 * thread. */
void gy_process_set_data(gy_process_opaque* process, void* data);
/* The value handed to the callback (see gy_process_set_data). Any thread. */
void* gy_process_get_data(gy_process_opaque* process);

/* ---- Change events ------------------------------------------------------ */

/* What changed, an int bit set told to a change event's callback. */
typedef enum gy_fs_event_change {
  fs_event_created = 1,   /* an entry was made in the watched directory */
  fs_event_deleted = 2,   /* an entry, or the watched path itself, was removed */
  fs_event_modified = 4,  /* the content was written */
  fs_event_moved = 8,     /* an entry was renamed, moved in or out, or the watched path itself moved */
  fs_event_attrib = 16,   /* mode, owner, times, links or extended attributes changed */
  fs_event_overflow = 32, /* the kernel's queue overflowed: changes were lost in between */
  fs_event_directory = 64 /* with another bit: the entry is a directory */
} gy_fs_event_change;

/* A new, stopped watch of the changes of `path` (a file, or a directory and
 * its entries, not recursive) on `loop`, with one counted reference given
 * back with gy_fs_event_free. The watch follows what `path` named when it was
 * made (a symbolic link is followed), also once it is moved. Each watch takes
 * one inotify instance and descriptor of its own. Returns null with errno,
 * making nothing: EFAULT (null path), ENOENT, ENOTDIR, EACCES, ENAMETOOLONG,
 * ELOOP (the path), EMFILE (the process's descriptors, or the user's inotify
 * instances, fs.inotify.max_user_instances, are used up), ENFILE, ENOSPC (the
 * user's inotify watches, fs.inotify.max_user_watches, are used up), ENOMEM.
 * The watch holds no reference on its loop: once the loop is gone it calls
 * nothing. Any thread. */
gy_fs_event_opaque* gy_fs_event_create(gy_loop_opaque* loop, const char* path);

/* Starts telling changes: `callback(watch, changes, name, new_name, data)`
 * runs on the loop's thread (on its queue for a fiber loop) for each change,
 * in the order they happened, never twice at once for one watch. `changes`
 * holds gy_fs_event_change bits; `name` is the entry's name in a watched
 * directory, or null for the watched path itself and for an overflow; both
 * names are bytes as the file system has them (any bytes but '/' and NUL) and
 * valid during the call only. `new_name` is null except for fs_event_moved in
 * a directory: a rename within it tells the old `name` and the `new_name`
 * together, an entry moved in tells only `new_name` (name null), one moved
 * out only `name`. Once the watched path is deleted (told as fs_event_deleted
 * with a null name) the watch tells nothing more. Changes made while the
 * watch is stopped are told at the next start, until the kernel's queue
 * overflows, which is told as fs_event_overflow, never as silence. Starting a
 * started watch replaces its callback and data. Returns 0, or -1 with errno
 * (ESHUTDOWN when the loop is gone). Same thread rules as gy_watch_start;
 * callback must not be null. */
int gy_fs_event_start(gy_fs_event_opaque* watch,
                      void (*callback)(gy_fs_event_opaque* watch, int changes, const char* name, const char* new_name,
                                       void* data),
                      void* data);

/* Stops telling changes, as gy_watch_stop does: no callback starts after this
 * returns; one running on another thread is waited for. */
void gy_fs_event_stop(gy_fs_event_opaque* watch);

/* Stops the watch, ends its inotify instance and gives back the caller's
 * reference. Safe from inside the watch's callback. */
void gy_fs_event_free(gy_fs_event_opaque* watch);

/* Stores the value handed to the callback (the last start's until set). Any
 * thread. */
void gy_fs_event_set_data(gy_fs_event_opaque* watch, void* data);
/* The value handed to the callback (see gy_fs_event_set_data). Any thread. */
void* gy_fs_event_get_data(gy_fs_event_opaque* watch);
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

#endif /* DAVEVAR_H */
