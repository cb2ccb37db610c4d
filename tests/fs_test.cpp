// SPDX-License-Identifier: MIT
// File operations (gy_fs_*, and the gy_file_* taking a gy_fs_req): their
// synchronous and asynchronous forms on every loop kind, what they give back,
// their failures, cancels, and a close that drops their completions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatcher.h"
#include "davevar.h"
#include "test_util.h"

using testing_util::eventually;

namespace {

using testing_util::temp_dir;

// A request that records its completion: how often, on which loop, errno.
struct op : gy_fs_req {
  op() : gy_fs_req{} {}
  std::atomic<int> calls{0};
  gy_loop_opaque* on = nullptr;
  int seen_errno = -1;
  static void done(gy_fs_req* req) {
    auto* o = static_cast<op*>(req);
    o->seen_errno = errno;
    o->on = gy_loop_current();
    o->calls.fetch_add(1, std::memory_order_release);
  }
};

using testing_util::loop_kind;

class FsOnLoop : public testing::TestWithParam<loop_kind> {
 protected:
  // Starts one operation with `start(req, callback)` and waits for its one
  // completion, which must run on the loop with errno as req->error.
  template <class Start>
  long long run(op& o, Start&& start) {
    const int calls = o.calls.load();
    EXPECT_EQ(start(&o, &op::done), 0);
    EXPECT_TRUE(loop_.wait([&] { return o.calls.load(std::memory_order_acquire) == calls + 1; }));
    EXPECT_EQ(o.on, loop_.get());
    EXPECT_EQ(o.seen_errno, o.error);
    return o.result;
  }
  temp_dir dir_;
  testing_util::real_loop loop_{GetParam()};
};

// Every path operation in turn, in a directory whose name holds a newline
// and bytes that are not UTF-8; observers and the loop's figures count each
// completion as gy_callback_fs, the request its handle.
TEST_P(FsOnLoop, PathOperationsCompleteOnTheLoop) {
  gy_loop_opaque* l = loop_.get();
  struct seen {
    std::atomic<int> fs{0};
    std::atomic<int> with_handle{0};
    std::vector<void*> handles;
  } s;
  gy_loop_observer observer{[](const gy_callback_info* info, void* data) -> void* {
                              if (info->kind == gy_callback_fs) static_cast<seen*>(data)->fs++;
                              return nullptr;
                            },
                            nullptr, &s};
  gy_observer_handle_opaque* h = gy_loop_add_observer(l, &observer);
  gy_loop_stats before{};
  before.size = sizeof before;
  ASSERT_EQ(gy_loop_get_stats(l, &before), 0);

  const std::string d = dir_.path("new\nline-\xff\xfe-dir");
  op o;
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_fs_mkdir(l, r, d.c_str(), 0750, cb); }), 0);
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_fs_stat(l, r, d.c_str(), cb); }), 0);
  EXPECT_TRUE(S_ISDIR(o.stat.mode));
  const std::string f = d + "/\xc3\x28\n";
  dir_.make("seed", "0123456789");
  EXPECT_EQ(run(o, [&](gy_fs_req* r,
                       gy_fs_callback cb) { return gy_fs_rename(l, r, dir_.path("seed").c_str(), f.c_str(), cb); }),
            0);
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_fs_truncate(l, r, f.c_str(), 4, cb); }), 0);
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_fs_chmod(l, r, f.c_str(), 0604, cb); }), 0);
  EXPECT_EQ(run(o,
                [&](gy_fs_req* r, gy_fs_callback cb) {
                  return gy_fs_utimes(l, r, f.c_str(), 1000000000123456789LL, 1500000000000000007LL, cb);
                }),
            0);
  const std::string link = d + "/link";
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_fs_symlink(l, r, f.c_str(), link.c_str(), cb); }),
            0);
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_fs_stat(l, r, link.c_str(), cb); }), 0);
  struct stat real = {};
  ASSERT_EQ(::stat(f.c_str(), &real), 0);
  EXPECT_EQ(o.stat.size, 4u);
  EXPECT_EQ(o.stat.mode, S_IFREG | 0604u);
  EXPECT_EQ(o.stat.ino, real.st_ino);
  EXPECT_EQ(o.stat.dev, real.st_dev);
  EXPECT_EQ(o.stat.nlink, 1u);
  EXPECT_EQ(o.stat.uid, ::getuid());
  EXPECT_EQ(o.stat.gid, real.st_gid);
  EXPECT_EQ(o.stat.atime_ns, 1000000000123456789LL);
  EXPECT_EQ(o.stat.mtime_ns, 1500000000000000007LL);
  EXPECT_EQ(o.stat.ctime_ns, real.st_ctim.tv_sec * 1000000000LL + real.st_ctim.tv_nsec);
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_fs_lstat(l, r, link.c_str(), cb); }), 0);
  EXPECT_TRUE(S_ISLNK(o.stat.mode));
  char target[256];
  gy_buf_t buf{target, sizeof target, nullptr};
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_fs_readlink(l, r, link.c_str(), &buf, cb); }),
            static_cast<long long>(f.size()));
  EXPECT_STREQ(target, f.c_str());

  // More entries than a batch holds: every name once, with its type.
  for (int i = 0; i < 150; ++i) ::close(::open((d + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_fs_opendir(l, r, d.c_str(), cb); }), 0);
  gy_dir_opaque* listing = o.dir;
  ASSERT_NE(listing, nullptr);
  std::map<std::string, gy_fs_type> names;
  int batches = 0;
  for (long long n; (n = run(o, [&](gy_fs_req*r, gy_fs_callback cb) { return gy_fs_readdir(r, listing, cb); })) > 0;) {
    EXPECT_LE(n, 64);
    for (long long i = 0; i < n; ++i) names.emplace(o.entries[i].name, o.entries[i].type);
    ++batches;
  }
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(gy_fs_closedir(listing), 0);
  EXPECT_GE(batches, 3);
  ASSERT_EQ(names.size(), 152u);
  EXPECT_EQ(names["link"], fs_type_link);
  EXPECT_EQ(names["\xc3\x28\n"], fs_type_file);
  EXPECT_EQ(names["149"], fs_type_file);

  for (const auto& [name, type] : names) {
    const std::string p = d + "/" + name;
    EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_fs_unlink(l, r, p.c_str(), cb); }), 0) << p;
  }
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_fs_rmdir(l, r, d.c_str(), cb); }), 0);
  EXPECT_NE(::access(d.c_str(), F_OK), 0);

  // Failures come as the callback's result.
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_fs_rmdir(l, r, d.c_str(), cb); }), -1);
  EXPECT_EQ(o.error, ENOENT);
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_fs_opendir(l, r, f.c_str(), cb); }), -1);
  EXPECT_EQ(o.error, ENOENT);

  ASSERT_TRUE(loop_.submit_and_wait());
  const int completions = o.calls.load();
  EXPECT_EQ(s.fs.load(), completions);
  gy_loop_stats after{};
  after.size = sizeof after;
  ASSERT_EQ(gy_loop_get_stats(l, &after), 0);
  EXPECT_EQ(after.later_callbacks[gy_callback_fs - 8] - before.later_callbacks[gy_callback_fs - 8],
            static_cast<unsigned long long>(completions));
  EXPECT_EQ(after.callbacks[gy_callback_file], before.callbacks[gy_callback_file]);
  // A record from before the later kinds came counts them in its last slot.
  gy_loop_stats old{};
  old.size = offsetof(gy_loop_stats, later_callbacks);
  ASSERT_EQ(gy_loop_get_stats(l, &old), 0);
  EXPECT_EQ(old.size, offsetof(gy_loop_stats, later_callbacks));
  EXPECT_GE(old.callbacks[7], static_cast<unsigned long long>(completions));
  gy_loop_remove_observer(l, h);
}

// The operations on a file: stat, sync, truncate, scatter/gather, a copy of
// a range inside the kernel, from a file the kernel will not copy (/proc),
// and to a socket.
TEST_P(FsOnLoop, FileOperationsCompleteOnTheLoop) {
  gy_loop_opaque* l = loop_.get();
  gy_file_opaque* f = gy_file_open(l, dir_.path("f").c_str(), file_flag_read | file_flag_write | file_flag_create);
  ASSERT_NE(f, nullptr);
  op o;
  char a[] = "scatter", b[] = "/gather";
  const gy_buf_t out[] = {{a, 7, nullptr}, {b, 7, nullptr}};
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_file_pwritev(f, r, out, 2, 3, cb); }), 14);
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_file_sync(f, r, 1, cb); }), 0);
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_file_sync(f, r, 0, cb); }), 0);
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_file_stat(f, r, cb); }), 0);
  EXPECT_EQ(o.stat.size, 17u);
  char x[4], y[20];
  const gy_buf_t in[] = {{x, sizeof x, nullptr}, {y, sizeof y, nullptr}};
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_file_preadv(f, r, in, 2, 2, cb); }), 15);
  EXPECT_EQ(std::string(x, 4), std::string("\0sca", 4));
  EXPECT_EQ(std::string(y, 11), "tter/gather");
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_file_truncate(f, r, 10, cb); }), 0);
  EXPECT_EQ(temp_dir::content(dir_.path("f")), std::string("\0\0\0scatter", 10));

  gy_file_opaque* to = gy_file_open(l, dir_.path("to").c_str(), file_flag_write | file_flag_create);
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_file_copy_range(f, r, 3, to, 2, 100, cb); }), 7);
  EXPECT_EQ(temp_dir::content(dir_.path("to")), std::string("\0\0scatter", 9));
  gy_file_opaque* proc = gy_file_open(l, "/proc/self/status", file_flag_read);
  ASSERT_NE(proc, nullptr);
  const long long copied =
      run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_file_copy_range(proc, r, 0, to, 0, 1 << 20, cb); });
  EXPECT_GT(copied, 0) << std::strerror(o.error);
  EXPECT_EQ(temp_dir::content(dir_.path("to")).substr(0, 5), "Name:");

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_file_sendfile(f, r, 3, pair[0], 7, cb); }), 7);
  char got[8] = {};
  EXPECT_EQ(::read(pair[1], got, sizeof got), 7);
  EXPECT_STREQ(got, "scatter");
  ::close(pair[0]);
  ::close(pair[1]);
  gy_file_close(proc);
  gy_file_close(to);
  gy_file_close(f);
}

// Operations cancelled before their system call: each completes once, the
// cancelled ones with ECANCELED (a cancelled write's byte never lands), the
// others with their own result; the file stays open and usable. A burst is
// started and cancelled from its end, where some are still queued.
TEST_P(FsOnLoop, CancelOfAnOperationNotStarted) {
  gy_loop_opaque* l = loop_.get();
  const std::string p = dir_.make("f", std::string(512, 'o'));
  gy_file_opaque* f = gy_file_open(l, p.c_str(), file_flag_read | file_flag_write);
  ASSERT_NE(f, nullptr);
  constexpr int n = 512;
  char byte = 'x';
  const gy_buf_t buf{&byte, 1, nullptr};
  struct row {
    const char* what;
    std::function<long long(gy_fs_req*, int)> start;
    long long result;  // of one not cancelled
  };
  const row rows[] = {
      {"a file's write", [&](gy_fs_req* r, int i) { return gy_file_pwritev(f, r, &buf, 1, i, &op::done); }, 1},
      {"a path's stat", [&](gy_fs_req* r, int) { return gy_fs_stat(l, r, p.c_str(), &op::done); }, 0},
  };
  for (const row& t : rows) {
    int cancelled = 0;
    for (int round = 0; round < 20 && cancelled == 0; ++round) {
      std::vector<op> ops(n);
      for (int i = 0; i < n; ++i) ASSERT_EQ(t.start(&ops[i], i), 0);
      std::vector<bool> was_cancelled(n);
      for (int i = n - 1; i >= 0; --i) {
        const int r = gy_fs_cancel(&ops[i]);
        was_cancelled[i] = r == 0;
        if (r != 0) {
          EXPECT_EQ(errno, EBUSY);
        }
      }
      ASSERT_TRUE(loop_.wait([&] {
        for (auto& o : ops) {
          if (o.calls.load(std::memory_order_acquire) == 0) return false;
        }
        return true;
      }));
      ASSERT_TRUE(loop_.submit_and_wait());
      const std::string content = temp_dir::content(p);
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(ops[i].calls.load(), 1) << t.what;
        EXPECT_EQ(ops[i].result, was_cancelled[i] ? -1 : t.result) << t.what << " " << i;
        if (was_cancelled[i]) {
          EXPECT_EQ(ops[i].error, ECANCELED) << t.what;
          EXPECT_EQ(content[static_cast<size_t>(i)], 'o') << t.what;
          ++cancelled;
        }
      }
      // Once over, an operation cannot be cancelled.
      EXPECT_EQ(gy_fs_cancel(&ops[0]), -1);
      EXPECT_EQ(errno, EBUSY);
      dir_.make("f", std::string(512, 'o'));
    }
    EXPECT_GT(cancelled, 0) << t.what << ": none was still queued when cancelled";
  }
  op o;
  EXPECT_EQ(run(o, [&](gy_fs_req* r, gy_fs_callback cb) { return gy_file_stat(f, r, cb); }), 0);
  gy_file_close(f);
}

// Close waits for the operations' system calls and drops their completions:
// no callback starts once it has returned.
TEST_P(FsOnLoop, CloseDropsCompletionsNotYetRun) {
  gy_loop_opaque* l = loop_.get();
  gy_file_opaque* f = gy_file_open(l, dir_.make("f", "abc").c_str(), file_flag_read | file_flag_write);
  ASSERT_NE(f, nullptr);
  std::vector<op> ops(64);
  for (auto& o : ops) ASSERT_EQ(gy_file_sync(f, &o, 1, &op::done), 0);
  gy_file_close(f);
  int before = 0;
  for (auto& o : ops) before += o.calls.load();
  ASSERT_TRUE(loop_.submit_and_wait());
  int after = 0;
  for (auto& o : ops) after += o.calls.load();
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FsOnLoop,
                         testing::Values(loop_kind::ui, loop_kind::io, loop_kind::serial, loop_kind::concurrent),
                         [](const auto& info) { return std::string(testing_util::name_of(info.param)); });

// The synchronous forms: the result at once, errno kept, the request filled
// when one is given; bad input refused with the documented errno.
TEST(FsSync, ResultsErrnoAndBadInput) {
  temp_dir dir;
  gy_loop_opaque* l = gy_fiber_create(loop_serial);
  const std::string p = dir.make("f\n\xff", "12345");
  gy_fs_req r{};
  EXPECT_EQ(gy_fs_stat(l, &r, p.c_str(), nullptr), 0);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.stat.size, 5u);
  EXPECT_EQ(gy_fs_chmod(l, nullptr, p.c_str(), 0600, nullptr), 0);

  char link[8];
  gy_buf_t link_buf{link, sizeof link, nullptr};
  gy_file_opaque* f = gy_file_open(l, p.c_str(), file_flag_read);
  ASSERT_NE(f, nullptr);
  const gy_buf_t none{nullptr, 0, nullptr};
  const std::string missing = dir.path("missing\n\xff");
  const char* const m = missing.c_str();
  struct row {
    const char* what;
    std::function<long long()> call;
    int error;
  };
  const row rows[] = {
      {"stat of a missing path", [&] { return gy_fs_stat(l, &r, m, nullptr); }, ENOENT},
      {"unlink of a missing path", [&] { return gy_fs_unlink(l, nullptr, m, nullptr); }, ENOENT},
      {"mkdir over a file", [&] { return gy_fs_mkdir(l, nullptr, p.c_str(), 0700, nullptr); }, EEXIST},
      {"rmdir of a file", [&] { return gy_fs_rmdir(l, nullptr, p.c_str(), nullptr); }, ENOTDIR},
      {"readlink of a file", [&] { return gy_fs_readlink(l, nullptr, p.c_str(), &link_buf, nullptr); }, EINVAL},
      {"opendir of a file", [&] { return gy_fs_opendir(l, &r, p.c_str(), nullptr); }, ENOTDIR},
      {"a null path", [&] { return gy_fs_unlink(l, &r, nullptr, nullptr); }, EFAULT},
      {"a null second path", [&] { return gy_fs_rename(l, nullptr, p.c_str(), nullptr, nullptr); }, EFAULT},
      {"a null readlink buffer", [&] { return gy_fs_readlink(l, nullptr, p.c_str(), nullptr, nullptr); }, EFAULT},
      {"stat with no request", [&] { return gy_fs_stat(l, nullptr, p.c_str(), nullptr); }, EINVAL},
      {"a queued operation with no request", [&] { return gy_fs_unlink(l, nullptr, p.c_str(), &op::done); }, EINVAL},
      {"no buffers", [&] { return gy_file_preadv(f, nullptr, &none, 0, 0, nullptr); }, EINVAL},
      {"too many buffers", [&] { return gy_file_preadv(f, nullptr, &none, IOV_MAX + 1, 0, nullptr); }, EINVAL},
      {"a negative position", [&] { return gy_file_pwritev(f, nullptr, &none, 1, -1, nullptr); }, EINVAL},
      {"a truncate of a read-only file", [&] { return gy_file_truncate(f, nullptr, 0, nullptr); }, EINVAL},
      {"a negative copy", [&] { return gy_file_copy_range(f, nullptr, 0, f, 0, -1, nullptr); }, EINVAL},
  };
  for (const row& t : rows) {
    errno = 0;
    r = gy_fs_req{};
    EXPECT_EQ(t.call(), -1) << t.what;
    EXPECT_EQ(errno, t.error) << t.what;
  }
  EXPECT_EQ(gy_fs_stat(l, &r, m, nullptr), -1);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_EQ(r.result, -1);
  // A readlink target longer than the buffer comes back cut to its size.
  const std::string long_link = dir.path("long");
  ASSERT_EQ(::symlink("0123456789abcdef", long_link.c_str()), 0);
  EXPECT_EQ(gy_fs_readlink(l, nullptr, long_link.c_str(), &link_buf, nullptr), 8);
  EXPECT_EQ(std::string(link, 8), "01234567");
  gy_file_close(f);
  gy_loop_release(l);
}

// A path operation whose loop is gone by the time a worker takes it up (or
// whose loop goes during its system call) is dropped without its callback,
// and without a leak: an io loop released on its own thread goes at once,
// with what it had queued. The requests are never given back, so they stay
// for the process's life.
TEST(FsAsync, OperationOfAGoneLoopIsDropped) {
  temp_dir dir;
  static op ops[64];
  std::thread([&] {
    gy_loop_opaque* l = gy_loop_create(loop_io);
    for (auto& each : ops) ASSERT_EQ(gy_fs_stat(l, &each, dir.path("").c_str(), &op::done), 0);
    gy_loop_release(l);
  }).join();
  std::this_thread::sleep_for(testing_util::scaled(100));
  for (auto& each : ops) EXPECT_EQ(each.calls.load(), 0);
}

// Completions that came while the loop was busy run as one batch. A
// callback of it that throws leaves the others to a later pass, each to run
// once; one that destroys the loop ends the batch, the rest dropped unrun.
struct stat_batch {
  static constexpr int n = 32;
  enum class then { throws, destroys_the_loop };
  struct item : op {
    stat_batch* batch = nullptr;
  };
  std::string path;
  then what = then::throws;
  gy_loop_opaque* loop = nullptr;
  item items[n];
  std::atomic<int> calls{0};

  static void start(void* arg) {
    auto* b = static_cast<stat_batch*>(arg);
    for (auto& it : b->items) {
      it.batch = b;
      ASSERT_EQ(gy_fs_stat(b->loop, &it, b->path.c_str(), &stat_batch::done), 0);
    }
    // The loop is busy while every worker step ends.
    std::this_thread::sleep_for(testing_util::scaled(100));
  }
  static void done(gy_fs_req* req) {
    op::done(req);
    stat_batch* b = static_cast<item*>(req)->batch;
    if (b->calls.fetch_add(1) != 0) return;
    if (b->what == then::throws) throw std::runtime_error("first completion");
    gy_loop_release(b->loop);
  }
};

TEST(FsAsync, ABatchOfCompletionsSurvivesAThrowAndEndsWithItsLoop) {
  temp_dir dir;
  const std::string p = dir.make("f", "abc");
  for (const auto what : {stat_batch::then::throws, stat_batch::then::destroys_the_loop}) {
    SCOPED_TRACE(static_cast<int>(what));
    stat_batch b;
    b.path = p;
    b.what = what;
    int thrown = 0;
    // Passes one at a time: a run may not outlive its loop.
    std::thread([&] {
      b.loop = gy_loop_create(loop_io);
      gy_loop_submit(b.loop, stat_batch::start, &b);
      const bool keeps_the_loop = what == stat_batch::then::throws;
      for (int rounds = 0; rounds < 1000 && b.calls.load() < (keeps_the_loop ? stat_batch::n : 1); ++rounds) {
        try {
          gy_loop_run_once(b.loop);
        } catch (const std::runtime_error&) {
          ++thrown;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (keeps_the_loop) gy_loop_release(b.loop);
    }).join();
    for (auto& it : b.items) EXPECT_LE(it.calls.load(), 1);
    if (what == stat_batch::then::throws) {
      EXPECT_EQ(thrown, 1);
      EXPECT_EQ(b.calls.load(), stat_batch::n);
    } else {
      EXPECT_EQ(b.calls.load(), 1);
    }
  }
}

// A directory outlives its loop: synchronous batches still come, a queued
// one is refused with ESHUTDOWN, and the close works.
TEST(FsAsync, DirectoryOfAGoneLoop) {
  temp_dir dir;
  dir.make("a", "");
  gy_fs_req r{};
  std::thread([&] {
    gy_loop_opaque* l = gy_loop_create(loop_io);
    ASSERT_EQ(gy_fs_opendir(l, &r, dir.path("").c_str(), nullptr), 0);
    gy_loop_release(l);
  }).join();
  gy_dir_opaque* listing = r.dir;
  op o;
  EXPECT_EQ(gy_fs_readdir(&o, listing, &op::done), -1);
  EXPECT_EQ(errno, ESHUTDOWN);
  EXPECT_EQ(gy_fs_readdir(&r, listing, nullptr), 1);
  EXPECT_STREQ(r.entries[0].name, "a");
  EXPECT_EQ(gy_fs_readdir(&r, listing, nullptr), 0);
  EXPECT_EQ(gy_fs_closedir(listing), 0);
  EXPECT_EQ(o.calls.load(), 0);
}

}  // namespace
