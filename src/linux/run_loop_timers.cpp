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

void run_loop::bind_timer(embedded_timer* timer) {
  timer->run_loop_ = stdext::ref_count_ptr<run_loop>(this);
  if (with_thread_alive([] {})) return;
  if (timer->counted_) {
    timer->counted()->invalidate();
  } else {
    timer->invalidate();
  }
}

void run_loop::schedule_locked(embedded_timer* t) {
  if (t->in_heap()) {
    heap_.update(t->heap_index_, {t->fire_date_, next_timer_seq_++, t});
  } else {
    // A counted timer's reference moves from its old place to the heap.
    if (!unschedule_locked(t) && t->counted_) t->counted()->add_ref();
    heap_push(t);
  }
  // Only an earlier deadline needs the kernel timer; a later one is found
  // when the armed one expires.
  if (t->fire_date_ < armed_) rearm_locked();
}

void run_loop::settle_started_locked(clock::time_point now) noexcept {
  any_started_ = false;
  if (started_.empty()) return;
  clock::time_point earliest = clock::time_point::max();
  for (const heap_entry& e : started_) {
    embedded_timer* const t = e.timer;
    t->fire_date_ = stdext::saturating_add(now, e.date.time_since_epoch());
    earliest = std::min(earliest, t->fire_date_);
    heap_.push({t->fire_date_, e.seq, t});  // in the room kept for it
  }
  started_.clear();
  if (earliest < armed_) rearm_locked();
}

void run_loop::settle_started() noexcept {
  if (!any_started_) return;
  stdext::lock_guard lock(mutex_);
  any_started_ = false;
  if (!started_.empty()) settle_started_locked(clock::now());
}

void run_loop::fire_timers() {
  const auto now = clock::now();
  uint64_t started_before;
  {
    stdext::lock_guard lock(mutex_);
    settle_started_locked(now);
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
    embedded_timer* timer;
    stdext::ref_count_ptr<run_loop_timer> counted;  // takes over the schedule's reference
    bool repeating;
    size_t frame = embedded_timer::npos;  // the timer's place in firing_
    {
      stdext::lock_guard lock(mutex_);
      const heap_entry* next = due_next_ < due_.size() ? &due_[due_next_] : nullptr;
      if (next != nullptr && next->timer == nullptr) {
        ++due_next_;  // emptied by a stop, restart or invalidation
        continue;
      }
      const bool from_heap = !heap_.empty() && (next == nullptr || heap_traits::earlier(heap_.top(), *next));
      if (from_heap) next = &heap_.top();
      if (next == nullptr) return;
      // A timer started during this pass waits for the next one.
      if (next->date > now || next->seq >= started_before) return;
      timer = next->timer;
      if (from_heap) {
        heap_.remove(timer->heap_index_);
      } else {
        timer->heap_index_ = embedded_timer::npos;
        ++due_next_;
      }
      repeating = timer->interval_ > clock::duration::zero();
      timer->rescheduled_ = false;
      if (timer->counted_) {
        counted = stdext::ref_count_ptr<run_loop_timer>(timer->counted(), stdext::ref_count_ptr<run_loop_timer>::adopt);
      } else if (repeating) {
        frame = firing_.size();
        firing_.push_back(timer);
      }
    }
    // Rescheduled from the time the callout ends, so that the firings it was
    // too busy for are skipped; unless the callout rescheduled, unscheduled or
    // invalidated it. A one-shot timer is not touched after its callout.
    const at_scope_exit after([&] {
      if (!repeating) return;
      stdext::lock_guard lock(mutex_);
      if (frame != embedded_timer::npos) {
        const bool invalidated = firing_[frame] == nullptr;
        firing_.pop_back();
        if (invalidated) return;
      }
      if (timer->rescheduled_ || timer->released_.load(std::memory_order_relaxed) || !thread_alive_) return;
      timer->fire_date_ = stdext::next_firing(timer->fire_date_, timer->interval_, clock::now());
      heap_push(timer);
      (void)counted.detach();  // now the heap's
    });
    timer->fire_(timer->info_);
  }
}

// ---- timer heap (under mutex_) ----------------------------------------------

void run_loop::heap_traits::placed(const heap_entry& e, size_t index) noexcept { e.timer->heap_index_ = index; }

void run_loop::heap_push(embedded_timer* t) {
  heap_.reserve(heap_.size() + started_.size() + 1);
  heap_.push({t->fire_date_, next_timer_seq_++, t});
}

bool run_loop::unschedule_locked(embedded_timer* t) {
  if (t->in_heap()) {
    heap_.remove(t->heap_index_);
    return true;
  }
  if (t->in_started()) {
    const heap_entry last = started_.back();
    started_[t->heap_index_ - embedded_timer::started] = last;
    last.timer->heap_index_ = t->heap_index_;
    started_.pop_back();
    t->heap_index_ = embedded_timer::npos;
    return true;
  }
  if (t->in_batch()) {
    due_[t->heap_index_ - embedded_timer::taken].timer = nullptr;
    t->heap_index_ = embedded_timer::npos;
    return true;
  }
  return false;
}

clock::time_point run_loop::earliest_locked() const noexcept {
  // An emptied batch entry still names its date: the wake-up it causes only
  // passes over it.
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

// ---- embedded_timer ---------------------------------------------------------

embedded_timer::~embedded_timer() {
  if (!counted_ && !released_.load(std::memory_order_relaxed)) invalidate();
}

void embedded_timer::schedule(clock::time_point fire_date, clock::duration interval) {
  stdext::lock_guard lock(run_loop_->mutex_);
  if (released_.load(std::memory_order_relaxed) || !run_loop_->thread_alive_) return;
  fire_date_ = fire_date;
  interval_ = interval;
  rescheduled_ = true;
  run_loop_->schedule_locked(this);
}

void embedded_timer::schedule_after(clock::duration after, clock::duration interval) {
  run_loop& rl = *run_loop_;
  // depth_ is read only once is_current() has made this the run loop's thread.
  if (!rl.is_current() || rl.depth_ == 0) {
    schedule(stdext::saturating_add(clock::now(), after), interval);
    return;
  }
  stdext::lock_guard lock(rl.mutex_);
  if (released_.load(std::memory_order_relaxed) || !rl.thread_alive_) return;
  interval_ = interval;
  rescheduled_ = true;
  // The start's sequence now: ties fire in the order of the starts.
  const run_loop::heap_entry entry{clock::time_point(after), rl.next_timer_seq_++, this};
  if (in_started()) {
    rl.started_[heap_index_ - started] = entry;
    return;
  }
  // Room first, so that nothing below fails half way.
  if (rl.started_.size() == rl.started_.capacity()) rl.started_.reserve(2 * rl.started_.size() + 16);
  rl.heap_.reserve(rl.heap_.size() + rl.started_.size() + 1);
  if (!rl.unschedule_locked(this) && counted_) counted()->add_ref();
  heap_index_ = started + rl.started_.size();
  rl.started_.push_back(entry);
  rl.any_started_ = true;
}

void embedded_timer::unschedule() {
  bool was_scheduled = false;
  {
    stdext::lock_guard lock(run_loop_->mutex_);
    rescheduled_ = true;
    was_scheduled = run_loop_->unschedule_locked(this);
  }
  // The schedule's reference; the owner still holds one of its own.
  if (was_scheduled && counted_) counted()->release();
}

void embedded_timer::invalidate() {
  if (!run_loop_) {
    released_.store(true, std::memory_order_relaxed);
    return;
  }
  // Under the lock, so that a firing in progress does not schedule it again.
  stdext::lock_guard lock(run_loop_->mutex_);
  released_.store(true, std::memory_order_relaxed);
  run_loop_->unschedule_locked(this);
  std::replace(run_loop_->firing_.begin(), run_loop_->firing_.end(), this, static_cast<embedded_timer*>(nullptr));
}

// ---- run_loop_timer ---------------------------------------------------------

run_loop_timer::run_loop_timer(clock::time_point fire_date, clock::duration interval, callout_type callout,
                               const run_loop_timer_context& context) noexcept
    : embedded_timer(&run_loop_timer::fire, this, fire_date, interval, true),
      callout_(callout),
      context_{context.retain ? context.retain(context.info) : context.info, context.retain, context.release} {}

run_loop_timer::~run_loop_timer() {
  if (!released_.exchange(true, std::memory_order_relaxed)) give_back_context();
}

stdext::ref_count_ptr<run_loop_timer> run_loop_timer::create(clock::time_point fire_date, clock::duration interval,
                                                             callout_type callout,
                                                             const run_loop_timer_context& context) {
  return stdext::ref_count_ptr<run_loop_timer>(new run_loop_timer(fire_date, interval, callout, context));
}

void run_loop_timer::fire(void* self) {
  auto* timer = static_cast<run_loop_timer*>(self);
  timer->callout_(timer, const_cast<void*>(timer->context_.info));
}

void run_loop_timer::give_back_context() noexcept {
  if (context_.release != nullptr) context_.release(context_.info);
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
  // Keep this object alive across the context's release even when the
  // schedule's reference was the last.
  const stdext::ref_count_ptr<run_loop_timer> self(was_scheduled ? this : nullptr,
                                                   stdext::ref_count_ptr<run_loop_timer>::adopt);
  if (first) give_back_context();
}

}  // namespace gyre::platform
