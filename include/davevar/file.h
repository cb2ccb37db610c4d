/* SPDX-License-Identifier: MIT */
/*
 * Files and file operations.
 *
 * One of the headers davevar.h includes: a program includes davevar.h.
 */
#ifndef DAVEVAR_FILE_H
#define DAVEVAR_FILE_H

#include <davevar/base.h>

#ifdef __cplusplus
extern "C" {
#endif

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
  unsigned int mode;         /* type and permission bits, as st_mode (S_ISREG and the rest apply) */
  unsigned int uid;          /* the owner */
  unsigned int gid;          /* the owning group */
  long long atime_ns;        /* last access, nanoseconds since the epoch */
  long long mtime_ns;        /* last change of the content */
  long long ctime_ns;        /* last change of the content or of the attributes */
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
  void* data;                  /* the caller's, never touched by the library */
  long long result;            /* the call's result: 0, a count, or -1 */
  int error;                   /* errno of a failure, 0 for a success */
  gy_fs_stat_t stat;           /* gy_fs_stat, gy_fs_lstat, gy_file_stat */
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
long long gy_fs_rename(gy_loop_opaque* loop, gy_fs_req* req, const char* from, const char* to, gy_fs_callback callback);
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
long long gy_fs_utimes(gy_loop_opaque* loop, gy_fs_req* req, const char* path, long long atime_ns, long long mtime_ns,
                       gy_fs_callback callback);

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
long long gy_file_copy_range(gy_file_opaque* file, gy_fs_req* req, long long pos, gy_file_opaque* to, long long to_pos,
                             long long size, gy_fs_callback callback);

/* Sends `size` bytes of the file from `pos` to the socket (or pipe)
 * descriptor `fd` with sendfile(2), waiting while the descriptor is full when
 * it is non-blocking. Counts and failures as with gy_file_copy_range. The
 * descriptor stays the caller's and must stay open until the callback
 * starts. */
long long gy_file_sendfile(gy_file_opaque* file, gy_fs_req* req, long long pos, int fd, long long size,
                           gy_fs_callback callback);

#ifdef __cplusplus
}
#endif

#endif /* DAVEVAR_FILE_H */
