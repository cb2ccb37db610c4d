// SPDX-License-Identifier: MIT
#include "platform/dispatch_queue.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "platform/fork_guard.h"

namespace gyre::platform {
namespace {

thread_local queue* current_queue = nullptr;

// Asks for the line in the state a store needs, not merely a copy: the
// worker may hold the line, having read it. A no-op on cores without it.
inline void prefetch_for_write(const void* p) noexcept {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}

}  // namespace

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
// a notify would wait for.
void group::after_fork_in_child(group& g) noexcept {
  new (&g.cv_) std::condition_variable();
  g.waiters_.store(0);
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

void queue::ring::grow() {
  std::vector<entry> bigger(items_.empty() ? 16 : items_.size() * 2);
  for (size_t i = 0; i < count_; ++i) bigger[i] = items_[(head_ + i) & (items_.size() - 1)];
  items_.swap(bigger);
  head_ = 0;
}

queue::chain::~chain() {
  for (block* list : {head_, taken_spares_, spares_.load(std::memory_order_acquire)}) {
    while (list != nullptr) delete std::exchange(list, list->next.load(std::memory_order_relaxed));
  }
}

void queue::chain::push(task_record t, bool member) {
  if (tail_ == nullptr || tail_index_ == block::capacity) {
    if (taken_spares_ == nullptr) taken_spares_ = spares_.exchange(nullptr, std::memory_order_acquire);
    block* b = taken_spares_;
    if (b != nullptr) {
      taken_spares_ = b->next.load(std::memory_order_relaxed);
      b->next.store(nullptr, std::memory_order_relaxed);
    } else {
      b = new block();
    }
    if (tail_ == nullptr) {
      head_ = b;
    } else {
      tail_->next.store(b, std::memory_order_release);
    }
    tail_ = b;
    tail_index_ = 0;
    for (size_t i = 0; i < write_ahead; i += 2) prefetch_for_write(&b->slots[i]);
  }
  if (tail_index_ + write_ahead < block::capacity) prefetch_for_write(&tail_->slots[tail_index_ + write_ahead]);
  slot& s = tail_->slots[tail_index_++];
  s.fn = t.fn;
  s.arg = t.arg;
  s.member = member;
  s.lap.store(tail_->lap, std::memory_order_release);
}

bool queue::chain::pop(entry& e) noexcept {
  if (head_index_ == block::capacity) {
    block* next = head_->next.load(std::memory_order_acquire);
    if (next == nullptr) return false;
    recycle(std::exchange(head_, next));
    head_index_ = 0;
  }
  const slot& s = head_->slots[head_index_];
  if (s.lap.load(std::memory_order_acquire) != head_->lap) return false;
  e = entry{task_record{s.fn, s.arg}, s.member};
  // Taken before it runs: the child of a fork made while it runs does not
  // run it again.
  ++head_index_;
  ++popped_;
  return true;
}

void queue::chain::recycle(block* used) noexcept {
  ++used->lap;
  block* top = spares_.load(std::memory_order_relaxed);
  for (;;) {
    const size_t given = top == nullptr ? 0 : spares_given_;
    if (given >= max_spares) {
      delete used;
      return;
    }
    used->next.store(top, std::memory_order_relaxed);
    if (spares_.compare_exchange_weak(top, used, std::memory_order_release, std::memory_order_relaxed)) {
      spares_given_ = given + 1;
      return;
    }
  }
}

stdext::ref_count_ptr<queue> queue::create(kind k, group* members, queue_owner* owner) {
  return stdext::ref_count_ptr<queue>(new queue(k, members, owner));
}

auto& queue::peers() {
  static auto* const list =
      new fork_peers<queue, &queue::mutex_, &queue::producers_>(fork_rank::fiber_queues, &queue::after_fork_in_child);
  return *list;
}

// Made as the library loads (fork_guard.h).
const bool queue::peers_made_ = (peers(), true);

queue::queue(kind k, group* members, queue_owner* owner) noexcept
    : concurrent_(k == kind::concurrent), group_(members), owner_(owner) {
  if (group_) group_->add_ref();
  peers().join(*this);
}

queue::~queue() {
  peers().leave(*this);
  if (group_) group_->release();
}

queue* queue::current() noexcept { return current_queue; }

void queue::push(task_record t, bool member) {
  member = member && (group_ || owner_);
  if (concurrent_) {
    push_concurrent(entry{t, member});
  } else {
    push_serial(t, member);
  }
}

void queue::push_concurrent(const entry& e) {
  bool schedule;
  {
    stdext::lock_guard<spin_mutex> lock(mutex_);
    items_.push(e);
    if (e.member && members_++ == 0) hold_members();
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (!schedule) {
    pool::retry_if_starved();
    return;
  }
  add_ref();
  // The submitter of a member task holds the owner, so it is alive here.
  if (const int error = pool::ready(this); error != 0 && e.member && owner_) owner_->no_worker(error);
}

void queue::push_serial(task_record t, bool member) {
  {
    stdext::lock_guard<spin_mutex> lock(producers_);
    if (member && !held_) {
      hold_members();
      held_ = true;
    }
    entries_.push(t, member);
    ++pushed_;
    if (serial_scheduled_) {
      pool::retry_if_starved();
      return;
    }
    serial_scheduled_ = true;
    // No worker has the queue, so the entry cannot run, and what it holds
    // cannot go, before the pool has it.
    add_ref();
  }
  if (const int error = pool::ready(this); error != 0 && member && owner_) owner_->no_worker(error);
}

// In the child of a fork, the child's one thread is the only one left: a
// queue that the parent's threads had handed to the pool (or, serial, to a
// worker) and that is not in the pool's rebuilt line lost its hand-over, cut
// short by the fork, or its worker, which stayed in the parent. It goes back
// to the pool with the reference the pool held. A serial queue that the
// forking thread itself drains stays with it.
void queue::after_fork_in_child(queue& q) {
  if (q.concurrent_) {
    if (q.scheduled_) pool::keep_in_child(&q);
    return;
  }
  if (!q.serial_scheduled_ || current_queue == &q) return;
  q.draining_.store(false, std::memory_order_relaxed);
  pool::keep_in_child(&q);
}

// A serial queue with the pool is not with a worker.
bool queue::running() const noexcept {
  return concurrent_ ? running_.load(std::memory_order_relaxed) > 0 : draining_.load(std::memory_order_relaxed);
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
  // Held across fork(), and every share's lock under it, so the child finds
  // them free (its watch takes them all).
  share_registry() {
    pthread_key_create(&key, &drop);
    fork_guard::enrol(fork_rank::pool_shares, {this, &hold, &give_back, &give_back});
  }

  static void hold(const fork_hooks& h) GYRE_NO_THREAD_SAFETY_ANALYSIS {
    auto* self = static_cast<share_registry*>(h.self);
    self->mutex.lock();
    for (share* s : self->shares) s->mutex.lock();
  }
  static void give_back(const fork_hooks& h) GYRE_NO_THREAD_SAFETY_ANALYSIS {
    auto* self = static_cast<share_registry*>(h.self);
    for (share* s : self->shares) s->mutex.unlock();
    self->mutex.unlock();
  }

  static void drop(void* s) {
    share_registry& self = get();
    {
      stdext::lock_guard lock(self.mutex);
      self.shares.erase(std::find(self.shares.begin(), self.shares.end(), static_cast<share*>(s)));
    }
    delete static_cast<share*>(s);
  }
};

// Made as the library loads (fork_guard.h).
[[maybe_unused]] const share_registry& shares_made = share_registry::get();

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
  }
  running_.fetch_add(1, std::memory_order_relaxed);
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
  running_.fetch_sub(1, std::memory_order_relaxed);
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

// Runs what is published until the queue is empty or its turn is over, then
// goes back to the end of the pool's line so that other queues get their
// turn. The worker takes the submitters' lock only when it finds nothing to
// run.
void queue::drain_serial() {
  draining_.store(true, std::memory_order_relaxed);
  const auto turn_end = std::chrono::steady_clock::now() + serial_turn;
  current_queue = this;
  for (;;) {
    entry e;
    for (size_t n = 1; entries_.pop(e); ++n) {
      run_entry(e);
      if (n % serial_turn_check == 0 && std::chrono::steady_clock::now() > turn_end) {
        current_queue = nullptr;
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
        serial_scheduled_ = false;
        held = std::exchange(held_, false);
        draining_.store(false, std::memory_order_relaxed);
      }
    }
    if (idle) {
      if (held) idle_again();
      break;
    }
  }
  current_queue = nullptr;
  release();
}

bool queue::finished_batch(int64_t ran) noexcept {
  stdext::lock_guard<spin_mutex> lock(mutex_);
  return members_done(ran);
}

bool queue::members_done(int64_t ran) noexcept {
  if (ran == 0) return false;
  members_ -= ran;
  return members_ == 0;
}

void queue::hold_members() noexcept {
  // The group and the owner count busy queues, not tasks: no line shared
  // with the workers is written per task.
  if (group_) group_->enter();
  if (owner_) owner_->hold();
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
