// SPDX-License-Identifier: MIT
// Bad input through the C interface, on both loop kinds: what the library
// checks (observer records and handles, seek origins, failed opens) and, as
// death tests, what it leaves to the caller (null handles). The README's "Bad
// input" table points here and to the unit tests that cover the other rows.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "stress/stress_util.h"
#include "test_util.h"

namespace {

using testing_util::eventually;
using testing_util::log_capture;

enum class loop_kind { io, fiber };

// A loop of either kind for the test body, with a way to run one task on it
// and wait for it.
class any_loop {
 public:
  explicit any_loop(loop_kind kind, int flags = 0) {
    if (kind == loop_kind::io) {
      host_ = std::make_unique<stress::io_loop_thread>(loop_io | flags);
      loop_ = host_->loop();
    } else {
      loop_ = gy_fiber_create(loop_serial | flags);
    }
  }
  ~any_loop() {
    if (!host_) gy_loop_release(loop_);
  }
  gy_loop_opaque* get() const { return loop_; }
  // Submits one task and waits until it ran.
  bool round_trip() {
    std::atomic<bool> ran{false};
    gy_loop_submit(
        loop_, [](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &ran);
    return eventually([&] { return ran.load(); });
  }

 private:
  std::unique_ptr<stress::io_loop_thread> host_;
  gy_loop_opaque* loop_ = nullptr;
};

class BadInput : public testing::TestWithParam<loop_kind> {};

// A null record registers nothing; removing null, another loop's handle or a
// handle already removed does nothing: the registered observer is still
// called, the other loop's too.
TEST_P(BadInput, ObserverRecordsAndHandles) {
  any_loop loop(GetParam()), other(GetParam());
  static std::atomic<int> befores{0};
  befores = 0;
  const gy_loop_observer counting{[](const gy_callback_info*, void*) -> void* {
                                    befores.fetch_add(1);
                                    return nullptr;
                                  },
                                  nullptr, nullptr};
  EXPECT_EQ(gy_loop_add_observer(loop.get(), nullptr), nullptr);
  EXPECT_EQ(gyre::gy_loop::from(loop.get())->dispatcher().observer_count(), 0u);

  gy_observer_handle_opaque* kept = gy_loop_add_observer(loop.get(), &counting);
  gy_observer_handle_opaque* foreign = gy_loop_add_observer(other.get(), &counting);
  gy_observer_handle_opaque* removed = gy_loop_add_observer(loop.get(), &counting);
  gy_loop_remove_observer(loop.get(), removed);
  gy_loop_remove_observer(loop.get(), removed);  // compared, never read
  gy_loop_remove_observer(loop.get(), nullptr);
  gy_loop_remove_observer(loop.get(), foreign);
  ASSERT_TRUE(loop.round_trip());
  EXPECT_EQ(befores.load(), 1);  // `kept` alone
  ASSERT_TRUE(other.round_trip());
  EXPECT_EQ(befores.load(), 2);  // `foreign` is still registered on its loop
  gy_loop_remove_observer(loop.get(), kept);
  gy_loop_remove_observer(other.get(), foreign);
}

// An origin outside gy_file_seek_whence fails with EINVAL and moves nothing;
// a failed open returns null with open(2)'s errno (EFAULT for a null path),
// logged only with loop_debug.
TEST_P(BadInput, SeekOriginsAndFailedOpens) {
  char pattern[] = "/tmp/davevar-bad-input-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern, path = dir + "/f";
  for (int flags : {0, static_cast<int>(loop_debug)}) {
    any_loop loop(GetParam(), flags);
    gy_file_opaque* f = gy_file_open(loop.get(), path.c_str(), file_flag_read | file_flag_write | file_flag_create);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(gy_file_seek(f, 5, file_seek_set), 5);
    for (unsigned origin : {3u, 4u, 0x7fffffffu, 0xffffffffu}) {
      errno = 0;
      EXPECT_EQ(gy_file_seek(f, 0, static_cast<gy_file_seek_whence>(origin)), -1) << origin;
      EXPECT_EQ(errno, EINVAL) << origin;
    }
    EXPECT_EQ(gy_file_seek(f, 0, file_seek_cur), 5);
    gy_file_close(f);

    struct row {
      std::string path;
      int flags;
      int error;
    } rows[] = {
        {dir + "/missing", file_flag_read, ENOENT},
        {path, file_flag_write | file_flag_create | file_flag_excl, EEXIST},
        {dir, file_flag_write, EISDIR},
        {path + "/below-a-file", file_flag_read, ENOTDIR},
        {"", file_flag_read, EFAULT},  // no path at all: a null pointer
    };
    for (const row& r : rows) {
      log_capture capture;
      errno = 0;
      EXPECT_EQ(gy_file_open(loop.get(), r.path.empty() ? nullptr : r.path.c_str(), r.flags), nullptr) << r.path;
      EXPECT_EQ(errno, r.error) << r.path;
      EXPECT_EQ(capture.lines().size(), flags ? 1u : 0u) << r.path;
    }
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Loops, BadInput, testing::Values(loop_kind::io, loop_kind::fiber),
                         [](const testing::TestParamInfo<loop_kind>& info) {
                           return info.param == loop_kind::io ? "io" : "fiber";
                         });

// Handles are the caller's to get right: the library tests none for null, so
// a null handle crashes on first use instead of being refused.
TEST(BadInputDeathTest, NullHandlesAreTheCallersError) {
  if (DAVEVAR_UNDER_VALGRIND()) GTEST_SKIP() << "the crashes would be memcheck errors";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(gy_loop_submit(
                   nullptr, [](void*) {}, nullptr),
               "");
  EXPECT_DEATH(gy_loop_get_flag(nullptr), "");
  EXPECT_DEATH(gy_timer_start(nullptr, nullptr, 1, 0), "");
  EXPECT_DEATH(gy_async_post(nullptr), "");
  EXPECT_DEATH(gy_file_size(nullptr), "");
  // A null function is called where the task or the post runs: on the loop.
  EXPECT_DEATH(
      {
        stress::io_loop_thread host;
        gy_loop_submit(host.loop(), nullptr, nullptr);
        std::this_thread::sleep_for(testing_util::scaled(10000));
      },
      "");
  EXPECT_DEATH(
      {
        stress::io_loop_thread host;
        gy_async_post(gy_async_create(host.loop(), nullptr));
        std::this_thread::sleep_for(testing_util::scaled(10000));
      },
      "");
}

}  // namespace
