/* SPDX-License-Identifier: MIT */
// A connect by name (gy_stream_connect_host): the name resolved on the pool,
// then a race of connects over its addresses, the winner handed to the host
// as a stream.
//
// The addresses are tried with the families taken in turn, IPv6 first, each
// family in the resolver's order. The first connect starts at once; each
// next one starts `attempt_delay` after the one before, or at once when every
// connect under way has failed. The first to complete wins: the others are
// closed unanswered and the winner's descriptor becomes a stream. Attempts
// wait on descriptor watches of the library's own (watch_client), the
// stagger and the deadline on one timerfd watched the same way, and the
// resolution is told through a resolve_client, so that the host sees one
// callback of the whole connect, a gy_callback_connection on its handle.
//
// Serving: every event (the resolution's answer, an attempt's writability,
// the timer) goes through kick(): it records the event under `mutex_` and
// serves unless another thread does (`busy_`), the serving thread taking what
// came meanwhile before it lets go. So the attempts, the timer and the host's
// callback are handled by one thread at a time, also on a concurrent fiber
// loop, and only the serving thread (or free, once no thread serves) starts
// and stops the watches. `mutex_` is never held while a watch is started or
// stopped (a stop waits for the watch's callback, which takes it) nor while
// host code runs.
//
// Owned by the host's counted reference (creation .. gy_connect_free), by a
// task queued for it and by a serving thread while it serves. It holds its
// loop weakly: once the loop is gone nothing more is tried or told. free()
// marks it dropped and waits for a serving thread on another thread (the
// host's callback is called only while serving), then closes what is
// pending: no callback after it returns.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "core/gy_loop.h"
#include "core/gy_watch.h"
#include "davevar.h"
#include "io/resolve.h"
#include "platform/fork_guard.h"
#include "stdext/ref_count.h"
#include "stdext/thread_safety.h"
#include "stdext/time.h"

namespace gyre::io {

// One address to connect to.
struct endpoint {
  sockaddr_storage address{};
  socklen_t size = 0;
};

// `list`'s IPv4 and IPv6 addresses in the order they are tried (see the
// class comment). Throws std::bad_alloc.
std::vector<endpoint> connect_order(const addrinfo* list);

class connect_host final : public stdext::ref_counter<>, public platform::fork_link, private resolve_client {
 public:
  using callback_type = gy_connect_cb;
  static constexpr std::chrono::milliseconds attempt_delay{250};

  // A connect holding the host's reference (see gy_stream_connect_host), or
  // null with errno when its timerfd cannot be made. Throws std::bad_alloc,
  // making nothing that runs.
  static stdext::ref_count_ptr<connect_host> start(gy_loop* loop, const char* host, const char* service,
                                                   unsigned long long timeout, callback_type callback, void* data);
  // As start, racing over `endpoints` in their order without resolving.
  static stdext::ref_count_ptr<connect_host> start_race(gy_loop* loop, std::vector<endpoint> endpoints,
                                                        unsigned long long timeout, callback_type callback, void* data);
  ~connect_host() override;

  // Gives back the host's reference (gy_connect_free).
  void free();
  void set_data(void* data);
  void* data();

  gy_connect_opaque* opaque() noexcept { return reinterpret_cast<gy_connect_opaque*>(this); }
  static connect_host* from(gy_connect_opaque* c) noexcept { return reinterpret_cast<connect_host*>(c); }

 private:
  enum work : unsigned { begin = 1, resolved = 2, timer = 4, ready = 8 };
  static constexpr size_t no_attempt = static_cast<size_t>(-1);

  // One connect under way; `fd` -1 once it is closed or handed over.
  struct attempt final : watch_client {
    attempt(connect_host* o, size_t i) noexcept : owner(o), index(i) {}
    void on_watch(gy_loop&, int) override { owner->kick(ready, index); }
    connect_host* const owner;
    const size_t index;
    int fd = -1;
    stdext::ref_count_ptr<gy_watch> watch;
  };
  struct timer_side final : watch_client {
    explicit timer_side(connect_host* o) noexcept : owner(o) {}
    void on_watch(gy_loop&, int) override { owner->kick(timer); }
    connect_host* const owner;
  };

  connect_host(gy_loop* loop, int timer_fd, unsigned long long timeout, callback_type callback, void* data) noexcept;
  static stdext::ref_count_ptr<connect_host> make(gy_loop* loop, unsigned long long timeout, callback_type callback,
                                                  void* data);
  // Every connect by name, for fork (fork_guard.h).
  static auto& peers();
  static const bool peers_made_;

  void on_resolved(int status, int error, const addrinfo* list) override;
  void submit_begin();
  // Records `bits` (and a ready attempt) and serves unless another thread is
  // serving.
  void kick(unsigned bits, size_t index = no_attempt);
  void serve(gy_loop* loop, unsigned work, const std::vector<size_t>& ready_attempts);
  void attempt_ready(gy_loop* loop, attempt& a);
  // Starts connects in order until one waits, or ends the race when none is
  // left and none waits.
  void start_next(gy_loop* loop);
  // Sets the timer to the next start or the deadline, whichever comes first.
  void arm_timer(gy_loop* loop);
  // Ends the race: everything closed but `fd` (-1 for none), then the host's
  // callback with a stream of `fd`, or `status` and `error`.
  void finish(gy_loop* loop, int status, int error, int fd);
  // Stops every watch, closes every descriptor but `keep` (the timer's too),
  // drops the resolution. The serving thread's, or free's once none serves.
  void close_all(int keep = -1);
  size_t waiting() const noexcept;

  const stdext::ref_weak_ptr<gy_loop> loop_;
  const callback_type callback_;
  const stdext::steady_clock::time_point deadline_;  // max(): none

  // The serving thread's alone (or free's once none serves).
  int timer_fd_;  // -1 once closed
  std::vector<endpoint> endpoints_;
  size_t next_ = 0;  // the next endpoint to try
  std::vector<std::unique_ptr<attempt>> attempts_;
  stdext::steady_clock::time_point next_start_{};
  int last_error_ = ECONNREFUSED;
  bool racing_ = false;  // the endpoints are known
  bool finished_ = false;
  timer_side timer_side_{this};
  stdext::ref_count_ptr<gy_watch> timer_watch_;

  stdext::mutex mutex_;
  void* data_ GYRE_GUARDED_BY(mutex_);
  bool dropped_ GYRE_GUARDED_BY(mutex_) = false;
  // Set by start after the resolution is posted: its answer may be served
  // first.
  stdext::ref_count_ptr<resolve> resolve_ GYRE_GUARDED_BY(mutex_);
  unsigned pending_ GYRE_GUARDED_BY(mutex_) = 0;
  std::vector<size_t> ready_ GYRE_GUARDED_BY(mutex_);
  int resolve_status_ GYRE_GUARDED_BY(mutex_) = 0;
  int resolve_error_ GYRE_GUARDED_BY(mutex_) = 0;
  std::vector<endpoint> resolved_ GYRE_GUARDED_BY(mutex_);
  bool busy_ GYRE_GUARDED_BY(mutex_) = false;
  std::thread::id busy_thread_ GYRE_GUARDED_BY(mutex_);
  std::condition_variable_any idle_;
};

}  // namespace gyre::io
