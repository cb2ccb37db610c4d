/* SPDX-License-Identifier: MIT */
/*
 * Child processes.
 *
 * One of the headers davevar.h includes: a program includes davevar.h.
 */
#ifndef DAVEVAR_PROCESS_H
#define DAVEVAR_PROCESS_H

#include <davevar/base.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Child processes ---------------------------------------------------- */

/* How one of a child's standard descriptors (0, 1, 2) is set up. */
typedef enum gy_process_stdio_kind {
  process_stdio_inherit = 0, /* the parent's own descriptor of that number */
  process_stdio_null = 1,    /* /dev/null, for reading and writing */
  process_stdio_fd = 2,      /* the caller's descriptor `fd`, which stays the caller's */
  process_stdio_pipe = 3,    /* a new pipe: the parent's end is handed back in `fd` */
  process_stdio_stream = 4   /* a new pipe: the parent's end is a stream, taken with gy_process_stream */
} gy_process_stdio_kind;

/* One of a child's standard descriptors, for gy_process_options. */
typedef struct gy_process_stdio {
  int kind; /* a gy_process_stdio_kind */
  int fd;   /* process_stdio_fd: the descriptor; process_stdio_pipe: set by the spawn; else unused */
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
 * descriptor watch). Each process_stdio_stream slot gets a new pipe too, whose
 * parent's end becomes a stream on `loop` (see gy_stream_open_fd) before the
 * child starts, so that a stream that cannot be made starts nothing; the
 * process holds it until gy_process_stream hands it over, and frees it with
 * itself when it was never taken (the child then sees the end of its input,
 * or EPIPE and SIGPIPE when it writes). The slot's `fd` is left as it was.
 * When `callback` is not null, `callback(process, exit_code, signo, data)`
 * runs once on the loop's thread (on its queue for a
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

/* Hands over the stream of the child's descriptor `index` (0, 1 or 2), made
 * for a process_stdio_stream slot: the write end of the child's stdin, the
 * read end of its stdout or stderr, on the spawn's loop. The stream is the
 * caller's from now on, with one counted reference given back with
 * gy_stream_free; the process keeps nothing of it, so it may be freed before
 * or after the process and the child's end. Returns null with errno: EINVAL
 * for an index outside 0..2, ENOENT when that slot was not a
 * process_stdio_stream or its stream was taken already. Any thread, but not
 * overlapping gy_process_free. */
gy_stream_opaque* gy_process_stream(gy_process_opaque* process, int index);

/* Gives back the caller's reference: the callback does not start after this
 * returns (one running on another thread is waited for; called from inside
 * the callback, it returns at once). A child still running is neither killed
 * nor left a zombie: the library reaps it in the background when it ends.
 * Streams of process_stdio_stream slots not taken with gy_process_stream are
 * freed here. Must not overlap another call on the same process. */
void gy_process_free(gy_process_opaque* process);

/* Stores the value handed to the callback (the spawn's until set). Any
 * thread. */
void gy_process_set_data(gy_process_opaque* process, void* data);
/* The value handed to the callback (see gy_process_set_data). Any thread. */
void* gy_process_get_data(gy_process_opaque* process);

#ifdef __cplusplus
}
#endif

#endif /* DAVEVAR_PROCESS_H */
