// SPDX-License-Identifier: MIT
// Watches started, stopped and freed from other threads while their
// descriptors keep turning ready: no callback after a stop or free has
// returned, none overlapping itself, none off its loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "stress_util.h"

namespace {

struct slot {
  int fd[2] = {-1, -1};
  gy_loop_opaque* loop = nullptr;
  bool fiber = false;
  std::thread::id loop_thread;
  std::atomic<bool> inside{false};
  // Set before each start, cleared once a stop or free has returned: a
  // callback that finds it clear started after that return.
  std::atomic<bool> started{false};
  std::atomic<int> faults{0};
  std::atomic<long> late{0};
  std::atomic<long> calls{0};

  static void on_ready(gy_watch_opaque*, int, void* data) {
    auto* s = static_cast<slot*>(data);
    if (!s->started.load()) s->late.fetch_add(1);
    if (s->inside.exchange(true)) s->faults.fetch_add(1);
    if (!s->fiber && std::this_thread::get_id() != s->loop_thread) s->faults.fetch_add(1);
    if (s->fiber && gy_loop_current() != s->loop) s->faults.fetch_add(1);
    char buf[64];
    (void)::read(s->fd[0], buf, sizeof buf);
    s->calls.fetch_add(1, std::memory_order_relaxed);
    s->inside.store(false);
  }
};

void churn(int kind) {
  const int slots = 32;
  const long rounds = stress::sized(20000, 2000);
  std::atomic<gy_loop_opaque*> io{nullptr};
  std::thread::id io_thread;
  std::thread runner;
  gy_loop_opaque* loop;
  if (kind == loop_io) {
    runner = std::thread([&] {
      gy_loop_opaque* l = gy_loop_create(loop_io);
      io_thread = std::this_thread::get_id();
      io.store(l);
      gy_loop_run(l);
      gy_loop_release(l);
    });
    while (io.load() == nullptr) std::this_thread::yield();
    loop = io.load();
  } else {
    loop = gy_fiber_create(kind);
  }
  std::vector<std::unique_ptr<slot>> all;
  for (int i = 0; i < slots; ++i) {
    all.push_back(std::make_unique<slot>());
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, all.back()->fd), 0);
    all.back()->loop = loop;
    all.back()->fiber = kind != loop_io;
    all.back()->loop_thread = io_thread;
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      for (auto& s : all) (void)::write(s->fd[1], "x", 1);
      std::this_thread::yield();
    }
  });
  // A loaded machine may give the loop no turn within the rounds: they go on
  // (boundedly) until some callback has come, so the races are really run.
  const auto deadline = std::chrono::steady_clock::now() + testing_util::scaled(10000);
  auto churned = [&] {
    for (auto& s : all) {
      if (s->calls.load(std::memory_order_relaxed) > 0) return true;
    }
    return std::chrono::steady_clock::now() > deadline;
  };
  auto hands = [&](int first) {
    std::mt19937 rng(static_cast<unsigned>(first + 1));
    std::vector<gy_watch_opaque*> mine(slots / 2, nullptr);
    for (long r = 0; r < rounds || !churned(); ++r) {
      const size_t i = rng() % mine.size();
      slot& s = *all[first + i];
      switch (rng() % 4) {
        case 0:
          if (!mine[i]) mine[i] = gy_watch_create(loop, s.fd[0], watch_readable);
          [[fallthrough]];
        case 1:
          if (mine[i]) {
            s.started.store(true);
            if (gy_watch_start(mine[i], slot::on_ready, &s) != 0) s.faults.fetch_add(1);
          }
          break;
        case 2:
          if (mine[i]) gy_watch_stop(mine[i]);
          s.started.store(false);
          break;
        default:
          if (mine[i]) gy_watch_free(mine[i]);
          s.started.store(false);
          mine[i] = nullptr;
      }
    }
    for (size_t i = 0; i < mine.size(); ++i) {
      if (mine[i]) gy_watch_free(mine[i]);
      all[first + i]->started.store(false);
    }
  };
  std::thread h1(hands, 0), h2(hands, slots / 2);
  h1.join();
  h2.join();
  done = true;
  writer.join();
  // Callbacks may still come for a watch the last round left started only
  // until the free above; give a stray one time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  long calls = 0;
  for (auto& s : all) {
    EXPECT_EQ(s->late, 0) << "callbacks after a stop or free had returned";
    EXPECT_EQ(s->faults, 0) << "callbacks overlapping, off their loop, or failed starts";
    EXPECT_FALSE(s->inside);  // every watch freed: nothing runs any more
    calls += s->calls;
    ::close(s->fd[0]);
    ::close(s->fd[1]);
  }
  EXPECT_GT(calls, 0);
  if (kind == loop_io) {
    gy_loop_stop(loop, 0);
    runner.join();
  } else {
    gy_fiber_wait(loop, -1);
    gy_loop_release(loop);
  }
}

TEST(WatchStress, IoLoop) { churn(loop_io); }
TEST(WatchStress, ConcurrentFiberLoop) { churn(loop_concurrent); }

}  // namespace
