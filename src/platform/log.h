/* SPDX-License-Identifier: MIT */
// The platform log: hands finished lines to the process-wide sink that the
// host sets with gy_set_log_sink (default: standard error, one write(2) per
// line). Any thread.
#pragma once

#include <cstddef>
#include <string>

#include "davevar_platform.h"

namespace gyre::platform {

// `line` is `size` bytes followed by a NUL. Allocates nothing, so that it can
// say that memory has run out: the sink gets `line` itself, standard error
// the line and its newline in one writev(2).
void log_line(const char* line, size_t size);
inline void log_line(const std::string& line) { log_line(line.c_str(), line.size()); }
// Replaces the process-wide sink (null: standard error); `context` is kept
// only with a sink.
void set_log_sink(gy_log_sink sink, void* context);

}  // namespace gyre::platform
