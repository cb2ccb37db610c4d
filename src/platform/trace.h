/* SPDX-License-Identifier: MIT */
// The trace: what every thread's loops and workers did, written as a
// trace-event JSON file (the format Perfetto's UI and chrome://tracing open).
//
// Tracing is on between start() and stop() (gy_trace_start, gy_trace_stop, or
// DAVEVAR_TRACE=path in the environment, read once when the library first
// makes a loop or a worker). While it is on, each thread that records gets a
// ring of ring_events events of its own, made at its first record and kept
// for later sessions while the thread lives. Only the owning thread writes
// its ring, with no lock and no read-modify-write: release stores of atomic
// words and a release store of the ring's head. stop() copies the rings while
// late records may still land, and leaves out any slot they may have touched
// (see ring in trace.cpp). A full ring overwrites its oldest events; the file
// states how many each thread lost. The file is written by stop() (or at exit
// while a session is on), never from a record.
//
// Off, every record site costs one relaxed load of `on` and a branch that is
// predicted not taken. Times are ticks of a cycle counter (ticks()), turned
// into nanoseconds only when they are read.
//
// Any function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <chrono>
#endif

namespace gyre::platform::trace {

// Slots of a thread's ring (40 bytes each: 640 KiB per recording thread).
// One is always the next to be written, so a ring keeps its newest
// ring_events events.
inline constexpr size_t ring_slots = 16384;
inline constexpr size_t ring_events = ring_slots - 1;

// A cycle counter: cheap to read, monotonic on the invariant counters of
// current x86 machines; elsewhere the steady clock's nanoseconds.
inline uint64_t ticks() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// Nanoseconds in a span of `ticks`.
uint64_t to_ns(uint64_t ticks) noexcept;

extern std::atomic<bool> on;
inline bool enabled() noexcept { return on.load(std::memory_order_relaxed); }

// What a loop is, for the names of its track, its events and its counter.
enum class loop_kind : uint8_t { ui, io, serial, concurrent };

// One dispatched callback of `callback_kind` (a gy_callback_kind), from
// `start` to `end` on the calling thread; with `waited`, `wait` is the ticks
// a task waited in its queue.
void callback(int callback_kind, uint32_t loop_id, loop_kind kind, const void* fn, uint64_t start, uint64_t end,
              bool waited, uint64_t wait) noexcept;
// The tasks of a loop queued and not yet run, counted since tracing began.
void queue_length(uint32_t loop_id, loop_kind kind, int64_t tasks) noexcept;
// A file transfer from its start to its completion: `id` is unique among the
// transfers in flight, `bytes` the size asked for.
void transfer_begin(uint64_t id, bool write, uint32_t loop_id, loop_kind kind, uint64_t bytes) noexcept;
void transfer_end(uint64_t id, bool write) noexcept;
// The pool's worker count changed to `threads`.
void pool_threads(int threads) noexcept;
// The pool's live count, sampled at the start of each session.
void watch_pool_threads(const std::atomic<int>* threads) noexcept;

// Names the calling thread's track: the thread of a run-loop loop, or a pool
// worker (numbered in the order workers start). Kept while tracing is off.
void name_loop_thread(uint32_t loop_id, loop_kind kind) noexcept;
void name_worker_thread() noexcept;

// Starts a session writing to `path` (opened, created or truncated now).
// Returns 0, or -1 with errno: the open's error, or EBUSY while a session is
// on (that session goes on).
int start(const char* path) noexcept;
// Ends the session and writes its file. Returns 0, or -1 with errno: EINVAL
// when no session is on, a write's error otherwise.
int stop() noexcept;
// Starts a session at DAVEVAR_TRACE when it is set; the first call only.
void start_from_environment() noexcept;

}  // namespace gyre::platform::trace
