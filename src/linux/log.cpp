// SPDX-License-Identifier: MIT
#include "linux/log.h"

#include <unistd.h>

#include <string>

#include "stdext/thread_safety.h"

namespace gyre::platform {
namespace {

struct sink_slot {
  stdext::mutex mutex;  // never held while the sink runs
  gy_log_sink sink GYRE_GUARDED_BY(mutex) = nullptr;
  void* context GYRE_GUARDED_BY(mutex) = nullptr;
};

sink_slot& slot() {
  static sink_slot instance;
  return instance;
}

// One write(2) per line so that lines of concurrent threads never interleave.
void write_to_stderr(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line).push_back('\n');
  const char* p = buffer.data();
  size_t left = buffer.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void log_line(std::string_view line) {
  gy_log_sink sink;
  void* context;
  {
    stdext::lock_guard lock(slot().mutex);
    sink = slot().sink;
    context = slot().context;
  }
  if (sink == nullptr) {
    write_to_stderr(line);
    return;
  }
  const std::string text(line);  // the sink receives a NUL-terminated line
  sink(text.c_str(), context);
}

void set_log_sink(gy_log_sink sink, void* context) {
  auto& s = slot();
  stdext::lock_guard lock(s.mutex);
  s.sink = sink;
  s.context = sink ? context : nullptr;
}

}  // namespace gyre::platform
