/* SPDX-License-Identifier: MIT */
// A listening socket (gy_listener_*): TCP or Unix-domain, on either kind of
// loop.
//
// Readiness comes from one descriptor watch of the library's own (gy_watch in
// its undispatched form); its callback accepts in batches and tells each
// connection to the host as a gy_callback_connection. A watch's callback
// never overlaps itself, so everything the accepting touches (the spare
// descriptor, the refusal flag) is that callback's alone.
//
// At the descriptor limit the listener closes its spare descriptor, accepts
// and closes every waiting connection, takes the spare again and tells the
// refusal once until an accept succeeds: the connections that caused it no
// longer wait, so the descriptor is not ready again and the loop does not
// spin.
//
// Owned by the host's counted reference (create .. gy_listener_free) and by
// its watch's callback while it runs. It holds its loop weakly. Start, stop
// and free follow the watch's rules: any thread, not overlapping on one
// listener, except from inside its callback.
#pragma once

#include <atomic>

#include "core/gy_loop.h"
#include "core/gy_watch.h"
#include "davevar.h"
#include "platform/fork_guard.h"
#include "stdext/ref_count.h"
#include "stdext/thread_safety.h"

namespace gyre {

class gy_listener final : public stdext::ref_counter<>, public platform::fork_link, private watch_client {
 public:
  // A stopped listener holding the host's reference, or null with errno (see
  // gy_listener_create).
  static stdext::ref_count_ptr<gy_listener> create(gy_loop* loop, const sockaddr* addr, size_t addrlen, int backlog);
  ~gy_listener() override;

  int start(gy_listener_cb callback, void* data);
  void stop();
  // Stops and gives back the host's reference.
  void free();
  int fd() const noexcept { return fd_; }

  // The watch's callback: accepts what waits.
  void accept_ready();
  // The watch's readiness: accept_ready().
  void on_watch(gy_loop&, int) override { accept_ready(); }

  gy_listener_opaque* opaque() noexcept { return reinterpret_cast<gy_listener_opaque*>(this); }
  static gy_listener* from(gy_listener_opaque* listener) noexcept { return reinterpret_cast<gy_listener*>(listener); }

 private:
  gy_listener(gy_loop* loop, int fd, int spare, stdext::ref_count_ptr<gy_watch> watch) noexcept;
  // Every listener, for fork (fork_guard.h).
  static auto& peers();
  static const bool peers_made_;

  // Refuses every waiting connection at the descriptor limit.
  void shed();
  void tell(gy_loop* loop, gy_stream_opaque* stream, int error);

  const stdext::ref_weak_ptr<gy_loop> loop_;
  const int fd_;
  int spare_;              // the watch's callback's alone
  bool refusing_ = false;  // the watch's callback's alone: told since the last accept
  const stdext::ref_count_ptr<gy_watch> watch_;
  std::atomic<bool> stopped_{true};

  stdext::mutex mutex_;
  gy_listener_cb callback_ GYRE_GUARDED_BY(mutex_) = nullptr;
  void* data_ GYRE_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace gyre
