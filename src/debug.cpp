// SPDX-License-Identifier: MIT
#include "debug.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "linux/assert_handler.h"
#include "linux/log.h"
#include "linux/thread_id.h"

namespace gyre {
namespace {

std::string_view file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Appends `message` with its control characters (and the backslash that
// introduces an escape) written out, so that text from outside, a path with a
// newline say, can never end the line early or forge another one.
void append_escaped(std::string& text, std::string_view message) {
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      text.append("\\\\");
    } else if (byte == '\n') {
      text.append("\\n");
    } else if (byte == '\r') {
      text.append("\\r");
    } else if (byte == '\t') {
      text.append("\\t");
    } else if (byte < 0x20 || byte == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      text.append(hex);
    } else {
      text.push_back(c);
    }
  }
}

}  // namespace

std::string detail::log_date_text(const timespec& when) {
  tm local{};
  localtime_r(&when.tv_sec, &local);
  int hour = local.tm_hour % 12;
  if (hour == 0) hour = 12;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d:%03ld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, hour, local.tm_min, local.tm_sec, when.tv_nsec / 1000000);
  return text;
}

void gyre_log(const char* file, const char* function, int line, const std::ostringstream& stream) {
  const int saved_errno = errno;
  const auto thread_id = static_cast<uint64_t>(platform::read_thread_id());
  char ids[48];
  std::snprintf(ids, sizeof ids, "[%d:%" PRIu64 "]", static_cast<int>(::getpid()), thread_id);

  // Built by appending, never by formatting, so a '%' in the message or the
  // path is shown unchanged.
  std::string text(ids);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  text.append(" [").append(detail::log_date_text(now)).append("] ");
  text.append("[libgyre] [").append(file_name(file)).append(" ").append(function).append(" ");
  text.append(std::to_string(line)).append("] ");
  append_escaped(text, stream.str());
  platform::log_line(text);
  errno = saved_errno;
}

void apple_assert(bool condition, const char* message) {
  if (condition) return;
  platform::handle_failure("void gyre::apple_assert(bool, const char *)", "debug.cpp", __LINE__, message);
}

}  // namespace gyre
