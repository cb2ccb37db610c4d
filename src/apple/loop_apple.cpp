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
  static auto* const list = new platform::fork_peers<loop_apple, &loop_apple::pending_>(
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
  source_->invalidate();
  // The queue's destruction releases what is left unrun (the rest of the
  // batch in flight when a task of it destroys the loop), after a submitter
  // that gave its reference back has placed its task.
}

void loop_apple::after_fork_in_child(loop_apple& loop) noexcept {
  // Submitters forked away between their claim and their publish leave slots
  // that would stop the queue for good.
  loop.pending_.repair_after_fork();
  // A submitter that set perform_due_ may have been forked away before its
  // signal: no later submit would signal, and the queue would never run. The
  // run loop has its own eventfd by now (a higher rank's hook), which this
  // wake-up makes readable for a host that polls it.
  if (!loop.run_loop_->is_current()) return;
  if (loop.perform_due_.load(std::memory_order_relaxed)) {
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
  const task_queue::claim slot = pending_.claim_slot();  // std::bad_alloc leaves nothing queued
  if (!slot) {
    GYRE_DEBUG_LOG(flags_, !told_gone_.exchange(true, std::memory_order_relaxed),
                   "the loop's thread has ended: tasks submitted to it are released unrun");
    return;  // `entry` is released unrun
  }
  // Until the publish the loop's thread cannot take the task, so no
  // reference of the submitter's is left once it can run. A last one is
  // dropped after the publish: that release destroys the loop, whose queue
  // waits for the publish.
  if (pin != nullptr && (*pin)->release_unless_last()) static_cast<void>(pin->detach());
  // Once published the task may run and end the loop (a task that stops
  // the loop's last run, the queued destruction of a ui loop, the last
  // release of a submitter's pin), so nothing of the loop is read after it:
  // the signal and wake-up go through references of their own.
  stdext::ref_count_ptr<platform::run_loop_source> source;
  stdext::ref_count_ptr<platform::run_loop> run_loop;
  if (!perform_due_.load(std::memory_order_seq_cst) && !perform_due_.exchange(true, std::memory_order_seq_cst)) {
    source = source_;
    run_loop = run_loop_;
  }
  task_queue::publish(slot, std::move(entry));
  if (source) {
    source->signal();
    run_loop->wake_up();
  }
}

void loop_apple::on_thread_end(void* info) {
  auto* self = static_cast<loop_apple*>(info);
  const size_t count = self->pending_.close_and_drain();
  GYRE_DEBUG_LOG(self->flags_, count != 0,
                 "the loop's thread has ended: " << count << " queued tasks are released unrun");
}

void loop_apple::on_perform(void* info) {
  auto* self = static_cast<loop_apple*>(info);
  // The batch is what was claimed now. A perform nested in a task of ours
  // (the task runs the loop) goes on from the same head, with the rest of
  // the batch in flight and then what came since, so tasks keep their submit
  // order across the nesting.
  const uint64_t end = self->pending_.claimed_end();
  // The end of each function's dispatch is the start of the next one's: only
  // the queue's bookkeeping lies between them. A task object may do work of
  // its own around its callback, so the clock is read afresh after one.
  uint64_t clock = 0;
  try {
    bool waiting;
    while (pending_task* const next = self->pending_.front(end, waiting)) {
      // Each task was last written on the submitting thread's core; asking
      // for a few ahead hides most of that miss behind the tasks running now.
      if (pending_task* ahead = self->pending_.peek_ahead(prefetch_distance)) {
        __builtin_prefetch(ahead->arg, 1);
      }
      // Taken out before it runs, so that a nested perform goes on with the
      // task after it.
      pending_task entry = std::move(*next);
      self->pending_.pop();
      if (gy_task* const task = entry.task()) {
        task->run();
        clock = 0;
      } else {
        entry.drop = nullptr;  // fn takes arg over, also when it throws
        self->dispatcher().dispatch_function_after(entry.fn, entry.arg, clock);
      }
      entry.reset();
      // The task may have destroyed the loop (which releases the rest of
      // the batch unrun) or made another one current: nothing
      // of the loop is touched.
      if (gy_loop::current() != self) return;
    }
  } catch (...) {
    // The task that threw is released and the tasks behind it stay at the
    // head of the queue, to run in a later pass, which this asks for:
    // dropping them would lose their work, and an async handle whose queued
    // run was dropped would swallow every later post. Unless the task
    // destroyed the loop.
    if (gy_loop::current() == self) {
      self->source_->signal();
      self->run_loop_->wake_up();
    }
    throw;
  }
  self->ask_for_perform_if_due();
}

void loop_apple::ask_for_perform_if_due() {
  // What came during the batch runs in the next pass, which this perform
  // asks for itself, as it does for a task claimed but not yet placed; only
  // once it finds nothing claimed does the next submit signal. So while the
  // loop keeps up with a stream of submits, submitters neither signal nor
  // wake it.
  // Left set while tasks keep coming: submitters read it on every submit.
  if (!pending_.claimed_beyond()) {
    perform_due_.store(false, std::memory_order_seq_cst);
    if (!pending_.claimed_beyond() || perform_due_.exchange(true, std::memory_order_seq_cst)) return;
  }
  source_->signal();
  run_loop_->wake_up();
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
