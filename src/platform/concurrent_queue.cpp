// SPDX-License-Identifier: MIT
#include "platform/concurrent_queue.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/fork_guard.h"

namespace gyre::platform {

void concurrent_queue::ring::grow() {
  std::vector<entry> bigger(items_.empty() ? 16 : items_.size() * 2);
  for (size_t i = 0; i < count_; ++i) bigger[i] = items_[(head_ + i) & (items_.size() - 1)];
  items_.swap(bigger);
  head_ = 0;
}

concurrent_queue::concurrent_queue(group* members, queue_owner* owner) noexcept : queue(members, owner) {
  join_fork_peers();
}

concurrent_queue::~concurrent_queue() { leave_fork_peers(); }

void concurrent_queue::push_entry(task_record t, bool member) {
  const entry e{t, member};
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

// In the child of a fork, the child's one thread is the only one left: a
// queue that the parent's threads had handed to the pool and that is not in
// the pool's rebuilt line lost its hand-over, cut short by the fork. It goes
// back to the pool with the reference the pool held.
void concurrent_queue::after_fork_in_child() {
  if (scheduled_) pool::keep_in_child(this);
}

bool concurrent_queue::running() const noexcept { return running_.load(std::memory_order_relaxed) > 0; }

// One worker's share of a concurrent queue: the entries it took in one go,
// which it claims one at a time with an increment of its own line. The
// watch may claim the rest at once (take_back) when the worker stays in one
// function for a whole round, so a function that blocks never holds up the
// others of its share for longer than that.
struct share {
  spin_mutex mutex;
  concurrent_queue* owner GYRE_GUARDED_BY(mutex) = nullptr;  // set while the share runs; holds no reference
  concurrent_queue::entry entries[concurrent_queue::share_capacity];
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
    concurrent_queue* from;
    concurrent_queue::entry entries[concurrent_queue::share_capacity];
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

void concurrent_queue::give_back(const entry* entries, size_t n) {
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

// Takes a share of what is queued (at most share_capacity) and puts the
// queue back at once while some is left, so the other workers take shares
// meanwhile: many workers drain one queue, each paying the queue's lock and
// the pool's ring once per share rather than once per task.
void concurrent_queue::drain() {
  share& s = share_registry::get().mine();
  const auto workers = static_cast<size_t>(pool::size());
  uint32_t n = 0;
  bool more;
  {
    stdext::lock_guard<spin_mutex> lock(mutex_);
    const size_t portion = std::min(items_.size() / workers + 1, share_capacity);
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

int64_t concurrent_queue::run_share(share& s) {
  current_ = this;
  int64_t members = 0;
  for (uint32_t i; (i = s.next.fetch_add(1, std::memory_order_acq_rel)) < s.size;) {
    const entry& e = s.entries[i];
    if (i + 2 < s.size) __builtin_prefetch(s.entries[i + 2].t.arg, 1);
    members += run_entry(e);
  }
  current_ = nullptr;
  return members;
}

bool concurrent_queue::finished_batch(int64_t ran) noexcept {
  stdext::lock_guard<spin_mutex> lock(mutex_);
  return members_done(ran);
}

bool concurrent_queue::members_done(int64_t ran) noexcept {
  if (ran == 0) return false;
  members_ -= ran;
  return members_ == 0;
}

int64_t concurrent_queue::run_batch(const entry* batch, size_t n) {
  current_ = this;
  int64_t members = 0;
  for (size_t i = 0; i < n; ++i) {
    // The next arguments were written by producers on other cores: start
    // fetching them while this function runs.
    if (i + 2 < n) __builtin_prefetch(batch[i + 2].t.arg, 1);
    members += run_entry(batch[i]);
  }
  current_ = nullptr;
  return members;
}

}  // namespace gyre::platform
