/* SPDX-License-Identifier: MIT */
// A descriptor watch (gy_watch_create), on either kind of loop.
//
// Where the descriptor is registered is the loop kind's watch_port, which the
// loop makes with itself. On a run-loop loop it is in the thread's run loop's
// epoll set, level-triggered, and the callback runs inside the run loop's
// pass. On a fiber loop it is in the process-wide readiness service,
// one-shot: a ready event submits one delivery task to the loop, and the
// registration is armed again only after that task's callback has returned,
// so one watch never has two callbacks at once on a concurrent queue.
//
// While started, a host's watch registers a duplicate of the caller's
// descriptor, closed again by the stop: a stop leaves nothing of ours in any
// epoll set or holding the descriptor open. A client's watch registers the
// client's own descriptor, which the client watches through this one watch
// alone (set_events changes what it waits for) and closes only once stopped.
//
// A watch serves either a host's callback (gy_watch_create) or, for the
// library's own objects that wait on a descriptor (a child's pidfd, an
// inotify instance), a watch_client: the client is called in the callback's
// place, under the same stop guarantee, and dispatches its own kind of
// callback, so thread and fiber loops are told apart here alone.
//
// Owned by the host's counted reference (gy_watch_create .. gy_watch_free),
// by its registration while started and by a delivery while one is queued or
// running. It holds its loop weakly. `mutex_` guards the state below it; it is
// never held while host code runs, and it is taken before the run loop's or
// the port's lock, never after. Start, stop and free come from any thread
// but must not overlap on one watch, except from inside its callback.
//
// A client may change what its watch waits for with set_events() as its own
// queues fill and empty (a datagram socket asks for writability only while it
// has datagrams to send).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/callback_gate.h"
#include "core/gy_loop.h"
#include "davevar.h"
#include "linux/readiness.h"
#include "platform/fork_guard.h"
#include "stdext/thread_safety.h"

namespace gyre {

class gy_watch;

// How one loop kind watches descriptors: owned by counted references, the
// loop's and each started watch's (a watch may be stopped after its loop is
// gone). Any thread; add and remove come under the watch's lock.
class watch_port : public stdext::ref_counter<> {
 public:
  // Registers `fd` for `events` (epoll bits), telling `target`; stores the
  // registration's id. 0 or an errno.
  virtual int add(int fd, uint32_t events, platform::fd_target* target, uint64_t& id) = 0;
  virtual void remove(uint64_t id, int fd) = 0;
  // What a ready event of the registration `id` of `watch` becomes: its
  // callback at once, on the loop's thread (watch.call), or a delivery task
  // queued from the port's own thread (watch.queue_delivery), after which
  // rearm() arms the one-shot registration again.
  virtual void ready(gy_watch& watch, uint64_t id, int revents) = 0;
  // 0 or an errno.
  virtual int rearm(uint64_t id, int fd, uint32_t events) = 0;
  // Watches the registration for `events` from now on (a one-shot one is
  // armed with them). 0 or an errno.
  virtual int modify(uint64_t id, int fd, uint32_t events) = 0;
};

// What a watch made for the library's own object calls when the descriptor is
// ready: on the loop's thread or a worker of its queue, never twice at once,
// and never once the watch's stop() has returned (a stop from another thread
// waits for a call under way). The client outlives its watch's registration:
// it stops the watch before it goes.
class watch_client {
 public:
  virtual void on_watch(gy_loop& loop, int revents) = 0;

 protected:
  ~watch_client() = default;
};

class gy_watch final : public platform::fd_target, public platform::fork_link {
 public:
  using callback_type = void (*)(gy_watch_opaque* watch, int revents, void* data);

  // A stopped watch with count 0, or null with errno (see gy_watch_create).
  static gy_watch* create(gy_loop* loop, int fd, int events);

  // 0, or -1 with errno.
  int start(callback_type callback, void* data);
  // As start, for a library object that watches for itself: `client` is
  // called in the callback's place, without the observers (the client
  // dispatches its own callbacks, of its own kind).
  int start_client(watch_client* client);
  void stop();
  // What a started or stopped watch waits for from now on (watch_readable,
  // watch_writable, or 0 for only the errors and hang-ups the kernel always
  // tells). 0, or -1 with errno from the epoll set.
  int set_events(int events);
  void set_data(void* data);
  void* data();

  // From the port's thread: the port's ready().
  void on_ready(uint64_t id, uint32_t events) override;
  // The callback through the loop's dispatcher, unless stopped meanwhile or
  // `id` (0: any) is no longer the registration's.
  void call(int revents, uint64_t id);
  // Queues one delivery task to the loop, unless one is in flight; the
  // registration stays disarmed until the delivery's callback has returned.
  void queue_delivery(uint64_t id, int revents);
  // A delivery task's run: the callback, then the registration armed again.
  void deliver(int revents);

  gy_watch_opaque* opaque() noexcept { return reinterpret_cast<gy_watch_opaque*>(this); }
  static gy_watch* from(gy_watch_opaque* watch) noexcept { return reinterpret_cast<gy_watch*>(watch); }

 private:
  gy_watch(gy_loop* loop, int fd, uint32_t events);
  ~gy_watch() override;

  // A host's start (callback and its data) or a client's (no callback, the
  // client as data).
  int start_as(callback_type callback, void* data);
  void unregister_locked() GYRE_REQUIRES(mutex_);

  // Laid out for size (a process may watch many descriptors): the pointers,
  // the 4-byte fields, then the gate with the flags in its tail padding.
  const stdext::ref_weak_ptr<gy_loop> loop_;
  const stdext::ref_count_ptr<watch_port> port_;
  stdext::mutex mutex_;
  callback_type callback_ GYRE_GUARDED_BY(mutex_) = nullptr;  // null for a client's watch
  void* data_ GYRE_GUARDED_BY(mutex_) = nullptr;              // the client, for a client's watch
  uint64_t id_ GYRE_GUARDED_BY(mutex_) = 0;
  const int fd_;
  // Written under mutex_ (set_events); read without it by the passes that
  // tell readiness.
  std::atomic<uint32_t> epoll_events_;
  const int loop_flags_;
  int registered_fd_ GYRE_GUARDED_BY(mutex_) = -1;  // fd_ or the watch's duplicate of it, while registered
  // Its state is under mutex_, which its calls take or require.
  [[no_unique_address]] callback_gate gate_;
  bool active_ GYRE_GUARDED_BY(mutex_) = false;      // started
  bool registered_ GYRE_GUARDED_BY(mutex_) = false;  // registered_fd_ is in an epoll set under id_
  bool in_flight_ GYRE_GUARDED_BY(mutex_) = false;   // a delivery is queued or running

  // Every watch, for fork (fork_guard.h).
  static auto& peers();
  static const bool peers_made_;
};

}  // namespace gyre
