// SPDX-License-Identifier: MIT
#include "core/gy_async.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/debug.h"

namespace gyre {

#if !defined(GYRE_ASYNC_FENCELESS)
// The fence pair that orders a post's earlier writes against a run's clearing
// of the flag (see run_queued()). Where the kernel offers an expedited membarrier,
// the run pays for both sides: the system call makes every running thread of
// the process execute a full barrier, so the posting side needs only to keep
// the compiler from moving its writes past its load. Registered once, when
// the library is loaded, so every post and run agree on which pair is used.
const bool gy_async_impl::asymmetric_fences =
    ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;

void gy_async_impl::run_side_fence() noexcept {
  if (!asymmetric_fences || ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}
#endif

gy_async_impl* gy_loop::create_async() { return new gy_async_impl(this); }

gy_async_impl::gy_async_impl(gy_loop* loop) : loop_(loop), pace_(loop->hot_pace()), loop_flags_(loop->flag()) {}

void gy_async_impl::queue_run() {
  // Of the posts that found the flag clear, only the one that sets it goes on
  // to the loop's count, so that they do not all contend on it.
  bool expected = false;
  if (!posted_.compare_exchange_strong(expected, true)) return;
  stdext::ref_count_ptr<gy_loop> loop = loop_.lock();
  if (!loop) {
    posted_.store(false);
    GYRE_DEBUG_ASSERT(loop_flags_, false, "");
    return;
  }
  gy_loop* const target = loop.get();
  // A final release may still run here, on the posting thread, when the
  // host's last one came meanwhile.
  target->submit_and_release(std::move(loop), this);
}

void gy_async_impl::run() {
  const stdext::ref_count_ptr<gy_loop> loop = loop_.lock();
  if (!loop) {
    GYRE_DEBUG_ASSERT(loop_flags_, false, "");
    posted_.store(false);
    return;
  }
  if (not_before_ != stdext::steady_clock::time_point{}) {
    if (stdext::steady_clock::now() < not_before_) {
      loop->submit_at(this, not_before_);
      return;
    }
    not_before_ = {};
  }
  const callback_type cb = callback_.load(std::memory_order_relaxed);
  // The flag is cleared after the before-callbacks and just before the
  // callback, so a post from the callback, an after-callback or any thread
  // from here on queues one more run.
  loop->dispatcher().dispatch(gy_callback_async, this, untyped(cb), [this] {
    clear_posted();
    // The callback read above is only what the observers are told: a free
    // may have come while they ran.
    gate_.call([this] { callback_.load(std::memory_order_relaxed)(opaque()); });
  });
  // Set again: a post came while the callback ran (the callback may have
  // freed the handle, but the loop's reference keeps it until run returns).
  if (pace_ != std::chrono::nanoseconds::zero() && posted_.load(std::memory_order_relaxed)) {
    not_before_ = stdext::steady_clock::now() + pace_;
  }
}

void gy_async_impl::free() {
  // The observers of a run still queued are told of a callback that does
  // nothing.
  set_callback(nop);
  gate_.close();
}

}  // namespace gyre
