// SPDX-License-Identifier: MIT
#include "platform/log.h"

#include <sys/uio.h>
#include <unistd.h>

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

// One system call per line, so that lines of concurrent threads never
// interleave.
void write_to_stderr(const char* line, size_t size) noexcept {
  iovec parts[] = {{const_cast<char*>(line), size}, {const_cast<char*>("\n"), 1}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t n = ::writev(STDERR_FILENO, next, count);
    if (n <= 0) return;
    // A short write: the rest follows.
    auto done = static_cast<size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

}  // namespace

void log_line(const char* line, size_t size) {
  gy_log_sink sink;
  void* context;
  {
    stdext::lock_guard lock(slot().mutex);
    sink = slot().sink;
    context = slot().context;
  }
  if (sink == nullptr) {
    write_to_stderr(line, size);
    return;
  }
  sink(line, context);
}

void set_log_sink(gy_log_sink sink, void* context) {
  auto& s = slot();
  stdext::lock_guard lock(s.mutex);
  s.sink = sink;
  s.context = sink ? context : nullptr;
}

}  // namespace gyre::platform
