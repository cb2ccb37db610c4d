/* SPDX-License-Identifier: MIT */
// Helpers of the stress tests (and the random driver): sizes that shrink
// under sanitizers, a probe that tells when a loop is destroyed, and an io
// loop running on a thread of its own.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/gy_loop.h"
#include "davevar.h"
#include "test_util.h"

namespace stress {

#if defined(__SANITIZE_THREAD__)
#define DAVEVAR_STRESS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DAVEVAR_STRESS_TSAN 1
#endif
#endif

// The share of the full sizes a run uses: DAVEVAR_STRESS_SCALE when set,
// else all of them, and half under ThreadSanitizer, which slows the busiest
// tests down some fivefold (the full label took 21 s on two cores there).
inline double size_scale() {
  if (const char* s = std::getenv("DAVEVAR_STRESS_SCALE")) {
    const double v = std::atof(s);
    if (v > 0) return v;
  }
#if defined(DAVEVAR_STRESS_TSAN)
  return 0.5;
#else
  return 1.0;
#endif
}

// `full` scaled down, never below `least`.
inline long sized(long full, long least = 1) {
  return std::max(least, static_cast<long>(static_cast<double>(full) * size_scale()));
}

inline long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

// Tells when a loop has been destroyed: the living loop keeps one count on
// its control block, the probe another. Other weak holders (async handles,
// fiber timers, file tasks) must be gone before destroyed() can hold.
class lifetime_probe {
 public:
  lifetime_probe() = default;
  explicit lifetime_probe(gy_loop_opaque* loop) { watch(loop); }
  lifetime_probe(const lifetime_probe&) = delete;
  lifetime_probe& operator=(const lifetime_probe&) = delete;
  ~lifetime_probe() {
    if (block_) block_->release();
  }
  void watch(gy_loop_opaque* loop) {
    block_ = gyre::gy_loop::from(loop)->ctrl();
    block_->add_ref();
  }
  bool destroyed() const { return block_ == nullptr || block_->ref_count() == 1; }

 private:
  stdext::ref_ctrl_block<>* block_ = nullptr;
};

// An io loop on a thread of its own, inside gy_loop_run until this object
// goes; the thread then gives back the loop's last reference (only after
// gy_loop_stop has returned: a caller must keep the loop alive across a call).
class io_loop_thread {
 public:
  explicit io_loop_thread(int flags = loop_io) {
    thread_ = std::thread([this, flags] {
      tid_ = thread_id();
      gy_loop_opaque* loop = gy_loop_create(flags);
      loop_.store(loop);
      ready_ = true;
      if (loop == nullptr) return;
      gy_loop_run(loop);
      // The stopping thread uses the loop until gy_loop_stop returns.
      while (!stop_returned_.load()) std::this_thread::yield();
      gy_loop_release(loop);
    });
    while (!ready_.load()) std::this_thread::yield();
  }
  io_loop_thread(const io_loop_thread&) = delete;
  io_loop_thread& operator=(const io_loop_thread&) = delete;
  ~io_loop_thread() {
    if (gy_loop_opaque* loop = loop_.load()) gy_loop_stop(loop, 0);
    stop_returned_ = true;
    thread_.join();
  }
  gy_loop_opaque* loop() const { return loop_.load(); }
  long tid() const { return tid_; }

 private:
  std::atomic<gy_loop_opaque*> loop_{nullptr};
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_returned_{false};
  long tid_ = 0;
  std::thread thread_;
};

}  // namespace stress
