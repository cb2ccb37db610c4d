/* SPDX-License-Identifier: MIT */
// Diagnostics: one log line per call to gyre_log, and assertion reports to
// the calling thread's assertion handler.
//
// Both functions may be called from any thread, by several at once; they keep
// no state. Call sites decide whether a diagnostic is wanted (as a rule, the
// loop carries loop_debug); the macros below build the message only then.
#pragma once

#include <ctime>
#include <sstream>
#include <string>

#include "davevar.h"

namespace gyre {

// Writes "[pid:tid] [yyyy-MM-dd hh:mm:ss:SSS] [libgyre] [name function line] message"
// to the log sink, where name is the last component of `file` and the message
// is the whole text of `stream`, with control characters and backslashes
// escaped (\n, \r, \t, \xHH, \\) so that one call is always one line.
// errno is left as it was found.
void gyre_log(const char* file, const char* function, int line, const std::ostringstream& stream);

// The same line for `message`, built without allocating, in a fixed buffer
// (a message too long for it is cut), and handed on as log_line(const char*,
// size_t) does: what is said when memory has run out, where a line that
// needed memory would never come.
void gyre_log_unallocated(const char* file, const char* function, int line, const char* message);

// Reports a failed condition to the calling thread's assertion handler, with
// `message` as its description. Returns when the handler returns.
void apple_assert(bool condition, const char* message);

namespace detail {
// The date of a log line into `text`: "yyyy-MM-dd hh:mm:ss:SSS" in local
// time, with the 12-hour "hh" (01..12) and milliseconds after a colon.
void log_date_text(const timespec& when, char (&text)[64]) noexcept;
}  // namespace detail

}  // namespace gyre

// Logs the streamed expression from the call site: GYRE_LOG("x " << n).
#define GYRE_LOG(message)                                             \
  do {                                                                \
    std::ostringstream gyre_log_stream_;                              \
    gyre_log_stream_ << message;                                      \
    ::gyre::gyre_log(__FILE__, __func__, __LINE__, gyre_log_stream_); \
  } while (0)

// The diagnostics a loop gives only under loop_debug: with loop_debug in
// `flags`, logs the message when `condition` holds (GYRE_DEBUG_LOG) or asserts
// `condition` (GYRE_DEBUG_ASSERT). Neither evaluates `condition` otherwise.
#define GYRE_DEBUG_LOG(flags, condition, message)                 \
  do {                                                            \
    if ((loop_debug & (flags)) && (condition)) GYRE_LOG(message); \
  } while (0)
#define GYRE_DEBUG_ASSERT(flags, condition, message)           \
  do {                                                         \
    if (loop_debug & (flags)) GYRE_ASSERT(condition, message); \
  } while (0)

// Asserts `condition`, building the streamed message only when it fails.
#define GYRE_ASSERT(condition, message)                               \
  do {                                                                \
    if (!(condition)) {                                               \
      std::ostringstream gyre_assert_stream_;                         \
      gyre_assert_stream_ << message;                                 \
      ::gyre::apple_assert(false, gyre_assert_stream_.str().c_str()); \
    }                                                                 \
  } while (0)
