// The platform assertion handler: per thread, set by the host with
// gy_set_assert_handler. The default logs one line and aborts.
#pragma once

namespace gyre::platform {

// Calls the calling thread's handler; returns when the handler returns.
void handle_failure(const char* function, const char* file, int line, const char* description);

}  // namespace gyre::platform
