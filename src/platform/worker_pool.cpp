// SPDX-License-Identifier: MIT
#include "platform/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/condition_lock.h"
#include "platform/cores.h"
#include "platform/fork_guard.h"
#include "platform/ready_ring.h"
#include "platform/spin_mutex.h"
#include "platform/trace.h"
#include "stdext/thread_safety.h"

namespace gyre::platform {
namespace {

// The pool's size unless the host sets one: a worker per usable core, and
// two at least.
int default_size() noexcept {
  const int cores = usable_cores();
  return cores < 2 ? 2 : cores;
}

std::atomic<bool> thread_starts_fail{false};

// What the calling thread is, for the pool.
struct worker_context {
  bool is_worker = false;
  int blocking_depth = 0;
  // A reserve worker's one queue, and that queue once its turn is over with
  // work left (ready_again).
  ready_work* reserved_for = nullptr;
  ready_work* kept = nullptr;
  // Counted as blocked by the pool: not a reserve worker, which is not one of
  // the pool's threads.
  bool counts_blocking() const noexcept { return is_worker && reserved_for == nullptr; }
};
thread_local worker_context this_worker_context;

// The workers, the ready queues and the watch. Made on first use and never
// destroyed, so workers and timers may outlive static destruction.
//
// Counters: threads_ (workers alive), sleeping_ (in the condition variable),
// blocked_ (in a wait or a blocking_scope); the running workers are the rest.
// Every decision to sleep, block or retire re-reads ready_ after changing its
// own counter, and every producer reads the counters after raising ready_:
// sequentially consistent read-modify-writes and loads make one of the two
// sides see the other, so no ready queue is left without a worker.
class pool_state {
 public:
  static pool_state& get() {
    static pool_state* const instance = new pool_state();
    return *instance;
  }

  int ready(ready_work* work) {
    if (!ring_.push(work)) {
      stdext::lock_guard lock(overflow_mutex_);
      overflow_.push_back(work);
      overflow_size_.fetch_add(1);
    }
    ready_.fetch_add(1);
    return wake_or_start();
  }

  // In a fork's child, after its reset (the queues' hooks rank below the
  // pool's): `work` goes back in line unless it is there already, and waits
  // for the child's next submit or wait to start a worker.
  void keep_in_child(ready_work* work) {
    if (ring_.holds_in_child(work)) return;
    {
      stdext::lock_guard lock(overflow_mutex_);
      if (std::find(overflow_.begin(), overflow_.end(), work) != overflow_.end()) return;
      if (!ring_.push(work)) {
        overflow_.push_back(work);
        overflow_size_.fetch_add(1);
      }
    }
    ready_.fetch_add(1);
    pool::starved.store(true);
  }

  int retry() {
    if (ready_.load() == 0) {
      pool::starved.store(false);
      if (ready_.load() == 0) return 0;
    }
    return wake_or_start();
  }

  // A worker awake and not blocked takes the waiting work when it is done
  // with its own: only the last one to block wakes or starts another at
  // once, as wake_or_start says; the watch covers a block that lasts.
  void enter_blocking() {
    const int blocked = blocked_.fetch_add(1) + 1;
    if (ready_.load() == 0) return;
    if (threads_.load() - sleeping_.load() - blocked > 0) {
      arm_watch();
      return;
    }
    wake_or_start();
  }
  void leave_blocking() noexcept { blocked_.fetch_sub(1); }

  void set_size(int workers) {
    size_.store(workers > 0 ? workers : default_size());
    {
      stdext::lock_guard lock(sleep_mutex_);
      ++generation_;
    }
    sleep_cv_.notify_all();
    if (ready_.load() > 0) wake_or_start();
  }

  int threads() const noexcept { return threads_.load(); }
  int reserve_threads() const noexcept { return reserve_.load(); }
  void set_ceiling(int threads) {
    ceiling_.store(threads > 0 ? threads : default_ceiling());
    if (ready_.load() > 0) wake_or_start();
  }
  void arm_watch() {
    if (watch_armed_.load(std::memory_order_relaxed) || watch_armed_.exchange(true)) return;
    wake_watch();
  }
  int ceiling() const noexcept {
    const int size = size_.load();
    const int ceiling = ceiling_.load(std::memory_order_relaxed);
    return size > ceiling ? size : ceiling;
  }
  int size() const noexcept { return size_.load(std::memory_order_relaxed); }

 private:
  static int default_ceiling() noexcept { return default_size() * 8 < 64 ? 64 : default_size() * 8; }

  pool_state() : size_(default_size()), ceiling_(default_ceiling()) {
    // The child's reset runs last, with the three locks free again.
    fork_guard::enrol_mutex(fork_rank::pool_watch, watch_mutex_, &pool_state::after_fork_in_child);
    fork_guard::enrol_mutex(fork_rank::pool_sleep, sleep_mutex_);
    fork_guard::enrol_mutex(fork_rank::pool_overflow, overflow_mutex_);
  }

  // Returns the error of a thread start that failed, or 0.
  int wake_or_start() {
    // A running or spinning worker takes the queue before it sleeps. A blocked
    // worker counts as running while some other worker is not blocked: most
    // blocking calls (a read from the page cache) end within microseconds, and
    // a replacement for each would cost more than it saves. Only when every
    // awake worker is blocked does the pool wake or start another at once;
    // the watch covers blocks that last.
    if (spinning_.load() > 0) return 0;
    if (sleeping_.load() > 0) {
      {
        stdext::lock_guard lock(sleep_mutex_);
        if (wake_tokens_ >= sleeping_.load()) return 0;
        ++wake_tokens_;
      }
      sleep_cv_.notify_one();
      return 0;
    }
    const int threads = threads_.load();
    if (threads >= size_.load() && threads - blocked_.load() > 0) {
      arm_watch();
      return 0;
    }
    return start_worker();
  }

  int start_worker() {
    int threads = threads_.load();
    do {
      if (threads >= ceiling()) {
        arm_watch();
        return 0;
      }
    } while (!threads_.compare_exchange_weak(threads, threads + 1));
    // The trace samples the pool's threads from the first worker on: the
    // pool is made as the library loads, in processes that never use it too.
    if (!traced_.load(std::memory_order_relaxed) && !traced_.exchange(true)) trace::watch_pool_threads(&threads_);
    const int error = start_thread(&pool_state::worker_main, this);
    if (error == 0) {
      pool::starved.store(false);
      if (trace::enabled()) trace::pool_threads(threads_.load());
      return 0;
    }
    // The system refused a thread: run with the workers there are and try
    // again later.
    threads_.fetch_sub(1);
    pool::starved.store(true);
    arm_watch();
    return error;
  }

  static void worker_main(void* self) { static_cast<pool_state*>(self)->work(); }

  // Where a worker starts and ends: the trace names its track here.
  void work() {
    this_worker_context.is_worker = true;
    trace::start_from_environment();
    trace::name_worker_thread();
    // A worker started or woken for work takes it even while surplus: the
    // call was meant for some worker, and this one holds it.
    bool woken = true;
    for (;;) {
      if (woken || !surplus()) {
        woken = false;
        if (ready_work* work = take()) {
          // More queues wait: pass the call on rather than leave them to us.
          if (ready_.load() > 0) wake_or_start();
          work->drain();
          continue;
        }
      }
      if (!idle()) break;
      woken = true;
    }
    retire();
  }

  ready_work* take() {
    ready_work* work = ring_.pop();
    if (work == nullptr && overflow_size_.load() > 0) {
      stdext::lock_guard lock(overflow_mutex_);
      if (!overflow_.empty()) {
        work = overflow_.front();
        overflow_.erase(overflow_.begin());
        overflow_size_.fetch_sub(1);
        overflow_taken_.fetch_add(1, std::memory_order_relaxed);
      }
    } else if (work != nullptr && overflow_size_.load() > 0) {
      // A cell is free now: move the oldest overflowed queue into the ring,
      // so overflowed queues are not starved by a ring that never empties.
      stdext::lock_guard lock(overflow_mutex_);
      if (!overflow_.empty() && ring_.push(overflow_.front())) {
        overflow_.erase(overflow_.begin());
        overflow_size_.fetch_sub(1);
      }
    }
    if (work != nullptr) ready_.fetch_sub(1);
    return work;
  }

  // More unblocked workers than the pool size: the caller may retire. A
  // lingering worker counts for nothing, so the others work on meanwhile.
  bool surplus() const noexcept { return threads_.load() - blocked_.load() - lingering_.load() > size_.load(); }

  // Retires the calling worker, handing on any work it would have taken.
  void retire() {
    threads_.fetch_sub(1);
    if (trace::enabled()) trace::pool_threads(threads_.load());
    if (ready_.load() > 0) wake_or_start();
  }

  // Returns false when the worker should retire instead. A surplus worker
  // lingers before it retires: blocking calls that come one after another (a
  // file's reads) then find it asleep rather than make a thread each.
  bool idle() {
    if (!surplus() && spin()) return true;
    condition_lock lock(sleep_mutex_);
    sleeping_.fetch_add(1);
    if (ready_.load() > 0) {
      sleeping_.fetch_sub(1);
      return true;
    }
    const uint64_t generation = generation_;
    bool asked = true;
    if (surplus()) {
      lingering_.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + pool::surplus_linger;
      while (wake_tokens_ == 0 && generation_ == generation) {
        if (sleep_cv_.wait_until(lock.native(), until) == std::cv_status::timeout) {
          asked = wake_tokens_ > 0 || generation_ != generation;
          break;
        }
      }
      lingering_.fetch_sub(1);
    } else {
      while (wake_tokens_ == 0 && generation_ == generation) sleep_cv_.wait(lock.native());
    }
    if (wake_tokens_ > 0) --wake_tokens_;
    sleeping_.fetch_sub(1);
    return asked || !surplus();
  }

  // Waits a little for work before sleeping: a wake-up costs the producer
  // far more than this. Returns whether work came.
  bool spin() {
    // Spinners share the line of ready_ with every producer: a few are enough.
    int spinners = spinning_.load();
    do {
      if (spinners >= max_spinners) return false;
    } while (!spinning_.compare_exchange_weak(spinners, spinners + 1));
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    bool found = false;
    for (int i = 1; !found; ++i) {
      found = ready_.load(std::memory_order_relaxed) > 0;
      if (i % 64 == 0 && std::chrono::steady_clock::now() > spin_until) break;
      GYRE_CPU_RELAX();
    }
    spinning_.fetch_sub(1);
    return found;
  }

  // ---- The watch ----
  //
  // Armed only when work is made ready while no worker is free to take it
  // (or a start failed); disarms itself once nothing waits, and then sleeps
  // without a timeout. A producer that finds it armed pays one relaxed load.

  size_t progress() const noexcept { return ring_.taken() + overflow_taken_.load(std::memory_order_relaxed); }

  void wake_watch() {
    {
      stdext::lock_guard lock(watch_mutex_);
      if (!watch_started_) {
        // Without a watch, submits and group waits still retry a failed start.
        if (start_thread(&pool_state::watch_main, this) != 0) {
          watch_armed_.store(false);
          return;
        }
        watch_started_ = true;
      }
    }
    watch_cv_.notify_one();
  }

  static void watch_main(void* self) { static_cast<pool_state*>(self)->watch(); }

  void watch() {
    condition_lock lock(watch_mutex_);
    for (;;) {
      while (!watch_armed_.load()) watch_cv_.wait(lock.native());
      const size_t before = progress();
      lock.unlock();
      std::this_thread::sleep_for(pool::progress_threshold);
      lock.lock();
      lock.unlock();
      const pool::shares_seen shares = pool::take_back_stalled_shares();
      lock.lock();
      if (ready_.load() == 0 && !shares.unfinished) {
        // A producer that raises ready_ (or starts a share) after this store
        // re-arms; one that did before is seen by the loads below.
        watch_armed_.store(false);
        if (ready_.load() == 0 && !pool::take_back_stalled_shares().unfinished) continue;
        watch_armed_.store(true);
      }
      const bool progressed = progress() != before || shares.advanced;
      if (threads_.load() >= ceiling()) {
        lock.unlock();
        serve_from_reserve();
        lock.lock();
      } else if (!waited_.empty()) {
        waited_.clear();
      }
      if (ready_.load() == 0 || (progressed && !pool::starved.load())) continue;
      // Work waited the whole threshold and nobody took any: whatever the
      // workers are doing, one more is needed.
      lock.unlock();
      if (sleeping_.load() > 0) {
        wake_or_start();
      } else {
        start_worker();
      }
      lock.lock();
    }
  }

  // ---- The reserve ----

  // Takes every queue waiting now; one that waited at the last look too and
  // has no work running gets a reserve worker, the others go back (behind
  // any that came meanwhile). The watch's thread only.
  void serve_from_reserve() {
    waiting_.clear();
    for (int64_t n = ready_.load(); n > 0; --n) {
      ready_work* work = take();
      if (work == nullptr) break;
      waiting_.push_back(work);
    }
    std::vector<ready_work*> waited;
    waited.swap(waited_);
    for (ready_work* work : waiting_) {
      if (!work->running() && std::find(waited.begin(), waited.end(), work) != waited.end() && start_reserve(work)) {
        continue;
      }
      waited_.push_back(work);
      ready(work);
    }
  }

  bool start_reserve(ready_work* work) {
    reserve_.fetch_add(1);
    if (start_thread(&pool_state::reserve_main, work) == 0) return true;
    reserve_.fetch_sub(1);
    return false;
  }

  static void reserve_main(void* work) { get().serve(static_cast<ready_work*>(work)); }

  void serve(ready_work* work) {
    worker_context& self = this_worker_context;
    self.is_worker = true;
    self.reserved_for = work;
    trace::start_from_environment();
    trace::name_worker_thread();
    while (work != nullptr) {
      self.kept = nullptr;
      work->drain();
      work = self.kept;
    }
    reserve_.fetch_sub(1);
  }

  // ---- fork ----
  //
  // The pool's locks are held across fork() (fork_guard.h); the child has none
  // of the parent's threads and starts empty, with the queues that were
  // ready still waiting.

  static void after_fork_in_child() {
    pool_state& self = get();
    // The condition variables may count waiters that do not exist here.
    new (&self.sleep_cv_) std::condition_variable();
    new (&self.watch_cv_) std::condition_variable();
    self.threads_.store(0);
    self.sleeping_.store(0);
    self.blocked_.store(0);
    self.lingering_.store(0);
    self.spinning_.store(0);
    self.reserve_.store(0);
    self.waited_.clear();
    {
      stdext::lock_guard lock(self.sleep_mutex_);
      self.wake_tokens_ = 0;
    }
    {
      stdext::lock_guard lock(self.watch_mutex_);
      self.watch_started_ = false;
    }
    self.watch_armed_.store(false);
    // A push or pop the parent's threads left halfway is undone, and the
    // count made true again: a push counts after it lands.
    size_t waiting = self.ring_.rebuild_in_child();
    {
      stdext::lock_guard lock(self.overflow_mutex_);
      waiting += self.overflow_.size();
      self.overflow_size_.store(static_cast<int>(self.overflow_.size()));
    }
    self.ready_.store(static_cast<int64_t>(waiting));
    // Queues left waiting start a worker at the child's next submit or wait.
    pool::starved.store(waiting > 0);
    this_worker_context = worker_context{};
  }

  ready_ring ring_;
  stdext::mutex overflow_mutex_;
  std::vector<ready_work*> overflow_ GYRE_GUARDED_BY(overflow_mutex_);
  std::atomic<int> overflow_size_{0};
  std::atomic<size_t> overflow_taken_{0};

  std::atomic<int64_t> ready_{0};  // queues on the ring and in overflow_
  std::atomic<int> size_;
  std::atomic<int> ceiling_;
  std::atomic<int> threads_{0};
  std::atomic<int> sleeping_{0};
  std::atomic<int> blocked_{0};
  std::atomic<int> lingering_{0};    // surplus workers asleep before they retire
  std::atomic<int> spinning_{0};     // running workers looking for work before they sleep
  std::atomic<int> reserve_{0};      // reserve workers, not counted in threads_
  std::atomic<bool> traced_{false};  // the trace watches threads_
  static constexpr int max_spinners = 2;

  stdext::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
  int wake_tokens_ GYRE_GUARDED_BY(sleep_mutex_) = 0;
  uint64_t generation_ GYRE_GUARDED_BY(sleep_mutex_) = 0;  // bumped by set_size

  std::atomic<bool> watch_armed_{false};
  stdext::mutex watch_mutex_;
  std::condition_variable watch_cv_;
  bool watch_started_ GYRE_GUARDED_BY(watch_mutex_) = false;
  // The watch's own: what waited at its last look at the ceiling, and the
  // room for its next one.
  std::vector<ready_work*> waited_;
  std::vector<ready_work*> waiting_;
};

// Made as the library loads (fork_guard.h).
[[maybe_unused]] const pool_state& pool_made = pool_state::get();

struct thread_start {
  void (*fn)(void*);
  void* arg;
};

void* thread_entry(void* start) {
  const thread_start s = *static_cast<thread_start*>(start);
  delete static_cast<thread_start*>(start);
  s.fn(s.arg);
  return nullptr;
}

}  // namespace

namespace pool {

std::atomic<bool> starved{false};

int ready(ready_work* work) { return pool_state::get().ready(work); }
int ready_again(ready_work* work) {
  worker_context& self = this_worker_context;
  if (self.reserved_for == work) {
    self.kept = work;
    return 0;
  }
  return pool_state::get().ready(work);
}
void keep_in_child(ready_work* work) { pool_state::get().keep_in_child(work); }
int reserve_threads() noexcept { return pool_state::get().reserve_threads(); }
void set_ceiling(int threads) { pool_state::get().set_ceiling(threads); }
void retry() { pool_state::get().retry(); }
int threads() noexcept { return pool_state::get().threads(); }
void arm_watch() { pool_state::get().arm_watch(); }
int ceiling() noexcept { return pool_state::get().ceiling(); }
int size() noexcept { return pool_state::get().size(); }
void set_size(int workers) { pool_state::get().set_size(workers); }

}  // namespace pool

int start_thread(void (*fn)(void*), void* arg) noexcept {
  if (thread_starts_fail.load(std::memory_order_relaxed)) return EAGAIN;
  auto* start = new (std::nothrow) thread_start{fn, arg};
  if (start == nullptr) return ENOMEM;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(&thread, &attr, &thread_entry, start);
  pthread_attr_destroy(&attr);
  if (error != 0) delete start;
  return error;
}

void fail_thread_starts_for_testing(bool fail) noexcept { thread_starts_fail.store(fail); }

blocking_scope::blocking_scope() noexcept {
  worker_context& self = this_worker_context;
  if (!self.counts_blocking() || self.blocking_depth++ > 0) return;
  pool_state::get().enter_blocking();
}

blocking_scope::~blocking_scope() {
  worker_context& self = this_worker_context;
  if (!self.counts_blocking() || --self.blocking_depth > 0) return;
  pool_state::get().leave_blocking();
}

}  // namespace gyre::platform
