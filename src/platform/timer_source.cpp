// SPDX-License-Identifier: MIT
#include "platform/timer_source.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/condition_lock.h"
#include "platform/fork_guard.h"
#include "stdext/indexed_heap.h"
#include "stdext/thread_safety.h"

namespace gyre::platform {

// One thread and one heap of armed sources ordered by deadline. The heap
// holds a reference on each source in it. Made on first use and never
// destroyed.
class timer_service {
 public:
  static timer_service& get() {
    static timer_service* const instance = new timer_service();
    return *instance;
  }

  void activate(timer_source* source) {
    stdext::lock_guard lock(mutex_);
    source->active_ = true;
    if (source->armed_) place(source);
  }

  void schedule(timer_source* source, steady_time first, stdext::steady_clock::duration every) {
    stdext::lock_guard lock(mutex_);
    source->fires_.store(0);
    source->armed_ = true;
    source->deadline_ = first;
    source->interval_ = every;
    source->order_ = ++order_;
    if (source->active_) place(source);
  }

  // The callers hold a reference of their own, so dropping the heap's under
  // the lock never destroys the source there.
  void cancel(timer_source* source) {
    stdext::lock_guard lock(mutex_);
    source->cancelled_.store(true);
    source->armed_ = false;
    unplace(source);
  }

 private:
  // The timer thread calls into the pool with mutex_ held: its rank is
  // below the pool's.
  timer_service() { fork_guard::enrol_mutex(fork_rank::timer_thread, mutex_, &timer_service::after_fork_in_child); }

  void unplace(timer_source* source) GYRE_REQUIRES(mutex_) {
    if (source->heap_index_ == timer_source::not_in_heap) return;
    heap_.remove(source->heap_index_);
    source->release();
  }

  // Puts `source` in the heap or moves it to its new place; under mutex_. A
  // source that can never fire stays out. Without a timer thread the source
  // waits in the heap for the start that a later schedule tries.
  void place(timer_source* source) GYRE_REQUIRES(mutex_) {
    if (source->cancelled_.load() || source->deadline_ == timer_source::never) {
      unplace(source);
      return;
    }
    if (!started_) started_ = start_thread(&timer_service::run_main, this) == 0;
    size_t i = source->heap_index_;
    if (i == timer_source::not_in_heap) {
      source->add_ref();
      i = heap_.push(source);
    } else {
      i = heap_.fix(i);
    }
    if (i == 0) cv_.notify_one();
  }

  static void run_main(void* self) { static_cast<timer_service*>(self)->run(); }

  void run() {
    condition_lock lock(mutex_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock.native());
        continue;
      }
      timer_source* source = heap_.top();
      const steady_time now = std::chrono::steady_clock::now();
      if (source->deadline_ > now) {
        // A copy: the source may go while the lock is released.
        const steady_time due = source->deadline_;
        cv_.wait_until(lock.native(), due);
        continue;
      }
      // The firing takes its own reference before the heap's may go.
      source->expired();
      // An absolute schedule: the next firing after now, missed ones skipped.
      const steady_time next = source->interval_ > stdext::steady_clock::duration::zero()
                                   ? stdext::next_firing(source->deadline_, source->interval_, now)
                                   : timer_source::never;
      if (next != timer_source::never) {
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

  // The child of a fork has no timer thread: the next schedule starts one,
  // and the sources armed before the fork fire from it.
  static void after_fork_in_child() {
    timer_service& self = get();
    {
      stdext::lock_guard lock(self.mutex_);
      self.started_ = false;
    }
    new (&self.cv_) std::condition_variable();
  }

  stdext::mutex mutex_;
  std::condition_variable cv_;
  // Ordered by (deadline, order of the schedule).
  struct heap_traits {
    static bool earlier(const timer_source* a, const timer_source* b) noexcept {
      return a->deadline_ != b->deadline_ ? a->deadline_ < b->deadline_ : a->order_ < b->order_;
    }
    static void placed(timer_source* source, size_t index) noexcept { source->heap_index_ = index; }
  };
  stdext::indexed_heap<timer_source*, heap_traits> heap_ GYRE_GUARDED_BY(mutex_);
  uint64_t order_ GYRE_GUARDED_BY(mutex_) = 0;
  bool started_ GYRE_GUARDED_BY(mutex_) = false;
};

// Made as the library loads (fork_guard.h).
[[maybe_unused]] const timer_service& timers_made = timer_service::get();

stdext::ref_count_ptr<timer_source> timer_source::create(queue* target, const task_record& handler,
                                                         stdext::ref_counter<>* keep) {
  return stdext::ref_count_ptr<timer_source>(new timer_source(target, handler, keep));
}

timer_source::timer_source(queue* target, const task_record& handler, stdext::ref_counter<>* keep) noexcept
    : queue_(target), handler_(handler), keep_(keep) {
  queue_->add_ref();
  if (keep_) keep_->add_ref();
}

timer_source::~timer_source() {
  if (keep_) keep_->release();
  queue_->release();
}

void timer_source::activate() { timer_service::get().activate(this); }

void timer_source::schedule(steady_time first, stdext::steady_clock::duration every) {
  timer_service::get().schedule(this, first, every);
}

void timer_source::cancel() { timer_service::get().cancel(this); }

void timer_source::expired() {
  fires_.fetch_add(1);
  schedule_firing();
}

void timer_source::schedule_firing() {
  if (cancelled_.load() || queued_.exchange(true)) return;
  add_ref();
  queue_->submit_detached(task_record{&timer_source::fire, this});
}

void timer_source::fire(void* context) {
  auto* self = static_cast<timer_source*>(context);
  if (self->fires_.exchange(0) > 0 && !self->cancelled_.load()) self->handler_();
  self->queued_.store(false);
  if (self->fires_.load() > 0) self->schedule_firing();
  self->release();
}

}  // namespace gyre::platform
