/* SPDX-License-Identifier: MIT */
/*
 * Watches: of descriptors, of signals and of file-system changes.
 *
 * One of the headers davevar.h includes: a program includes davevar.h.
 */
#ifndef DAVEVAR_WATCH_H
#define DAVEVAR_WATCH_H

#include <davevar/base.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif /* DAVEVAR_WATCH_H */
