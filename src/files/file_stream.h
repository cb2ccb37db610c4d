/* SPDX-License-Identifier: MIT */
// The asynchronous transfers of a file on a pipe, FIFO, socket or terminal:
// they wait for readiness in the readiness service instead of holding a
// worker thread in a blocking call.
//
// Such a file's descriptor is non-blocking (it is the library's own open file
// description, so nobody else sees the flag). Transfers queue here, reads and
// writes apart, in the order they were started; the service's thread makes
// each system call once the descriptor is ready and submits the completion to
// the file's loop, as a worker would. `mutex_` guards the queues and the
// registration and is held across those non-blocking calls, so close(), which
// takes it, returns only when no call touches a caller's buffer any more.
//
// Owned by its file (one reference, from open to destruction) and by its
// registration in the service while it has one.
#pragma once

#include <cstdint>
#include <deque>

#include "files/file_task.h"
#include "linux/readiness.h"
#include "stdext/ref_count.h"
#include "stdext/thread_safety.h"

namespace gyre {

class file_stream final : public platform::fd_target {
 public:
  explicit file_stream(int fd) noexcept : fd_(fd) {}
  ~file_stream() override;
  file_stream(const file_stream&) = delete;
  file_stream& operator=(const file_stream&) = delete;

  // Queues `task` (a read, or a write) to run once the descriptor is ready.
  // False, queueing nothing, when the service cannot watch the descriptor:
  // the caller runs the transfer on a worker instead. Any thread.
  bool enqueue(file_task* task, bool write);
  // Drops every transfer still waiting (its completion never runs) and leaves
  // the service. No system call of ours is under way once this returns.
  void close();

  void on_ready(uint64_t id, uint32_t events) override;

 private:
  // Runs what the descriptor is ready for, then arms the registration for
  // what still waits.
  void run_ready_locked() GYRE_REQUIRES(mutex_);
  // Arms the registration (made on first use) for `want`; 0 or the error.
  int arm_locked(uint32_t want) GYRE_REQUIRES(mutex_);

  const int fd_;
  stdext::mutex mutex_;
  std::deque<stdext::ref_count_ptr<file_task>> reads_ GYRE_GUARDED_BY(mutex_);
  std::deque<stdext::ref_count_ptr<file_task>> writes_ GYRE_GUARDED_BY(mutex_);
  bool closed_ GYRE_GUARDED_BY(mutex_) = false;
  bool registered_ GYRE_GUARDED_BY(mutex_) = false;
  uint32_t armed_ GYRE_GUARDED_BY(mutex_) = 0;  // the events the registration waits for; 0 while disarmed
  uint64_t id_ GYRE_GUARDED_BY(mutex_) = 0;
};

}  // namespace gyre
