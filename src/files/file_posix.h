/* SPDX-License-Identifier: MIT */
// The file on a POSIX descriptor, bound to a loop (gy_file_open).
//
// Owned by the host's counted reference (gy_file_open .. gy_file_close) plus,
// while a completion's callback runs, that completion's. Transfer tasks hold
// weak references only. The loop is a plain pointer: the host keeps it alive
// until gy_file_close has returned.
//
// Every operation but file_close may be called from any thread. Synchronous
// transfers are one system call on the calling thread. Asynchronous ones run
// their system call on the file's own concurrent worker fiber, made by the
// first of them (a file used only synchronously has no queue), and complete on
// the loop through its dispatcher as gy_callback_file, each callback inside
// the file's call gate, which file_close closes first: no completion callback
// starts once file_close has returned, on any loop kind. A file's writes are
// made one at a time, in the order they were started. A positional one whose
// bytes the kernel can move without waiting is made by the starting call
// itself (a write only when every earlier write of the file has been made),
// and only its completion goes through the loop; of several reads in
// flight, a worker makes some beside the starting thread. Either way the
// callback runs in a later pass, never inside the starting call.
//
// A pipe, FIFO, socket or terminal (anything epoll can watch) is a stream: its
// descriptor is made non-blocking, its asynchronous transfers at the file
// position wait in its file_stream without a worker, and its synchronous ones
// wait in poll(2) when the call would block.
#pragma once

#include <atomic>
#include <vector>

#include "core/call_gate.h"
#include "core/gy_fiber.h"
#include "core/gy_file.h"
#include "core/gy_loop.h"
#include "files/file_stream.h"
#include "platform/spin_mutex.h"

namespace gyre {

class file_task;

class file_posix final : public gy_file {
 public:
  // Opens `path` with open_flags(flags) and mode 0644 (less the umask). A new
  // file with count 0, or null with errno from open(2) (EFAULT for a null
  // path), logged under the loop's loop_debug.
  static gy_file* create_file(const char* path, int flags, gy_loop* loop);

  // The open(2) flags for the library's file flags; unknown bits are ignored.
  static int open_flags(int flags) noexcept;

  void set_data(void* data) override;
  void* data() override;
  // 0 when fstat(2) fails (logged under loop_debug).
  long long file_size() override;
  // -1 with EINVAL, making no system call, for an origin outside the table.
  long long file_seek(long long offset, gy_file_seek_whence whence) override;
  // A null callback: the system call's result, errno kept. Otherwise 0 once
  // the transfer is posted; the result reaches the callback on the loop. A
  // negative position: -1 with EINVAL either way, nothing done or posted.
  long long file_read(file_callback callback, gy_buf_t* buf) override;
  long long file_write(file_callback callback, gy_buf_t* buf) override;
  long long file_pread(file_callback callback, gy_buf_t* buf, long long pos) override;
  long long file_pwrite(file_callback callback, gy_buf_t* buf, long long pos) override;
  // Drops every completion not yet called and waits for those running on
  // other threads, blocks until every posted worker step has returned, then
  // closes.
  int file_close() override;

  int fd() const noexcept { return fd_; }
  bool is_stream() const noexcept { return static_cast<bool>(stream_); }
  gy_loop* loop() const noexcept { return loop_; }
  // What every completion callback is called through.
  call_gate& completions() noexcept { return completions_; }

  // Whether a transfer in this direction may be tried without waiting: not
  // once the file system has said it cannot (buffered writes on ext4, say),
  // nor a write while an earlier one of the file waits for the writer or is
  // with it, which it would overtake.
  bool may_try_without_waiting(bool write);
  void refuse_without_waiting(bool write) noexcept { refused_.fetch_or(write ? 2 : 1, std::memory_order_relaxed); }

  // The worker fiber of transfers and file operations, made on first use.
  // Racing first uses agree on one fiber by a compare-and-swap; the loser's,
  // never posted to, is dropped.
  gy_fiber* worker_fiber();

  // For the worker step of `task`: the oldest few transfers in its direction
  // still waiting for a worker, in order, and for a read `task` itself;
  // nothing if another step took it. `goes_on` is set for the one step of each
  // direction that, done with its batch, goes on with those listed meanwhile
  // (take_more). Writes are made by that step alone: another write's step
  // takes nothing and leaves its transfer to it.
  std::vector<stdext::ref_count_ptr<file_task>> take_waiting(file_task* task, bool& goes_on);
  // For the step that goes on: the next few transfers of its direction, or
  // nothing, when it is done.
  std::vector<stdext::ref_count_ptr<file_task>> take_more(bool write);
  // The completion of a positional read has come to the loop.
  void read_done() noexcept { reads_in_flight_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  file_posix(int fd, gy_loop* loop, bool append, stdext::ref_count_ptr<file_stream> stream) noexcept;
  ~file_posix() override;

  long long start_transfer(file_callback callback, gy_buf_t* buf, bool perform_at_pos, long long pos, bool write);
  // Lists `task`, a positional read, for the reading worker step, so that a
  // worker copies some of many reads in flight while the starting thread
  // copies the others; false (nothing done) when there are too few.
  bool share_with_reader(file_task* task, int in_flight, gy_fiber* fiber);

  int fd_;
  gy_loop* const loop_;
  const bool append_;
  std::atomic<unsigned char> refused_{0};  // 1: reads, 2: writes cannot be made without waiting
  std::atomic<void*> data_{nullptr};
  call_gate completions_;
  // Holds one reference from the first asynchronous transfer to destruction.
  std::atomic<gy_fiber*> fiber_{nullptr};
  // Transfers posted to the fiber that no worker step has taken yet.
  platform::spin_mutex waiting_mutex_;
  std::vector<stdext::ref_count_ptr<file_task>> waiting_ GYRE_GUARDED_BY(waiting_mutex_);
  size_t writes_waiting_ GYRE_GUARDED_BY(waiting_mutex_) = 0;  // of waiting_
  // The steps that go on: a reader, and the writer, which is set from its
  // first take until it finds nothing more, its writes made. Buffered writes
  // to one file hold its inode lock in turn, so writers side by side only
  // spin on it.
  bool reader_ GYRE_GUARDED_BY(waiting_mutex_) = false;
  bool writer_ GYRE_GUARDED_BY(waiting_mutex_) = false;
  // Positional reads started whose completion has not come to the loop (nor
  // been dropped with it): whether sharing them out pays.
  std::atomic<int> reads_in_flight_{0};
  const stdext::ref_count_ptr<file_stream> stream_;  // null for a file that is not a stream
};

}  // namespace gyre
