/* SPDX-License-Identifier: MIT */
// The platform assertion handler: per thread, set by the host with
// gy_set_assert_handler. The default logs one line and aborts.
#pragma once

#include "davevar_platform.h"

namespace gyre::platform {

// Replaces the calling thread's handler (null: the default); `context` is
// kept only with a handler.
void set_assert_handler(gy_assert_handler handler, void* context);

// Calls the calling thread's handler; returns when the handler returns.
void handle_failure(const char* function, const char* file, int line, const char* description);

}  // namespace gyre::platform
