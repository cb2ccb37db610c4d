/* SPDX-License-Identifier: MIT */
// Serial and concurrent queues and their groups, on the worker pool.
//
// Every function may be called from any thread. Queues and groups are
// counted (stdext::ref_counter): create hands out the creator's reference.
// A queue holds its group; a function that is queued or running keeps its
// queue, and so the group, alive until it has returned.
//
// A queue's work is task records stored inline, never an object per task.
// A queue's group counts it, and its owner (a fiber loop) is held by it,
// while it has member tasks queued or running; the owner runs the member
// tasks. So a submit writes no line shared with the workers per task:
//  - a concurrent queue keeps a ring under a lock that submits and the
//    workers taking shares of it take;
//  - a serial queue keeps a chain of blocks that submitters fill under a lock
//    of their own and its one worker reads without any. Under that lock a
//    submit also sees whether the queue is with the pool or a worker (the
//    submit that finds it idle hands it over) and whether it holds its group
//    and owner (the member submit that finds it not holding takes them before
//    its entry can run). The worker takes the lock only once it finds nothing
//    more, to mark the queue idle and let the group and owner go: for a
//    serial queue the hold lasts from its first member task to the moment it
//    has nothing queued or running at all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/fork_guard.h"
#include "platform/spin_mutex.h"
#include "platform/worker_pool.h"
#include "stdext/ref_count.h"
#include "stdext/task_record.h"
#include "stdext/thread_safety.h"
#include "stdext/time.h"

namespace gyre::platform {

using steady_time = stdext::steady_clock::time_point;
using stdext::task_record;

// What a queue works for. Called by the queue on any thread.
class queue_owner {
 public:
  // The queue got work: the owner must stay alive until let_go(). Called
  // under the queue's lock: an increment, nothing more.
  virtual void hold() noexcept = 0;
  // The queue has nothing queued or running any more. May destroy the owner
  // (and with it the owner's reference to the queue).
  virtual void let_go() noexcept = 0;
  // Runs one member task on the calling worker.
  virtual void run(const task_record& t) = 0;
  // A worker could not be started for the queue's work (the error number);
  // the work waits for a worker that exists or can be started later.
  virtual void no_worker(int error) noexcept = 0;

 protected:
  ~queue_owner() = default;
};

// Counts its queues that have member tasks queued or running: empty once
// every member task submitted so far has returned. Any number of threads may
// wait on one group at once.
class group final : public stdext::ref_counter<>, public fork_link {
 public:
  static stdext::ref_count_ptr<group> create() { return stdext::ref_count_ptr<group>(new group()); }
  ~group() override;

  // A queue got member tasks / has none left.
  void enter() noexcept { pending_.fetch_add(1); }
  void leave() noexcept;

  // Blocks until the group counts nothing (true) or `deadline` has come
  // (false). On a worker, the wait counts as blocked for the pool. While the
  // pool cannot start a thread, the waiter retries the start now and then.
  bool wait(steady_time deadline);
  void wait();

 private:
  group() noexcept;
  template <class Done>
  bool wait_until(steady_time deadline, Done done);

  alignas(64) std::atomic<int64_t> pending_{0};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable cv_;

  // Every group, for fork (fork_guard.h): the child has none of the
  // parent's waiters.
  static auto& peers();
  static void after_fork_in_child(group& g) noexcept;
  static const bool peers_made_;
};

class queue final : public stdext::ref_counter<>, private ready_work, public fork_link {
 public:
  enum class kind { serial, concurrent };

  // A new queue. Member tasks are counted by `members` (if not null) until
  // they return, and run through `owner` (if not null), which must outlive
  // every hold.
  static stdext::ref_count_ptr<queue> create(kind k, group* members = nullptr, queue_owner* owner = nullptr);

  // Runs t later on a worker, never inside the call: one at a time in
  // submit order on a serial queue, on many workers at once on a concurrent
  // one. A member task, counted by the group and run through the owner.
  void submit(task_record t) { push(t, true); }
  // The same outside the group and the owner: a timer source's firing.
  void submit_detached(task_record t) { push(t, false); }

  // The queue whose function the calling worker is running; null on any
  // other thread. No reference.
  static queue* current() noexcept;

 private:
  friend struct share;
  friend pool::shares_seen pool::take_back_stalled_shares();
  struct entry {
    task_record t;
    bool member;
  };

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

  // A growable ring of entries: FIFO without per-item allocation and without
  // the unbounded growth of an array consumed from the front.
  class ring {
   public:
    bool empty() const noexcept { return count_ == 0; }
    size_t size() const noexcept { return count_; }
    void push(const entry& e) {
      if (count_ == items_.size()) grow();
      items_[(head_ + count_) & (items_.size() - 1)] = e;
      ++count_;
    }
    // Puts `e` back in front of every other entry.
    void push_front(const entry& e) {
      if (count_ == items_.size()) grow();
      head_ = (head_ - 1) & (items_.size() - 1);
      items_[head_] = e;
      ++count_;
    }
    entry pop() noexcept {
      const entry e = items_[head_];
      head_ = (head_ + 1) & (items_.size() - 1);
      --count_;
      return e;
    }

   private:
    void grow();
    std::vector<entry> items_;  // size 0 or a power of 2
    size_t head_ = 0;
    size_t count_ = 0;
  };

  queue(kind k, group* members, queue_owner* owner) noexcept;
  ~queue() override;

  // By value, in registers: a record the caller just stored would be read
  // back whole, which the store forwarding of its two halves cannot serve.
  void push(task_record t, bool member);
  void push_concurrent(const entry& e);
  void push_serial(task_record t, bool member);
  // fork_peers' hook, with the child's one thread.
  static void after_fork_in_child(queue& q) GYRE_NO_THREAD_SAFETY_ANALYSIS;
  void drain() override;
  bool running() const noexcept override;
  void drain_concurrent();
  void drain_serial();
  // Run n entries, or the worker's share as long as the watch does not take
  // it back; return how many member tasks ran.
  int64_t run_batch(const entry* batch, size_t n);
  int64_t run_share(struct share& s);
  // Runs one entry, a member task through the owner; 1 for a member, else 0.
  int64_t run_entry(const entry& e);
  // Entries of a stalled share, back in front of the queue.
  void give_back(const entry* entries, size_t n);
  // `ran` member tasks have returned: whether none is left queued or running.
  bool members_done(int64_t ran) noexcept GYRE_REQUIRES(mutex_);
  // The queue got member tasks / has none left: enters / leaves the group,
  // holds / lets go of the owner.
  void hold_members() noexcept;
  void idle_again() noexcept;
  // After a batch that ran `ran` member tasks: members_done.
  bool finished_batch(int64_t ran) noexcept;

  // A serial queue's worker looks at the clock after this many functions.
  static constexpr size_t serial_turn_check = 64;
  static constexpr size_t concurrent_batch = 32;
  static constexpr auto serial_turn = std::chrono::microseconds(500);

  const bool concurrent_;
  group* const group_;
  queue_owner* const owner_;

  // ---- A concurrent queue ----
  spin_mutex mutex_;
  ring items_ GYRE_GUARDED_BY(mutex_);
  // With the pool, which holds a reference.
  bool scheduled_ GYRE_GUARDED_BY(mutex_) = false;
  // Member tasks queued or running; while there are any, the queue counts
  // once in its group and holds its owner.
  int64_t members_ GYRE_GUARDED_BY(mutex_) = 0;
  // Workers running a share of it, for the pool's reserve.
  std::atomic<int> running_{0};

  // ---- A serial queue ----
  // Taken by each submit, and by the worker only once it finds the queue
  // empty (see drain_serial), never per task: the line stays with the
  // submitters while the worker runs what they publish.
  alignas(64) spin_mutex producers_;
  uint64_t pushed_ GYRE_GUARDED_BY(producers_) = 0;
  // With the pool or a worker, which holds a reference: set by the submit
  // that finds it clear, which hands the queue over; cleared by the worker
  // once every pushed entry has been taken.
  bool serial_scheduled_ GYRE_GUARDED_BY(producers_) = false;
  // Counts in its group and holds its owner: set by the first member submit
  // after the queue was idle, before its entry can run; cleared with
  // serial_scheduled_, when the worker lets them go.
  bool held_ GYRE_GUARDED_BY(producers_) = false;
  // While a worker drains the queue. Written by the worker.
  std::atomic<bool> draining_{false};
  chain entries_;  // pushed to under producers_, popped by the worker alone

  // Every queue, for fork (fork_guard.h).
  static auto& peers();
  static const bool peers_made_;
};

}  // namespace gyre::platform
