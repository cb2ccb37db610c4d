// SPDX-License-Identifier: MIT
#include "platform/dispatch_queue.h"

#include <algorithm>
#include <new>

#include "platform/concurrent_queue.h"
#include "platform/fork_guard.h"
#include "platform/serial_queue.h"

namespace gyre::platform {

// ---- Groups -----------------------------------------------------------------

auto& group::peers() {
  static auto* const list = new fork_peers<group, &group::mutex_>(fork_rank::fiber_groups, &group::after_fork_in_child);
  return *list;
}

// Made as the library loads (fork_guard.h).
const bool group::peers_made_ = (peers(), true);

group::group() noexcept { peers().join(*this); }

group::~group() { peers().leave(*this); }

// The condition variable may count waiters that are not in the child, whom
// a notify would wait for. The tally starts over too: a worker of the parent
// may have let its queue go and not yet left, so each queue's child hook
// (of a lower rank, so after this) enters again if it holds the group.
void group::after_fork_in_child(group& g) noexcept {
  new (&g.cv_) std::condition_variable();
  g.waiters_.store(0);
  g.pending_.store(0);
}

// A leaver that takes the tally to 0 notifies under the mutex only when it
// sees a waiter; a waiter announces itself before it reads the tally. With
// sequentially consistent operations on both sides one of the two sees the
// other, so no wake-up is lost and a submit without waiters never locks.
void group::leave() noexcept {
  if (pending_.fetch_sub(1) - 1 == 0 && waiters_.load() > 0) {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }
}

template <class Done>
bool group::wait_until(steady_time deadline, Done done) {
  if (pending_.load() == 0) return true;
  if (done()) return false;
  const blocking_scope blocked;
  std::unique_lock lock(mutex_);
  waiters_.fetch_add(1);
  bool empty;
  for (;;) {
    empty = pending_.load() == 0;
    if (empty || done()) break;
    if (pool::starved.load()) {
      // Nobody may be left to run the work: try again for a worker now and then.
      lock.unlock();
      pool::retry();
      lock.lock();
      if (pending_.load() == 0) continue;
      cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + pool::progress_threshold));
    } else if (deadline == steady_time::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, deadline);
    }
  }
  waiters_.fetch_sub(1);
  return empty;
}

bool group::wait(steady_time deadline) {
  return wait_until(deadline, [deadline] { return std::chrono::steady_clock::now() >= deadline; });
}

void group::wait() {
  wait_until(steady_time::max(), [] { return false; });
}

// ---- Queues -------------------------------------------------------------------

stdext::ref_count_ptr<queue> queue::create(kind k, group* members, queue_owner* owner) {
  if (k == kind::concurrent) return stdext::ref_count_ptr<queue>(new concurrent_queue(members, owner));
  return stdext::ref_count_ptr<queue>(new serial_queue(members, owner));
}

auto& queue::peers() {
  static auto* const list =
      new fork_peers<queue, &queue::mutex_, &queue::producers_>(fork_rank::fiber_queues, &queue::in_child);
  return *list;
}

// Made as the library loads (fork_guard.h).
const bool queue::peers_made_ = (peers(), true);

queue::queue(group* members, queue_owner* owner) noexcept : group_(members), owner_(owner) {
  if (group_) group_->add_ref();
}

queue::~queue() {
  if (group_) group_->release();
}

void queue::join_fork_peers() noexcept { peers().join(*this); }

void queue::leave_fork_peers() noexcept { peers().leave(*this); }

void queue::hold_members() noexcept {
  // The group and the owner count busy queues, not tasks: no line shared
  // with the workers is written per task.
  if (group_) group_->enter();
  if (owner_) owner_->hold();
}

// The last member task has returned: the group may empty and the owner may
// go (with it, the owner's reference to this queue; the caller's keeps it).
void queue::hold_again_in_child(bool held) noexcept {
  if (held && group_) group_->enter();
}

void queue::idle_again() noexcept {
  if (group_) group_->leave();
  if (owner_) owner_->let_go();
}

int64_t queue::run_entry(const entry& e) {
  if (!e.member) {
    e.t();
    return 0;
  }
  if (owner_) {
    owner_->run(e.t);
  } else {
    e.t();
  }
  return 1;
}

}  // namespace gyre::platform
