/* SPDX-License-Identifier: MIT */
// The process-wide pool of worker threads under the dispatch queues.
//
// The pool starts with the first ready queue and keeps `size` workers (the
// usable cores, at least 2) busy while work waits. An idle worker spins for a
// few microseconds, then sleeps until woken; a submit wakes a sleeper only
// when no worker is already looking for work. Workers above the size retire
// after `surplus_linger` idle; an idle pool has no thread awake.
//
// Growth beyond the size, up to `ceiling()` threads in all:
//  - at once, when every awake worker is blocked in a wait it announces (a
//    group wait, a blocking_scope);
//  - after `progress_threshold`, when work is waiting and no worker has taken
//    any from the pool meanwhile, whatever the workers are blocked in (a read
//    of a pipe, a sleep, a lock held elsewhere). A watch thread checks this; it
//    sleeps without a timeout while nothing waits, and costs a submit nothing.
// At the ceiling, the workers may all be stuck in the tasks of a few queues.
// A queue none of whose work is running is not to blame: once it has waited
// through two looks of the watch (2 * progress_threshold and a thread start,
// about 40 ms) it gets a reserve worker beyond the ceiling, which serves that
// queue alone until it has nothing left and then ends. So a queue that never blocked always gets a
// worker, and the reserve has at most one thread per such queue.
// When a thread cannot be started (pthread_create fails), the pool runs on
// the workers it has and tries again at the next submit, from a waiting
// group wait, and from the watch after `progress_threshold`. It never aborts.
//
// Every function may be called from any thread. After fork() the child's pool
// starts with no thread; work queued before the fork runs once the child
// submits or waits, also a queue a worker of the parent had taken (its
// queue's fork hook hands it back, keep_in_child). Work that was running on
// the parent's workers at the fork is not in the child: a serial queue goes
// on with what follows it, a concurrent one never counts its members done.
#pragma once

#include <atomic>
#include <chrono>

namespace gyre::platform {

// A queue with work for the pool; the pool holds one reference on it from
// ready() until drain() is called with it.
class ready_work {
 public:
  // Runs some of the work on the calling worker and hands the pool's
  // reference back (ready() or ready_again(), or a release).
  virtual void drain() = 0;
  // Whether some of its work runs on a worker now. Any thread; a hint, read
  // without a lock.
  virtual bool running() const noexcept = 0;

 protected:
  ~ready_work() = default;
};

namespace pool {

// Work that has waited this long while no worker took any makes the pool
// grow. Above the scheduler's time slice, so a worker that is merely
// preempted on a loaded machine does not look stuck; short enough that a
// stalled pool recovers well before a person notices.
inline constexpr std::chrono::milliseconds progress_threshold{20};
// How long a surplus worker stays idle before it ends.
inline constexpr std::chrono::milliseconds surplus_linger{1000};

// Hands `work` (with a reference for the pool) to a worker. Returns 0, or
// the error of a thread start that failed in this call (the work still waits
// and runs once some worker is free or can be started).
int ready(ready_work* work);
// The same for the work the calling worker drains, whose turn is over: a
// reserve worker keeps it instead, as it serves nothing else.
int ready_again(ready_work* work);

// Set while a thread start has failed and work may wait for a worker.
extern std::atomic<bool> starved;
// Tries a thread start again if work waits for one.
void retry();
// For a submit to work already waiting: a relaxed load unless starved.
inline void retry_if_starved() {
  if (starved.load(std::memory_order_relaxed)) retry();
}

// In a fork's child, from a queue's child hook: `work`, which a thread of
// the parent had handed (or was handing) to the pool with a reference, waits
// there again unless it does already: a hand-over the fork cut short, or a
// queue a worker had taken but not begun, is not lost. A worker starts at
// the child's next submit or wait.
void keep_in_child(ready_work* work);

// Wakes the watch for a look at the pool, unless it is awake already (then
// a relaxed load).
void arm_watch();

// Threads alive now, and the most there may be: 8 per usable core, at least
// 64, never below the size.
int threads() noexcept;
int ceiling() noexcept;
// Reserve workers alive now, beyond the ceiling.
int reserve_threads() noexcept;
// The ceiling from now on (never below the size); 0 restores the default.
// Tests.
void set_ceiling(int threads);
// The workers the pool keeps busy; sizes a concurrent queue's shares.
int size() noexcept;
// The workers the pool keeps from now on; 0 restores the default. Tests.
void set_size(int workers);

// The watch's second look, made by the queues: takes back what a worker has
// left unrun of a share of a concurrent queue while it has been stuck in one
// function for a whole round (the rest goes back to its queue, for other
// workers). Called by the watch thread only.
struct shares_seen {
  bool unfinished = false;  // some share still has functions to run: the watch stays armed
  bool advanced = false;    // some share has moved on since the last look: progress
};
shares_seen take_back_stalled_shares();

}  // namespace pool

// Starts a detached thread running fn(arg); the error number when the system
// refuses one. Every thread of the platform layer starts here.
int start_thread(void (*fn)(void*), void* arg) noexcept;

// Tests: every start_thread fails with EAGAIN while `fail` is set.
void fail_thread_starts_for_testing(bool fail) noexcept;

// Marks the calling worker as blocked in a system call (a file transfer) for
// its lifetime, so the pool may run another worker meanwhile. Harmless on a
// thread that is not a worker.
class blocking_scope {
 public:
  blocking_scope() noexcept;
  ~blocking_scope();
  blocking_scope(const blocking_scope&) = delete;
  blocking_scope& operator=(const blocking_scope&) = delete;
};

}  // namespace gyre::platform
