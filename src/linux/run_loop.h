/* SPDX-License-Identifier: MIT */
// The Linux run loop: one per thread, made on first use, on which the
// run-loop loop (loop_apple) and its timers are built.
//
// A run loop services sources (signalled from any thread, performed on the
// run loop's thread in the order of their order value) and timers (fired on
// that thread at their fire date, then every interval). Everything is
// registered in the common modes, of which the default mode is always one; a
// run in a mode that is not common services nothing.
//
// Built on one epoll descriptor watching an eventfd (wake-ups, edge-triggered,
// never read), a timerfd and the descriptors added with add_fd
// (level-triggered, each told on the run loop's thread in a pass after the
// wait that found it ready). The timerfd is never later than the earliest
// fire date and is set only when that moves earlier or the setting has
// expired: a stopped first timer leaves it early, and the spurious wake-up
// moves it on. Time is CLOCK_MONOTONIC (std::chrono::steady_clock), nanosecond
// integers: a change of the wall clock never moves a timer, nothing is rounded
// down, and the clock does not count time the machine spends suspended.
//
// Wake-ups. The run loop's thread keeps an atomic wake state: `polling` while
// it is inside a run and will look at its sources again before it blocks,
// `spinning` while it watches the state for a short window before it blocks,
// `waiting` otherwise (about to block, blocked, or not running at all, when a
// host may be polling fd()), `woken` once a waker has written the eventfd and
// the thread has not yet seen it. wake_up() claims a spinning thread by moving
// it back to `polling`, which costs no system call, and writes only on
// waiting -> woken, so a wake-up costs at most one write(2) and none while one
// is pending or the thread is polling or spinning. The thread stores
// `spinning` or `waiting` before it looks at its sources under the lock, and a
// signaller signals under the same lock before it reads the state, so one of
// them always sees the other.
//
// The spin. Waking a sleeping thread costs tens of microseconds on a virtual
// machine, against well under one for a thread that is still looking, so a
// run loop whose last wait was short (work came within the window) watches
// its state for up to spin_window before it sleeps, never past its earliest
// timer. It does not spin after a long wait, so an idle or slowly fed run loop
// sleeps at once and costs nothing, nor when the process may use fewer than
// three cores or as many run loops are awake as it has cores: a spinner must
// not take a core that work needs. A spin costs at most spin_window of CPU per
// hand-off. Fed steadily faster than the window, a run loop would spin a
// whole core to save each post a wake-up's latency, so its spins share a
// budget: of each spin_period they may use spin_budget, counting only what
// each spends beyond spin_free (a hand-off between busy threads, as in a
// ping-pong, costs less than a sleep would and is never held back). Once the
// budget is spent the run loop sleeps until the period ends. Nor does a run loop
// with descriptors added by add_fd spin: their readiness reaches epoll, not
// the wake state, and must not wait out the window; adding one ends a spin
// under way. Timers added by other threads during a spin are seen when it
// ends, at most spin_window late.
//
// fork(2): the child's copy of the forking thread's run loop gets kernel
// objects of its own, under the same descriptor numbers, with its sources,
// timers and watched descriptors as they were; the copies of other threads' run loops are run
// loops whose thread has ended, their descriptors closed. The child touches
// none of the parent's kernel objects.
//
// The code is in four files by concern: the run and its passes, the
// wake-up, the timers and the fork (run_loop_parts.h).
//
// Locking: each run loop has one mutex over its sources, timers, modes and
// stop request. It is never held while a perform, a callout or a context's
// retain/release runs, and no object is destroyed under it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux/fd_slots.h"
#include "linux/readiness.h"
#include "platform/fork_guard.h"
#include "stdext/indexed_heap.h"
#include "stdext/ref_count.h"
#include "stdext/thread_safety.h"
#include "stdext/time.h"

namespace gyre::platform {

using run_loop_clock = stdext::steady_clock;

// The results of run_in_mode, valued as gy_run_loop_result.
enum class run_result : int { finished = 1, stopped = 2, timed_out = 3, handled_source = 4 };

class run_loop_source;
class embedded_timer;
class run_loop_timer;

// Owned by counted references: the thread's own (dropped when the thread
// exits), and those of everything registered on it or holding it. Whoever
// holds one may call the any-thread operations after the thread has ended;
// the thread's exit invalidates every source and timer still registered.
class run_loop final : public stdext::ref_counter<>, public fork_link {
 public:
  static constexpr std::string_view default_mode = "default";

  // The calling thread's run loop, made on first use, or null with errno
  // (EMFILE, ENFILE, ENOMEM) when its kernel objects cannot be had; the next
  // call tries again. Calling thread.
  static run_loop* try_current() noexcept;
  // The calling thread's run loop, which try_current() has made. Calling
  // thread.
  static run_loop& current();
  // The main thread's run loop (the thread whose id is the process id), made
  // on first use from whichever thread asks; null with errno as try_current.
  // Any thread.
  static stdext::ref_count_ptr<run_loop> main();
  // True on the run loop's own thread while it lives. Any thread.
  bool is_current() const noexcept;

  // Registers in the common modes, taking a reference; a source or timer may
  // be added once. On a run loop whose thread has ended, it is invalidated at
  // once instead. Any thread.
  void add_source(run_loop_source* source);
  void add_timer(run_loop_timer* timer);
  // Binds `timer` to this run loop unscheduled, to be scheduled later; once
  // per timer, instead of add_timer. Any thread.
  void bind_timer(embedded_timer* timer);

  // Runs in `mode`: fires due timers and performs signalled sources, waiting
  // for more for up to `seconds` (0: one pass, no wait). Each pass performs a
  // source at most once, so a source that a perform signals again waits for
  // the next pass. A run nested in a perform performs that source again only
  // if it has a nested_run callback, which it calls first. Exceptions from performs and callouts propagate; the run
  // loop stays usable. Own thread; may be nested.
  run_result run_in_mode(std::string_view mode, double seconds, bool return_after_source_handled);
  // Runs in the default mode until stopped. Own thread.
  void run();
  // Ends the innermost run in progress; with none, the next run ends at once.
  // Any thread.
  void stop();
  // Makes a waiting thread look at its sources (see the head comment). Any
  // thread.
  void wake_up();

  enum wake_state : int { polling, waiting, woken, spinning };
  // A snapshot of the wake state, for tests. Any thread.
  wake_state state() const noexcept { return static_cast<wake_state>(wake_.load(std::memory_order_acquire)); }
  // Tests only: from now on every wait of every run loop without descriptors
  // spins for `window` first (zero: none spins); a negative window restores
  // the choice above.
  static void set_spin_window_for_testing(std::chrono::nanoseconds window) noexcept;
  static constexpr std::chrono::nanoseconds spin_window = std::chrono::microseconds(50);
  // The spin's budget: of each spin_period, spins may use spin_budget,
  // counting only what each spends beyond spin_free.
  static constexpr std::chrono::nanoseconds spin_period = std::chrono::milliseconds(1);
  static constexpr std::chrono::nanoseconds spin_budget = std::chrono::microseconds(350);
  static constexpr std::chrono::nanoseconds spin_free = std::chrono::microseconds(1);

  // Adds `fd` to the epoll set for `events` (epoll bits), level-triggered:
  // every pass that follows a wait finding it ready calls target->on_ready on
  // the run loop's thread, holding a reference. Returns 0 or epoll_ctl's
  // error (ESHUTDOWN once the thread has ended) and stores the registration's
  // id. Any thread.
  int add_fd(int fd, uint32_t events, fd_target* target, uint64_t& id);
  // Takes the registration out of the epoll set. A pass that found it ready
  // before may still call its target. Any thread.
  void remove_fd(uint64_t id, int fd);
  // Watches the registration for `events` from now on. Returns 0, ENOENT for
  // a registration removed already, or epoll_ctl's error. Any thread.
  int modify_fd(uint64_t id, int fd, uint32_t events);

  // Own thread.
  void add_common_mode(std::string_view mode);
  // The epoll descriptor: readable while a source is signalled or a timer due.
  int fd() const noexcept { return epoll_fd_; }

  // Calls fn() under the run loop's lock if the thread has not begun to exit:
  // the thread's exit takes the same lock, so its thread-local storage stays
  // valid while fn runs. Returns whether fn ran. Any thread.
  template <class F>
  bool with_thread_alive(F&& fn) {
    stdext::lock_guard lock(mutex_);
    if (!thread_alive_) return false;
    fn();
    return true;
  }

  run_loop(const run_loop&) = delete;
  run_loop& operator=(const run_loop&) = delete;

 private:
  friend class run_loop_source;
  friend class embedded_timer;
  friend class run_loop_timer;
  friend struct thread_run_loop;

  // A run loop on fresh kernel objects, count 0, or null with errno.
  static run_loop* make(pid_t owner) noexcept;
  run_loop(pid_t owner, int epoll_fd, int wake_fd, int timer_fd) noexcept;
  ~run_loop() override;

  void thread_exited() noexcept;
  // Every run loop of the process, for fork (fork_guard.h).
  static auto& peers();
  static const bool peers_made_;
  // What a forked child does to each inherited run loop.
  static void after_fork_in_child(run_loop& loop) noexcept;
  void renew_kernel_objects() noexcept GYRE_REQUIRES(mutex_);
  void close_kernel_objects() noexcept GYRE_REQUIRES(mutex_);
  void fire_timers();
  bool perform_sources();
  bool perform_fds();
  bool any_ready_locked() const noexcept GYRE_REQUIRES(mutex_);
  void block(run_loop_clock::time_point deadline);
  // The window of the next wait's spin (zero: sleep at once), starting at
  // `now`. Own thread.
  run_loop_clock::duration spin_for(run_loop_clock::time_point now) noexcept;
  // Counts a spin of `spun` against the period's budget. Own thread.
  void charge_spin(run_loop_clock::duration spun) noexcept;
  // Spins until claimed (true) or `until`; leaves the state `waiting` when
  // unclaimed. Own thread.
  bool spin(run_loop_clock::time_point until) noexcept;
  void harvest(int timeout_ms) noexcept;
  void leave_run() noexcept;
  // A run starts inside another: tells the sources performing now that take
  // part in nested runs.
  void tell_nested_run();
  // Puts `t` in the heap at its fire date with a new start sequence.
  void heap_push(embedded_timer* t) GYRE_REQUIRES(mutex_);
  // Takes `t` off its schedule, in the heap, in the due batch or among the
  // pass's starts; returns whether it had one (and a counted timer's
  // reference for it is now the caller's to drop).
  bool unschedule_locked(embedded_timer* t) GYRE_REQUIRES(mutex_);
  bool no_timers_locked() const noexcept GYRE_REQUIRES(mutex_) {
    return heap_.empty() && due_next_ == due_.size() && started_.empty();
  }
  // Puts the timers started during the pass that ends into the heap, their
  // delays counted from `now`, read after every one of those starts.
  void settle_started_locked(run_loop_clock::time_point now) noexcept GYRE_REQUIRES(mutex_);
  // As settle_started_locked(), taking the lock and reading the clock only
  // if any may be waiting. Own thread, at the end of a pass.
  void settle_started() noexcept;
  // The earliest fire date of the heap and the due batch (max: none).
  run_loop_clock::time_point earliest_locked() const noexcept GYRE_REQUIRES(mutex_);
  // Puts `t` (unscheduled or not) at its fire date with a new start sequence.
  void schedule_locked(embedded_timer* t) GYRE_REQUIRES(mutex_);
  void rearm_locked() noexcept GYRE_REQUIRES(mutex_);

  pid_t owner_;  // changed only in a forked child, by its one thread
  // -1 once closed in a forked child.
  int epoll_fd_;
  int wake_fd_;
  int timer_fd_;
  std::atomic<int> wake_{waiting};
  // When the last write of the eventfd was decided, in clock ticks: tells the
  // woken thread how long it really waited for work.
  std::atomic<run_loop_clock::rep> woken_at_{0};
  std::atomic<bool> thread_alive_{true};

  stdext::mutex mutex_;
  // by order, then registration
  std::vector<stdext::ref_count_ptr<run_loop_source>> sources_ GYRE_GUARDED_BY(mutex_);
  // The heap keeps each timer's key beside its pointer, so sifting compares
  // within one contiguous array instead of reading scattered timers. Ordered
  // by (fire date, start sequence); an entry of a counted timer holds a
  // reference.
  struct heap_entry {
    run_loop_clock::time_point date;
    uint64_t seq;
    embedded_timer* timer;
  };
  struct heap_traits {
    static bool earlier(const heap_entry& a, const heap_entry& b) noexcept {
      return a.date != b.date ? a.date < b.date : a.seq < b.seq;
    }
    static void placed(const heap_entry& e, size_t index) noexcept;
  };
  using timer_heap = stdext::indexed_heap<heap_entry, heap_traits>;
  timer_heap heap_ GYRE_GUARDED_BY(mutex_);
  // The due batch: when many timers are due at once, a pass takes them out
  // of the heap together, in order, and fires them from here, from due_next_
  // on; an entry takes over the heap's reference. A timer knows its entry
  // (heap_index_ is `taken` plus its position); a stop, restart or
  // invalidation empties the entry (timer null), which the firing passes
  // over. A pass (or one nested in it) fires the earlier of this batch's next
  // entry and the heap's top, as if they were one heap, and takes a new batch
  // only once this one is done.
  std::vector<heap_entry> due_ GYRE_GUARDED_BY(mutex_);
  size_t due_next_ GYRE_GUARDED_BY(mutex_) = 0;
  // The uncounted repeating timers whose callouts run now, innermost last: an
  // invalidation empties its timer's place, so that the firing, which holds
  // no reference, leaves the timer alone once the callout returns.
  std::vector<embedded_timer*> firing_ GYRE_GUARDED_BY(mutex_);
  // The timers started on the run loop's thread during the pass under way,
  // each entry with its start's sequence and its delay in place of the date
  // (time since the clock's epoch; heap_index_ is `started` plus its place
  // here): such a start reads no clock and, stopped or restarted within the
  // pass, never reaches the heap. The pass's end (the next pass's clock
  // read, the wait, the end of the run) counts their delays from a time it
  // reads, which is past every start, so they are never early, and late by
  // at most the rest of the pass. The heap keeps room for them all
  // (heap_push, schedule_after), so settling them allocates nothing.
  std::vector<heap_entry> started_ GYRE_GUARDED_BY(mutex_);
  std::vector<std::string> common_modes_ GYRE_GUARDED_BY(mutex_){std::string(default_mode)};
  uint64_t next_timer_seq_ GYRE_GUARDED_BY(mutex_) = 0;
  // The timerfd's setting (max: disarmed); never later than the earliest
  // timer.
  run_loop_clock::time_point armed_ GYRE_GUARDED_BY(mutex_) = run_loop_clock::time_point::max();
  bool stop_requested_ GYRE_GUARDED_BY(mutex_) = false;
  // What add_fd registered, kept whole so that a forked child's new epoll
  // set gets the same registrations.
  fd_slots fds_ GYRE_GUARDED_BY(mutex_);
  std::atomic<size_t> fd_count_{0};  // the registrations, also read without the lock

  // Own thread only.
  int depth_ = 0;
  uint64_t pass_ = 0;
  bool last_wait_short_ = false;  // work came within spin_window of the last wait's start
  bool any_started_ = false;      // started_ may hold some: the pass's end takes the lock for them
  // The spin budget's period and what its spins have used of it.
  run_loop_clock::time_point spin_period_start_{};
  run_loop_clock::duration spin_charged_{};

  struct ready_fd {
    stdext::ref_count_ptr<fd_target> target;
    uint64_t id;
    uint32_t events;
  };
  std::vector<ready_fd> ready_fds_;  // found by the last wait
};

// What a source calls. `info` is passed unchanged and not counted.
struct run_loop_source_context {
  void* info;
  void (*perform)(void* info);
  // Called on the run loop's thread right after a perform during which
  // invalidate_or_hand_off() declined to invalidate, and when the thread ends
  // after hand_off_at_thread_end(); may be null.
  void (*hand_off)(void* info);
  // Called on the run loop's thread when it ends with the source registered,
  // as a last perform would be (invalidate_or_hand_off() and
  // hand_off_at_thread_end() wait for it by handing off); may be null.
  void (*thread_ended)(void* info) = nullptr;
  // Set for a source that a run nested in its own perform (a task that runs
  // its loop) performs again, which must then carry on its work where the
  // outer perform is: called on the run loop's thread when such a run
  // starts, so that the perform under way signals for what it has left.
  // Without it a nested run leaves the source to the next outer pass.
  void (*nested_run)(void* info) = nullptr;
};

// A source: created with count 1 (the creator's), held by its run loop while
// registered. Any thread may signal or invalidate it.
class run_loop_source final : public stdext::ref_counter<> {
 public:
  static stdext::ref_count_ptr<run_loop_source> create(int order, const run_loop_source_context& context);

  // Marks the source ready; it is performed at the next pass of its run loop
  // (wake_up() it if the thread may be waiting). Any thread.
  void signal();
  // The source is never performed again once this returns (a perform already
  // running goes on). Idempotent. Any thread.
  void invalidate();
  // From another thread than the run loop's: if a perform of this source is
  // running now, leaves the source valid, arranges for the hand_off callback
  // to run on the run loop's thread as soon as that perform returns (also by
  // an exception), and returns false. Otherwise invalidates and returns true:
  // no perform is running and none will start.
  bool invalidate_or_hand_off();
  // Asks for the hand_off callback on the run loop's thread when that thread
  // ends, unless the source is invalidated before. Returns false, asking
  // nothing, when the thread has already ended with the source registered
  // (and is done calling its thread_ended): nothing will call back, and the
  // caller must act itself. Any thread.
  bool hand_off_at_thread_end();

 private:
  friend class run_loop;
  run_loop_source(int order, const run_loop_source_context& context) noexcept : order_(order), context_(context) {}
  // Under run_loop_->mutex_: makes the source invalid and hands back its run
  // loop's reference (null if it had none), to be dropped after the lock.
  stdext::ref_count_ptr<run_loop_source> detach_locked() noexcept GYRE_REQUIRES(run_loop_->mutex_);

  const int order_;
  const run_loop_source_context context_;
  stdext::ref_count_ptr<run_loop> run_loop_;  // set once by add_source
  // Under run_loop_->mutex_. Left unannotated: the run loop reaches them
  // through its own mutex, which the analysis cannot tell is the same one.
  bool valid_ = true;
  bool signalled_ = false;
  int performing_ = 0;  // performs under way, nested ones included
  bool hand_off_ = false;
  bool at_thread_end_ = false;      // hand off when the thread ends
  bool ended_with_thread_ = false;  // invalidated by the thread's end
  uint64_t pass_ = 0;
  bool may_perform() const noexcept { return performing_ == 0 || context_.nested_run != nullptr; }
};

// A timer the run loop schedules without counting it: its owner embeds it
// and keeps it until it has invalidated it (the destructor invalidates), so
// a schedule or an unschedule touches no shared count. Fires `fire(info)` at
// its fire date, then, with a positive interval, at fire_date + n * interval,
// skipping firings the thread was too busy for (it never drifts and never
// fires early); with an interval not above 0 it fires once and is then
// unscheduled. Timers due at the same moment fire in the order they were
// (re)scheduled. Rescheduling re-keys the timer in place: its heap position
// lives in the timer, so a start or a stop allocates nothing.
//
// The run loop holds no reference while the callout runs: the callout may
// invalidate and free the timer, and its firing leaves it alone afterwards.
// Any other thread may schedule, unschedule or invalidate it, never while
// the owner may free it or while a callout of it runs.
class embedded_timer {
 public:
  using fire_type = void (*)(void* info);

  // Unbound and unscheduled; `info` is passed unchanged and not counted.
  embedded_timer(fire_type fire, void* info) noexcept
      : embedded_timer(fire, info, run_loop_clock::time_point::max(), run_loop_clock::duration::zero(), false) {}
  ~embedded_timer();
  embedded_timer(const embedded_timer&) = delete;
  embedded_timer& operator=(const embedded_timer&) = delete;

  // After add_timer or bind_timer: replaces the schedule (first firing at
  // `fire_date`, then every `interval`), also from inside the callout. Does
  // nothing once the timer is invalidated. Any thread.
  void schedule(run_loop_clock::time_point fire_date, run_loop_clock::duration interval);
  // As schedule(), the first firing `after` from now. On the run loop's
  // thread inside a run, "now" is the end of the pass under way (see
  // run_loop::started_): the start reads no clock, and the firing may come
  // later by the rest of the pass, never earlier. Any thread.
  void schedule_after(run_loop_clock::duration after, run_loop_clock::duration interval);
  // After add_timer or bind_timer: takes the timer off its schedule until the
  // next schedule(); a callout already running goes on. Any thread.
  void unschedule();
  // Never fires again once this returns (a callout already running goes on).
  // Idempotent. Any thread.
  void invalidate();

 private:
  friend class run_loop;
  friend class run_loop_timer;
  embedded_timer(fire_type fire, void* info, run_loop_clock::time_point fire_date, run_loop_clock::duration interval,
                 bool counted) noexcept
      : fire_(fire), info_(info), interval_(interval), fire_date_(fire_date), counted_(counted) {}
  // The counted timer this is part of (counted_ only).
  run_loop_timer* counted() noexcept;

  const fire_type fire_;
  void* const info_;
  stdext::ref_count_ptr<run_loop> run_loop_;  // set once by add_timer or bind_timer
  // Under run_loop_->mutex_ once added.
  run_loop_clock::duration interval_;
  run_loop_clock::time_point fire_date_;
  size_t heap_index_ = npos;           // or `taken` plus its place in the due batch, or `started` plus its place there
  bool rescheduled_ = false;           // by the callout now running: the firing leaves the schedule alone
  const bool counted_;                 // a run_loop_timer: the schedule holds a reference
  std::atomic<bool> released_{false};  // invalidated: never scheduled again
  static constexpr size_t npos = run_loop::timer_heap::npos;
  static constexpr size_t taken = run_loop::timer_heap::taken;
  static constexpr size_t started = taken >> 1;
  bool in_heap() const noexcept { return heap_index_ < started; }
  bool in_started() const noexcept { return heap_index_ >= started && heap_index_ < taken; }
  bool in_batch() const noexcept { return heap_index_ != npos && heap_index_ >= taken; }
};

// The retain and release a timer calls on `info`: retain when the timer is
// made, release once when it is invalidated.
struct run_loop_timer_context {
  const void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
};

// A counted timer: created with count 1 (the creator's), held by its run loop
// while scheduled (once taken into a due batch, until the firing reaches its
// entry) and during each callout, so its creator may drop it once it is
// scheduled. Fires as an embedded_timer does; any thread may schedule,
// unschedule or invalidate it at any time. Invalidating it, or the thread's
// end, gives the context back.
class run_loop_timer final : public stdext::ref_counter<>, public embedded_timer {
 public:
  using callout_type = void (*)(run_loop_timer* timer, void* info);

  static stdext::ref_count_ptr<run_loop_timer> create(run_loop_clock::time_point fire_date,
                                                      run_loop_clock::duration interval, callout_type callout,
                                                      const run_loop_timer_context& context);

  // As embedded_timer's; also releases the context once.
  void invalidate();

 private:
  friend class run_loop;
  friend class embedded_timer;
  run_loop_timer(run_loop_clock::time_point fire_date, run_loop_clock::duration interval, callout_type callout,
                 const run_loop_timer_context& context) noexcept;
  ~run_loop_timer() override;
  void give_back_context() noexcept;
  static void fire(void* self);

  const callout_type callout_;
  const run_loop_timer_context context_;
};

inline run_loop_timer* embedded_timer::counted() noexcept { return static_cast<run_loop_timer*>(this); }

}  // namespace gyre::platform
