// SPDX-License-Identifier: MIT
#include "core/debug.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <thread>

#include "test_util.h"

namespace {

using testing_util::assert_capture;
using testing_util::log_capture;

// Captures what one gyre_log call writes and hands back its line. If the capture holds any other
// number of lines, the result is a text such as "<2 lines>", which fails the caller's comparison
// and shows the count in the failure message.
std::string log_one(const char* file, const char* function, int line, const std::string& message) {
  log_capture capture;
  std::ostringstream stream;
  stream << message;
  gyre::gyre_log(file, function, line, stream);
  const auto lines = capture.lines();
  return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
}

TEST(Log, LineFormat) {
  // The %s and %d have to come out unchanged, which shows that the message is not used as a format
  // string on its way to the log.
  const std::string line = log_one("/x/y/name.ext", "create_file", 60, "failed to open /a%s%d errno 2");
  const std::string ids = "[" + std::to_string(getpid()) + ":" + std::to_string(syscall(SYS_gettid)) + "]";
  // rfind with position 0 can match just at the start, so this is a starts-with test. It pins the
  // real process and thread ids, where the pattern below accepts any digits.
  ASSERT_EQ(line.rfind(ids, 0), 0u) << line;
  const std::regex format(R"(\[\d+:\d+\] \[\d{4}-\d{2}-\d{2} (0[1-9]|1[0-2]):[0-5]\d:[0-5]\d:\d{3}\] )"
                          R"(\[libgyre\] \[name\.ext create_file 60\] failed to open /a%s%d errno 2)");
  EXPECT_TRUE(std::regex_match(line, format)) << line;
}

TEST(Log, FileNameIsTheLastPathComponent) {
  struct row {
    const char* path;
    const char* expected;
  };
  // "/dir/" ends in a slash, so the part after the last slash is empty and the bracket opens with
  // the blank that precedes the function name.
  for (const row& r : {row{"plain.cpp", "[libgyre] [plain.cpp f 1] m"}, row{"/dir/", "[libgyre] [ f 1] m"},
                       row{"a/b/c.h", "[libgyre] [c.h f 1] m"}}) {
    const std::string line = log_one(r.path, "f", 1, "m");
    EXPECT_NE(line.find(r.expected), std::string::npos) << r.path << " -> " << line;
  }
  // An empty message leaves the line ending with the bracket and a blank.
  const std::string empty = log_one("p", "f", 2, "");
  EXPECT_EQ(empty.substr(empty.size() - 2), "] ");
}

// Text from outside (a path, say) cannot end the line or forge another one:
// control characters and the escaping backslash itself are written out.
TEST(Log, EscapesControlCharacters) {
  struct row {
    std::string message;
    const char* expected;
  };
  // Newline, carriage return and tab get their short escapes, and the other control bytes, 0x7f
  // included, two hex digits. The two bytes of the accented letter are above 0x7f and pass through
  // unchanged.
  for (const row& r : {row{"open /tmp/a\n[1:1] [libgyre] forged", "] open /tmp/a\\n[1:1] [libgyre] forged"},
                       row{"cr\rtab\tbell\adel\x7f", "] cr\\rtab\\tbell\\x07del\\x7f"},
                       row{std::string("nul\0end", 7), "] nul\\x00end"}, row{"back\\slash", "] back\\\\slash"},
                       row{"caf\xc3\xa9 ok", "] caf\xc3\xa9 ok"}}) {
    const std::string line = log_one("f.cpp", "f", 1, r.message);
    // The search starts at "[f.cpp" to skip the "] " that closes the earlier brackets; the tail
    // then begins at the end of the file, function and line bracket.
    const std::string tail = line.substr(line.find("] ", line.find("[f.cpp")));
    EXPECT_EQ(tail, r.expected) << line;
  }
}

// The 12-hour clock, zero-padded fields and milliseconds after a colon.
TEST(Log, DateText) {
  const char* old_tz = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer from getenv. After that old_tz just
  // tells whether TZ was set, so that an unset TZ is unset again and not left empty.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  struct row {
    time_t seconds;
    long nanos;
    const char* expected;
  };
  // Hour 13 prints as 01 and hour 0 as 12. The 999999999 nanoseconds print as 999 because the
  // fraction is cut off; rounding would give 1000, which does not fit three digits.
  for (const row& r : {row{1704114309, 7000000, "2024-01-01 01:05:09:007"},    // 13:05:09.007
                       row{1704069000, 999999999, "2024-01-01 12:30:00:999"},  // 00:30
                       row{1717243200, 0, "2024-06-01 12:00:00:000"}}) {       // noon
    char text[64];
    gyre::detail::log_date_text(timespec{r.seconds, r.nanos}, text);
    EXPECT_STREQ(text, r.expected);
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Log, KeepsErrnoAndWholeLinesAcrossThreads) {
  log_capture capture;
  errno = EXDEV;
  GYRE_LOG("value " << 42);
  EXPECT_EQ(errno, EXDEV);

  constexpr int per_thread = 200;
  auto writer = [] {
    for (int i = 0; i < per_thread; ++i) GYRE_LOG("from a thread " << i);
  };
  std::thread a(writer), b(writer);
  a.join();
  b.join();
  const auto lines = capture.lines();
  // One line from "value 42" and 200 from each of the two threads make 401. Both threads are
  // joined before the capture is read.
  ASSERT_EQ(lines.size(), 1u + 2 * per_thread);
  EXPECT_NE(lines[0].find("] value 42"), std::string::npos) << lines[0];
  // The function name is operator() because the macro is used inside a lambda. regex_match needs
  // the whole line to fit, so a line mixed with a piece of another one fails.
  const std::regex whole(
      R"(\[\d+:\d+\] \[[^\]]+\] \[libgyre\] \[debug_test\.cpp operator\(\) \d+\] from a thread \d+)");
  for (size_t i = 1; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
}

TEST(Assert, ReportsToTheThreadsHandlerAndReturns) {
  assert_capture capture;
  gyre::apple_assert(true, nullptr);  // a holding condition reads nothing
  gyre::apple_assert(false, "");
  gyre::apple_assert(false, "loop should only be run in the accociated thread");
  EXPECT_EQ(capture.descriptions(), (std::vector<std::string>{"", "loop should only be run in the accociated thread"}));

  // Handlers are per thread: another thread still has the default.
  std::vector<std::string> seen_elsewhere;
  std::thread other([&] {
    assert_capture own;
    gyre::apple_assert(false, "elsewhere");
    seen_elsewhere = own.descriptions();
  });
  other.join();
  EXPECT_EQ(seen_elsewhere, std::vector<std::string>{"elsewhere"});
  EXPECT_EQ(capture.descriptions().size(), 2u);
}

TEST(AssertDeathTest, DefaultHandlerLogsAndAborts) {
  // The threadsafe style starts the test binary anew for the dying child and does not just fork,
  // so threads left by earlier tests cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      gyre::apple_assert(false, "boom"),
      R"(\*\*\* Assertion failure in void gyre::apple_assert\(bool, const char \*\), debug\.cpp:[0-9]+: boom)");
}

}  // namespace
