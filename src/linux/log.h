/* SPDX-License-Identifier: MIT */
// The platform log: hands finished lines to the process-wide sink that the
// host sets with gy_set_log_sink (default: standard error, one write(2) per
// line). Any thread.
#pragma once

#include <string_view>

#include "davevar_platform.h"

namespace gyre::platform {

void log_line(std::string_view line);
// Replaces the process-wide sink (null: standard error); `context` is kept
// only with a sink.
void set_log_sink(gy_log_sink sink, void* context);

}  // namespace gyre::platform
