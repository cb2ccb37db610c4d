// SPDX-License-Identifier: MIT
#include "platform/serial_queue.h"

#include <utility>

namespace gyre::platform {

serial_queue::serial_queue(group* members, queue_owner* owner) noexcept : queue(members, owner) { join_fork_peers(); }

serial_queue::~serial_queue() { leave_fork_peers(); }

void serial_queue::push_entry(task_record t, bool member) {
  {
    stdext::lock_guard<spin_mutex> lock(producers_);
    if (member && !held_) {
      hold_members();
      held_ = true;
    }
    entries_.push(t, member);
    ++pushed_;
    if (scheduled_) {
      pool::retry_if_starved();
      return;
    }
    scheduled_ = true;
    // No worker has the queue, so the entry cannot run, and what it holds
    // cannot go, before the pool has it.
    add_ref();
  }
  if (const int error = pool::ready(this); error != 0 && member && owner_) owner_->no_worker(error);
}

// In the child of a fork, the child's one thread is the only one left: a
// queue that the parent's threads had handed to the pool or to a worker and
// that is not in the pool's rebuilt line lost its hand-over, cut short by the
// fork, or its worker, which stayed in the parent. It goes back to the pool
// with the reference the pool held. A queue that the forking thread itself
// drains stays with it. Whether it holds its group is its flag's word, not
// the group's tally, which a worker of the parent may have left unchanged
// after it cleared the flag.
void serial_queue::after_fork_in_child() {
  hold_again_in_child(held_);
  if (!scheduled_ || current_ == this) return;
  draining_.store(false, std::memory_order_relaxed);
  pool::keep_in_child(this);
}

// A serial queue with the pool is not with a worker.
bool serial_queue::running() const noexcept { return draining_.load(std::memory_order_relaxed); }

// Runs what is published until the queue is empty or its turn is over, then
// goes back to the end of the pool's line so that other queues get their
// turn. The worker takes the submitters' lock only when it finds nothing to
// run.
void serial_queue::drain() {
  draining_.store(true, std::memory_order_relaxed);
  const auto turn_end = std::chrono::steady_clock::now() + turn;
  current_ = this;
  for (;;) {
    entry e;
    for (size_t n = 1; entries_.pop(e); ++n) {
      run_entry(e);
      if (n % turn_check == 0 && std::chrono::steady_clock::now() > turn_end) {
        current_ = nullptr;
        draining_.store(false, std::memory_order_relaxed);  // waiting in the pool's ring, not with a worker
        pool::ready_again(this);                            // the pool's reference goes with it
        return;
      }
    }
    bool idle;
    bool held = false;
    {
      // Every submit that has pushed is counted here; any later one finds
      // the queue idle and hands it on.
      stdext::lock_guard<spin_mutex> lock(producers_);
      idle = pushed_ == entries_.popped();
      if (idle) {
        scheduled_ = false;
        held = std::exchange(held_, false);
        draining_.store(false, std::memory_order_relaxed);
      }
    }
    if (idle) {
      if (held) idle_again();
      break;
    }
  }
  current_ = nullptr;
  release();
}

}  // namespace gyre::platform
