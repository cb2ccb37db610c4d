// SPDX-License-Identifier: MIT
// The run loop's wake-up: sources signalled from any thread, the wake state,
// the eventfd and the spin, and the wait of a pass (run_loop.h says how they
// fit together).
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "linux/run_loop.h"
#include "linux/run_loop_parts.h"
#include "platform/cores.h"
#include "platform/spin_mutex.h"

namespace gyre::platform {
namespace {

// The window every wait spins for, in nanoseconds; negative: chosen per wait.
std::atomic<int64_t> forced_spin_window{-1};

}  // namespace

void run_loop::wake_up() {
  // Read after the caller's signal was published under the lock (see the head
  // comment of run_loop.h).
  int state = wake_.load(std::memory_order_acquire);
  for (;;) {
    if (state == spinning) {
      // The spinning thread sees the claim and makes a pass instead of sleeping.
      if (wake_.compare_exchange_weak(state, polling, std::memory_order_acq_rel, std::memory_order_acquire)) return;
      continue;
    }
    if (state != waiting) return;
    woken_at_.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (wake_.compare_exchange_weak(state, woken, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  const uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void run_loop::set_spin_window_for_testing(std::chrono::nanoseconds window) noexcept {
  forced_spin_window.store(window.count() < 0 ? -1 : static_cast<int64_t>(window.count()), std::memory_order_relaxed);
}

bool run_loop::any_ready_locked() const noexcept {
  return std::any_of(sources_.begin(), sources_.end(), [](const auto& s) { return s->signalled_ && s->may_perform(); });
}

clock::duration run_loop::spin_for(clock::time_point now) noexcept {
  // The spin watches only the wake state; a ready descriptor speaks to epoll.
  if (fd_count_.load(std::memory_order_relaxed) != 0) return clock::duration::zero();
  const int64_t forced = forced_spin_window.load(std::memory_order_relaxed);
  if (forced >= 0) return std::chrono::nanoseconds(forced);
  if (!last_wait_short_) return clock::duration::zero();
  // Read once: this runs before every wait.
  static const int cores = usable_cores();
  if (cores < 3 || awake_run_loops.load(std::memory_order_relaxed) >= cores) return clock::duration::zero();
  if (now - spin_period_start_ >= spin_period) {
    spin_period_start_ = now;
    spin_charged_ = clock::duration::zero();
  }
  const auto left = spin_budget - spin_charged_;
  if (left <= clock::duration::zero()) return clock::duration::zero();
  return std::min<clock::duration>(spin_window, left + spin_free);
}

void run_loop::charge_spin(clock::duration spun) noexcept {
  if (spun > spin_free) spin_charged_ += spun - spin_free;
}

bool run_loop::spin(clock::time_point until) noexcept {
  for (unsigned i = 0;; ++i) {
    if (wake_.load(std::memory_order_acquire) != spinning) return true;
    // The clock costs more than a look at the state: read it now and then.
    if (i % 16 == 15 && clock::now() >= until) {
      int expected = spinning;
      return !wake_.compare_exchange_strong(expected, waiting, std::memory_order_seq_cst);
    }
    GYRE_CPU_RELAX();
  }
}

void run_loop::block(clock::time_point deadline) {
  const auto start = clock::now();
  const auto window = spin_for(start);
  if (window > clock::duration::zero()) {
    wake_.store(spinning, std::memory_order_seq_cst);
    bool ready;
    auto until = std::min(deadline, stdext::saturating_add(start, window));
    {
      stdext::lock_guard lock(mutex_);
      ready = any_ready_locked() || stop_requested_;
      until = std::min(until, earliest_locked());
    }
    const bool claimed = ready || spin(until);
    charge_spin(clock::now() - start);
    if (claimed) {
      wake_.store(polling, std::memory_order_release);
      last_wait_short_ = true;
      return;
    }
    // Unclaimed: the state is `waiting` and the wait goes on as a sleep.
  } else {
    wake_.store(waiting, std::memory_order_seq_cst);
  }
  bool ready;
  {
    stdext::lock_guard lock(mutex_);
    ready = any_ready_locked() || stop_requested_;
  }
  if (!ready) {
    int timeout_ms = -1;
    if (deadline != clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    awake_run_loops.fetch_sub(1, std::memory_order_relaxed);
    harvest(timeout_ms);
    awake_run_loops.fetch_add(1, std::memory_order_relaxed);
  } else if (fd_count_.load(std::memory_order_relaxed) != 0) {
    // Busy with sources: still look at the descriptors, without waiting.
    harvest(0);
  }
  // The wait was short if its work came within the window: a waker's moment,
  // not ours, which comes a wake-up's latency later.
  const bool written = wake_.exchange(polling, std::memory_order_acq_rel) == woken;
  const auto came =
      written ? clock::time_point(clock::duration(woken_at_.load(std::memory_order_relaxed))) : clock::now();
  last_wait_short_ = came - start <= spin_window;
}

void run_loop::harvest(int timeout_ms) noexcept {
  // The wake-up and the timer need nothing here: the pass looks at sources
  // and the clock. Ready descriptors are kept for the pass to tell.
  epoll_event events[64];
  const int n = ::epoll_wait(epoll_fd_, events, 64, timeout_ms);
  if (n <= 0 || fd_count_.load(std::memory_order_relaxed) == 0) return;
  stdext::lock_guard lock(mutex_);
  for (int i = 0; i < n; ++i) {
    const uint64_t id = events[i].data.u64;  // epoll_event is packed: copied out, not bound
    if (const fd_slots::slot* w = fds_.find(id)) ready_fds_.push_back({w->target, id, events[i].events});
  }
}

// ---- run_loop_source --------------------------------------------------------

stdext::ref_count_ptr<run_loop_source> run_loop_source::create(int order, const run_loop_source_context& context) {
  return stdext::ref_count_ptr<run_loop_source>(new run_loop_source(order, context));
}

void run_loop_source::signal() {
  if (!run_loop_) return;
  stdext::lock_guard lock(run_loop_->mutex_);
  if (valid_) signalled_ = true;
}

void run_loop_source::invalidate() {
  if (!run_loop_) {
    valid_ = false;
    return;
  }
  stdext::ref_count_ptr<run_loop_source> registration;  // dropped after the lock
  stdext::lock_guard lock(run_loop_->mutex_);
  registration = detach_locked();
}

bool run_loop_source::invalidate_or_hand_off() {
  if (!run_loop_) {
    valid_ = false;
    return true;
  }
  stdext::ref_count_ptr<run_loop_source> registration;  // dropped after the lock
  stdext::lock_guard lock(run_loop_->mutex_);
  // Performs start under this lock, so "not performing" stays true until the
  // source is invalid.
  if (performing_ > 0) {
    hand_off_ = true;
    return false;
  }
  registration = detach_locked();
  return true;
}

stdext::ref_count_ptr<run_loop_source> run_loop_source::detach_locked() noexcept {
  if (!valid_) return nullptr;
  valid_ = false;
  signalled_ = false;
  hand_off_ = false;
  at_thread_end_ = false;
  auto& sources = run_loop_->sources_;
  auto it = std::find_if(sources.begin(), sources.end(), [this](const auto& s) { return s.get() == this; });
  if (it == sources.end()) return nullptr;
  stdext::ref_count_ptr<run_loop_source> registration = std::move(*it);
  sources.erase(it);
  return registration;
}

bool run_loop_source::hand_off_at_thread_end() {
  if (!run_loop_) return true;
  stdext::lock_guard lock(run_loop_->mutex_);
  if (valid_) at_thread_end_ = true;
  if (ended_with_thread_ && performing_ > 0) {
    hand_off_ = true;  // the thread is still telling the source of its end
    return true;
  }
  return !ended_with_thread_;
}

}  // namespace gyre::platform
