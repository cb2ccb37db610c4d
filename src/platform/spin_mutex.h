/* SPDX-License-Identifier: MIT */
// A lock for critical sections of a few stores that several threads contend
// for (a queue's push and swap). A waiter spins with back-off, then yields
// should the holder have been preempted, rather than sleep in the kernel:
// with a sleeping mutex every contended push costs the pusher and the holder
// a system call each. Acquire and release orderings, which ThreadSanitizer
// follows. Not for sections that run host code or may block.
#pragma once

#include <atomic>
#include <thread>

#include "stdext/thread_safety.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GYRE_CPU_RELAX() _mm_pause()
#elif defined(__aarch64__)
#define GYRE_CPU_RELAX() asm volatile("yield")
#else
#define GYRE_CPU_RELAX() std::atomic_signal_fence(std::memory_order_seq_cst)
#endif

namespace gyre::platform {

class GYRE_CAPABILITY("mutex") spin_mutex {
 public:
  void lock() noexcept GYRE_ACQUIRE() {
    // Backing off after each lost race keeps the waiters from pulling the
    // line away from the holder, who must write it again to unlock. The cap
    // is long enough that with several submitters the holder usually takes
    // the lock again for its next push while the line is still its own.
    int backoff = 1;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      do {
        if (backoff <= max_backoff) {
          for (int i = 0; i < backoff; ++i) GYRE_CPU_RELAX();
          backoff *= 2;
        } else {
          std::this_thread::yield();
        }
      } while (locked_.load(std::memory_order_relaxed));
    }
  }
  void unlock() noexcept GYRE_RELEASE() { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int max_backoff = 256;
  std::atomic<bool> locked_{false};
};

}  // namespace gyre::platform
