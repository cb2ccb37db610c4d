// SPDX-License-Identifier: MIT
// The exported functions of davevar_platform.h: thin calls into the Linux
// platform layer (log sink, assertion handler, the calling thread's run loop,
// the trace).
#include "capi/export.h"
#include "davevar_platform.h"
#include "linux/run_loop.h"
#include "platform/assert_handler.h"
#include "platform/log.h"
#include "platform/trace.h"

using gyre::platform::run_loop;

GY_EXPORT void gy_set_log_sink(gy_log_sink sink, void* context) { gyre::platform::set_log_sink(sink, context); }

GY_EXPORT void gy_set_assert_handler(gy_assert_handler handler, void* context) {
  gyre::platform::set_assert_handler(handler, context);
}

GY_EXPORT const char* const gy_run_loop_default_mode = run_loop::default_mode.data();

GY_EXPORT int gy_run_loop_run_in_mode(const char* mode, double seconds, int return_after_source_handled) {
  // Without a run loop nothing can be registered on this thread.
  run_loop* loop = run_loop::try_current();
  if (loop == nullptr) return static_cast<int>(gyre::platform::run_result::finished);
  return static_cast<int>(loop->run_in_mode(mode, seconds, return_after_source_handled != 0));
}

GY_EXPORT void gy_run_loop_add_common_mode(const char* mode) {
  if (run_loop* loop = run_loop::try_current()) loop->add_common_mode(mode);
}

GY_EXPORT int gy_run_loop_fd(void) {
  run_loop* loop = run_loop::try_current();
  return loop ? loop->fd() : -1;
}

GY_EXPORT int gy_trace_start(const char* path) { return gyre::platform::trace::start(path); }

GY_EXPORT int gy_trace_stop(void) { return gyre::platform::trace::stop(); }
