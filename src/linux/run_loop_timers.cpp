// SPDX-License-Identifier: MIT
// The run loop's timers: the heap, the due batch a pass fires from, and the
// timerfd that is never later than the earliest of them.
#include <sys/timerfd.h>

#include <algorithm>
#include <cstdint>

#include "linux/run_loop.h"
#include "linux/run_loop_parts.h"
#include "stdext/time.h"

namespace gyre::platform {

void run_loop::add_timer(run_loop_timer* timer) {
  timer->run_loop_ = stdext::ref_count_ptr<run_loop>(this);
  {
    stdext::lock_guard lock(mutex_);
    if (thread_alive_ && !timer->released_.load(std::memory_order_acquire)) {
      schedule_locked(timer);
      return;
    }
  }
  timer->invalidate();
}

void run_loop::bind_timer(run_loop_timer* timer) {
  timer->run_loop_ = stdext::ref_count_ptr<run_loop>(this);
  if (!with_thread_alive([] {})) timer->invalidate();
}

void run_loop::schedule_locked(run_loop_timer* t) {
  t->seq_ = next_timer_seq_++;
  if (t->in_heap()) {
    heap_.update(t->heap_index_, {t->fire_date_, t->seq_, t});
  } else {
    // Also when its due batch entry is live: that entry is left behind and
    // keeps its own reference.
    t->add_ref();
    heap_push(t);
  }
  // Only an earlier deadline needs the kernel timer; a later one is found
  // when the armed one expires.
  if (t->fire_date_ < armed_) rearm_locked();
}

void run_loop::fire_timers() {
  const auto now = clock::now();
  uint64_t started_before;
  {
    stdext::lock_guard lock(mutex_);
    if (no_timers_locked() && armed_ == clock::time_point::max()) return;
    started_before = next_timer_seq_;
    // Everything in the heap was started before this pass, so what is due
    // now may be taken out at once.
    if (due_next_ == due_.size()) {
      due_next_ = 0;
      heap_.take_due([now](const heap_entry& e) { return e.date <= now; }, due_);
    }
  }
  // Re-arm for what is left, also when a callout throws; this also clears an
  // expired timerfd, so fd() stops reading readable.
  const at_scope_exit rearm([this, now] {
    stdext::lock_guard lock(mutex_);
    if (armed_ <= now) rearm_locked();
  });
  for (;;) {
    stdext::ref_count_ptr<run_loop_timer> timer;  // takes over the heap's reference
    bool repeating;
    {
      stdext::lock_guard lock(mutex_);
      const heap_entry* next = due_next_ < due_.size() ? &due_[due_next_] : nullptr;
      if (next != nullptr && next->timer->heap_index_ != run_loop_timer::taken) {
        // Left behind by a stop, restart or invalidation: drop its reference
        // after the lock.
        timer = stdext::ref_count_ptr<run_loop_timer>(next->timer, stdext::ref_count_ptr<run_loop_timer>::adopt);
        ++due_next_;
        continue;
      }
      const bool from_heap = !heap_.empty() && (next == nullptr || heap_traits::earlier(heap_.top(), *next));
      if (from_heap) next = &heap_.top();
      if (next == nullptr) return;
      run_loop_timer* top = next->timer;
      // A timer started during this pass waits for the next one.
      if (top->fire_date_ > now || top->seq_ >= started_before) return;
      if (from_heap) {
        heap_remove(top);
      } else {
        top->heap_index_ = run_loop_timer::npos;
        ++due_next_;
      }
      timer = stdext::ref_count_ptr<run_loop_timer>(top, stdext::ref_count_ptr<run_loop_timer>::adopt);
      repeating = top->interval_ > clock::duration::zero();
      top->rescheduled_ = false;
    }
    // Rescheduled from the time the callout ends, so that the firings it was
    // too busy for are skipped; unless the callout rescheduled, unscheduled or
    // invalidated it.
    const at_scope_exit after([&] {
      if (!repeating) return;
      stdext::lock_guard lock(mutex_);
      if (timer->rescheduled_ || timer->released_.load(std::memory_order_relaxed) || !thread_alive_) return;
      timer->fire_date_ = stdext::next_firing(timer->fire_date_, timer->interval_, clock::now());
      heap_push(timer.detach());
    });
    timer->callout_(timer.get(), const_cast<void*>(timer->context_.info));
  }
}

// ---- timer heap (under mutex_) ----------------------------------------------

void run_loop::heap_traits::placed(const heap_entry& e, size_t index) noexcept { e.timer->heap_index_ = index; }

void run_loop::heap_push(run_loop_timer* t) { heap_.push({t->fire_date_, t->seq_, t}); }

void run_loop::heap_remove(run_loop_timer* t) { heap_.remove(t->heap_index_); }

bool run_loop::unschedule_locked(run_loop_timer* t) {
  if (t->in_heap()) {
    heap_remove(t);
    return true;
  }
  // Its due batch entry, if any, keeps the reference until the firing drops it.
  t->heap_index_ = run_loop_timer::npos;
  return false;
}

clock::time_point run_loop::earliest_locked() const noexcept {
  // An entry left behind may name a date that is no longer its timer's: the
  // wake-up it causes only drops it.
  const auto batch = due_next_ < due_.size() ? due_[due_next_].date : clock::time_point::max();
  return heap_.empty() ? batch : std::min(batch, heap_.top().date);
}

void run_loop::rearm_locked() noexcept {
  const auto target = earliest_locked();
  if (target == armed_) return;
  itimerspec setting{};  // all zero: disarmed
  if (target != clock::time_point::max()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(target.time_since_epoch()).count();
    setting.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    setting.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    // Zero would disarm: a deadline at the clock's origin is long past anyway.
    if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) setting.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &setting, nullptr);
  armed_ = target;
}

// ---- run_loop_timer ---------------------------------------------------------

run_loop_timer::run_loop_timer(clock::time_point fire_date, clock::duration interval, callout_type callout,
                               const run_loop_timer_context& context) noexcept
    : callout_(callout),
      context_{context.retain ? context.retain(context.info) : context.info, context.retain, context.release},
      interval_(interval),
      fire_date_(fire_date) {}

run_loop_timer::~run_loop_timer() {
  if (!released_.exchange(true, std::memory_order_relaxed)) give_back_context();
}

stdext::ref_count_ptr<run_loop_timer> run_loop_timer::create(clock::time_point fire_date, clock::duration interval,
                                                             callout_type callout,
                                                             const run_loop_timer_context& context) {
  return stdext::ref_count_ptr<run_loop_timer>(new run_loop_timer(fire_date, interval, callout, context));
}

void run_loop_timer::give_back_context() noexcept {
  if (context_.release != nullptr) context_.release(context_.info);
}

void run_loop_timer::schedule(clock::time_point fire_date, clock::duration interval) {
  stdext::lock_guard lock(run_loop_->mutex_);
  if (released_.load(std::memory_order_relaxed) || !run_loop_->thread_alive_) return;
  fire_date_ = fire_date;
  interval_ = interval;
  rescheduled_ = true;
  run_loop_->schedule_locked(this);
}

void run_loop_timer::unschedule() {
  bool was_scheduled = false;
  {
    stdext::lock_guard lock(run_loop_->mutex_);
    rescheduled_ = true;
    was_scheduled = run_loop_->unschedule_locked(this);
  }
  // The heap's reference; the owner still holds one of its own.
  if (was_scheduled) release();
}

void run_loop_timer::invalidate() {
  bool first;
  bool was_scheduled = false;
  if (run_loop_) {
    // Under the lock, so that a firing in progress does not schedule it again.
    stdext::lock_guard lock(run_loop_->mutex_);
    first = !released_.exchange(true, std::memory_order_relaxed);
    was_scheduled = run_loop_->unschedule_locked(this);
  } else {
    first = !released_.exchange(true, std::memory_order_relaxed);
  }
  // Keep this object alive across the context's release even when the heap's
  // reference was the last.
  const stdext::ref_count_ptr<run_loop_timer> self(was_scheduled ? this : nullptr,
                                                   stdext::ref_count_ptr<run_loop_timer>::adopt);
  if (first) give_back_context();
}

}  // namespace gyre::platform
