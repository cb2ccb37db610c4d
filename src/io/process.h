/* SPDX-License-Identifier: MIT */
// A child process (gy_process_spawn), on either kind of loop.
//
// The child is started with posix_spawn, which in this C library neither
// copies the caller's memory (the child borrows it until its exec) nor hides
// an exec's failure: that is the spawn's error. Its end is heard through a
// pidfd watched by a gy_watch with this object as its client, so the loop's
// kind is the watch's concern; the reaping is a waitid on that pidfd, which
// never touches another child of the host.
//
// Owned by the host's counted reference (spawn .. gy_process_free) and, for
// the length of its exit callback, by that call. `mutex_` guards the state
// below it and is never held while host code runs. stop() (the free) comes
// once, from any thread or from the exit callback; kill() and the data calls
// from any thread before it. What stop() finds: a child whose end was heard
// has its pidfd closed; one still running (or ended, unheard) has its pidfd
// handed to the reaper, which waits for it on the readiness service and
// reaps it, so no child is left a zombie and none is killed unasked.
//
// The streams of process_stdio_stream slots are made before the child starts
// and held under `mutex_` until the host takes them (take_stream) or stop()
// frees them, which closes the parent's ends.
#pragma once

#include <sys/types.h>

#include "core/gy_loop.h"
#include "core/gy_watch.h"
#include "davevar.h"
#include "io/stream.h"
#include "stdext/ref_count.h"
#include "stdext/thread_safety.h"

namespace gyre {

class gy_process final : public stdext::ref_counter<>, private watch_client {
 public:
  using callback_type = void (*)(gy_process_opaque* process, int exit_code, int signo, void* data);

  // A started child's handle with the host's reference, or null with errno
  // (see gy_process_spawn). Its callback does not start before this returns.
  static gy_process_opaque* spawn(gy_loop* loop, gy_process_options* options, callback_type callback, void* data);

  pid_t pid() const noexcept { return pid_; }
  // 0, or -1 with errno.
  int kill(int signo);
  // No callback starts once this returns; the descriptor goes to the reaper
  // while the child has not been reaped.
  void stop();
  void set_data(void* data);
  void* data();
  // The stream of slot `index`, now the host's, or null with errno (see
  // gy_process_stream).
  gy_stream_opaque* take_stream(int index);

  gy_process_opaque* opaque() noexcept { return reinterpret_cast<gy_process_opaque*>(this); }
  static gy_process* from(gy_process_opaque* process) noexcept { return reinterpret_cast<gy_process*>(process); }

 private:
  gy_process(callback_type callback, void* data) noexcept : callback_(callback), data_(data) {}

  // Starts the child; 0 or the error, with nothing kept on failure.
  int start(gy_loop* loop, gy_process_options& options);
  // Ends and reaps a child this object could not take on.
  void abandon() noexcept;
  // Makes the streams of the stream slots on their parent's ends, which
  // they take over; 0 or the error, with none kept on failure.
  int make_streams(gy_loop* loop, const gy_process_stdio (&stdio)[3], int (&parent_end)[3]);
  // Frees the streams the host did not take.
  void free_streams();
  // The pidfd is ready: the child has ended.
  void on_watch(gy_loop& loop, int revents) override;

  const callback_type callback_;
  pid_t pid_ = -1;
  // The child's pidfd; for a child reaped by someone else before its pidfd
  // could be had, an eventfd that is always ready stands in for it.
  int fd_ = -1;
  bool is_pidfd_ = false;
  stdext::ref_count_ptr<gy_watch> watch_;  // set by start, before any call

  // Held by spawn until the handle is the host's: the exit callback, which
  // may free the process, waits for it.
  stdext::mutex spawning_;
  stdext::mutex mutex_;
  void* data_ GYRE_GUARDED_BY(mutex_);
  bool reaped_ GYRE_GUARDED_BY(mutex_) = false;                          // its end was heard
  stdext::ref_count_ptr<gy_stream> streams_[3] GYRE_GUARDED_BY(mutex_);  // not taken yet
};

}  // namespace gyre
