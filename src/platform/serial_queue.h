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

namespace gyre::platform {

// Made by queue::create, counted like every queue; its work runs on the pool.
class serial_queue final : public queue {
 private:
  friend class queue;  // create()

  // A serial queue's entries: blocks of records in a singly linked chain.
  // Submitters append under the queue's producers_ lock; the one worker that
  // drains the queue takes from the front without a lock, so its reads move
  // the submitters' lines to it once per line, not a lock's line per task. An
  // entry is published by the store of its block's lap into its slot; a
  // block's link is stored before its first entry. A drained block gets the
  // next lap (which unpublishes its slots at once) and goes to the spares,
  // which submits take all at once when they need a block: a queue that
  // keeps some depth reuses its blocks and their pages, and after a burst it
  // keeps at most 2 * max_spares of them.
  class chain {
   public:
    chain() = default;
    ~chain();
    chain(const chain&) = delete;
    chain& operator=(const chain&) = delete;

    // Submitters, one at a time. Throws std::bad_alloc, leaving the chain as
    // it was, when a block cannot be made.
    void push(task_record t, bool member);
    // The draining worker: the entry at the front, if one is published.
    bool pop(entry& e) noexcept;
    // Entries taken so far; the draining worker's.
    uint64_t popped() const noexcept { return popped_; }

   private:
    struct slot {
      void (*fn)(void*);
      void* arg;
      std::atomic<uint32_t> lap;  // the block's lap once published
      bool member;
    };
    struct block {
      static constexpr size_t capacity = (4096 - 2 * sizeof(void*)) / sizeof(slot);
      slot slots[capacity] = {};
      std::atomic<block*> next{nullptr};  // in the chain, or among the spares
      uint32_t lap = 1;                   // changed by the worker only, while no submitter has the block
    };
    static constexpr size_t max_spares = 8;
    // The draining worker gives a used block to the spares, or frees it.
    void recycle(block* used) noexcept;
    // Slots this far ahead of the one written are fetched for writing: a
    // submit then does not wait for the line the worker last read.
    static constexpr size_t write_ahead = 16;

    // The submitters' end, and the spares they took.
    block* tail_ = nullptr;
    size_t tail_index_ = 0;
    block* taken_spares_ = nullptr;
    // The worker's end, on a line of its own. head_ is set by the first push,
    // before the queue was ever handed to a worker.
    alignas(64) block* head_ = nullptr;
    size_t head_index_ = 0;
    uint64_t popped_ = 0;
    size_t spares_given_ = 0;  // on spares_ since it was last empty
    // Pushed by the worker alone and taken whole by a submit: no ABA.
    std::atomic<block*> spares_{nullptr};
  };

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
  chain entries_;  // pushed to under producers_, popped by the worker alone
};

}  // namespace gyre::platform
