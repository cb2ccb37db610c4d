/* SPDX-License-Identifier: MIT */
// A connected byte stream (gy_stream_*): a socket, a pipe, a FIFO or a
// terminal, on either kind of loop.
//
// Readiness comes from one descriptor watch of the library's own (gy_watch in
// its undispatched form), which registers the stream's descriptor itself and
// asks for readability, writability or both as the stream waits for them, so
// a stream costs one descriptor and the difference between a thread's run
// loop and the readiness service of fiber loops stays in the watch. A
// connect's deadline is a timerfd watched the same way.
//
// Serving: everything that calls host code runs in serve(), entered through
// kick() from a watch's callback or from a task on the loop, so always on the
// loop's thread or queue. `busy_` lets one thread at a time serve: a kick that
// finds it set leaves its work in `pending_` for the serving thread, which
// takes it before it lets go. That is what keeps one stream's callbacks from
// overlapping on a concurrent fiber loop. Only the serving thread starts and
// changes and stops the watches, so their calls never overlap either.
//
// Writes come from any thread. `mutex_` guards the queue and is held across
// the non-blocking system calls that take bytes from it, so writes leave in
// the order their calls returned. It is never held while host code runs, nor
// while a watch is started or stopped (a stop waits for the watch's callback,
// which takes `mutex_`).
//
// Owned by the host's counted reference (creation .. gy_stream_free), by
// each task queued for it and by a serving thread while it serves. It holds
// its loop weakly. The descriptor is closed when the last reference goes.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "core/gy_loop.h"
#include "core/gy_watch.h"
#include "davevar.h"
#include "platform/fork_guard.h"
#include "stdext/ref_count.h"
#include "stdext/thread_safety.h"

namespace gyre {

class gy_stream final : public stdext::ref_counter<>, public platform::fork_link {
 public:
  // The readiness and work that serve() handles, a bit set.
  enum work : unsigned { readable = 1, writable = 2, deadline = 4, update = 8 };

  // New streams holding the host's reference, or null with errno (see
  // gy_stream_open_fd, gy_stream_connect). `adopt` takes `fd` only when it
  // succeeds; `accepted` takes a non-blocking socket a listener accepted.
  static stdext::ref_count_ptr<gy_stream> adopt(gy_loop* loop, int fd);
  static stdext::ref_count_ptr<gy_stream> accepted(gy_loop* loop, int fd);
  static stdext::ref_count_ptr<gy_stream> connect(gy_loop* loop, const sockaddr* addr, size_t addrlen,
                                                  unsigned long long timeout, gy_stream_done_cb callback, void* data);
  ~gy_stream() override;

  // Gives back the host's reference (gy_stream_free).
  void free();
  void set_data(void* data) noexcept { data_.store(data, std::memory_order_relaxed); }
  void* data() const noexcept { return data_.load(std::memory_order_relaxed); }

  int read_start(gy_stream_alloc_cb alloc, gy_stream_read_cb callback);
  void read_stop();
  int write(const gy_buf_t* bufs, size_t count, gy_stream_done_cb callback, void* data);
  size_t queued() const noexcept { return queued_bytes_.load(std::memory_order_relaxed); }
  void set_write_limit(size_t limit) noexcept { limit_.store(limit, std::memory_order_relaxed); }
  int shutdown(gy_stream_done_cb callback, void* data);
  int fd() const noexcept { return fd_; }
  bool is_socket() const noexcept { return socket_; }

  // From a watch's callback or a task, on the loop: adds `bits` to the work
  // and serves unless another thread is serving.
  void kick(unsigned bits);
  void kick(gy_loop& loop, unsigned bits);

  gy_stream_opaque* opaque() noexcept { return reinterpret_cast<gy_stream_opaque*>(this); }
  static gy_stream* from(gy_stream_opaque* stream) noexcept { return reinterpret_cast<gy_stream*>(stream); }

 private:
  // A write still queued: its buffers from `next` on, the first of them
  // `skip` bytes into it.
  struct queued_write {
    std::vector<iovec> iov;
    size_t next = 0;
    size_t skip = 0;
    size_t total = 0;
    gy_stream_done_cb callback = nullptr;
    void* data = nullptr;
  };
  // A completion to tell: a write's, a shutdown's or a connect's.
  struct completion {
    gy_stream_done_cb callback;
    void* data;
    long long result;
    int error;
    gy_callback_kind kind;
  };
  enum class state { connecting, open, failed };

  gy_stream(gy_loop* loop, int fd, bool socket, state initial) noexcept;
  // Every stream, for fork (fork_guard.h).
  static auto& peers();
  static const bool peers_made_;

  // One non-blocking writev of `iov` that raises no SIGPIPE: the bytes taken,
  // or -1 with errno.
  long long write_some(const iovec* iov, int count) GYRE_REQUIRES(mutex_);
  // Hands queued bytes to the kernel until the queue is empty or the
  // descriptor is full; moves finished writes to `done_`.
  void flush_locked() GYRE_REQUIRES(mutex_);
  // Ends every queued write, and the writes to come, with `error`.
  void fail_writes_locked(int error) GYRE_REQUIRES(mutex_);
  // Shuts down the sending side once the queue is empty and one is asked for.
  void finish_shutdown_locked() GYRE_REQUIRES(mutex_);
  void finish_connect_locked(int error) GYRE_REQUIRES(mutex_);
  // Asks the loop for a serve() (a task, unless one is queued or a thread
  // serves and will see `pending_`).
  void request_locked(unsigned bits, bool& submit) GYRE_REQUIRES(mutex_);
  void submit_task();

  void serve(gy_loop* loop, unsigned work);
  void serve_reads(gy_loop* loop);
  void tell_completions(gy_loop* loop);
  // What the stream waits for, as its watches should be (watch_* bits).
  struct watch_wants {
    int io = 0;
    int deadline = 0;
    bool drop_deadline = false;  // the connect is over: its timer goes
    // The watches as they are: nothing to change.
    bool met(int io_on, int deadline_on) const;
  };
  watch_wants wants_locked() const GYRE_REQUIRES(mutex_);
  // Starts, changes and stops the watches to match.
  void update_watches(gy_loop* loop, watch_wants want);
  // Makes one watch wait for `want` (watch_* bits; 0 stops it), `on` being
  // what it waits for now; false with errno when it cannot, `on` then
  // unchanged.
  bool set_watch(gy_loop* loop, stdext::ref_count_ptr<gy_watch>& watch, int& on, int want, int fd,
                 watch_client& client);
  bool freed() GYRE_EXCLUDES(mutex_);
  // Waits until no other thread serves (a caller that serves waits for no
  // one); the mutex is let go meanwhile.
  void wait_not_serving_locked() GYRE_REQUIRES(mutex_);
  void end_serving_locked() GYRE_REQUIRES(mutex_);

  const stdext::ref_weak_ptr<gy_loop> loop_;
  const int fd_;
  const bool socket_;
  // A connect's deadline: set before the stream is shared, closed by the
  // serving thread once the connect is over.
  int timer_fd_ = -1;
  std::atomic<void*> data_{nullptr};
  std::atomic<size_t> queued_bytes_{0};
  std::atomic<size_t> limit_{0};

  // What the descriptor's readiness kicks: an error or a hang-up is news
  // for a read and a write alike.
  struct io_side final : watch_client {
    explicit io_side(gy_stream* s) noexcept : stream(s) {}
    void on_watch(gy_loop& loop, int revents) override {
      constexpr int both = watch_error | watch_hangup;
      stream->kick(loop, (revents & (watch_readable | both) ? readable : 0u) |
                             (revents & (watch_writable | both) ? writable : 0u));
    }
    gy_stream* const stream;
  };
  struct deadline_side final : watch_client {
    explicit deadline_side(gy_stream* s) noexcept : stream(s) {}
    void on_watch(gy_loop& loop, int) override { stream->kick(loop, deadline); }
    gy_stream* const stream;
  };
  io_side io_side_{this};
  deadline_side deadline_side_{this};

  // The serving thread's alone.
  stdext::ref_count_ptr<gy_watch> io_watch_;
  stdext::ref_count_ptr<gy_watch> deadline_watch_;
  int io_on_ = 0;  // what io_watch_ waits for (watch_* bits), 0 while stopped
  int deadline_on_ = 0;
  std::unique_ptr<char[]> lent_;     // the stream's own read buffer
  std::vector<completion> telling_;  // taken from done_ by a serve, told by it

  mutable stdext::mutex mutex_;
  state state_ GYRE_GUARDED_BY(mutex_);
  bool freed_ GYRE_GUARDED_BY(mutex_) = false;
  bool reading_ GYRE_GUARDED_BY(mutex_) = false;
  gy_stream_alloc_cb alloc_ GYRE_GUARDED_BY(mutex_) = nullptr;
  gy_stream_read_cb read_ GYRE_GUARDED_BY(mutex_) = nullptr;
  std::deque<queued_write> queue_ GYRE_GUARDED_BY(mutex_);
  std::vector<completion> done_ GYRE_GUARDED_BY(mutex_);
  int write_error_ GYRE_GUARDED_BY(mutex_) = 0;  // ends every write from now on
  bool shutdown_asked_ GYRE_GUARDED_BY(mutex_) = false;
  bool shut_ GYRE_GUARDED_BY(mutex_) = false;
  gy_stream_done_cb shutdown_callback_ GYRE_GUARDED_BY(mutex_) = nullptr;
  void* shutdown_data_ GYRE_GUARDED_BY(mutex_) = nullptr;
  gy_stream_done_cb connect_callback_ GYRE_GUARDED_BY(mutex_) = nullptr;
  void* connect_data_ GYRE_GUARDED_BY(mutex_) = nullptr;
  unsigned pending_ GYRE_GUARDED_BY(mutex_) = 0;
  bool task_queued_ GYRE_GUARDED_BY(mutex_) = false;
  bool busy_ GYRE_GUARDED_BY(mutex_) = false;
  std::thread::id busy_thread_ GYRE_GUARDED_BY(mutex_);
  int idle_waiters_ GYRE_GUARDED_BY(mutex_) = 0;  // threads waiting on idle_
  std::condition_variable_any idle_;
};

}  // namespace gyre
