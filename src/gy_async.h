/* SPDX-License-Identifier: MIT */
// An async handle: any thread posts it, its callback runs on the loop.
//
// Owned by the host (gy_async_create .. gy_async_free) and, while a run is
// queued, by the loop that queued it; at most one run is queued at a time, so
// posts made before a run starts coalesce into it. The handle holds only a
// weak reference to its loop and upgrades it when it may queue a run and for
// each run; a post to a handle whose loop is gone does nothing.
//
// post may be called from any thread; run is called by the loop on its
// thread (or its fiber's queue). callback and data are single words that any
// thread may read or write. free (gy_async_free) closes the handle's call
// gate, so the host's callback never starts after it returns.
#pragma once

#include <atomic>

#include "call_gate.h"
#include "gy_loop.h"

namespace gyre {

class gy_async_impl final : public gy_task {
 public:
  using callback_type = void (*)(gy_async_opaque*);

  explicit gy_async_impl(gy_loop* loop);

  void post();
  void run() override;
  // Replaces the callback with nop and closes the gate: see call_gate.
  void free();

  void set_callback(callback_type cb) noexcept { callback_.store(cb, std::memory_order_relaxed); }
  void set_data(void* data) noexcept { data_.store(data, std::memory_order_relaxed); }
  void* data() const noexcept { return data_.load(std::memory_order_relaxed); }

  static void nop(gy_async_opaque*) {}

  gy_async_opaque* opaque() noexcept { return reinterpret_cast<gy_async_opaque*>(this); }
  static gy_async_impl* from(gy_async_opaque* async) noexcept { return reinterpret_cast<gy_async_impl*>(async); }

 private:
  std::atomic<callback_type> callback_{nop};
  const stdext::ref_weak_ptr<gy_loop> loop_;
  std::atomic<void*> data_{nullptr};
  // True from the post that queues a run until that run begins.
  std::atomic<bool> posted_{false};
  call_gate gate_;
  const int loop_flags_;
};

}  // namespace gyre
