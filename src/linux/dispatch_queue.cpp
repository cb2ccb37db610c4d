// SPDX-License-Identifier: MIT
#include "linux/dispatch_queue.h"

#include <pthread.h>

#include <algorithm>
#include <memory>

namespace gyre::platform {
namespace {

thread_local queue* current_queue = nullptr;

}  // namespace

// ---- Groups -----------------------------------------------------------------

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

void queue::ring::grow() {
  std::vector<entry> bigger(items_.empty() ? 16 : items_.size() * 2);
  for (size_t i = 0; i < count_; ++i) bigger[i] = items_[(head_ + i) & (items_.size() - 1)];
  items_.swap(bigger);
  head_ = 0;
}

stdext::ref_count_ptr<queue> queue::create(kind k, group* members, queue_owner* owner) {
  return stdext::ref_count_ptr<queue>(new queue(k, members, owner));
}

queue::queue(kind k, group* members, queue_owner* owner) noexcept
    : concurrent_(k == kind::concurrent), group_(members), owner_(owner) {
  if (group_) group_->add_ref();
}

queue::~queue() {
  if (group_) group_->release();
}

queue* queue::current() noexcept { return current_queue; }

void queue::push(const task_record& t, bool member) {
  member = member && (group_ || owner_);
  bool schedule;
  {
    stdext::lock_guard<spin_mutex> lock(mutex_);
    items_.push(entry{t, member});
    if (member && members_++ == 0) {
      // The group and the owner count busy queues, not tasks: no line
      // shared with the workers is written per task.
      if (group_) group_->enter();
      if (owner_) owner_->hold();
    }
    if (draining_ && drained_in_ != pool::forks.load(std::memory_order_relaxed)) {
      // The child of a fork: the worker that drained the queue stayed in
      // the parent, with what it had taken.
      draining_ = false;
      scheduled_ = false;
      running_ = 0;
    }
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (!schedule) {
    pool::retry_if_starved();
    return;
  }
  add_ref();
  // The submitter of a member task holds the owner, so it is alive here.
  if (const int error = pool::ready(this); error != 0 && member && owner_) owner_->no_worker(error);
}

// Called by the worker that took the queue from the pool, with the
// reference the pool held.
void queue::drain() {
  if (concurrent_) {
    drain_concurrent();
  } else {
    drain_serial();
  }
}

// One worker's share of a concurrent queue: the entries it took in one go,
// which it claims one at a time with an increment of its own line. The
// watch may claim the rest at once (take_back) when the worker stays in one
// function for a whole round, so a function that blocks never holds up the
// others of its share for longer than that.
struct share {
  spin_mutex mutex;
  queue* owner GYRE_GUARDED_BY(mutex) = nullptr;  // set while the share runs; holds no reference
  queue::entry entries[queue::concurrent_batch];
  uint32_t size = 0;  // written only while owner is null
  std::atomic<uint32_t> next{0};
  uint64_t round GYRE_GUARDED_BY(mutex) = 0;  // bumped at each new share

  // The watch's view, from its previous look.
  uint64_t seen_round = 0;
  uint32_t seen_next = 0;
};

namespace {

// Every worker's share, for the watch. A worker's share is made at its
// first share and dropped when the thread ends (a thread-specific value's
// destructor, which allocates nothing per thread, so a forked child's copy
// of the parent's workers leaves nothing a leak check would flag).
struct share_registry {
  stdext::mutex mutex;
  std::vector<share*> shares GYRE_GUARDED_BY(mutex);
  pthread_key_t key{};

  static share_registry& get() {
    static share_registry* const instance = new share_registry();
    return *instance;
  }

  share& mine() {
    thread_local share* s = nullptr;
    if (s == nullptr) {
      auto made = std::make_unique<share>();
      {
        stdext::lock_guard lock(mutex);
        shares.push_back(made.get());
      }
      s = made.release();
      pthread_setspecific(key, s);
    }
    return *s;
  }

 private:
  // Held across fork() so the child finds it free; taken before the pool's
  // locks, as the watch does (see timer_service).
  share_registry() {
    pool::threads();
    pthread_key_create(&key, &drop);
    pthread_atfork(&before_fork, &after_fork, &after_fork);
  }
  static void before_fork() GYRE_NO_THREAD_SAFETY_ANALYSIS { get().mutex.lock(); }
  static void after_fork() GYRE_NO_THREAD_SAFETY_ANALYSIS { get().mutex.unlock(); }

  static void drop(void* s) {
    share_registry& self = get();
    {
      stdext::lock_guard lock(self.mutex);
      self.shares.erase(std::find(self.shares.begin(), self.shares.end(), static_cast<share*>(s)));
    }
    delete static_cast<share*>(s);
  }
};

}  // namespace

pool::shares_seen pool::take_back_stalled_shares() {
  struct taken {
    queue* from;
    queue::entry entries[queue::concurrent_batch];
    uint32_t n;
  };
  std::vector<taken> stalled;
  shares_seen seen;
  {
    share_registry& registry = share_registry::get();
    stdext::lock_guard lock(registry.mutex);
    for (share* s : registry.shares) {
      stdext::lock_guard<spin_mutex> share_lock(s->mutex);
      const uint32_t next = s->next.load();
      if (s->owner == nullptr || next >= s->size) continue;
      seen.unfinished = true;
      if (s->seen_round != s->round || s->seen_next != next) {
        s->seen_round = s->round;
        s->seen_next = next;
        seen.advanced = true;
        continue;
      }
      const uint32_t from = s->next.exchange(s->size);
      if (from >= s->size) continue;
      taken& t = stalled.emplace_back();
      t.from = s->owner;
      t.from->add_ref();
      t.n = s->size - from;
      std::copy(s->entries + from, s->entries + s->size, t.entries);
    }
  }
  for (taken& t : stalled) {
    t.from->give_back(t.entries, t.n);
    t.from->release();
  }
  return seen;
}

void queue::give_back(const entry* entries, size_t n) {
  bool schedule;
  {
    stdext::lock_guard<spin_mutex> lock(mutex_);
    for (size_t i = n; i-- > 0;) items_.push_front(entries[i]);
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (schedule) {
    add_ref();
    pool::ready(this);
  }
}

// Takes a share of what is queued (at most concurrent_batch) and puts the
// queue back at once while some is left, so the other workers take shares
// meanwhile: many workers drain one queue, each paying the queue's lock and
// the pool's ring once per share rather than once per task.
void queue::drain_concurrent() {
  share& s = share_registry::get().mine();
  const auto workers = static_cast<size_t>(pool::size());
  uint32_t n = 0;
  bool more;
  {
    stdext::lock_guard<spin_mutex> lock(mutex_);
    const size_t portion = std::min(items_.size() / workers + 1, concurrent_batch);
    while (n < portion && !items_.empty()) s.entries[n++] = items_.pop();
    more = !items_.empty();
    scheduled_ = more;
    ++running_;
  }
  if (more) {
    add_ref();
    pool::ready(this);
  }
  int64_t ran;
  if (n == 1) {
    ran = run_batch(s.entries, 1);
  } else {
    s.size = n;
    s.next.store(0, std::memory_order_relaxed);
    {
      stdext::lock_guard<spin_mutex> lock(s.mutex);
      s.owner = this;
      ++s.round;
    }
    pool::arm_watch();
    ran = run_share(s);
    stdext::lock_guard<spin_mutex> lock(s.mutex);
    s.owner = nullptr;
  }
  if (finished_batch(ran)) idle_again();
  release();
}

int64_t queue::run_share(share& s) {
  current_queue = this;
  int64_t members = 0;
  for (uint32_t i; (i = s.next.fetch_add(1, std::memory_order_acq_rel)) < s.size;) {
    const entry& e = s.entries[i];
    if (i + 2 < s.size) __builtin_prefetch(s.entries[i + 2].t.arg, 1);
    members += run_entry(e);
  }
  current_queue = nullptr;
  return members;
}

// Batches until the queue is empty or its turn is over, then goes back to
// the end of the pool's line so that other queues get their turn.
void queue::drain_serial() {
  // On the stack: no allocation, and nothing a leak check could miss while
  // it races a worker.
  entry batch[serial_batch];
  const auto turn_end = std::chrono::steady_clock::now() + serial_turn;
  size_t n = 0;
  {
    stdext::lock_guard<spin_mutex> lock(mutex_);
    while (!items_.empty() && n < serial_batch) batch[n++] = items_.pop();
    ++running_;
    draining_ = true;
    drained_in_ = pool::forks.load(std::memory_order_relaxed);
  }
  for (;;) {
    const int64_t ran = run_batch(batch, n);
    const bool turn_over = std::chrono::steady_clock::now() > turn_end;
    bool more;
    bool idle;
    // One pass under the lock ends a batch and takes the next: the
    // producers' line changes hands once per batch.
    {
      stdext::lock_guard<spin_mutex> lock(mutex_);
      --running_;
      idle = members_done(ran);
      more = !items_.empty();
      n = 0;
      if (more && !turn_over) {
        while (!items_.empty() && n < serial_batch) batch[n++] = items_.pop();
        ++running_;
      } else {
        scheduled_ = more;
        draining_ = false;  // at the end of a turn the queue waits in the pool's ring
      }
    }
    if (idle) idle_again();
    if (!more) break;
    if (turn_over) {
      pool::ready(this);  // the pool's reference goes with it
      return;
    }
  }
  release();
}

bool queue::finished_batch(int64_t ran) noexcept {
  stdext::lock_guard<spin_mutex> lock(mutex_);
  --running_;
  return members_done(ran);
}

bool queue::members_done(int64_t ran) noexcept {
  if (ran == 0) return false;
  members_ -= ran;
  return members_ == 0;
}

// The last member task has returned: the group may empty and the owner may
// go (with it, the owner's reference to this queue; the caller's keeps it).
void queue::idle_again() noexcept {
  if (group_) group_->leave();
  if (owner_) owner_->let_go();
}

int64_t queue::run_batch(const entry* batch, size_t n) {
  current_queue = this;
  int64_t members = 0;
  for (size_t i = 0; i < n; ++i) {
    // The next arguments were written by producers on other cores: start
    // fetching them while this function runs.
    if (i + 2 < n) __builtin_prefetch(batch[i + 2].t.arg, 1);
    members += run_entry(batch[i]);
  }
  current_queue = nullptr;
  return members;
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
