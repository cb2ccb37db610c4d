#include "linux/dispatch.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "linux/spin_mutex.h"
#include "linux/trace.h"
#include "stdext/indexed_heap.h"
#include "stdext/ref_count.h"
#include "stdext/time.h"

namespace gyre::platform {
namespace {

using stdext::now_ns;

std::chrono::steady_clock::time_point time_point_of(dispatch_time_t t) noexcept {
  const uint64_t limit = std::numeric_limits<int64_t>::max();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(static_cast<int64_t>(t < limit ? t : limit)));
}

// One scheduled function, stored by value in its queue's ring.
struct work_item {
  dispatch_function_t fn;
  void* context;
  dispatch_group* group;  // holds one count of the group, or null
};

// A growable ring of work items: FIFO without per-item allocation and without
// the unbounded growth of an array consumed from the front.
class item_ring {
 public:
  bool empty() const noexcept { return count_ == 0; }
  size_t size() const noexcept { return count_; }

  void push(const work_item& item) {
    if (count_ == items_.size()) grow();
    items_[(head_ + count_) & (items_.size() - 1)] = item;
    ++count_;
  }
  work_item pop() noexcept {
    const work_item item = items_[head_];
    head_ = (head_ + 1) & (items_.size() - 1);
    --count_;
    return item;
  }

 private:
  void grow() {
    std::vector<work_item> bigger(items_.empty() ? 16 : items_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = items_[(head_ + i) & (items_.size() - 1)];
    items_.swap(bigger);
    head_ = 0;
  }

  std::vector<work_item> items_;  // size 0 or a power of 2
  size_t head_ = 0;
  size_t count_ = 0;
};

int usable_cores() noexcept {
  cpu_set_t set;
  int n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return n < 2 ? 2 : n;
}

// What the calling thread is, for the pool.
struct worker_state {
  bool is_worker = false;
  int blocking_depth = 0;
  dispatch_queue* current_queue = nullptr;
};
thread_local worker_state this_worker;

}  // namespace

// ---- Groups -----------------------------------------------------------------

// One count serves as both the lifetime and the tally: the creator's
// reference is 1, each function not yet returned adds 1, so for waiters, who
// hold the creator's reference, "empty" is a count of 1. A flag bit in the
// same word says that threads wait: a function that sees it leaves under the
// mutex, so a waiter cannot find the group empty, return and let the creator
// destroy it while the leaving thread still touches it; one that does not
// see it leaves with a compare-and-swap, which fails if a waiter sets the
// flag first.
class dispatch_group final {
 public:
  void enter() noexcept { count_.fetch_add(1); }
  // `n` functions have returned (or, for release, the creator lets go).
  void leave(int64_t n = 1) noexcept {
    int64_t old = count_.load();
    int64_t now;
    for (;;) {
      if (old & waited) {
        std::lock_guard lock(mutex_);
        now = count_.fetch_sub(n) - n;
        if ((now & ~waited) == 1) cv_.notify_all();
        break;
      }
      if (count_.compare_exchange_weak(old, old - n)) {
        now = old - n;
        break;
      }
    }
    if ((now & ~waited) == 0) delete this;
  }
  void release() noexcept { leave(); }

  bool wait(dispatch_time_t deadline) {
    if (empty()) return true;
    if (deadline != dispatch_time_forever && deadline <= now_ns()) return false;
    const blocking_scope blocked;
    std::unique_lock lock(mutex_);
    if (waiters_++ == 0) count_.fetch_or(waited);
    const auto is_empty = [this] { return empty(); };
    bool done = true;
    if (deadline == dispatch_time_forever) {
      cv_.wait(lock, is_empty);
    } else {
      done = cv_.wait_until(lock, time_point_of(deadline), is_empty);
    }
    if (--waiters_ == 0) count_.fetch_and(~waited);
    return done;
  }

 private:
  static constexpr int64_t waited = int64_t{1} << 62;

  bool empty() const noexcept { return (count_.load() & ~waited) == 1; }

  std::atomic<int64_t> count_{1};
  int waiters_ = 0;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable cv_;
};

// ---- The pool -----------------------------------------------------------------

namespace {

// The queues that have work and no worker: a bounded lock-free MPMC ring
// (sequence numbers per cell, so no ABA) holding each queue at most once.
class ready_ring {
 public:
  ready_ring() {
    for (size_t i = 0; i < capacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
  }

  bool push(dispatch_queue* queue) noexcept {
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      cell& c = cells_[pos & (capacity - 1)];
      const size_t seq = c.sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.queue = queue;
          c.sequence.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  dispatch_queue* pop() noexcept {
    size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      cell& c = cells_[pos & (capacity - 1)];
      const size_t seq = c.sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          dispatch_queue* queue = c.queue;
          c.sequence.store(pos + capacity, std::memory_order_release);
          return queue;
        }
      } else if (diff < 0) {
        return nullptr;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  static constexpr size_t capacity = 4096;
  struct cell {
    std::atomic<size_t> sequence;
    dispatch_queue* queue;
  };
  cell cells_[capacity];
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) std::atomic<size_t> head_{0};
};

// The workers and the queues waiting for them. Made on first use and never
// destroyed, so workers and timers may outlive static destruction.
//
// Counters: threads_ (workers alive), sleeping_ (in the condition variable),
// blocked_ (in a wait or a blocking_scope); the running workers are the rest.
// Every decision to sleep, block or retire re-reads ready_ after changing its
// own counter, and every producer reads the counters after raising ready_:
// sequentially consistent read-modify-writes and loads make one of the two
// sides see the other, so no ready queue is left without a worker.
class pool {
 public:
  static pool& get() {
    static pool* const instance = new pool();
    return *instance;
  }

  // `queue` carries the reference the ring holds.
  void make_ready(dispatch_queue* queue) {
    if (!ring_.push(queue)) {
      std::lock_guard lock(overflow_mutex_);
      overflow_.push_back(queue);
      overflow_size_.fetch_add(1);
    }
    ready_.fetch_add(1);
    wake_or_start();
  }

  void enter_blocking() {
    blocked_.fetch_add(1);
    if (ready_.load() > 0) wake_or_start();
  }
  void leave_blocking() noexcept { blocked_.fetch_sub(1); }

  void set_size(int workers) {
    size_.store(workers > 0 ? workers : usable_cores());
    {
      std::lock_guard lock(sleep_mutex_);
      ++generation_;
    }
    sleep_cv_.notify_all();
    if (ready_.load() > 0) wake_or_start();
  }

 private:
  pool() : size_(usable_cores()) { trace::watch_pool_threads(&threads_); }

  int running() const noexcept { return threads_.load() - sleeping_.load() - blocked_.load(); }

  void wake_or_start() {
    // A running or spinning worker takes the queue before it sleeps. A blocked
    // worker counts as running while some other worker is not blocked: most
    // blocking calls (a read from the page cache) end within microseconds, and
    // a replacement for each would cost more than it saves. Only when every
    // awake worker is blocked does the pool wake or start another.
    if (spinning_.load() > 0) return;
    if (threads_.load() - sleeping_.load() >= size_.load() && running() > 0) return;
    if (sleeping_.load() > 0) {
      {
        std::lock_guard lock(sleep_mutex_);
        if (wake_tokens_ >= sleeping_.load()) return;
        ++wake_tokens_;
      }
      sleep_cv_.notify_one();
      return;
    }
    int threads = threads_.load();
    do {
      if (threads >= size_.load() + dispatch_max_extra_workers) return;
    } while (!threads_.compare_exchange_weak(threads, threads + 1));
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // The system refused a thread: run with the workers there are.
      threads_.fetch_sub(1);
      return;
    }
    if (trace::enabled()) trace::pool_threads(threads_.load());
  }

  dispatch_queue* take() {
    dispatch_queue* queue = ring_.pop();
    if (queue == nullptr && overflow_size_.load() > 0) {
      std::lock_guard lock(overflow_mutex_);
      if (!overflow_.empty()) {
        queue = overflow_.front();
        overflow_.erase(overflow_.begin());
        overflow_size_.fetch_sub(1);
      }
    } else if (queue != nullptr && overflow_size_.load() > 0) {
      // A cell is free now: move the oldest overflowed queue into the ring,
      // so overflowed queues are not starved by a ring that never empties.
      std::lock_guard lock(overflow_mutex_);
      if (!overflow_.empty() && ring_.push(overflow_.front())) {
        overflow_.erase(overflow_.begin());
        overflow_size_.fetch_sub(1);
      }
    }
    if (queue != nullptr) ready_.fetch_sub(1);
    return queue;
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
    std::unique_lock lock(sleep_mutex_);
    sleeping_.fetch_add(1);
    if (ready_.load() > 0) {
      sleeping_.fetch_sub(1);
      return true;
    }
    const uint64_t generation = generation_;
    const auto woken = [&] { return wake_tokens_ > 0 || generation_ != generation; };
    bool asked = true;
    if (surplus()) {
      lingering_.fetch_add(1);
      asked = sleep_cv_.wait_for(lock, surplus_linger, woken);
      lingering_.fetch_sub(1);
    } else {
      sleep_cv_.wait(lock, woken);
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

  void work();

  ready_ring ring_;
  std::mutex overflow_mutex_;
  std::vector<dispatch_queue*> overflow_;
  std::atomic<int> overflow_size_{0};

  std::atomic<int64_t> ready_{0};  // queues on the ring and in overflow_
  std::atomic<int> size_;
  std::atomic<int> threads_{0};
  std::atomic<int> sleeping_{0};
  std::atomic<int> blocked_{0};
  std::atomic<int> lingering_{0};  // surplus workers asleep before they retire
  std::atomic<int> spinning_{0};   // running workers looking for work before they sleep
  static constexpr int max_spinners = 2;
  static constexpr std::chrono::milliseconds surplus_linger{500};

  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
  int wake_tokens_ = 0;      // guarded by sleep_mutex_
  uint64_t generation_ = 0;  // guarded by sleep_mutex_; bumped by set_size
};

}  // namespace

// ---- Queues -------------------------------------------------------------------

class dispatch_queue final : public stdext::ref_counter<> {
 public:
  explicit dispatch_queue(bool concurrent) noexcept : concurrent_(concurrent) {}

  void push(const work_item& item) {
    bool schedule;
    {
      std::lock_guard<spin_mutex> lock(mutex_);
      items_.push(item);
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) {
      add_ref();
      pool::get().make_ready(this);
    }
  }

  // Called by the worker that took the queue from the pool, with the
  // reference the pool held.
  void drain() {
    if (concurrent_) {
      drain_one();
    } else {
      drain_serial();
    }
  }

 private:
  static constexpr size_t batch_size = 64;
  static constexpr auto turn = std::chrono::microseconds(500);

  void call(const work_item& item) {
    this_worker.current_queue = this;
    item.fn(item.context);
    this_worker.current_queue = nullptr;
  }

  // Another worker may take the next item as soon as this one is out.
  void drain_one() {
    work_item item;
    bool more;
    {
      std::lock_guard<spin_mutex> lock(mutex_);
      item = items_.pop();
      more = !items_.empty();
      scheduled_ = more;
    }
    if (more) {
      add_ref();
      pool::get().make_ready(this);
    }
    call(item);
    if (item.group) item.group->leave();
    release();
  }

  // Batches until the queue is empty or its turn is over, then goes back to
  // the end of the pool's line so that other queues get their turn.
  void drain_serial() {
    // On the stack: no allocation, and nothing a leak check could miss while
    // it races a worker.
    work_item batch[batch_size];
    size_t n = 0;
    const auto turn_end = std::chrono::steady_clock::now() + turn;
    for (;;) {
      {
        std::lock_guard<spin_mutex> lock(mutex_);
        while (!items_.empty() && n < batch_size) batch[n++] = items_.pop();
      }
      run_batch(batch, n);
      n = 0;
      bool more;
      {
        std::lock_guard<spin_mutex> lock(mutex_);
        more = !items_.empty();
        scheduled_ = more;
      }
      if (!more) break;
      if (std::chrono::steady_clock::now() > turn_end) {
        pool::get().make_ready(this);  // the pool's reference goes with it
        return;
      }
    }
    release();
  }

  // The functions of one group that follow each other leave it together: one
  // write to a line the producers share instead of one per function. Those of
  // a serial queue's batch mostly share their fiber's group, and a waiter on
  // it waits for the running one anyway.
  void run_batch(const work_item* batch, size_t n) {
    dispatch_group* group = nullptr;
    int64_t returned = 0;
    for (size_t i = 0; i < n; ++i) {
      const work_item& item = batch[i];
      // The next contexts were written by producers on other cores: start
      // fetching them while this function runs.
      if (i + 2 < n) __builtin_prefetch(batch[i + 2].context, 1);
      if (item.group != group) {
        if (group) group->leave(returned);
        group = item.group;
        returned = 0;
      }
      call(item);
      ++returned;
    }
    if (group) group->leave(returned);
  }

  const bool concurrent_;
  spin_mutex mutex_;
  item_ring items_;         // guarded by mutex_
  bool scheduled_ = false;  // guarded by mutex_: with the pool or a worker, which holds a reference
};

void pool::work() {
  this_worker.is_worker = true;
  trace::start_from_environment();
  trace::name_worker_thread();
  // A worker woken for work takes it even while surplus: the wake-up was
  // meant for some worker, and this one holds it.
  bool woken = false;
  for (;;) {
    if (woken || !surplus()) {
      woken = false;
      if (dispatch_queue* queue = take()) {
        // More queues wait: pass the wake-up on rather than leave them to us.
        if (ready_.load() > 0) wake_or_start();
        queue->drain();
        continue;
      }
    }
    if (!idle()) break;
    woken = true;
  }
  retire();
}

// ---- Timer sources ------------------------------------------------------------

namespace {
class timer_service;
}

class dispatch_source final : public stdext::ref_counter<> {
 public:
  explicit dispatch_source(dispatch_queue* queue) noexcept : queue_(queue) { queue_->add_ref(); }
  ~dispatch_source() override { queue_->release(); }

  // The timer thread, at an expiry.
  void expired() {
    fires_.fetch_add(1);
    schedule_firing();
  }

  static void fire(void* context) {
    auto* self = static_cast<dispatch_source*>(context);
    if (self->fires_.exchange(0) > 0 && !self->cancelled_.load()) self->handler_(self->handler_context_);
    self->queued_.store(false);
    if (self->fires_.load() > 0) self->schedule_firing();
    self->release();
  }

  void schedule_firing() {
    if (cancelled_.load() || queued_.exchange(true)) return;
    add_ref();
    dispatch_async_f(queue_, this, &dispatch_source::fire);
  }

  dispatch_queue* const queue_;
  dispatch_function_t handler_ = nullptr;  // written before activation
  void* handler_context_ = nullptr;
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> fires_{0};   // expiries not yet handed to the handler
  std::atomic<bool> queued_{false};  // a firing is scheduled or running

  // Guarded by the timer service's mutex.
  bool active_ = false;
  bool armed_ = false;  // has a schedule
  uint64_t deadline_ = 0;
  uint64_t interval_ = 0;  // 0: once
  uint64_t order_ = 0;     // breaks ties between equal deadlines
  size_t heap_index_ = not_in_heap;
  static constexpr size_t not_in_heap = std::numeric_limits<size_t>::max();
};

namespace {

// One thread and one binary heap of armed sources ordered by deadline. The
// heap holds a reference on each source in it.
class timer_service {
 public:
  static timer_service& get() {
    static timer_service* const instance = new timer_service();
    return *instance;
  }

  void activate(dispatch_source* source) {
    std::lock_guard lock(mutex_);
    source->active_ = true;
    if (source->armed_) place(source);
  }

  void set_timer(dispatch_source* source, uint64_t deadline, uint64_t interval) {
    std::lock_guard lock(mutex_);
    source->fires_.store(0);
    source->armed_ = true;
    source->deadline_ = deadline;
    source->interval_ = interval;
    source->order_ = ++order_;
    if (source->active_) place(source);
  }

  // The callers below hold a reference of their own, so dropping the heap's
  // under the lock never destroys the source there.
  void cancel(dispatch_source* source) {
    std::lock_guard lock(mutex_);
    source->cancelled_.store(true);
    source->armed_ = false;
    unplace(source);
  }

 private:
  timer_service() = default;

  void unplace(dispatch_source* source) {
    if (source->heap_index_ == dispatch_source::not_in_heap) return;
    heap_.remove(source->heap_index_);
    source->release();
  }

  // Puts `source` in the heap or moves it to its new place; under mutex_. A
  // source that can never fire stays out.
  void place(dispatch_source* source) {
    if (source->cancelled_.load() || source->deadline_ == dispatch_time_forever) {
      unplace(source);
      return;
    }
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        return;  // no timer thread: nothing fires until a later start succeeds
      }
    }
    size_t i = source->heap_index_;
    if (i == dispatch_source::not_in_heap) {
      source->add_ref();
      i = heap_.push(source);
    } else {
      i = heap_.fix(i);
    }
    if (i == 0) cv_.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      dispatch_source* source = heap_.top();
      const uint64_t now = now_ns();
      if (source->deadline_ > now) {
        cv_.wait_until(lock, time_point_of(source->deadline_));
        continue;
      }
      // The firing takes its own reference before the heap's may go.
      source->expired();
      const uint64_t interval = source->interval_;
      uint64_t next = 0;
      if (interval != 0 && interval != dispatch_interval_once &&
          stdext::next_firing_ns(source->deadline_, interval, now, next) && next != dispatch_time_forever) {
        source->deadline_ = next;
        heap_.fix(0);
      } else {
        source->armed_ = false;
        heap_.remove(0);
        lock.unlock();
        source->release();
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  // Ordered by (deadline, order of the schedule).
  struct heap_traits {
    static bool earlier(const dispatch_source* a, const dispatch_source* b) noexcept {
      return a->deadline_ != b->deadline_ ? a->deadline_ < b->deadline_ : a->order_ < b->order_;
    }
    static void placed(dispatch_source* source, size_t index) noexcept { source->heap_index_ = index; }
  };
  stdext::indexed_heap<dispatch_source*, heap_traits> heap_;
  uint64_t order_ = 0;
  bool started_ = false;
};

}  // namespace

// ---- The operations -----------------------------------------------------------

dispatch_queue_t dispatch_queue_create(dispatch_queue_attr attr) {
  auto* queue = new dispatch_queue(attr == dispatch_queue_attr::concurrent);
  queue->add_ref();
  return queue;
}

dispatch_group_t dispatch_group_create() { return new dispatch_group(); }

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t fn) {
  queue->push(work_item{fn, context, nullptr});
}

void dispatch_group_async_f(dispatch_group_t group, dispatch_queue_t queue, void* context, dispatch_function_t fn) {
  group->enter();
  queue->push(work_item{fn, context, group});
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  if (when == dispatch_time_forever) return when;
  return stdext::offset_ns(when == dispatch_time_now ? now_ns() : when, delta, dispatch_time_forever);
}

long dispatch_group_wait(dispatch_group_t group, dispatch_time_t deadline) { return group->wait(deadline) ? 0 : 1; }

dispatch_source_t dispatch_source_create_timer(dispatch_queue_t queue) {
  auto* source = new dispatch_source(queue);
  source->add_ref();
  return source;
}

void dispatch_source_set_event_handler_f(dispatch_source_t source, void* context, dispatch_function_t fn) {
  source->handler_context_ = context;
  source->handler_ = fn;
}

void dispatch_activate(dispatch_source_t source) { timer_service::get().activate(source); }

void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval, uint64_t) {
  timer_service::get().set_timer(source, start == dispatch_time_now ? now_ns() : start, interval);
}

void dispatch_source_cancel(dispatch_source_t source) { timer_service::get().cancel(source); }

void dispatch_release(dispatch_queue_t queue) { queue->release(); }
void dispatch_release(dispatch_group_t group) { group->release(); }
void dispatch_release(dispatch_source_t source) { source->release(); }

dispatch_queue_t dispatch_current_queue() { return this_worker.current_queue; }

void dispatch_set_pool_size(int workers) { pool::get().set_size(workers); }

blocking_scope::blocking_scope() noexcept {
  if (!this_worker.is_worker || this_worker.blocking_depth++ > 0) return;
  pool::get().enter_blocking();
}

blocking_scope::~blocking_scope() {
  if (!this_worker.is_worker || --this_worker.blocking_depth > 0) return;
  pool::get().leave_blocking();
}

}  // namespace gyre::platform
