/* SPDX-License-Identifier: MIT */
// A loop of each kind for tests that run on every one: ui and io thread loops,
// serial and concurrent fiber loops.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "davevar.h"
#include "davevar_platform.h"
#include "test_util.h"

namespace testing_util {

// A loop of one kind. An io loop runs on a thread of its own; the ui loop
// belongs to the test's (main) thread, which serves it while it waits.
class loop_under_test {
 public:
  explicit loop_under_test(int kind) : kind_(kind) {
    if (kind == loop_io) {
      std::atomic<gy_loop_opaque*> made{nullptr};
      thread_ = std::thread([this, &made] {
        gy_loop_opaque* loop = gy_loop_create(loop_io);
        thread_id_ = std::this_thread::get_id();
        made.store(loop);
        gy_loop_run(loop);
        gy_loop_release(loop);
      });
      while (made.load() == nullptr) std::this_thread::yield();
      loop_ = made.load();
    } else if (kind == loop_ui) {
      loop_ = gy_loop_create(loop_ui);
      thread_id_ = std::this_thread::get_id();
    } else {
      loop_ = gy_fiber_create(kind);
    }
  }
  ~loop_under_test() { release(); }
  loop_under_test(const loop_under_test&) = delete;
  loop_under_test& operator=(const loop_under_test&) = delete;

  gy_loop_opaque* loop() const { return loop_; }
  bool is_fiber() const { return kind_ != loop_io && kind_ != loop_ui; }

  // Whether the calling thread is where this loop's callbacks belong.
  bool on_loop() const { return is_fiber() ? gy_loop_current() == loop_ : std::this_thread::get_id() == thread_id_; }

  // Waits (serving the ui loop) until `done` or a generous deadline.
  template <class Pred>
  bool wait_for(Pred done, long ms = 10000) {
    if (kind_ != loop_ui) return testing_util::eventually(done, ms);
    const auto deadline = std::chrono::steady_clock::now() + scaled(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0.002, 0);
    }
    return true;
  }
  // Lets the loop run for a while: what should not happen has its chance.
  void settle() {
    const auto end = std::chrono::steady_clock::now() + scaled(60);
    wait_for([&] { return std::chrono::steady_clock::now() >= end; });
  }

  // Gives the loop up: an io loop's thread stops and ends.
  void release() {
    if (loop_ == nullptr) return;
    if (kind_ == loop_io) {
      gy_loop_stop(loop_, 0);
      thread_.join();
    } else {
      gy_loop_release(loop_);
    }
    loop_ = nullptr;
  }

 private:
  const int kind_;
  gy_loop_opaque* loop_ = nullptr;
  std::thread thread_;
  std::thread::id thread_id_;
};

// The name of a loop kind parameter, for INSTANTIATE_TEST_SUITE_P.
inline std::string kind_name(const testing::TestParamInfo<int>& info) {
  switch (info.param) {
    case loop_io:
      return "io";
    case loop_ui:
      return "ui";
    case loop_serial:
      return "serial_fiber";
    default:
      return "concurrent_fiber";
  }
}

}  // namespace testing_util
