/* SPDX-License-Identifier: MIT */
// A concurrent queue: its functions run on many workers at once
// (dispatch_queue.h says what every queue guarantees).
//
// It keeps a ring under a lock (the base's mutex_) that submits and the
// workers taking shares of it take. A worker takes a share of what is queued
// and puts the queue back at once while some is left, so many workers drain
// one queue, each paying the lock and the pool's ring once per share rather
// than once per task. The pool's watch takes back what a worker stuck in one
// function has left unrun of its share (pool::take_back_stalled_shares).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/dispatch_queue.h"

namespace gyre::platform {

// Made by queue::create, counted like every queue; its work runs on the pool.
class concurrent_queue final : public queue {
 private:
  friend class queue;  // create()
  friend struct share;
  friend pool::shares_seen pool::take_back_stalled_shares();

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

  concurrent_queue(group* members, queue_owner* owner) noexcept;
  ~concurrent_queue() override;

  void push_entry(task_record t, bool member) override;
  void after_fork_in_child() override GYRE_NO_THREAD_SAFETY_ANALYSIS;
  void drain() override;
  bool running() const noexcept override;
  // Run n entries, or the worker's share as long as the watch does not take
  // it back; return how many member tasks ran.
  int64_t run_batch(const entry* batch, size_t n);
  int64_t run_share(struct share& s);
  // Entries of a stalled share, back in front of the queue.
  void give_back(const entry* entries, size_t n);
  // `ran` member tasks have returned: whether none is left queued or running.
  bool members_done(int64_t ran) noexcept GYRE_REQUIRES(mutex_);
  // After a batch that ran `ran` member tasks: members_done.
  bool finished_batch(int64_t ran) noexcept;

  static constexpr size_t share_capacity = 32;

  ring items_ GYRE_GUARDED_BY(mutex_);
  // With the pool, which holds a reference.
  bool scheduled_ GYRE_GUARDED_BY(mutex_) = false;
  // Member tasks queued or running; while there are any, the queue counts
  // once in its group and holds its owner.
  int64_t members_ GYRE_GUARDED_BY(mutex_) = 0;
  // Workers running a share of it, for the pool's reserve.
  std::atomic<int> running_{0};
};

}  // namespace gyre::platform
