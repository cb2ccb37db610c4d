// SPDX-License-Identifier: MIT
#include "platform/concurrent_queue.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/fork_guard.h"

namespace gyre::platform {

concurrent_queue::concurrent_queue(group* members, queue_owner* owner) noexcept : queue(members, owner) {
  join_fork_peers();
}

concurrent_queue::~concurrent_queue() { leave_fork_peers(); }

void concurrent_queue::push_entry(task_record t, bool member) {
  {
    stdext::lock_guard<spin_mutex> lock(producers_);
    entries_.make_room();
    // Counted and held before a worker can see the entry: the worker whose
    // share ends the last member task compares the counts.
    if (member) {
      if (!held_) {
        hold_members();
        held_ = true;
      }
      members_pushed_.store(members_pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    entries_.put(t, member);
    pushed_.store(pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (scheduled_) {
      pool::retry_if_starved();
      return;
    }
    scheduled_ = true;
    // No worker has the queue, so the entry cannot run, and what it holds
    // cannot go, before the pool has it.
    add_ref();
  }
  // The submitter of a member task holds the owner, so it is alive here.
  if (const int error = pool::ready(this); error != 0 && member && owner_) owner_->no_worker(error);
}

// In the child of a fork, the child's one thread is the only one left: a
// queue that the parent's threads had handed to the pool and that is not in
// the pool's rebuilt line lost its hand-over, cut short by the fork. It goes
// back to the pool with the reference the pool held. It holds its group as
// its flag says (serial_queue.cpp).
void concurrent_queue::after_fork_in_child() {
  hold_again_in_child(held_);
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
    returned_.insert(returned_.begin(), entries, entries + n);
    stdext::lock_guard<spin_mutex> producers(producers_);
    schedule = !scheduled_;
    scheduled_ = true;
    if (schedule) add_ref();
  }
  if (schedule) pool::ready(this);
}

uint32_t concurrent_queue::take_share(entry* to) {
  // A share of what is queued, so that the other workers get theirs. The
  // count of submits is read again only when the last one read leaves less
  // than a full share for every worker: each read moves the submitters'
  // line, which they write at every submit. A count behind what the chain
  // holds only makes the share smaller.
  const auto workers = static_cast<size_t>(pool::size());
  const uint64_t popped = entries_.popped();
  if (std::max(pushed_seen_, popped) - popped < workers * share_capacity) {
    pushed_seen_ = pushed_.load(std::memory_order_relaxed);
  }
  const size_t queued = returned_.size() + (std::max(pushed_seen_, popped) - popped);
  const size_t portion = std::min(queued / workers + 1, share_capacity);
  uint32_t n = 0;
  const size_t from_returned = std::min(portion, returned_.size());
  if (from_returned > 0) {
    std::copy(returned_.begin(), returned_.begin() + static_cast<ptrdiff_t>(from_returned), to);
    returned_.erase(returned_.begin(), returned_.begin() + static_cast<ptrdiff_t>(from_returned));
    n = static_cast<uint32_t>(from_returned);
  }
  while (n < portion && entries_.pop(to[n])) ++n;
  return n;
}

bool concurrent_queue::more_left() {
  if (!returned_.empty() || entries_.ready()) return true;
  // Every submit that has pushed is counted here; any later one finds the
  // queue idle and hands it on.
  stdext::lock_guard<spin_mutex> lock(producers_);
  if (pushed_.load(std::memory_order_relaxed) != entries_.popped()) return true;
  scheduled_ = false;
  return false;
}

// Takes a share of what is queued (at most share_capacity) and passes the
// queue on at once while some is left, so the other workers join in; then
// takes further shares while there are any, until its turn is over. A
// worker that has joined a queue thus goes on draining it in bulk without a
// round trip through the pool; only the worker that took the queue from the
// pool decides whether it is idle.
void concurrent_queue::drain() {
  share& s = share_registry::get().mine();
  const auto turn_end = std::chrono::steady_clock::now() + turn;
  running_.fetch_add(1, std::memory_order_relaxed);
  for (bool first = true;; first = false) {
    uint32_t n;
    bool more = false;
    {
      stdext::lock_guard<spin_mutex> lock(mutex_);
      n = take_share(s.entries);
      if (first) {
        more = more_left();
        // Taken here, so that a fork's child finds the reference of a
        // hand-over its parent's worker had decided on but not made.
        if (more) add_ref();
      }
    }
    if (more) pool::ready(this);
    if (n == 0) break;
    if (const int64_t ran = run_share(s, n); ran > 0) members_ran(ran);
    if (std::chrono::steady_clock::now() > turn_end) break;
  }
  running_.fetch_sub(1, std::memory_order_relaxed);
  release();
}

int64_t concurrent_queue::run_share(share& s, uint32_t n) {
  if (n == 1) return run_batch(s.entries, 1);
  s.size = n;
  s.next.store(0, std::memory_order_relaxed);
  {
    stdext::lock_guard<spin_mutex> lock(s.mutex);
    s.owner = this;
    ++s.round;
  }
  pool::arm_watch();
  current_ = this;
  int64_t members = 0;
  for (uint32_t i; (i = s.next.fetch_add(1, std::memory_order_acq_rel)) < s.size;) {
    const entry& e = s.entries[i];
    if (i + 2 < s.size) __builtin_prefetch(s.entries[i + 2].t.arg, 1);
    members += run_entry(e);
  }
  current_ = nullptr;
  stdext::lock_guard<spin_mutex> lock(s.mutex);
  s.owner = nullptr;
  return members;
}

// The worker whose share ends the last member task submitted so far sees
// its own count reach the submitters'. The counts of the shares that ended
// before it are acquired by its increment, and with them the submits their
// entries came from: so some worker sees the counts meet once they do. It
// then checks under the submitters' lock, where no submit can come between.
void concurrent_queue::members_ran(int64_t ran) noexcept {
  const uint64_t done =
      members_done_.fetch_add(static_cast<uint64_t>(ran), std::memory_order_acq_rel) + static_cast<uint64_t>(ran);
  // Below a count of submits read before, the count is not reached: the
  // submitters' line is read only once the returns catch up with that.
  if (done < members_seen_.load(std::memory_order_relaxed)) return;
  const uint64_t pushed = members_pushed_.load(std::memory_order_relaxed);
  members_seen_.store(pushed, std::memory_order_relaxed);
  if (done != pushed) return;
  bool let_go = false;
  {
    stdext::lock_guard<spin_mutex> lock(producers_);
    if (held_ && members_pushed_.load(std::memory_order_relaxed) == members_done_.load(std::memory_order_relaxed)) {
      held_ = false;
      let_go = true;
    }
  }
  if (let_go) idle_again();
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
