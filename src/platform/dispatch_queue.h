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
// tasks. So a submit writes no line shared with the workers per task: both
// kinds keep a chain of blocks (task_chain.h) that submitters fill under a
// lock of their own; a serial queue's one worker reads it without any
// (serial_queue.h), a concurrent queue's workers take shares of it under a
// lock of theirs (concurrent_queue.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/fork_guard.h"
#include "platform/spin_mutex.h"
#include "platform/task_chain.h"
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

// A queue of either kind: what submits and workers of both share. The kind
// is the type (serial_queue.h, concurrent_queue.h); create() picks it.
//
// Both kinds' locks live here, so that fork_guard.h's one list of queues
// takes them at one rank whatever the kind: `producers_` is the submitters'
// lock, `mutex_` a concurrent queue's workers' (taken before `producers_`
// where both are), on a line of its own. `producers_` opens the line on
// which each kind's own fields begin, which is the line a submit writes.
class queue : public stdext::ref_counter<>, protected ready_work, public fork_link {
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
  static queue* current() noexcept { return current_; }

 protected:
  using entry = queued_task;

  queue(group* members, queue_owner* owner) noexcept;
  ~queue() override;

  // Each kind joins the fork list once it is whole and leaves it before it
  // is taken apart: the list's child hook calls into the kind.
  void join_fork_peers() noexcept;
  void leave_fork_peers() noexcept;

  // By value, in registers: a record the caller just stored would be read
  // back whole, which the store forwarding of its two halves cannot serve.
  // `member` is set only when the queue has a group or an owner.
  virtual void push_entry(task_record t, bool member) = 0;
  // fork_peers' hook, with the child's one thread.
  virtual void after_fork_in_child() = 0;

  // Runs one entry, a member task through the owner; 1 for a member, else 0.
  int64_t run_entry(const entry& e);
  // The queue got member tasks / has none left: enters / leaves the group,
  // holds / lets go of the owner.
  void hold_members() noexcept;
  void idle_again() noexcept;
  // In a fork's child, after the group's tally was cleared: counts the queue
  // in it again if `held` (the kind's flag, whole in the child).
  void hold_again_in_child(bool held) noexcept;

  group* const group_;
  queue_owner* const owner_;

  alignas(64) spin_mutex mutex_;
  alignas(64) spin_mutex producers_;

  static inline thread_local queue* current_ = nullptr;

 private:
  void push(task_record t, bool member) { push_entry(t, member && (group_ || owner_)); }

  // Every queue, for fork (fork_guard.h).
  static auto& peers();
  static void in_child(queue& q) { q.after_fork_in_child(); }
  static const bool peers_made_;
};

}  // namespace gyre::platform
