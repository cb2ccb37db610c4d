/* SPDX-License-Identifier: MIT */
// An async handle: any thread posts it, its callback runs on the loop.
//
// Owned by the host (gy_async_create .. gy_async_free) and, while a run is
// queued, by the loop that queued it; at most one run is queued at a time, so
// posts made before a run starts coalesce into it. The handle holds only a
// weak reference to its loop and upgrades it when it may queue a run and for
// each run; a post to a handle whose loop is gone does nothing.
//
// On a loop that paces (a thread loop: gy_loop::hot_pace) a hot handle, one
// posted again while its callback ran, runs again no sooner than the pace
// after its callback returned: the next run waits on the loop's timer
// (gy_loop::submit_at), its flag still set, so the posts meanwhile stay
// plain loads. A loop that spins for new work would otherwise run a
// hammered handle once per few posts, each run taking the flag's line from
// every poster; a sleeping loop's wake-up paces it the same way. A handle
// posted while its callback is not running runs at once.
//
// post may be called from any thread; run is called by the loop on its
// thread (or its fiber's queue). callback and data are single words that any
// thread may read or write. free (gy_async_free) closes the handle's call
// gate, so the host's callback never starts after it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include "core/call_gate.h"
#include "core/gy_loop.h"
#include "stdext/time.h"

// ThreadSanitizer does not model fences, so under it the handle orders a
// post against a run with seq_cst operations on the flag itself instead of
// the fence pair (see run_queued()): the same hand-off, which it can check.
#if defined(__SANITIZE_THREAD__)
#define GYRE_ASYNC_FENCELESS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GYRE_ASYNC_FENCELESS 1
#endif
#endif

namespace gyre {

class gy_async_impl final : public gy_task {
 public:
  using callback_type = void (*)(gy_async_opaque*);

  explicit gy_async_impl(gy_loop* loop);

  // A post is run_queued(), then queue_run() when it finds none queued.
  //
  // The fast path, inline: a plain load of a line that stays shared in every
  // poster's cache while a run is queued. It pairs with the fence after the
  // clear in run(): the two fences order [this post's writes; the load]
  // against [the clear; the callback's reads], so if this load still sees the
  // flag set, the run that clears it later sees everything written before
  // this post, and the post may end here. A post that sees it clear queues a
  // run with a read-modify-write and the loop's lock, which publish on their
  // own. Such a post never touches the loop's count, so hammering threads do
  // not contend on it.
  //
  // Under ThreadSanitizer the load is a compare-exchange that writes the set
  // flag back: a read-modify-write, seq_cst, whose write the run's clearing
  // exchange reads (read-modify-writes of one atomic are totally ordered),
  // so the post's writes happen before the callback as the fences order them.
  bool run_queued() noexcept {
#if defined(GYRE_ASYNC_FENCELESS)
    bool set = true;
    return posted_.compare_exchange_strong(set, true, std::memory_order_seq_cst);
#else
    post_side_fence();
    return posted_.load(std::memory_order_relaxed);
#endif
  }
  // The slow path: the flag was clear when run_queued() looked.
  void queue_run();
  void run() override;
  // Replaces the callback with nop and closes the gate: see call_gate.
  void free();

  // The pace of a thread loop.
  static constexpr std::chrono::nanoseconds hot_pace = std::chrono::microseconds(50);

  void set_callback(callback_type cb) noexcept { callback_.store(cb, std::memory_order_relaxed); }
  void set_data(void* data) noexcept { data_.store(data, std::memory_order_relaxed); }
  void* data() const noexcept { return data_.load(std::memory_order_relaxed); }

  static void nop(gy_async_opaque*) {}

  gy_async_opaque* opaque() noexcept { return reinterpret_cast<gy_async_opaque*>(this); }
  static gy_async_impl* from(gy_async_opaque* async) noexcept { return reinterpret_cast<gy_async_impl*>(async); }

 private:
  // Clears the flag just before the callback runs, ordered against the posts
  // that still saw it set (see run_queued()).
  void clear_posted() noexcept {
#if defined(GYRE_ASYNC_FENCELESS)
    posted_.exchange(false, std::memory_order_seq_cst);
#else
    posted_.store(false);
    run_side_fence();
#endif
  }

#if !defined(GYRE_ASYNC_FENCELESS)
  // Whether run_side_fence() makes every running thread of the process fence
  // (an expedited membarrier), so that post_side_fence() need not.
  static const bool asymmetric_fences;

  static void post_side_fence() noexcept {
    if (asymmetric_fences) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
  }

  static void run_side_fence() noexcept;
#endif
  // First what a run writes (the task's count before them, the gate, the
  // pace), then what posts and runs only read, then the flag, a cache line's
  // width past the last of those writes: posts that find the flag set only
  // read its line, and no run's write elsewhere in the handle takes that line
  // from every poster's cache. Spaced, not aligned: an aligned allocation
  // would cost the handle a line or two of padding.
  call_gate gate_;
  // When a hot handle's next run may start (0: at once). The loop's thread.
  stdext::steady_clock::time_point not_before_{};
  std::atomic<callback_type> callback_{nop};
  const stdext::ref_weak_ptr<gy_loop> loop_;
  std::atomic<void*> data_{nullptr};
  const std::chrono::nanoseconds pace_;  // the loop's hot_pace
  const int loop_flags_;
  static constexpr std::size_t line = 64;
  [[maybe_unused]] const char
      spacing_[line - sizeof(callback_) - sizeof(loop_) - sizeof(data_) - sizeof(pace_) - sizeof(loop_flags_)]{};
  // True from the post that queues a run until that run begins.
  std::atomic<bool> posted_{false};
};

}  // namespace gyre
