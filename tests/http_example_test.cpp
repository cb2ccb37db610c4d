// SPDX-License-Identifier: MIT
// The http example's request parser and path resolution, linked alone: what a
// request head means (or why it is refused), and that no request target opens
// a file outside the served directory, by openat2 and by the fall-back walk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

extern "C" {
#include "http_parse.h"
#include "http_path.h"
}

namespace {

// Gives http_parse_request's own answer: 1 for a complete head, 0 when more bytes are needed,
// otherwise the HTTP status that refuses it. The size goes along, so a NUL inside `s` reaches the
// parser as an ordinary byte.
int parse(const std::string& s, http_request* req) { return http_parse_request(s.data(), s.size(), req); }

TEST(HttpParse, ReadsARequestAndItsPipelinedSuccessor) {
  const std::string first = "\r\nGET /a?b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
  const std::string second = "HEAD / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
  const std::string all = first + "abc" + second;
  http_request req;
  // head_len takes in the blank line before the request line but stops ahead of the body, so "abc"
  // and the second request stay unread.
  ASSERT_EQ(parse(all, &req), 1);
  EXPECT_EQ(req.head_len, first.size());
  EXPECT_EQ(req.method, http_method_get);
  EXPECT_EQ(std::string(req.target, req.target_len), "/a?b");
  EXPECT_EQ(req.minor, 1);
  EXPECT_TRUE(req.keep_alive);
  EXPECT_TRUE(req.has_content_length);
  EXPECT_EQ(req.content_length, 3u);
  // Finding the next request is the caller's arithmetic: head_len plus the 3 body bytes that
  // Content-Length announced.
  ASSERT_EQ(parse(all.substr(first.size() + 3), &req), 1);
  EXPECT_EQ(req.head_len, second.size());
  EXPECT_EQ(req.method, http_method_head);
  EXPECT_EQ(req.minor, 0);
  EXPECT_TRUE(req.keep_alive);
  // Every proper prefix of a good head asks for more.
  for (size_t n = 0; n < first.size(); n++) EXPECT_EQ(parse(first.substr(0, n), &req), 0) << n;
}

// HTTP/1.1 stays open and HTTP/1.0 closes unless a Connection option says otherwise. Options are
// compared whole and without regard to case, so "CLOSE" counts and "closed" does not. They add up
// over repeated Connection lines, and close beats keep-alive.
TEST(HttpParse, KeepAliveFollowsVersionAndConnection) {
  struct {
    const char* head;
    int keep_alive;
  } const cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade, CLOSE\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nConnection: te\r\nHost: x\r\nconnection: close\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: closed\r\n\r\n", 1},
      {"GET / HTTP/1.0\r\n\r\n", 0},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    http_request req;
    ASSERT_EQ(parse(c.head, &req), 1) << c.head;
    EXPECT_EQ(req.keep_alive, c.keep_alive) << c.head;
  }
}

// An unsupported or unheard-of method is no parse error: the result is still 1 and `method` tells
// the two apart, which leaves the answer to the caller.
TEST(HttpParse, ClassifiesMethodsAndBodies) {
  http_request req;
  ASSERT_EQ(parse("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", &req), 1);
  EXPECT_EQ(req.method, http_method_other);
  EXPECT_TRUE(req.has_transfer_encoding);
  ASSERT_EQ(parse("BREW / HTTP/1.1\r\nHost: x\r\n\r\n", &req), 1);
  EXPECT_EQ(req.method, http_method_unknown);
  ASSERT_EQ(parse("get / HTTP/1.1\r\nHost: x\r\n\r\n", &req), 1);  // methods are case-sensitive
  EXPECT_EQ(req.method, http_method_unknown);
  // A length too large for the type saturates instead of wrapping to a small number. The largest
  // value that fits, 18446744073709551615, reads the same, so ULLONG_MAX can mean either.
  ASSERT_EQ(parse("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", &req), 1);
  EXPECT_EQ(req.content_length, ULLONG_MAX);
  ASSERT_EQ(parse("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n", &req), 1);
  EXPECT_EQ(req.content_length, ULLONG_MAX);
  // Blanks around the number are dropped and leading zeros do not make it octal.
  ASSERT_EQ(parse("GET / HTTP/1.1\r\nHost: x\r\nContent-Length:  007 \t\r\n\r\n", &req), 1);
  EXPECT_EQ(req.content_length, 7u);
}

// Many of these heads stop right after the bad line, with no closing blank line: the parser must
// refuse as soon as the fault is visible, not answer 0 and wait. A missing Host can only be known
// at the end, so that case is complete. Two statements of the body's length are refused even when
// they agree, since the length decides where the next request begins.
TEST(HttpParse, RefusesBadHeads) {
  using namespace std::string_literals;
  struct {
    // A std::string with the `s` suffix keeps the bytes after an embedded NUL; a plain char
    // pointer would cut that case short and test something else.
    std::string head;
    int status;
  } const cases[] = {
      {"GET / HTTP/1.1\nHost: x\n\n", 400},  // bare LF
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", 400},
      {"\n", 400},
      {"GET  / HTTP/1.1\r\n", 400},
      {" GET / HTTP/1.1\r\n", 400},
      {"GET / HTTP/1.1 \r\n", 400},
      {"GET /\r\n", 400},  // HTTP/0.9
      {"GET\r\n", 400},
      {"G(T / HTTP/1.1\r\n", 400},
      {"GET /a b HTTP/1.1\r\n", 400},
      {"GET /\x7f HTTP/1.1\r\n", 400},
      {"GET / http/1.1\r\n", 400},
      {"GET / HTTP/1.10\r\n", 400},
      {"GET / HTTP/1\r\n", 400},
      {"GET / HTTP/2.0\r\n", 505},
      {"GET / HTTP/0.9\r\n", 505},
      {"GET / HTTP/1.1\r\nHost : x\r\n", 400},
      {"GET / HTTP/1.1\r\n: x\r\n", 400},
      {"GET / HTTP/1.1\r\nHost x\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\n folded\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\x01y\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\0y\r\n"s, 400},
      {"GET / HTTP/1.1\r\nHost: x\ry\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 12a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    http_request req;
    EXPECT_EQ(parse(c.head, &req), c.status) << c.head;
  }
}

TEST(HttpParse, BoundsTheHead) {
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  const std::string end = "\r\n\r\n";
  // The filler is whatever the fixed parts leave over, so the whole head is exactly http_head_max
  // bytes, the largest size accepted.
  const std::string fits = start + std::string(http_head_max - start.size() - end.size(), 'a') + end;
  http_request req;
  ASSERT_EQ(parse(fits, &req), 1);
  EXPECT_EQ(req.head_len, size_t{http_head_max});
  const std::string over = start + std::string(http_head_max - start.size() - end.size() + 1, 'a') + end;
  EXPECT_EQ(parse(over, &req), 431);
  // One byte below the bound an unfinished head may still ask for more. At the bound it may not,
  // or a client could keep the server reading without end; the run of CRs below checks that.
  EXPECT_EQ(parse(over.substr(0, http_head_max - 1), &req), 0);
  EXPECT_EQ(parse(std::string(http_head_max, '\r'), &req), 431);
}

TEST(HttpParse, FormatsResponseHeads) {
  char out[256];
  // The returned length leaves out the terminating NUL.
  const size_t n = http_format_head(out, sizeof out, 405, 19, "text/plain", "Sun, 03 Jan 2027 04:00:00 GMT",
                                    http_head_close | http_head_allow);
  EXPECT_EQ(std::string(out, n),
            "HTTP/1.1 405 Method Not Allowed\r\nDate: Sun, 03 Jan 2027 04:00:00 GMT\r\nContent-Type: text/plain\r\n"
            "Content-Length: 19\r\nAllow: GET, HEAD\r\nConnection: close\r\n\r\n");
  // A null content type or date drops its header line, and with neither connection flag there is
  // no Connection line. The string is built only after the call has filled `out`.
  EXPECT_EQ(std::string(out, http_format_head(out, sizeof out, 200, 0, nullptr, nullptr, 0)),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(std::string(out, http_format_head(out, sizeof out, 404, 7, nullptr, nullptr, http_head_keep_alive)),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(http_format_head(out, 20, 200, 0, nullptr, nullptr, 0), 0u);
  const std::string longest = "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n";
  EXPECT_EQ(std::string(out, http_format_head(out, sizeof out, 200, ULLONG_MAX, nullptr, nullptr, 0)), longest);
  // A head and its terminating NUL must fit: one byte short is refused.
  EXPECT_EQ(http_format_head(out, longest.size(), 200, ULLONG_MAX, nullptr, nullptr, 0), 0u);
  // The head is 57 characters long, so a buffer of 57 is refused with 0 and one of 58 holds it
  // with its NUL.
  EXPECT_EQ(http_format_head(out, longest.size() + 1, 200, ULLONG_MAX, nullptr, nullptr, 0), longest.size());
  EXPECT_EQ(out[longest.size()], '\0');
}

// Segments are judged after percent-decoding, so "%2e%2e" is refused just like "..", and "%2f" is
// refused instead of becoming a separator. Dot segments are never resolved: "/a/.." gets 403
// although it would stay inside. The query is cut off before decoding, which is why "%3f" survives
// as a '?' in the name while "/a?x=/../.." is simply "a". Malformed targets get 400, and a path
// that does not fit the buffer gets 404.
TEST(HttpPath, DecodesOrRefusesTargets) {
  struct {
    std::string target;
    int status;
    std::string path;
  } const cases[] = {
      {"/", 0, ""},
      {"//", 0, ""},
      {"/a/b.txt", 0, "a/b.txt"},
      {"//a///b/", 0, "a/b"},
      {"/a%20b%3f%C3%A9", 0, "a b?\xc3\xa9"},
      {"/a?x=/../..", 0, "a"},
      {"/...", 0, "..."},
      {"/%2e%2e%2e/.a", 0, ".../.a"},
      {"/..", 403, ""},
      {"/../x", 403, ""},
      {"/a/../../x", 403, ""},
      {"/a/..", 403, ""},
      {"/.", 403, ""},
      {"/a/./b", 403, ""},
      {"/%2e%2e/x", 403, ""},
      {"/%2E%2e", 403, ""},
      {"/.%2e/x", 403, ""},
      {"/%2e", 403, ""},
      {"/a%2fb", 403, ""},
      {"/a%2F..%2Fb", 403, ""},
      {"/%2f%2e%2e", 403, ""},
      {"/a%00b", 403, ""},
      {"/%", 400, ""},
      {"/%4", 400, ""},
      {"/%4?", 400, ""},
      {"/%zz", 400, ""},
      {"/%4g", 400, ""},
      {std::string("/a\0b", 4), 400, ""},
      {"/a b", 400, ""},
      {"a", 400, ""},
      {"", 400, ""},
      {"*", 400, ""},
      {"http://x/a", 400, ""},
      {"/" + std::string(PATH_MAX, 'a'), 404, ""},
  };
  for (const auto& c : cases) {
    char out[PATH_MAX];
    const int status = http_path_decode(c.target.data(), c.target.size(), out, sizeof out);
    EXPECT_EQ(status, c.status) << c.target;
    // The decoded path is compared only on success; for refusals the table's path column means
    // nothing.
    if (status == 0 && c.status == 0) {
      EXPECT_EQ(std::string(out), c.path) << c.target;
    }
  }
}

// A served directory beside a file it must never give out, with symlinks in,
// out and across, a FIFO that no open may wait on, and a directory.
class HttpOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/davevar-http-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    top_ = pattern;
    namespace fs = std::filesystem;
    const fs::path root = top_ / "root";
    fs::create_directories(root / "d");
    write(root / "f", "file");
    write(root / "d" / "g", "nested");
    write(top_ / "secret", "secret");
    fs::create_symlink("f", root / "in");
    fs::create_symlink("d/g", root / "in_nested");
    // A relative link is resolved from the directory that holds it: this one climbs from root/d to
    // root/f and so never leaves the served directory.
    fs::create_symlink("../f", root / "d" / "up_inside");
    fs::create_symlink("d", root / "dir_in");
    fs::create_symlink(top_ / "secret", root / "out_absolute");
    fs::create_symlink("../secret", root / "out_relative");
    fs::create_symlink("..", root / "dir_out");
    fs::create_symlink("/proc/self/cwd", root / "out_dir_absolute");
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so
    // an open that waits would hang the test.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    dir_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_, 0);
  }
  void TearDown() override {
    if (dir_ >= 0) ::close(dir_);
    // remove_all deletes symlinks themselves without following them, so the links that lead out do
    // no harm.
    std::filesystem::remove_all(top_);
  }
  // Returns void because ASSERT_NE needs that; a failure leaves only this helper, and SetUp goes
  // on.
  static void write(const std::filesystem::path& p, const std::string& s) {
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(s.c_str(), f);
    std::fclose(f);
  }
  // What an open gave: the file's bytes, or "403" / "404".
  static std::string result(int fd) {
    // The open functions return a descriptor or a negated HTTP status, so -403 becomes "403". A
    // descriptor is read and closed here, which lets both outcomes be compared as one string.
    if (fd < 0) return std::to_string(-fd);
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }

  struct open_case {
    const char* path;
    const char* beneath;  // by openat2
    const char* walk;     // by the fall-back
  };
  // The walk refuses every link: with 403 as the last component ("in"), with 404 when more path
  // follows ("dir_in/g"). openat2 follows links that stay inside, but "dir_out/root/f" is refused
  // although it ends on a served file, because it leaves the root on the way. Directories and
  // FIFOs are 404 either way.
  static constexpr open_case cases_[] = {
      {"f", "file", "file"},
      {"d/g", "nested", "nested"},
      {"in", "file", "403"},
      {"in_nested", "nested", "403"},
      {"d/up_inside", "file", "403"},
      {"dir_in/g", "nested", "404"},
      {"out_absolute", "403", "403"},
      {"out_relative", "403", "403"},
      {"dir_out/secret", "403", "404"},
      {"dir_out/root/f", "403", "404"},
      {"out_dir_absolute/f", "403", "404"},
      {"missing", "404", "404"},
      {"f/x", "404", "404"},
      {"d", "404", "404"},
      {"fifo", "404", "404"},
  };

  std::filesystem::path top_;
  // Stays -1 when SetUp fails before the open, so TearDown closes nothing.
  int dir_ = -1;
};

TEST_F(HttpOpen, BeneathFollowsOnlySymlinksThatStayInside) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  // Tries the system call itself on a plain file first. Where the kernel or a sandbox denies it,
  // the `beneath` column cannot be expected: "in", for one, reads "file" there but "403" by the
  // walk.
  const long fd = ::syscall(SYS_openat2, dir_, "f", &how, sizeof how);
  if (fd < 0) GTEST_SKIP() << "no openat2 here: " << std::strerror(errno);
  ::close(static_cast<int>(fd));
  for (const auto& c : cases_) EXPECT_EQ(result(http_path_open(dir_, c.path)), c.beneath) << c.path;
}

// Calls the walk directly, so it is tested also where openat2 works.
TEST_F(HttpOpen, WalkFollowsNoSymlink) {
  for (const auto& c : cases_) EXPECT_EQ(result(http_path_open_walk(dir_, c.path)), c.walk) << c.path;
}

}  // namespace
