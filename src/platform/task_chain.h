/* SPDX-License-Identifier: MIT */
// The entries of a queue (dispatch_queue.h): blocks of task records in a
// singly linked chain, filled by submitters one at a time under their lock
// and read by one consumer at a time without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "stdext/task_record.h"

namespace gyre::platform {

// One queued function; `member` when it counts in the queue's group and runs
// through its owner.
struct queued_task {
  stdext::task_record t;
  bool member;
};

// Submitters append under a lock of the queue's; the consumer takes from the
// front without it (a serial queue's one worker, or a concurrent queue's
// workers one at a time under their own lock), so the consumer's reads move
// the submitters' lines to it once per line, not a lock's line per task. An
// entry is published by the store of its block's lap into its slot; a
// block's link is stored before its first entry. A drained block gets the
// next lap (which unpublishes its slots at once) and goes to the spares,
// which submits take all at once when they need a block: a queue that keeps
// some depth reuses its blocks and their pages, and after a burst it keeps
// at most 2 * max_spares of them.
//
// The consumer's place is its block and the count of entries it has taken,
// each written in one store (a block knows the count at its first slot): a
// fork's child, which may find the consumer stopped between any two of its
// instructions, always finds a place that is whole.
class task_chain {
 public:
  task_chain() = default;
  ~task_chain();
  task_chain(const task_chain&) = delete;
  task_chain& operator=(const task_chain&) = delete;

  // Submitters, one at a time. Throws std::bad_alloc, leaving the chain as
  // it was, when a block cannot be made.
  void push(stdext::task_record t, bool member) {
    make_room();
    put(t, member);
  }
  // The same in two steps, for a submitter that must count the entry after
  // it is sure to fit and before the consumer can see it: make_room throws
  // as push does, and the put that follows it cannot fail.
  void make_room() {
    if (tail_ == nullptr || tail_index_ == block::capacity) add_block();
  }
  void put(stdext::task_record t, bool member) noexcept;
  // The consumer: the entry at the front, if one is published.
  bool pop(queued_task& e) noexcept;
  // The consumer: whether an entry is published at the front.
  bool ready() const noexcept;
  // Entries taken so far; the consumer's.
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
    uint32_t lap = 1;                   // changed by the consumer only, while no submitter has the block
    uint32_t first = 0;                 // the count of entries, modulo 2^32, at its first slot
  };
  static_assert(sizeof(block) == 4096);
  // Where in `b` the consumer is: block::capacity once it has taken all of it.
  size_t index_in(const block* b) const noexcept { return static_cast<uint32_t>(popped_) - b->first; }
  static constexpr size_t max_spares = 8;
  // A block at the submitters' end: a spare, or a new one.
  void add_block();
  // The consumer gives a used block to the spares, or frees it.
  void recycle(block* used) noexcept;
  // Slots this far ahead of the one written are fetched for writing: a
  // submit then does not wait for the line the consumer last read.
  static constexpr size_t write_ahead = 16;

  // The submitters' end, and the spares they took.
  block* tail_ = nullptr;
  size_t tail_index_ = 0;
  block* taken_spares_ = nullptr;
  // The consumer's end, on a line of its own: the block it takes from (or the
  // one it has used up), and the entries taken. head_ is set by the first
  // push, before the queue was ever handed to a worker.
  alignas(64) block* head_ = nullptr;
  uint64_t popped_ = 0;
  size_t spares_given_ = 0;  // on spares_ since it was last empty
  // Pushed by the consumer alone and taken whole by a submit: no ABA.
  std::atomic<block*> spares_{nullptr};
};

}  // namespace gyre::platform
