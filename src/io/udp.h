/* SPDX-License-Identifier: MIT */
// A UDP socket (gy_udp_create) on either kind of loop.
//
// Readiness comes from one watch of the library's own (gy_watch, with the
// socket as its watch_client), so the run loop's epoll set serves a thread loop and the readiness
// service a fiber loop, and the watch's promise that its callback never runs
// twice at once covers every callback of the socket: each one is dispatched
// from inside the watch's callback, as a gy_callback_datagram. The watch asks
// for readability while the socket receives and for writability while sends
// are queued, nothing otherwise.
//
// Sends are copied into the queue by any thread and leave from the watch's
// callback, all queued ones in one sendmmsg; received datagrams are taken in
// batches with recvmmsg into the socket's own buffers. Datagrams of a batch
// that a stop from a callback left undelivered are kept, and delivered first
// once the socket receives again (the watch then asks for writability too,
// which a UDP socket has at once, so that a pass comes without a new
// datagram).
//
// Owned by the host's counted reference (create .. gy_udp_free) and, while
// the watch's callback runs, by that callback. `mutex_` guards the state
// below it; it is never held while host code runs, and it is taken before the
// watch's, never after. The descriptor is closed by close(), once the watch
// is stopped: after the watch's callback has returned, or, from inside it,
// with the callback bailing out at its next look at `closed_`.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "core/gy_loop.h"
#include "core/gy_watch.h"
#include "davevar.h"
#include "platform/fork_guard.h"
#include "stdext/ref_count.h"
#include "stdext/thread_safety.h"

namespace gyre::io {

class udp final : public stdext::ref_counter<>, public platform::fork_link, private watch_client {
 public:
  using send_callback = void (*)(gy_udp_opaque*, long long result, void* data);
  using recv_callback = void (*)(gy_udp_opaque*, long long result, const gy_udp_datagram* datagram, void* data);

  // The caller's reference, or null with errno (see gy_udp_create).
  static stdext::ref_count_ptr<udp> create(gy_loop* loop, int family);

  int bind(const sockaddr* address, socklen_t size, int flags);
  int local_address(sockaddr* address, socklen_t* size);
  int fd() const noexcept { return fd_; }
  int send(const gy_buf_t* bufs, size_t count, const sockaddr* address, socklen_t size, send_callback callback,
           void* data);
  // The bytes of datagrams queued and not yet handed to the kernel.
  size_t queued() const noexcept { return queued_bytes_.load(std::memory_order_relaxed); }
  void set_send_limit(size_t limit) noexcept { limit_.store(limit, std::memory_order_relaxed); }
  int recv_start(size_t buffer_size, recv_callback callback, void* data);
  void recv_stop();
  int set_membership(const char* group, const char* interface_address, bool join);
  int set_multicast_interface(const char* interface_address);
  int set_option(int level, int name, int value);
  int set_multicast_option(int v4_name, int v6_name, int value);
  void set_data(void* data);
  void* data();
  // Stops everything and closes the descriptor (see the class comment).
  void close();

  gy_udp_opaque* opaque() noexcept { return reinterpret_cast<gy_udp_opaque*>(this); }
  static udp* from(gy_udp_opaque* u) noexcept { return reinterpret_cast<udp*>(u); }

 private:
  struct outgoing {
    sockaddr_storage address;
    socklen_t address_size;
    std::unique_ptr<char[]> bytes;
    size_t size;
    send_callback callback;
    void* data;
  };
  // The receive buffers, made at the first start and kept.
  struct batch;

  udp(gy_loop* loop, int family, int fd, gy_watch* watch) noexcept;
  ~udp() override;
  // A datagram's failed receive or send, under loop_debug.
  void log_failure(const char* what, int error) const;

  void on_watch(gy_loop& loop, int revents) override;
  // Both return false once the socket is closed from one of its callbacks.
  bool flush(gy_loop* loop);
  bool receive(gy_loop* loop);
  // One recvmmsg into batch_; a failure goes to the receive callback.
  bool take_batch(gy_loop* loop);
  // The watch's events for what is wanted now.
  void update_events_locked() GYRE_REQUIRES(mutex_);

  const stdext::ref_weak_ptr<gy_loop> loop_;
  const int family_;
  const int loop_flags_;
  const int fd_;
  const stdext::ref_count_ptr<gy_watch> watch_;

  // Changed under mutex_, read without it by queued().
  std::atomic<size_t> queued_bytes_{0};
  std::atomic<size_t> limit_{0};

  stdext::mutex mutex_;
  std::deque<outgoing> queue_ GYRE_GUARDED_BY(mutex_);
  recv_callback recv_callback_ GYRE_GUARDED_BY(mutex_) = nullptr;
  void* recv_data_ GYRE_GUARDED_BY(mutex_) = nullptr;
  size_t buffer_size_ GYRE_GUARDED_BY(mutex_) = 0;
  bool receiving_ GYRE_GUARDED_BY(mutex_) = false;
  bool leftovers_ GYRE_GUARDED_BY(mutex_) = false;  // batch_ holds undelivered datagrams
  bool closed_ GYRE_GUARDED_BY(mutex_) = false;
  int events_ GYRE_GUARDED_BY(mutex_) = 0;
  void* data_ GYRE_GUARDED_BY(mutex_) = nullptr;
  // Touched only by the watch's callback (one at a time), and by the
  // destructor.
  std::unique_ptr<batch> batch_;

  // Every socket, for fork (fork_guard.h).
  static auto& peers();
  static const bool peers_made_;
};

}  // namespace gyre::io
