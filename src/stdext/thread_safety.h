/* SPDX-License-Identifier: MIT */
// Locking rules the compiler checks: clang's thread-safety attributes (its
// -Wthread-safety analysis), empty for other compilers. A field written
// GYRE_GUARDED_BY(m) is touched only with m held; a function written
// GYRE_REQUIRES(m) is called only with m held.
//
// The standard library's mutex carries no attributes, so the code locks
// stdext::mutex through stdext::lock_guard, which the analysis follows.
#pragma once

#include <mutex>

#if defined(__clang__)
#define GYRE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define GYRE_THREAD_ATTRIBUTE(x)
#endif

#define GYRE_CAPABILITY(x) GYRE_THREAD_ATTRIBUTE(capability(x))
#define GYRE_SCOPED_CAPABILITY GYRE_THREAD_ATTRIBUTE(scoped_lockable)
#define GYRE_GUARDED_BY(x) GYRE_THREAD_ATTRIBUTE(guarded_by(x))
#define GYRE_PT_GUARDED_BY(x) GYRE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define GYRE_REQUIRES(...) GYRE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define GYRE_EXCLUDES(...) GYRE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define GYRE_ACQUIRE(...) GYRE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define GYRE_RELEASE(...) GYRE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define GYRE_NO_THREAD_SAFETY_ANALYSIS GYRE_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace stdext {

// std::mutex, visible to the analysis.
class GYRE_CAPABILITY("mutex") mutex {
 public:
  void lock() GYRE_ACQUIRE() { m_.lock(); }
  void unlock() GYRE_RELEASE() { m_.unlock(); }
  // For std::unique_lock and condition variables, which the analysis does
  // not follow.
  std::mutex& native() noexcept { return m_; }

 private:
  std::mutex m_;
};

// Holds `m` for the scope, like std::lock_guard, for any lock type with
// capability attributes.
template <class Mutex>
class GYRE_SCOPED_CAPABILITY lock_guard {
 public:
  explicit lock_guard(Mutex& m) GYRE_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~lock_guard() GYRE_RELEASE() { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  Mutex& m_;
};

}  // namespace stdext
