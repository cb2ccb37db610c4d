/* SPDX-License-Identifier: MIT */
// File operations (gy_fs_*, and the gy_file_* that take a gy_fs_req): the
// system calls themselves, and the task that runs one on a worker and
// completes it on a loop.
//
// An fs_request is run twice, as file_task is: first by a worker (the
// process's path-operation fiber, or for an operation on a file the file's
// own worker fiber, so that file_close waits for it), which makes the system
// call and submits the task to the loop; then by the loop, which calls the
// host's callback through its dispatcher as gy_callback_fs. The fiber holds
// the task until its worker step returns, the loop until its completion step
// returns. It holds only weak references to its loop and file: a path
// operation whose loop is gone when its call returns is dropped, a file's
// whose file is gone or closed likewise, without the callback. A file's
// request is submitted to the loop by itself; a path operation's goes into
// its loop's fs_port, which hands the loop every completion that came while
// it was busy as one task. The worker step's stores (into the host's
// gy_fs_req too) are published to the loop by the loop's submit, or by the
// port's push and take. The request's `state` word, written by gy_fs_cancel on
// any thread, is only ever touched atomically.
#pragma once

#include <dirent.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/gy_loop.h"
#include "davevar.h"
#include "stdext/ref_count.h"

namespace gyre {

class file_posix;
class fs_port;

// A directory being listed (gy_fs_opendir .. gy_fs_closedir). Owned by the
// host's counted reference and, while one is in flight, its readdir's. One
// readdir at a time, by the host's contract; close only when none is in
// flight.
class fs_dir final : public stdext::ref_counter<> {
 public:
  fs_dir(DIR* dir, gy_loop* loop) noexcept : dir_(dir), loop_(loop) {}
  ~fs_dir() override;

  // The next batch into `out` (entries, result): the count, 0 at the end,
  // or -1 with errno.
  long long read(gy_fs_req* out);
  // closedir(3)'s result; the directory lists nothing after it.
  int close() noexcept;
  const stdext::ref_weak_ptr<gy_loop>& loop() const noexcept { return loop_; }

  gy_dir_opaque* opaque() noexcept { return reinterpret_cast<gy_dir_opaque*>(this); }
  static fs_dir* from(gy_dir_opaque* dir) noexcept { return reinterpret_cast<fs_dir*>(dir); }

 private:
  DIR* dir_;
  const stdext::ref_weak_ptr<gy_loop> loop_;
  std::string names_;  // the batch's names, each NUL-terminated
  std::vector<gy_fs_dirent> entries_;
};

enum class fs_op : unsigned char {
  stat,
  lstat,
  rename,
  unlink,
  mkdir,
  rmdir,
  chmod,
  truncate,
  symlink,
  utimes,
  readlink,
  opendir,
  readdir,
  fstat,
  fsync,
  fdatasync,
  ftruncate,
  preadv,
  pwritev,
  copy_range,
  sendfile
};

// One operation's arguments. Strings and records are borrowed: the
// asynchronous form points them at its own copies.
struct fs_args {
  fs_op op;
  const char* path = nullptr;
  const char* path2 = nullptr;
  long long n1 = 0;  // mode, size, atime, a position
  long long n2 = 0;  // mtime, the second position
  long long n3 = 0;  // the size of a copy
  file_posix* file = nullptr;
  file_posix* to = nullptr;  // copy_range's destination
  int fd = -1;               // sendfile's destination
  const iovec* iov = nullptr;
  int iov_count = 0;
  gy_buf_t buf{};           // readlink's
  fs_dir* dir = nullptr;    // readdir's
  gy_loop* loop = nullptr;  // the loop a new directory is bound to
};

// Makes the operation's system calls on the calling thread, retrying those a
// signal interrupts, and fills `out` (which may be null where only the
// result comes back): the result, or -1 with errno kept. A failure is logged
// under loop_debug of `flags`.
long long fs_perform(const fs_args& args, gy_fs_req* out, int flags);

class fs_request final : public gy_task {
 public:
  // Queues `args` for a worker: 0, or -1 with errno (EINVAL for a null
  // request or callback) having queued nothing. A path operation completes
  // on `loop`, a file's (args.file set) on the file's loop through its call
  // gate. Throws std::bad_alloc when memory runs out, leaving nothing.
  static long long start(gy_loop* loop, gy_fs_req* req, const fs_args& args, gy_fs_callback callback);

  void run() override { step_(this); }

 private:
  // The copies of the paths and the vector live right after the request, in
  // its one allocation: `bytes` of them.
  struct tail {
    size_t bytes;
  };
  static void* operator new(size_t size, tail extra) { return ::operator new(size + extra.bytes); }
  static void operator delete(void* p, tail) noexcept { ::operator delete(p); }
  static void operator delete(void* p) noexcept { ::operator delete(p); }

  fs_request(fs_port* port, gy_fs_req* req, const fs_args& args, gy_fs_callback callback);
  static tail tail_of(const fs_args& args) noexcept;
  static void on_worker(void* context);
  static void on_loop(void* context);

  friend class fs_port;
  ~fs_request() override;

  // What the worker step writes, and all the loop reads once it is back,
  // come first, beside the count: a completion brings one line back to the
  // loop's core, not several.
  void (*step_)(void*) = on_worker;
  fs_request* next_ = nullptr;  // in the port's list of completions
  gy_fs_req* const req_;
  const gy_fs_callback callback_;
  stdext::ref_count_ptr<fs_port> port_;  // a path operation's: its loop's
  stdext::ref_weak_ptr<file_posix> file_;
  stdext::ref_count_ptr<fs_dir> dir_;  // readdir's, kept while in flight
  fs_args args_;
};

// gy_fs_cancel: 0 when the request had not started (its worker step then
// completes it as cancelled), or -1 with errno EBUSY.
int fs_cancel(gy_fs_req* req) noexcept;

}  // namespace gyre
