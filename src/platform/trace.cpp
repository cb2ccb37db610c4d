// SPDX-License-Identifier: MIT
// The trace's clock, the threads' rings of events, and the session that
// starts and stops them; trace_file.cpp writes a session's file.
#include "platform/trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/fork_guard.h"
#include "platform/log.h"
#include "platform/thread_id.h"
#include "platform/trace_file.h"
#include "stdext/thread_safety.h"
#include "stdext/time.h"

namespace gyre::platform::trace {

std::atomic<bool> on{false};

namespace {

// The counter's origin, taken when the library first makes a loop or a
// worker (or first converts): trace times count from it.
struct origin {
  uint64_t ticks;
  uint64_t ns;
};
const origin& the_origin() noexcept {
  static const origin o{trace::ticks(), stdext::now_ns()};
  return o;
}

}  // namespace

uint64_t origin_ticks() noexcept { return the_origin().ticks; }

double ns_per_tick() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  const origin& o = the_origin();
  uint64_t ns = stdext::now_ns();
  while (ns - o.ns < 1'000'000) {
    std::this_thread::yield();
    ns = stdext::now_ns();
  }
  const uint64_t t = trace::ticks();
  return t > o.ticks ? static_cast<double>(ns - o.ns) / static_cast<double>(t - o.ticks) : 1.0;
#else
  return 1.0;
#endif
}

namespace {

// A slot holds one event as atomic words, so that stop() may read a
// ring while its owner records: a slot it read while being overwritten is
// told by the head (see ring) and left out.
struct slot {
  std::atomic<uint64_t> words[sizeof(event) / sizeof(uint64_t)];
};
static_assert(sizeof(event) % sizeof(uint64_t) == 0);

// Guards the list of rings, their names and liveness, and the workers' numbers.
constinit stdext::mutex registry_mutex;
// Serialises start and stop; guards the session's file and the rings' bases.
constinit stdext::mutex session_mutex;

// One thread's events. The owner writes a slot, then publishes it by moving
// `head` on with a release store. Its stores into a slot are releases too, so
// a reader that sees one of them also sees the head published before the
// overwrite began. A reader copies slots with acquire loads, then reads
// `head` again: every event the owner may have started to overwrite
// meanwhile lies more than ring_events below the head it then sees, and is
// dropped from the copy.
struct ring {
  explicit ring(int thread_id, std::string thread_name) : tid(thread_id), name(std::move(thread_name)) {}

  std::atomic<uint64_t> head{0};                     // events ever recorded; written by the owner only
  uint64_t base GYRE_GUARDED_BY(session_mutex) = 0;  // head when the session began
  const int tid;
  std::string name GYRE_GUARDED_BY(registry_mutex);
  bool alive GYRE_GUARDED_BY(registry_mutex) = true;  // the owning thread has not ended
  slot slots[ring_slots];
};

// Every ring, so that stop() finds them; a ring outlives its thread until the
// session after its end has been written. Never destroyed.
struct registry {
  std::vector<ring*> rings GYRE_GUARDED_BY(registry_mutex);
  int next_worker GYRE_GUARDED_BY(registry_mutex) = 1;
};
void session_after_fork_in_child();
void rings_after_fork_in_child();

registry& the_registry() {
  static registry* const instance = [] {
    fork_guard::enrol_mutex(fork_rank::trace_session, session_mutex, &session_after_fork_in_child);
    fork_guard::enrol_mutex(fork_rank::trace_rings, registry_mutex, &rings_after_fork_in_child);
    return new registry();
  }();
  return *instance;
}

// Made as the library loads (fork_guard.h).
[[maybe_unused]] const registry& registry_made = the_registry();

// The calling thread's ring, read on every record (a plain thread-local
// pointer), and the name its track takes (empty: "thread TID"). Both are
// plain storage: a thread-local with a destructor makes the C++ runtime
// allocate a record for every thread that names itself (every worker), which
// the leak checks cannot always find while a thread ends at exit.
thread_local ring* this_ring = nullptr;
thread_local char this_thread_name[48];

// Tells the registry that a thread with a ring has ended; the thread's ring
// key calls it, which needs no allocation.
void ring_ended(void* r) noexcept {
  stdext::lock_guard lock(registry_mutex);
  static_cast<ring*>(r)->alive = false;
  this_ring = nullptr;
}

// The key whose value is a thread's ring; false when none could be made, and
// then no thread is recorded, since no ring could be given back.
bool ring_key(pthread_key_t& key) noexcept {
  static pthread_key_t made;
  static const bool have = pthread_key_create(&made, ring_ended) == 0;
  key = made;
  return have;
}

ring* make_ring() noexcept {
  pthread_key_t key;
  if (!ring_key(key)) return nullptr;
  registry& reg = the_registry();
  try {
    stdext::lock_guard lock(registry_mutex);
    std::unique_ptr<ring> r(new (std::nothrow) ring(read_thread_id(), this_thread_name));
    if (!r) return nullptr;
    reg.rings.push_back(r.get());
    if (pthread_setspecific(key, r.get()) != 0) {
      reg.rings.pop_back();
      return nullptr;
    }
    this_ring = r.release();
    return this_ring;
  } catch (...) {  // no memory for the ring's name or the list: this thread goes unrecorded
    return nullptr;
  }
}

// Appends `e` to the calling thread's ring.
void record(const event& e) noexcept {
  ring* r = this_ring;
  if (r == nullptr && (r = make_ring()) == nullptr) return;
  const uint64_t h = r->head.load(std::memory_order_relaxed);
  uint64_t words[sizeof(event) / sizeof(uint64_t)];
  std::memcpy(words, &e, sizeof e);
  slot& s = r->slots[h & (ring_slots - 1)];
  for (size_t i = 0; i < std::size(words); ++i) s.words[i].store(words[i], std::memory_order_release);
  r->head.store(h + 1, std::memory_order_release);
}

// The events of `r` recorded since its session began that are still whole;
// adds those it lost to `dropped`.
std::vector<event> copy_ring(ring& r, uint64_t& dropped) GYRE_REQUIRES(session_mutex) {
  const uint64_t published = r.head.load(std::memory_order_acquire);
  const uint64_t first = std::max(r.base, published > ring_events ? published - ring_events : 0);
  std::vector<event> copy;
  copy.reserve(published - first);
  for (uint64_t i = first; i < published; ++i) {
    uint64_t words[sizeof(event) / sizeof(uint64_t)];
    const slot& s = r.slots[i & (ring_slots - 1)];
    for (size_t w = 0; w < std::size(words); ++w) words[w] = s.words[w].load(std::memory_order_acquire);
    event e;
    std::memcpy(&e, words, sizeof e);
    copy.push_back(e);
  }
  const uint64_t now = r.head.load(std::memory_order_acquire);
  const uint64_t whole = std::max(first, now > ring_events ? now - ring_events : 0);
  const uint64_t lost = std::min(whole, published) - first;
  copy.erase(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(lost));
  dropped = std::min(whole, published) - r.base;
  return copy;
}

void set_thread_name(std::string name) noexcept {
  the_registry();  // and its fork handlers, before the mutex is first taken
  try {
    stdext::lock_guard lock(registry_mutex);
    const size_t n = std::min(name.size(), sizeof this_thread_name - 1);
    std::memcpy(this_thread_name, name.data(), n);
    this_thread_name[n] = '\0';
    if (this_ring != nullptr) this_ring->name = this_thread_name;
  } catch (...) {  // no memory for a name: the track keeps "thread TID"
  }
}

}  // namespace

const char* loop_kind_name(loop_kind kind) noexcept {
  switch (kind) {
    case loop_kind::ui:
      return "ui";
    case loop_kind::io:
      return "io";
    case loop_kind::serial:
      return "serial";
    case loop_kind::concurrent:
      return "concurrent";
  }
  return "?";
}

std::string loop_name(loop_kind kind, uint32_t id) {
  return std::string(loop_kind_name(kind)) + " loop " + std::to_string(id);
}

namespace {

// ---- The session and its file -------------------------------------------------

struct session {
  int fd GYRE_GUARDED_BY(session_mutex) = -1;  // the open file of the session on
  bool exit_hook GYRE_GUARDED_BY(session_mutex) = false;
  std::atomic<const std::atomic<int>*> pool_threads{nullptr};
};
// Constant-initialised, with no guard to take: made on first use (by the
// first worker's start), a fork under way then left the child's hook below
// waiting for ever on an initialisation no thread of the child finishes.
constinit session the_session_made;
session& the_session() { return the_session_made; }

void stop_at_exit() { stop(); }

// A fork copies the session and the rings whole, the mutexes free
// (fork_guard.h): the child's threads would otherwise wait for ever on a mutex
// that a thread of the parent held (a worker naming itself, a session being
// written, the child's own exit). A fork so waits for a gy_trace_stop under
// way. The child shares the session's file (and its offset) with the parent:
// it must not write it, at exit or ever.
void session_after_fork_in_child() {
  on.store(false, std::memory_order_relaxed);
  stdext::lock_guard lock(session_mutex);
  session& s = the_session();
  if (s.fd != -1) ::close(s.fd);
  s.fd = -1;
}
// Of the rings only the forking thread's has a thread here; the others go at
// the child's next stop.
void rings_after_fork_in_child() {
  stdext::lock_guard lock(registry_mutex);
  for (ring* r : the_registry().rings) r->alive = r == this_ring;
}

}  // namespace

uint64_t to_ns(uint64_t t) noexcept { return static_cast<uint64_t>(static_cast<double>(t) * ns_per_tick()); }

void callback(int callback_kind, uint32_t loop_id, loop_kind kind, const void* fn, uint64_t start, uint64_t end,
              bool waited, uint64_t wait) noexcept {
  record(
      {start, end - start, wait, fn, loop_id, event_type::callback, static_cast<uint8_t>(callback_kind), kind, waited});
}

void queue_length(uint32_t loop_id, loop_kind kind, int64_t tasks) noexcept {
  const uint64_t now = ticks();
  record({now, static_cast<uint64_t>(tasks), 0, nullptr, loop_id, event_type::queue, 0, kind, false});
}

void transfer_begin(uint64_t id, bool write, uint32_t loop_id, loop_kind kind, uint64_t bytes) noexcept {
  const uint64_t now = ticks();
  record({now, bytes, id, nullptr, loop_id, event_type::transfer_begin, 0, kind, write});
}

void transfer_end(uint64_t id, bool write) noexcept {
  const uint64_t now = ticks();
  record({now, 0, id, nullptr, 0, event_type::transfer_end, 0, loop_kind::io, write});
}

void pool_threads(int threads) noexcept {
  const uint64_t now = ticks();
  record({now, static_cast<uint64_t>(threads), 0, nullptr, 0, event_type::pool_threads, 0, loop_kind::io, false});
}

void watch_pool_threads(const std::atomic<int>* threads) noexcept { the_session().pool_threads.store(threads); }

void name_loop_thread(uint32_t loop_id, loop_kind kind) noexcept {
  try {
    set_thread_name(loop_name(kind, loop_id));
  } catch (...) {  // no memory for a name: the track keeps "thread TID"
  }
}

void name_worker_thread() noexcept {
  registry& reg = the_registry();
  int n;
  {
    stdext::lock_guard lock(registry_mutex);
    n = reg.next_worker++;
  }
  try {
    set_thread_name("worker " + std::to_string(n));
  } catch (...) {  // as above
  }
}

int start(const char* path) noexcept {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  the_origin();
  session& s = the_session();
  registry& reg = the_registry();
  stdext::lock_guard lock(session_mutex);
  if (s.fd != -1) {
    errno = EBUSY;
    return -1;
  }
  // Not blocking: a FIFO nobody reads yet is refused (ENXIO) rather than
  // holding up the caller (the host's first loop, for DAVEVAR_TRACE) until a
  // reader comes. The writes block as usual.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd == -1) return -1;
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (!s.exit_hook) s.exit_hook = std::atexit(stop_at_exit) == 0;
  s.fd = fd;
  {
    // Each ring's session begins at what it holds now.
    stdext::lock_guard reg_lock(registry_mutex);
    for (ring* r : reg.rings) r->base = r->head.load(std::memory_order_relaxed);
  }
  on.store(true, std::memory_order_relaxed);
  if (const std::atomic<int>* threads = s.pool_threads.load()) pool_threads(threads->load());
  return 0;
}

int stop() noexcept {
  session& s = the_session();
  registry& reg = the_registry();
  stdext::lock_guard lock(session_mutex);
  if (s.fd == -1) {
    errno = EINVAL;
    return -1;
  }
  on.store(false, std::memory_order_relaxed);
  int error = 0;
  try {
    // Threads that saw tracing on a moment ago may still add an event or
    // two while the rings are copied; the copy leaves out what they touch.
    std::vector<ring_copy> rings;
    {
      stdext::lock_guard reg_lock(registry_mutex);
      rings.reserve(reg.rings.size());
      for (ring* r : reg.rings) {
        ring_copy c{r->tid, r->name, {}, 0};
        c.events = copy_ring(*r, c.dropped);
        rings.push_back(std::move(c));
      }
      // Rings of threads that have ended go; they record nothing more.
      std::vector<ring*> kept;
      for (ring* r : reg.rings) {
        if (r->alive) {
          kept.push_back(r);
        } else {
          delete r;
        }
      }
      reg.rings.swap(kept);
    }
    error = write_file(s.fd, rings);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  if (::close(s.fd) != 0 && error == 0) error = errno;
  s.fd = -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

void start_from_environment() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    the_origin();
    const char* path = std::getenv("DAVEVAR_TRACE");
    if (path == nullptr || *path == 0) return;
    const int saved = errno;
    if (start(path) != 0) {
      const int error = errno;
      try {
        log_line(std::string("davevar: cannot trace to DAVEVAR_TRACE=") + path + ": " + std::strerror(error));
      } catch (...) {  // no memory for the line either
      }
    }
    errno = saved;
  });
}

}  // namespace gyre::platform::trace
