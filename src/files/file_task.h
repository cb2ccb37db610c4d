/* SPDX-License-Identifier: MIT */
// One asynchronous transfer of a file_posix, and the system calls of both
// transfer forms.
//
// A task is run twice: by the file's worker fiber, or for a file on a pipe,
// FIFO, socket or terminal by its file_stream once the descriptor is ready (the worker step makes the
// system call on the caller's bytes and submits the task to the file's loop),
// then by the loop (the completion step calls the callback through the loop's
// dispatcher). A positional transfer whose bytes are cached skips the worker:
// the starting call makes it without waiting and submits the completion. A
// worker step takes the oldest few transfers of its file in its direction
// still waiting for a worker and its own (unless another step took it first,
// or the file's writer will, when it does nothing), makes them one after
// another and hands their completions to the loop in one submission
// (file_completions). One step of each direction, the file's reader and its
// writer, then goes on with the transfers listed meanwhile until none is
// left; while there is a reader, some of many positional reads in flight are
// listed for it with no step of their own, and it makes them beside the
// starting thread. The fiber holds a task until its worker step returns, the
// loop until its completion step returns, and the file's waiting list while
// it waits for a worker. It holds only a weak
// reference to the file: a worker step whose file is gone makes no call, a
// completion whose file is gone or closed is dropped without its callback. The worker
// step's stores are published to the loop by the loop's submit, so no field
// is atomic.
#pragma once

#include <vector>

#include "core/gy_file.h"
#include "core/gy_loop.h"
#include "stdext/ref_count.h"

namespace gyre {

class file_posix;

class file_task final : public gy_task {
 public:
  file_task(file_posix* file, file_callback callback, const gy_buf_t& buf, bool write, bool perform_at_pos,
            long long pos) noexcept;

  void run() override { step_(this); }

  // Starts the transfer's slice in the trace; its completion step ends it.
  // Before the task is posted, while tracing is on.
  void trace_begin() noexcept;

  // Worker step, run on the file's fiber.
  static void on_worker_thread(void* context);
  // Under the file's waiting lock: whether a worker step took this transfer.
  bool taken = false;
  bool is_write() const noexcept { return write_; }
  // Completion step, run by the file's loop on its thread (or queue).
  static void on_loop_thread_complete(void* context);

  // From the file's stream, the descriptor being non-blocking: makes the
  // system call and submits the completion, or returns false when it would
  // block (nothing done). True also when the file is gone (nothing to do).
  bool try_transfer();

  // One read(2)/pread(2) or write(2)/pwrite(2) on the file's descriptor,
  // retried when a signal interrupts it; on a non-blocking stream, waiting
  // for readiness first when it would block. A failure (-1, errno kept) is
  // logged under the loop's loop_debug.
  static long long read_file(file_posix* file, gy_buf_t* buf, bool perform_at_pos, long long pos);
  static long long write_file(file_posix* file, gy_buf_t* buf, bool perform_at_pos, long long pos);
  // For a negative `pos`, before any system call (the try without waiting
  // would take -1 for the file position): -1 with EINVAL, logged as a failed
  // transfer under the loop's loop_debug.
  static long long refuse_offset(file_posix* file, const gy_buf_t* buf, bool write, long long pos);

  // The transfer at once on the calling thread, if the kernel can do all of
  // it without waiting (RWF_NOWAIT: the bytes are in the page cache, or room
  // for them is; or a read finds the end of the file): the completion is then
  // submitted to the loop, to run in a later pass, and true returned. Otherwise nothing is done (a short try is
  // repeated whole by the worker, which for a positional transfer lands the
  // same bytes) and false returned.
  bool try_without_waiting(file_posix* file);

  // Makes the try of a write succeed as on a file system that takes writes
  // without waiting (XFS, btrfs), where ext4 and tmpfs refuse them: the try
  // is made without RWF_NOWAIT. Off again with false. Any thread.
  static void take_writes_without_waiting_for_testing(bool take) noexcept;

 private:
  friend class file_completions;
  // The system call of a taken transfer, on a worker.
  void transfer(file_posix* file);

  stdext::ref_weak_ptr<file_posix> file_;
  const file_callback callback_;
  gy_buf_t buf_;
  long long result_ = -1;
  int error_ = 0;  // the system call's errno, handed to the callback's thread
  void (*step_)(void*) = on_worker_thread;
  const bool write_;
  const bool perform_at_pos_;
  const long long pos_;
  bool traced_ = false;  // the trace holds the slice's start
};

// The completions of the transfers one worker step made, run by the loop in
// order as one task. Should a callback throw, the completions after it are
// submitted again one by one, so none is lost.
class file_completions final : public gy_task {
 public:
  explicit file_completions(std::vector<stdext::ref_count_ptr<file_task>> tasks) noexcept : tasks_(std::move(tasks)) {}
  void run() override;

 private:
  std::vector<stdext::ref_count_ptr<file_task>> tasks_;
};

}  // namespace gyre
