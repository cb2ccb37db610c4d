/* SPDX-License-Identifier: MIT */
// Timer sources: a handler that runs on a queue at a time, or every interval.
//
// Every function may be called from any thread. A source is counted: create
// hands out the creator's reference. One timer thread serves every source; a
// handler never overlaps itself, and firings that come while it is still
// queued or running are folded into one. A source holds its queue and what
// its handler needs until the source is destroyed, and a running or queued
// firing holds the source: a handler may outlive a cancel or the last
// release, never the objects it uses.
//
// A schedule made while the timer thread cannot be started is kept; it fires
// once a later schedule has started the thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/dispatch_queue.h"
#include "stdext/ref_count.h"

namespace gyre::platform {

class timer_source final : public stdext::ref_counter<> {
 public:
  // A time that never comes: a schedule for it never fires.
  static constexpr steady_time never = steady_time::max();

  // A new, inactive source whose handler runs on `target` as a detached
  // task. `keep` (may be null) is held for the handler's argument until the
  // source is destroyed.
  static stdext::ref_count_ptr<timer_source> create(queue* target, const task_record& handler,
                                                    stdext::ref_counter<>* keep);

  // Firings are delivered from now on. Once per source.
  void activate();
  // Replaces the schedule: one firing at `when` (schedule_once), or the
  // first at `first` and then one every `every` with missed ones skipped. A
  // firing of the old schedule that has not started is dropped. Firings are
  // never early, and late only by the time the pool takes.
  void schedule_once(steady_time when) { schedule(when, stdext::steady_clock::duration::zero()); }
  void schedule_repeating(steady_time first, stdext::steady_clock::duration every) { schedule(first, every); }
  // No handler starts after the call; a running one finishes. Idempotent.
  void cancel();

 private:
  friend class timer_service;

  timer_source(queue* target, const task_record& handler, stdext::ref_counter<>* keep) noexcept;
  ~timer_source() override;

  void schedule(steady_time first, stdext::steady_clock::duration every);
  // The timer thread, at an expiry.
  void expired();
  void schedule_firing();
  static void fire(void* context);

  queue* const queue_;
  const task_record handler_;
  stdext::ref_counter<>* const keep_;
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> fires_{0};   // expiries not yet handed to the handler
  std::atomic<bool> queued_{false};  // a firing is queued or running

  // Guarded by the timer service's mutex.
  bool active_ = false;
  bool armed_ = false;  // has a schedule
  steady_time deadline_{};
  stdext::steady_clock::duration interval_{0};  // 0: once
  uint64_t order_ = 0;                          // breaks ties between equal deadlines
  size_t heap_index_ = not_in_heap;
  static constexpr size_t not_in_heap = std::numeric_limits<size_t>::max();
};

}  // namespace gyre::platform
