// One asynchronous transfer of a file_posix, and the system calls of both
// transfer forms.
//
// A task is run twice: by the file's worker fiber (the worker step makes the
// system call on the caller's bytes and submits the task to the file's loop),
// then by the loop (the completion step calls the callback through the loop's
// dispatcher). The fiber holds it until its worker step returns, the loop
// until its completion step returns. It holds only a weak reference to the
// file: a worker step whose file is gone makes no call, a completion whose
// file is gone or closed is dropped without its callback. The worker step's stores are
// published to the loop by the loop's submit, so no field is atomic.
#pragma once

#include "gy_file.h"
#include "gy_loop.h"
#include "stdext/ref_count.h"

namespace gyre {

class file_posix;

class file_task final : public gy_task {
 public:
  file_task(file_posix* file, file_callback callback, const gy_buf_t& buf, void (*step)(void*), bool perform_at_pos,
            long long pos) noexcept;

  void run() override { step_(this); }

  // Starts the transfer's slice in the trace; its completion step ends it.
  // Before the task is posted, while tracing is on.
  void trace_begin(bool write) noexcept;

  // Worker steps, run on the file's fiber.
  static void on_worker_thread_read(void* context);
  static void on_worker_thread_write(void* context);
  // Completion step, run by the file's loop on its thread (or queue).
  static void on_loop_thread_complete(void* context);

  // One read(2)/pread(2) or write(2)/pwrite(2) on the file's descriptor; a
  // failure (-1, errno kept) is logged under the loop's loop_debug.
  static long long read_file(file_posix* file, gy_buf_t* buf, bool perform_at_pos, long long pos);
  static long long write_file(file_posix* file, gy_buf_t* buf, bool perform_at_pos, long long pos);

 private:
  static void on_worker_thread(void* context, long long (*transfer)(file_posix*, gy_buf_t*, bool, long long));

  stdext::ref_weak_ptr<file_posix> file_;
  const file_callback callback_;
  gy_buf_t buf_;
  long long result_ = -1;
  int error_ = 0;  // the system call's errno, handed to the callback's thread
  void (*step_)(void*);
  const bool perform_at_pos_;
  const long long pos_;
  bool traced_ = false;  // the trace holds the slice's start
  bool write_ = false;
};

}  // namespace gyre
