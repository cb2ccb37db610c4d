// SPDX-License-Identifier: MIT
#include "platform/fork_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/thread_id.h"

namespace gyre::platform::fork_guard {
namespace {

constexpr int rank_count = static_cast<int>(fork_rank::count);

// The enrolments by rank, under `table_mutex`, which the handlers hold from
// the prepare to the parent's or the child's end, so an enrolment never
// lands halfway through a fork. Constant-initialised: other files' static
// initialisers enrol (fork_guard.h), before any dynamic one of this file.
constinit std::mutex table_mutex;
constinit fork_hooks table[rank_count]{};
constinit bool enrolled[rank_count]{};
thread_local bool in_fork_handler = false;
constinit std::atomic<unsigned> fork_count{0};

[[noreturn]] void fail(const char* what) noexcept {
  static const char prefix[] = "davevar: fork guard: ";
  (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

void prepare() noexcept GYRE_NO_THREAD_SAFETY_ANALYSIS {
  table_mutex.lock();
  in_fork_handler = true;
  for (int r = 0; r < rank_count; ++r) {
    if (enrolled[r]) table[r].prepare(table[r]);
  }
}

void parent() noexcept GYRE_NO_THREAD_SAFETY_ANALYSIS {
  for (int r = rank_count - 1; r >= 0; --r) {
    if (enrolled[r]) table[r].parent(table[r]);
  }
  in_fork_handler = false;
  table_mutex.unlock();
}

void child() noexcept GYRE_NO_THREAD_SAFETY_ANALYSIS {
  forget_thread_id();
  fork_count.fetch_add(1, std::memory_order_relaxed);
  for (int r = rank_count - 1; r >= 0; --r) {
    if (enrolled[r]) table[r].child(table[r]);
  }
  in_fork_handler = false;
  table_mutex.unlock();
}

}  // namespace

unsigned forks() noexcept { return fork_count.load(std::memory_order_relaxed); }

void enrol(fork_rank rank, fork_hooks hooks) noexcept {
  const int r = static_cast<int>(rank);
  if (in_fork_handler) fail("a fork handler enrols a lock; it would wait for itself");
  if (r < 0 || r >= rank_count) fail("a rank outside the table");
  static const int handlers = ::pthread_atfork(&prepare, &parent, &child);
  if (handlers != 0) fail("pthread_atfork failed");
  const std::lock_guard lock(table_mutex);
  if (enrolled[r]) fail("a rank enrolled twice; give the new lock a rank of its own");
  table[r] = hooks;
  enrolled[r] = true;
}

}  // namespace gyre::platform::fork_guard
