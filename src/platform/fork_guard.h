/* SPDX-License-Identifier: MIT */
// What a fork(2) child finds of the library: every lock it can reach free,
// every lock-free structure whole. This module holds the process's one
// pthread_atfork handler. Before the fork it takes every enrolled lock in the
// order of `fork_rank` (lowest first); after it, the parent gives them back
// and the child gives them back and then runs each enrolment's child hook
// (highest rank first), which starts over what the child has no thread for.
//
// The rule: a lock of the library that a child can reach (any lock of an
// object the forking thread can still call into, or of a process-wide
// service) is enrolled here, at the rank of the table below that matches
// where it nests: a lock taken while another is held has the higher rank. A
// lock-free structure that a thread may leave halfway through a change (a
// ring slot claimed but not filled) enrols a child hook that rebuilds it. An
// object kind with a lock each (every watch, every loop) keeps its live
// objects in a `fork_peers` list, which enrols once for the kind; joining
// and leaving the list costs its creation and destruction one uncontended
// lock and nothing on any other path.
//
// Every singleton that enrols is made as the library loads, not at its first
// use: made first while another thread forks, its enrolment would wait for
// the fork, and the child would inherit its initialisation unfinished and
// wait on it for ever.
//
// Enrolment checks itself (always: it costs nothing off the fork path): a
// rank enrolled twice, or an enrolment from inside a fork handler, ends the
// process with a line saying so. The handlers here are the only code that
// takes a lock in one function and gives it back in another, so the locking
// analysis is switched off here alone.
#pragma once

#include <mutex>

#include "stdext/thread_safety.h"

namespace gyre::platform {

// The order in which the locks are taken before a fork, outermost first.
enum class fork_rank : int {
  streams,         // each stream's lock (taken alone: never while another lock of the library is held)
  listeners,       // each listener's lock (taken alone)
  connects,        // each connect by name's lock (taken alone)
  resolutions,     // each name resolution's lock (taken alone)
  datagrams,       // each UDP socket's lock (taken before its watch's)
  watches,         // each descriptor watch's lock (taken before the run loop's or the service's)
  signal_watches,  // each signal watch's lock
  dispatchers,     // each loop's observer list
  loop_queues,     // each run-loop loop's queue of submitted tasks (the lock that links its segments)
  signal_hub,      // the signal handler's listeners (its listen registers with the readiness service)
  readiness,       // the readiness service's registrations
  main_run_loop,   // which run loop is the main thread's
  run_loops,       // the registry of run loops, then each run loop's lock
  timer_thread,    // the fiber timers' heap (its thread submits a firing with the lock held)
  fiber_queues,    // each dispatch queue's submitters' locks (a submit may call into the pool under them)
  fiber_groups,    // each dispatch group's waiters' lock
  pool_watch,      // the pool's watch (which starts workers, and takes stalled shares back under its lock)
  pool_shares,     // the registry of the workers' shares of concurrent queues, then each share
  pool_sleep,      // the sleeping workers' wake-ups
  pool_overflow,   // the ready queues beyond the ring; the child rebuilds the lock-free ready ring
  trace_session,   // the trace session (its writer names the rings)
  trace_rings,     // the registry of the threads' rings
  count
};

struct fork_hooks {
  void* self;
  void (*prepare)(const fork_hooks& h);  // takes the locks
  void (*parent)(const fork_hooks& h);   // gives them back
  void (*child)(const fork_hooks& h);    // gives them back and starts over what the child has no thread for
  void (*then)() = nullptr;              // what the child does once the lock is free (enrol_mutex)
};

namespace fork_guard {

// Enrols `rank`'s hooks; each rank once in a process.
void enrol(fork_rank rank, fork_hooks hooks) noexcept;

// How many forks this process descends through: a value cached per thread
// that differs from it was made before a fork, in the parent. Any thread.
unsigned forks() noexcept;

// Enrols `mutex` alone at `rank`; `child` (may be null) runs in the child
// after the mutex is given back, with the child's one thread.
template <class Mutex>
void enrol_mutex(fork_rank rank, Mutex& mutex, void (*child)() = nullptr) noexcept {
  struct hold {
    static void prepare(const fork_hooks& h) GYRE_NO_THREAD_SAFETY_ANALYSIS { static_cast<Mutex*>(h.self)->lock(); }
    static void parent(const fork_hooks& h) GYRE_NO_THREAD_SAFETY_ANALYSIS { static_cast<Mutex*>(h.self)->unlock(); }
    static void in_child(const fork_hooks& h) GYRE_NO_THREAD_SAFETY_ANALYSIS {
      static_cast<Mutex*>(h.self)->unlock();
      if (h.then != nullptr) h.then();
    }
  };
  enrol(rank, {&mutex, &hold::prepare, &hold::parent, &hold::in_child, child});
}

}  // namespace fork_guard

// A member's place in its kind's fork_peers list.
class fork_link {
  template <class, auto...>
  friend class fork_peers;
  fork_link* prev_ = nullptr;
  fork_link* next_ = nullptr;
};

// The live objects of one kind, each with its locks (the `Locks` members of
// `T`), for fork: the list's own lock and then every member's are taken before
// the fork; in the child each member's lock is given back and `child` (may
// be null) runs on it. `T` derives from fork_link, joins in its constructor
// and leaves in its destructor. Made once per kind and never destroyed.
template <class T, auto... Locks>
class fork_peers {
  using link = fork_link;

 public:
  explicit fork_peers(fork_rank rank, void (*child)(T&) = nullptr) noexcept : child_(child) {
    fork_guard::enrol(rank, {this, &prepare, &parent, &in_child});
  }

  void join(T& member) noexcept {
    link& l = member;
    const std::lock_guard lock(mutex_);
    l.next_ = head_;
    if (head_ != nullptr) head_->prev_ = &l;
    head_ = &l;
  }

  void leave(T& member) noexcept {
    link& l = member;
    const std::lock_guard lock(mutex_);
    if (l.prev_ != nullptr) {
      l.prev_->next_ = l.next_;
    } else {
      head_ = l.next_;
    }
    if (l.next_ != nullptr) l.next_->prev_ = l.prev_;
  }

  // Calls fn(T&) on every member, in the child's hooks of a lower rank
  // (the list is whole and nobody else runs there).
  template <class Fn>
  void for_each_in_child(Fn fn) {
    for (link* l = head_; l != nullptr; l = l->next_) fn(static_cast<T&>(*l));
  }

 private:
  static void prepare(const fork_hooks& h) GYRE_NO_THREAD_SAFETY_ANALYSIS {
    auto* self = static_cast<fork_peers*>(h.self);
    self->mutex_.lock();
    for (link* l = self->head_; l != nullptr; l = l->next_) {
      T& member = static_cast<T&>(*l);
      ((member.*Locks).lock(), ...);
    }
  }
  static void parent(const fork_hooks& h) GYRE_NO_THREAD_SAFETY_ANALYSIS {
    auto* self = static_cast<fork_peers*>(h.self);
    for (link* l = self->head_; l != nullptr; l = l->next_) {
      T& member = static_cast<T&>(*l);
      ((member.*Locks).unlock(), ...);
    }
    self->mutex_.unlock();
  }
  static void in_child(const fork_hooks& h) GYRE_NO_THREAD_SAFETY_ANALYSIS {
    auto* self = static_cast<fork_peers*>(h.self);
    for (link* l = self->head_; l != nullptr; l = l->next_) {
      T& member = static_cast<T&>(*l);
      ((member.*Locks).unlock(), ...);
      if (self->child_ != nullptr) self->child_(member);
    }
    self->mutex_.unlock();
  }

  void (*const child_)(T&);
  std::mutex mutex_;
  link* head_ = nullptr;
};

}  // namespace gyre::platform
