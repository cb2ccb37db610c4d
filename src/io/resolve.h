/* SPDX-License-Identifier: MIT */
// One name resolution (gy_resolve_host, gy_resolve_address): getaddrinfo or
// getnameinfo on a worker of the pool, the host's callback on the loop.
//
// The system call runs on a process-wide concurrent fiber made on first use,
// inside a blocking scope (it may wait seconds for a name server), so one slow
// name holds one worker and the pool grows around it. Its result is handed
// to the loop as one task, which calls the host's callback through the
// loop's dispatcher as a gy_callback_resolve: on a thread loop and a fiber
// loop alike, since both only see a submitted task.
//
// Owned by the host's counted reference (created .. gy_resolve_free), by the
// worker step while it is posted and by the completion while it is queued or
// running. Holds its loop weakly: a completion whose loop is gone is never
// made. `mutex_` guards the state below it and is never held while host code
// runs; free() marks the resolution dropped under it, and the completion
// enters the callback only under it, so no callback starts once free has
// returned, and one running elsewhere is waited for (the gate).
//
// A library object that resolves for itself (a connect by name) is told
// through a resolve_client instead, undispatched: the object dispatches its
// own callback to the host.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <string>

#include "core/callback_gate.h"
#include "core/gy_loop.h"
#include "davevar.h"
#include "platform/fork_guard.h"
#include "stdext/ref_count.h"
#include "stdext/thread_safety.h"

namespace gyre::io {

// What a resolution started for the library's own object calls in the host
// callback's place, on the loop, once, never after drop() has returned.
class resolve_client {
 public:
  // `status` as getaddrinfo gives it, `error` the errno of an EAI_SYSTEM;
  // `list` valid during the call.
  virtual void on_resolved(int status, int error, const addrinfo* list) = 0;

 protected:
  ~resolve_client() = default;
};

class resolve final : public stdext::ref_counter<>, public platform::fork_link {
 public:
  using host_callback = void (*)(gy_resolve_opaque*, int status, const addrinfo* list, void* data);
  using address_callback = void (*)(gy_resolve_opaque*, int status, const char* host, const char* service, void* data);

  // The caller's reference to a resolution already posted to the worker.
  // Throws std::bad_alloc, making nothing that runs.
  static stdext::ref_count_ptr<resolve> start_host(gy_loop* loop, const char* host, const char* service,
                                                   const addrinfo* hints, host_callback callback, void* data);
  static stdext::ref_count_ptr<resolve> start_host(gy_loop* loop, const char* host, const char* service,
                                                   const addrinfo* hints, resolve_client* client);
  static stdext::ref_count_ptr<resolve> start_address(gy_loop* loop, const sockaddr* address, socklen_t size, int flags,
                                                      address_callback callback, void* data);

  void set_data(void* data);
  void* data();
  // Drops the callback for good (see the class comment).
  void drop();

  gy_resolve_opaque* opaque() noexcept { return reinterpret_cast<gy_resolve_opaque*>(this); }
  static resolve* from(gy_resolve_opaque* r) noexcept { return reinterpret_cast<resolve*>(r); }

  ~resolve() override;

 private:
  class worker_step;
  class completion;

  resolve(gy_loop* loop, void* data) noexcept;
  void ask(const char* host, const char* service, const addrinfo* hints);
  // Every resolution, for fork (fork_guard.h).
  static auto& peers();
  static const bool peers_made_;
  void post();
  // On the worker: the system call, then the completion handed to the loop.
  void look_up();
  // On the loop: the host's callback, unless dropped.
  void complete();

  const stdext::ref_weak_ptr<gy_loop> loop_;
  const int loop_flags_;
  // Set before the worker step is posted, read by it and by the completion
  // after the loop's submit has published its stores.
  bool by_name_ = true;
  bool has_host_ = false, has_service_ = false;
  std::string host_, service_;  // the question, then getnameinfo's answer
  addrinfo hints_{};
  sockaddr_storage address_{};
  socklen_t address_size_ = 0;
  int ni_flags_ = 0;
  host_callback host_callback_ = nullptr;
  address_callback address_callback_ = nullptr;
  resolve_client* client_ = nullptr;
  int status_ = 0;
  int error_ = 0;  // errno of an EAI_SYSTEM
  addrinfo* list_ = nullptr;

  stdext::mutex mutex_;
  void* data_ GYRE_GUARDED_BY(mutex_);
  bool dropped_ GYRE_GUARDED_BY(mutex_) = false;
  callback_gate gate_;  // its state is under mutex_
};

}  // namespace gyre::io
