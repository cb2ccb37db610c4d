// SPDX-License-Identifier: MIT
#include "core/debug.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/assert_handler.h"
#include "platform/log.h"
#include "platform/thread_id.h"

namespace gyre {
namespace {

std::string_view file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Hands `message` piece by piece to `put`, with its control characters (and
// the backslash that introduces an escape) written out, so that text from
// outside, a path with a newline say, can never end the line early or forge
// another one.
template <class Put>
void escape(std::string_view message, Put&& put) {
  for (const char& c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      put("\\\\");
    } else if (byte == '\n') {
      put("\\n");
    } else if (byte == '\r') {
      put("\\r");
    } else if (byte == '\t') {
      put("\\t");
    } else if (byte < 0x20 || byte == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      put(hex);
    } else {
      put(std::string_view(&c, 1));
    }
  }
}

// "[pid:tid] [date] [libgyre] [name function line] " into `text`, cut to
// its size; returns its length. The path and the function are arguments of
// the format, never part of it, so a '%' in them is shown unchanged.
size_t format_prefix(char* text, size_t size, const char* file, const char* function, int line) noexcept {
  const auto thread_id = static_cast<uint64_t>(platform::read_thread_id());
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char date[64];
  detail::log_date_text(now, date);
  const std::string_view name = file_name(file);
  const int length =
      std::snprintf(text, size, "[%d:%" PRIu64 "] [%s] [libgyre] [%.*s %s %d] ", static_cast<int>(::getpid()),
                    thread_id, date, static_cast<int>(name.size()), name.data(), function, line);
  return length < 0 ? 0 : std::min(static_cast<size_t>(length), size - 1);
}

}  // namespace

void detail::log_date_text(const timespec& when, char (&text)[64]) noexcept {
  tm local{};
  localtime_r(&when.tv_sec, &local);
  int hour = local.tm_hour % 12;
  if (hour == 0) hour = 12;
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d:%03ld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, hour, local.tm_min, local.tm_sec, when.tv_nsec / 1000000);
}

void gyre_log(const char* file, const char* function, int line, const std::ostringstream& stream) {
  const int saved_errno = errno;
  char prefix[512];
  // The message is appended, never formatted: a '%' in it is shown unchanged.
  std::string text(prefix, format_prefix(prefix, sizeof prefix, file, function, line));
  escape(stream.str(), [&](std::string_view piece) { text.append(piece); });
  platform::log_line(text);
  errno = saved_errno;
}

void gyre_log_unallocated(const char* file, const char* function, int line, const char* message) {
  const int saved_errno = errno;
  char text[1024];
  size_t length = format_prefix(text, sizeof text, file, function, line);
  escape(message, [&](std::string_view piece) {
    const size_t taken = std::min(piece.size(), sizeof text - 1 - length);
    std::memcpy(text + length, piece.data(), taken);
    length += taken;
  });
  text[length] = '\0';
  platform::log_line(text, length);
  errno = saved_errno;
}

void apple_assert(bool condition, const char* message) {
  if (condition) return;
  platform::handle_failure("void gyre::apple_assert(bool, const char *)", "debug.cpp", __LINE__, message);
}

}  // namespace gyre
