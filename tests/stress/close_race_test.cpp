// SPDX-License-Identifier: MIT
// Frees and closes racing the callbacks they cancel: thousands of rounds of
// gy_async_free and gy_file_close made at a random moment on another thread
// while the loop is about to run, or is running, the callback, on an io loop
// with an observer and on a concurrent fiber loop with and without one. A
// callback that starts after the free or close returned is counted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "stress_util.h"

namespace {

using stress::sized;
using testing_util::eventually;

enum class kind { io_observed, concurrent, concurrent_observed };

// `n` steps of a loop the compiler keeps.
void spin(unsigned n) {
  for (unsigned i = 0; i < n; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
}

// One round's host state: what the callback may touch until the cancelling
// call returns.
struct round_state {
  std::atomic<bool> cancelled{false};
  std::atomic<long>* late;
};

// The loop of a row and, when observed, an observer whose before-callback
// takes a little time, widening the window between dispatch and callback.
class race_loop {
 public:
  explicit race_loop(kind k) {
    if (k == kind::io_observed) {
      host_ = std::make_unique<stress::io_loop_thread>();
      loop_ = host_->loop();
    } else {
      loop_ = gy_fiber_create(loop_concurrent);
    }
    if (k != kind::concurrent) {
      const gy_loop_observer slow{[](const gy_callback_info*, void*) -> void* {
                                    spin(20000);
                                    return nullptr;
                                  },
                                  nullptr, nullptr};
      gy_loop_add_observer(loop_, &slow);
    }
  }
  ~race_loop() {
    if (!host_) {
      gy_fiber_wait(loop_, -1);
      gy_loop_release(loop_);
    }
  }
  gy_loop_opaque* get() const { return loop_; }
  // Everything submitted so far has run.
  bool drain() {
    if (!host_) {
      gy_fiber_wait(loop_, -1);
      return true;
    }
    std::atomic<bool> done{false};
    gy_loop_submit(
        loop_, [](void* d) { static_cast<std::atomic<bool>*>(d)->store(true); }, &done);
    return eventually([&] { return done.load(); });
  }

 private:
  std::unique_ptr<stress::io_loop_thread> host_;
  gy_loop_opaque* loop_ = nullptr;
};

// A pause of 0 to some tens of microseconds, different each round: about
// as long as a wake-up of the loop takes.
void random_pause(unsigned& seed) {
  seed = seed * 1103515245u + 12345u;
  spin((seed >> 16) % 100000);
}

void on_callback(round_state* s) {
  if (s->cancelled.load()) s->late->fetch_add(1);
}

class CloseRace : public testing::TestWithParam<kind> {};

TEST_P(CloseRace, AsyncFree) {
  race_loop loop(GetParam());
  std::atomic<long> late{0};
  std::vector<std::unique_ptr<round_state>> rounds;
  unsigned seed = 1;
  for (long r = 0, n = sized(4000, 400); r < n; ++r) {
    rounds.push_back(std::make_unique<round_state>());
    round_state* s = rounds.back().get();
    s->late = &late;
    gy_async_opaque* a = gy_async_create(
        loop.get(), [](gy_async_opaque* self) { on_callback(static_cast<round_state*>(gy_async_get_data(self))); });
    gy_async_set_data(a, s);
    gy_async_post(a);
    random_pause(seed);
    gy_async_free(a);
    s->cancelled = true;
  }
  ASSERT_TRUE(loop.drain());
  EXPECT_EQ(late.load(), 0) << "callbacks that started after gy_async_free returned";
}

TEST_P(CloseRace, FileClose) {
  char pattern[] = "/tmp/davevar-close-race-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/f";
  race_loop loop(GetParam());
  gy_file_opaque* maker = gy_file_open(loop.get(), path.c_str(), file_flag_write | file_flag_create);
  ASSERT_NE(maker, nullptr);
  gy_buf_t content{const_cast<char*>("0123456789"), 10, nullptr};
  ASSERT_EQ(gy_file_write(maker, nullptr, &content), 10);
  gy_file_close(maker);

  std::atomic<long> late{0};
  std::vector<std::unique_ptr<round_state>> rounds;
  char bytes[10];
  unsigned seed = 7;
  for (long r = 0, n = sized(2000, 200); r < n; ++r) {
    rounds.push_back(std::make_unique<round_state>());
    round_state* s = rounds.back().get();
    s->late = &late;
    gy_file_opaque* f = gy_file_open(loop.get(), path.c_str(), file_flag_read);
    ASSERT_NE(f, nullptr);
    gy_buf_t buf{bytes, sizeof bytes, s};
    gy_file_pread(
        f, [](gy_file_opaque*, long long, gy_buf_t* b) { on_callback(static_cast<round_state*>(b->data)); }, &buf, 0);
    random_pause(seed);
    gy_file_close(f);
    s->cancelled = true;
  }
  ASSERT_TRUE(loop.drain());
  EXPECT_EQ(late.load(), 0) << "completions that started after gy_file_close returned";
  std::filesystem::remove_all(pattern);
}

INSTANTIATE_TEST_SUITE_P(Loops, CloseRace,
                         testing::Values(kind::io_observed, kind::concurrent, kind::concurrent_observed),
                         [](const testing::TestParamInfo<kind>& info) {
                           switch (info.param) {
                             case kind::io_observed:
                               return "io_observed";
                             case kind::concurrent:
                               return "concurrent";
                             default:
                               return "concurrent_observed";
                           }
                         });

}  // namespace
