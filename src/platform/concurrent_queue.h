/* SPDX-License-Identifier: MIT */
// A concurrent queue: its functions run on many workers at once
// (dispatch_queue.h says what every queue guarantees).
//
// Submitters fill its chain under the base's producers_ lock, as on a serial
// queue; the workers take shares of it under a lock of their own (the base's
// mutex_), so the two sides never wait for each other while work flows. A
// worker takes a share of what is queued and passes the queue on to the pool
// at once while some is left, so many workers drain one queue, each paying
// the workers' lock and the pool's ring once per share rather than once per
// task. Only the worker that finds the chain empty takes the submitters' lock,
// to mark the queue idle; only the one whose share ends the last member task
// takes it again, to let the group and owner go. The pool's watch takes back
// what a worker stuck in one function has left unrun of its share
// (pool::take_back_stalled_shares).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/dispatch_queue.h"
#include "platform/task_chain.h"

namespace gyre::platform {

// Made by queue::create, counted like every queue; its work runs on the pool.
class concurrent_queue final : public queue {
 private:
  friend class queue;  // create()
  friend struct share;
  friend pool::shares_seen pool::take_back_stalled_shares();

  concurrent_queue(group* members, queue_owner* owner) noexcept;
  ~concurrent_queue() override;

  void push_entry(task_record t, bool member) override;
  void after_fork_in_child() override GYRE_NO_THREAD_SAFETY_ANALYSIS;
  void drain() override;
  bool running() const noexcept override;
  // Run n entries, or the n of the worker's share as long as the watch does
  // not take them back; return how many member tasks ran.
  int64_t run_batch(const entry* batch, size_t n);
  int64_t run_share(struct share& s, uint32_t n);
  // Entries of a stalled share, back in front of the queue.
  void give_back(const entry* entries, size_t n);
  // Fills `to` with a share of what is queued; returns its size.
  uint32_t take_share(entry* to) GYRE_REQUIRES(mutex_);
  // After taking a share: whether some is left, else the queue is idle and
  // the next submit hands it to the pool.
  bool more_left() GYRE_REQUIRES(mutex_);
  // `ran` member tasks have returned: lets the group and owner go when they
  // were the last ones submitted.
  void members_ran(int64_t ran) noexcept;

  static constexpr size_t share_capacity = 32;
  // How long a worker goes on taking shares of one queue before it goes
  // back to the pool, so that other queues get their turn.
  static constexpr auto turn = std::chrono::microseconds(500);

  // The submitters' side, on producers_' line. With the pool, or with the
  // worker that took it from there until it has passed it on or found it
  // idle; that hand-over holds a reference.
  bool scheduled_ GYRE_GUARDED_BY(producers_) = false;
  // Counts in its group and holds its owner: set by the first member submit
  // after the last member task returned, before its entry can run.
  bool held_ GYRE_GUARDED_BY(producers_) = false;
  // Entries and member tasks submitted so far; written under producers_,
  // read by workers without it (a share's size, whether their share ran the
  // last member task).
  std::atomic<uint64_t> pushed_{0};
  std::atomic<uint64_t> members_pushed_{0};
  task_chain entries_;  // pushed to under producers_, popped under mutex_

  // The workers' side. Entries taken back from a stalled share, run before
  // the chain's.
  std::vector<entry> returned_ GYRE_GUARDED_BY(mutex_);
  // pushed_ as a worker read it last.
  uint64_t pushed_seen_ GYRE_GUARDED_BY(mutex_) = 0;
  // Member tasks returned so far, and members_pushed_ as some worker read it
  // (never above it: the count only grows).
  alignas(64) std::atomic<uint64_t> members_done_{0};
  std::atomic<uint64_t> members_seen_{0};
  // Workers running a share of it, for the pool's reserve.
  std::atomic<int> running_{0};
};

}  // namespace gyre::platform
