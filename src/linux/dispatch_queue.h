/* SPDX-License-Identifier: MIT */
// Serial and concurrent queues and their groups, on the worker pool.
//
// Every function may be called from any thread. Queues and groups are
// counted (stdext::ref_counter): create hands out the creator's reference.
// A queue holds its group; a function that is queued or running keeps its
// queue, and so the group, alive until it has returned.
//
// A queue's work is a ring of task records stored inline: a submit allocates
// nothing once the ring has grown to its load, and counts nothing shared but
// nothing shared with the workers. A queue's group counts it, and its owner
// (a fiber loop) is held by it, from the moment it gets member tasks until
// none is queued or running any more; the owner runs the member tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "linux/spin_mutex.h"
#include "linux/worker_pool.h"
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
class group final : public stdext::ref_counter<> {
 public:
  static stdext::ref_count_ptr<group> create() { return stdext::ref_count_ptr<group>(new group()); }

  // A queue got member tasks / has none left.
  void enter() noexcept { pending_.fetch_add(1); }
  void leave() noexcept;

  // Blocks until the group counts nothing (true) or `deadline` has come
  // (false). On a worker, the wait counts as blocked for the pool. While the
  // pool cannot start a thread, the waiter retries the start now and then.
  bool wait(steady_time deadline);
  void wait();

 private:
  group() = default;
  template <class Done>
  bool wait_until(steady_time deadline, Done done);

  alignas(64) std::atomic<int64_t> pending_{0};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
};

class queue final : public stdext::ref_counter<>, private ready_work {
 public:
  enum class kind { serial, concurrent };

  // A new queue. Member tasks are counted by `members` (if not null) until
  // they return, and run through `owner` (if not null), which must outlive
  // every hold.
  static stdext::ref_count_ptr<queue> create(kind k, group* members = nullptr, queue_owner* owner = nullptr);

  // Runs t later on a worker, never inside the call: one at a time in
  // submit order on a serial queue, on many workers at once on a concurrent
  // one. A member task, counted by the group and run through the owner.
  void submit(const task_record& t) { push(t, true); }
  // The same outside the group and the owner: a timer source's firing.
  void submit_detached(const task_record& t) { push(t, false); }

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

  void push(const task_record& t, bool member);
  void drain() override;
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
  void idle_again() noexcept;
  // After a batch that ran `ran` member tasks: members_done.
  bool finished_batch(int64_t ran) noexcept;

  static constexpr size_t serial_batch = 64;
  static constexpr size_t concurrent_batch = 32;
  static constexpr auto serial_turn = std::chrono::microseconds(500);

  const bool concurrent_;
  group* const group_;
  queue_owner* const owner_;
  spin_mutex mutex_;
  ring items_ GYRE_GUARDED_BY(mutex_);
  // With the pool (or, serial, a worker), which holds a reference.
  bool scheduled_ GYRE_GUARDED_BY(mutex_) = false;
  // Member tasks queued or running; while there are any, the queue counts
  // once in its group and holds its owner.
  int64_t members_ GYRE_GUARDED_BY(mutex_) = 0;
  int running_ GYRE_GUARDED_BY(mutex_) = 0;    // batches being run
  // A worker drains the serial queue, since before this many forks.
  bool draining_ GYRE_GUARDED_BY(mutex_) = false;
  unsigned drained_in_ GYRE_GUARDED_BY(mutex_) = 0;
};

}  // namespace gyre::platform
