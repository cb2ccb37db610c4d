/* SPDX-License-Identifier: MIT */
// What the trace's two files share: the events its rings hold (trace.cpp)
// and the trace-event JSON file written from them (trace_file.cpp). Nothing
// else includes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/trace.h"

namespace gyre::platform::trace {

enum class event_type : uint8_t { callback, queue, transfer_begin, transfer_end, pool_threads };

// One record. Fields by type: callback: start, value (duration), id (wait,
// when flag says there is one), fn; queue: value (tasks); transfer_begin and
// transfer_end: id, flag (a write), and value (bytes) for the begin;
// pool_threads: value.
struct event {
  uint64_t start;
  uint64_t value;  // a callback's duration, or a count
  uint64_t id;     // a callback's wait, or a transfer's id
  const void* fn;
  uint32_t loop;
  event_type type;
  uint8_t callback_kind;
  loop_kind kind;
  bool flag;
};
static_assert(sizeof(event) == 40);

// One ring's events as stop() copied them, with the thread's id and name and
// the events it lost.
struct ring_copy {
  int tid;
  std::string name;
  std::vector<event> events;
  uint64_t dropped = 0;
};

// Nanoseconds per tick, measured against the steady clock since the origin
// (at least a millisecond of it, for a rate good to a part in a thousand).
double ns_per_tick() noexcept;
// The counter at the origin, which trace times count from.
uint64_t origin_ticks() noexcept;
const char* loop_kind_name(loop_kind kind) noexcept;
std::string loop_name(loop_kind kind, uint32_t id);

// Writes the session's file to `fd` from the rings' copies: 0, or the errno
// of the write that failed.
int write_file(int fd, const std::vector<ring_copy>& rings);

}  // namespace gyre::platform::trace
