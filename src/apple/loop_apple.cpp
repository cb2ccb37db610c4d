// SPDX-License-Identifier: MIT
#include "apple/loop_apple.h"

#include <cstdint>
#include <utility>

#include "apple/timer_apple.h"
#include "core/debug.h"
#include "core/gy_async.h"
#include "core/gy_watch.h"
#include "files/file_posix.h"

namespace gyre {
namespace {

using platform::run_loop;

constexpr size_t prefetch_distance = 4;

// The watches of a run-loop loop: in its run loop's epoll set,
// level-triggered, their callbacks called inside the run loop's pass on the
// loop's thread. Holds the run loop, which a watch stopped after the loop is
// gone still reaches.
class run_loop_watch_port final : public watch_port {
 public:
  explicit run_loop_watch_port(run_loop* run_loop) noexcept : run_loop_(run_loop) {}
  int add(int fd, uint32_t events, platform::fd_target* target, uint64_t& id) override {
    return run_loop_->add_fd(fd, events, target, id);
  }
  void remove(uint64_t id, int fd) override { run_loop_->remove_fd(id, fd); }
  void ready(gy_watch& watch, uint64_t id, int revents) override { watch.call(revents, id); }
  // Never disarmed, so never asked.
  int rearm(uint64_t, int, uint32_t) override { return 0; }
  int modify(uint64_t id, int fd, uint32_t events) override { return run_loop_->modify_fd(id, fd, events); }

 private:
  const stdext::ref_count_ptr<run_loop> run_loop_;
};

}  // namespace

gy_loop* loop_apple::create_loop(int flags) {
  run_loop* const mine = run_loop::try_current();
  if (mine == nullptr) return nullptr;
  if (flags & loop_ui) {
    GYRE_DEBUG_ASSERT(flags, mine == run_loop::main().get(), "ui loop is not created from main thread");
  } else {
    GYRE_DEBUG_LOG(flags, mine == run_loop::main().get(), "creating io loop from main thread");
  }
  return new loop_apple(flags);
}

gy_loop* create_thread_loop(int flags) { return loop_apple::create_loop(flags); }

auto& loop_apple::peers() {
  static auto* const list = new platform::fork_peers<loop_apple, &loop_apple::pending_mutex_>(
      platform::fork_rank::loop_queues, &loop_apple::after_fork_in_child);
  return *list;
}

// Made as the library loads (fork_guard.h).
const bool loop_apple::peers_made_ = (peers(), true);

loop_apple::loop_apple(int flags)
    : run_loop_(&run_loop::current()),
      source_(platform::run_loop_source::create(1, {this, &loop_apple::on_perform, &loop_apple::destroy_loop,
                                                    &loop_apple::on_thread_end, &loop_apple::on_nested_run})),
      watches_(new run_loop_watch_port(run_loop_.get())),
      flags_(flags) {
  run_loop_->add_source(source_.get());
  slot_ = current_loop::make(this);
  peers().join(*this);
}

loop_apple::~loop_apple() {
  peers().leave(*this);
  // A submitter that gave its reference back under the queue's lock may be
  // inside it still: its unlock comes before the lock goes.
  { const stdext::lock_guard lock(pending_mutex_); }
  source_->invalidate();
  // Destroyed by a task of the batch in flight: the rest goes unrun.
  task_chain::drop_chain(batch_);
  if (ready_ != nullptr) task_chain::drop_segment(ready_);
}

void loop_apple::after_fork_in_child(loop_apple& loop) noexcept {
  // A submitter that set perform_due_ may have been forked away before its
  // signal: no later submit would signal, and the queue would never run. The
  // run loop has its own eventfd by now (a higher rank's hook), which this
  // wake-up makes readable for a host that polls it.
  if (!loop.run_loop_->is_current()) return;
  bool due;
  {
    stdext::lock_guard lock(loop.pending_mutex_);
    due = loop.perform_due_;
  }
  if (due) {
    loop.source_->signal();
    loop.run_loop_->wake_up();
  }
}

void loop_apple::submit(gy_task* task) { enqueue(pending_task(task)); }

void loop_apple::submit_and_release(stdext::ref_count_ptr<gy_loop> self, gy_task* task) {
  enqueue(pending_task(task), &self);
}

void loop_apple::submit_function(void (*fn)(void*), void* arg) { enqueue(pending_task(fn, arg)); }

void loop_apple::submit_function_or_drop(void (*fn)(void*), void* arg, void (*drop)(void*)) {
  enqueue(pending_task(fn, arg, drop));
}

void loop_apple::enqueue(pending_task&& entry, stdext::ref_count_ptr<gy_loop>* pin) {
  // Once the lock is released the task may run and end the loop (a task that
  // stops the loop's last run, the queued destruction of a ui loop, the
  // host's last release once `pin` is given back), so nothing of the loop is
  // read after it: the signal and wake-up go through references of their own.
  const int flags = flags_;
  stdext::ref_count_ptr<platform::run_loop_source> source;
  stdext::ref_count_ptr<platform::run_loop> run_loop;
  bool tell = false;
  segment* fresh = nullptr;  // mapped outside the lock when the last segment is full
  for (;;) {
    {
      stdext::lock_guard lock(pending_mutex_);
      if (thread_gone_) {
        tell = !told_gone_;
        told_gone_ = true;
        break;
      }
      bool pushed = pending_.try_push(entry);
      if (!pushed) {
        if (segment* s = fresh != nullptr ? std::exchange(fresh, nullptr) : pending_.take_spare()) {
          pending_.adopt(s);
          pushed = pending_.try_push(entry);
        }
      }
      if (pushed) {
        // While the lock is held the loop's thread cannot take the task, so
        // no reference of the submitter's is left once it can run. A last
        // one is dropped after the lock: that release destroys the loop.
        if (pin != nullptr && (*pin)->release_unless_last()) static_cast<void>(pin->detach());
        if (!perform_due_) {
          perform_due_ = true;
          source = source_;
          run_loop = run_loop_;
        }
        break;
      }
    }
    fresh = task_chain::make_segment();  // std::bad_alloc leaves nothing queued
  }
  if (fresh != nullptr) task_chain::drop_segment(fresh);  // another submit linked one first
  GYRE_DEBUG_LOG(flags, tell, "the loop's thread has ended: tasks submitted to it are released unrun");
  if (source) {
    source->signal();
    run_loop->wake_up();
  }
}

void loop_apple::on_thread_end(void* info) {
  auto* self = static_cast<loop_apple*>(info);
  segment* unrun;
  {
    stdext::lock_guard lock(self->pending_mutex_);
    self->thread_gone_ = true;
    unrun = self->pending_.take_all();
  }
  size_t count = 0;
  for (const segment* s = unrun; s != nullptr; s = s->next) count += s->count - s->first;
  GYRE_DEBUG_LOG(self->flags_, count != 0,
                 "the loop's thread has ended: " << count << " queued tasks are released unrun");
  task_chain::drop_chain(unrun);
}

void loop_apple::recycle(segment* s) noexcept {
  bool kept;
  {
    stdext::lock_guard lock(pending_mutex_);
    kept = pending_.give_spare(s);
  }
  if (!kept) task_chain::drop_segment(s);
}

void loop_apple::requeue_front(segment* rest) {
  {
    stdext::lock_guard lock(pending_mutex_);
    pending_.put_back_front(rest);
  }
  // On the loop's own thread: the run loop sees the source again before it
  // blocks, or its fd reads readable for a host that drives it.
  source_->signal();
  run_loop_->wake_up();
}

void loop_apple::on_perform(void* info) {
  auto* self = static_cast<loop_apple*>(info);
  {
    stdext::lock_guard lock(self->pending_mutex_);
    // A perform nested in a task of ours (the task runs the loop) takes what
    // came meanwhile behind the rest of the batch in flight, so tasks keep
    // their submit order across the nesting.
    segment* taken = self->pending_.take_all();
    if (self->batch_ == nullptr) {
      self->batch_ = taken;
    } else {
      segment* last = self->batch_;
      while (last->next != nullptr) last = last->next;
      last->next = taken;
    }
    // The next submits go straight into the segment the last batch ended
    // with, as an array swapped back in would.
    if (self->ready_ != nullptr) self->pending_.adopt(std::exchange(self->ready_, nullptr));
  }
  try {
    // Read again after every task: a run nested in it may have walked on,
    // and recycled the segment the task came from.
    while (segment* const s = self->batch_) {
      if (s->first == s->count) {
        self->batch_ = s->next;
        if (s->next != nullptr) {
          self->recycle(s);
        } else if (self->ready_ == nullptr) {
          self->ready_ = s;
        } else {
          self->recycle(std::exchange(self->ready_, s));
        }
        continue;
      }
      // Each task was last written on the submitting thread's core; asking
      // for a few ahead hides most of that miss behind the tasks running now.
      if (s->first + prefetch_distance < s->count) {
        __builtin_prefetch(s->at(s->first + prefetch_distance).task.get(), 1);
      }
      // Taken out before it runs, so that a nested perform goes on with the
      // task after it.
      pending_task entry = std::move(s->at(s->first));
      s->pop();
      if (entry.task) {
        entry.task->run();
      } else {
        entry.drop = nullptr;  // fn takes arg over, also when it throws
        self->dispatcher().dispatch_function(entry.call.fn, entry.call.arg);
      }
      entry.task = nullptr;
      // The task may have destroyed the loop (which releases the rest of
      // the batch unrun, last to first) or made another one current: nothing
      // of the loop is touched.
      if (gy_loop::current() != self) return;
    }
  } catch (...) {
    // The task that threw is released and the tasks behind it go back to the
    // front of the queue, to run in a later pass: dropping them would lose
    // their work, and an async handle whose queued run was dropped would
    // swallow every later post. Unless the task destroyed the loop.
    if (gy_loop::current() == self) {
      if (segment* rest = std::exchange(self->batch_, nullptr)) self->requeue_front(rest);
    }
    throw;
  }
  self->ask_for_perform_if_due();
}

void loop_apple::ask_for_perform_if_due() {
  // What came during the batch runs in the next pass, which this perform
  // asks for itself; only once it finds the queue empty does the next submit
  // signal. So while the loop keeps up with a stream of submits, submitters
  // neither signal nor wake it.
  bool again;
  {
    stdext::lock_guard lock(pending_mutex_);
    again = !pending_.empty() || batch_ != nullptr;
    perform_due_ = again;
  }
  if (again) {
    source_->signal();
    run_loop_->wake_up();
  }
}

void loop_apple::on_nested_run(void* info) {
  // The run loop runs inside one of our tasks (gy_loop_run, gy_loop_run_once
  // or the host's own run): the perform it is in looks at the queue only
  // once the task returns, so the nested run must be asked for what is left
  // of the batch and what is queued, and every later submit must signal
  // until a perform of the nested run has seen the queue.
  static_cast<loop_apple*>(info)->ask_for_perform_if_due();
}

int loop_apple::run() {
  apple_assert(run_loop_->is_current(), "loop should only be run in the accociated thread");
  exit_code_.exchange(0);
  run_loop::current().run();
  return exit_code_.load();
}

int loop_apple::run_once() {
  apple_assert(run_loop_->is_current(), "loop should only be run in the accociated thread");
  // Without return-after-source a pass never reports a handled source, so one
  // call is one pass, and a task that resubmits itself waits for the next.
  run_loop::current().run_in_mode(run_loop::default_mode, 0, false);
  return 0;
}

void loop_apple::stop(int code) {
  // The stop may end the run whose thread then drops the loop's last
  // reference while the run loop is still being woken.
  const stdext::ref_count_ptr<platform::run_loop> run_loop = run_loop_;
  exit_code_.exchange(code);
  run_loop->stop();
}

// A hot handle's paced run waits on a timer of the run loop, so a loop that
// spins for new work does not run a hammered handle once per few posts.
std::chrono::nanoseconds loop_apple::hot_pace() const noexcept { return gy_async_impl::hot_pace; }

void loop_apple::submit_at(gy_task* task, stdext::steady_clock::time_point when) {
  static constexpr auto retain = [](const void* info) -> const void* {
    static_cast<gy_task*>(const_cast<void*>(info))->add_ref();
    return info;
  };
  static constexpr auto release = [](const void* info) { static_cast<gy_task*>(const_cast<void*>(info))->release(); };
  // The timer's context is the task's reference while the timer lives: the
  // firing runs the task, then gives the reference back, also when the task
  // throws. The thread's end gives it back unfired.
  static constexpr auto fire = [](platform::run_loop_timer* timer, void* info) {
    struct done {
      platform::run_loop_timer* timer;
      ~done() { timer->invalidate(); }
    } const after{timer};
    static_cast<gy_task*>(info)->run();
  };
  const auto timer =
      platform::run_loop_timer::create(when, platform::run_loop_clock::duration::zero(), fire, {task, retain, release});
  run_loop_->bind_timer(timer.get());
  timer->schedule(when, platform::run_loop_clock::duration::zero());
}

gy_timer* loop_apple::create_timer() { return new timer_apple(this); }

gy_file* loop_apple::create_file(const char* path, int flags) { return file_posix::create_file(path, flags, this); }

void loop_apple::on_final_destroy() noexcept {
  if (run_loop_->is_current()) {
    clear_slot();
    delete this;
  } else if (flags_ & loop_ui) {
    // Should the thread end before it runs the queued destruction, its end
    // destroys the loop; if it has ended already, nothing will, so it goes
    // here. Taken first: once queued, the task may destroy the loop.
    const auto source = source_;
    submit(new simple_task(&loop_apple::destroy_loop, this));
    if (!source->hand_off_at_thread_end()) destroy_loop(this);
  } else if (source_->invalidate_or_hand_off()) {
    // No perform of ours runs or will start; the thread's slot is ours to
    // clear while the thread lives.
    clear_slot();
    delete this;
  }
  // Otherwise the loop's thread is inside our perform and calls destroy_loop
  // right after it.
}

void loop_apple::destroy_loop(void* loop) {
  auto* self = static_cast<loop_apple*>(loop);
  if (self->ref_count() != 0) return;  // the thread took a new reference meanwhile
  self->clear_slot();
  delete self;
}

void loop_apple::clear_slot() noexcept {
  run_loop_->with_thread_alive([this] { current_loop::clear(slot_, this); });
}

}  // namespace gyre
