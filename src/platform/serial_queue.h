/* SPDX-License-Identifier: MIT */
// A serial queue: its functions run one at a time, in submit order, on one
// worker at a time (dispatch_queue.h says what every queue guarantees).
//
// Submitters fill its chain under the base's producers_ lock; under that
// lock a submit also sees whether the queue is with the pool or a worker (the
// submit that finds it idle hands it over) and whether it holds its group and
// owner (the member submit that finds it not holding takes them before its
// entry can run). The worker takes the lock only once it finds nothing more,
// to mark the queue idle and let the group and owner go: the hold lasts from
// the first member task to the moment the queue has nothing queued or
// running at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/dispatch_queue.h"
#include "platform/task_chain.h"

namespace gyre::platform {

// Made by queue::create, counted like every queue; its work runs on the pool.
class serial_queue final : public queue {
 private:
  friend class queue;  // create()

  serial_queue(group* members, queue_owner* owner) noexcept;
  ~serial_queue() override;

  void push_entry(task_record t, bool member) override;
  void after_fork_in_child() override GYRE_NO_THREAD_SAFETY_ANALYSIS;
  void drain() override;
  bool running() const noexcept override;

  // The worker looks at the clock after this many functions.
  static constexpr size_t turn_check = 64;
  static constexpr auto turn = std::chrono::microseconds(500);

  // producers_ is taken by each submit, and by the worker only once it finds
  // the queue empty (see drain), never per task: the line stays with the
  // submitters while the worker runs what they publish.
  uint64_t pushed_ GYRE_GUARDED_BY(producers_) = 0;
  // With the pool or a worker, which holds a reference: set by the submit
  // that finds it clear, which hands the queue over; cleared by the worker
  // once every pushed entry has been taken.
  bool scheduled_ GYRE_GUARDED_BY(producers_) = false;
  // Counts in its group and holds its owner: set by the first member submit
  // after the queue was idle, before its entry can run; cleared with
  // scheduled_, when the worker lets them go.
  bool held_ GYRE_GUARDED_BY(producers_) = false;
  // While a worker drains the queue. Written by the worker.
  std::atomic<bool> draining_{false};
  task_chain entries_;  // pushed to under producers_, popped by the worker alone
};

}  // namespace gyre::platform
