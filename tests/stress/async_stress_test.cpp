// SPDX-License-Identifier: MIT
// Heavy runs of async handles on a real io loop: a flood of posts from eight
// threads that must all be seen, ping-pongs that would hang on a lost
// wake-up, and posts racing the loop's last release.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "davevar_platform.h"
#include "linux/run_loop.h"
#include "stress_util.h"

namespace {

using stress::lifetime_probe;
using stress::sized;
using testing_util::eventually;

struct tally {
  std::atomic<long> produced{0};
  std::atomic<long> seen{0};
  std::atomic<long> calls{0};
};

void see(gy_async_opaque* a) {
  auto* t = static_cast<tally*>(gy_async_get_data(a));
  t->calls.fetch_add(1, std::memory_order_relaxed);
  t->seen.store(t->produced.load());
}

// As see(), then busy for a while: posts made meanwhile, after the read, must
// queue one more run.
void see_and_dwell(gy_async_opaque* a) {
  see(a);
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(StressAsync, EightThreadsFloodOneHandleAndNoPostIsLost) {
  constexpr int threads = 8;
  const long posts = sized(500000, 5000);
  stress::io_loop_thread host;
  ASSERT_NE(host.loop(), nullptr);
  tally t;
  gy_async_opaque* a = gy_async_create(host.loop(), &see_and_dwell);
  gy_async_set_data(a, &t);
  std::vector<std::thread> posters;
  for (int i = 0; i < threads; ++i) {
    posters.emplace_back([&] {
      for (long k = 0; k < posts; ++k) {
        t.produced.fetch_add(1);
        gy_async_post(a);
      }
    });
  }
  for (auto& p : posters) p.join();
  // The last post comes after the last increment: a run must follow it.
  ASSERT_TRUE(eventually([&] { return t.seen.load() == threads * posts; }, 60000))
      << t.seen.load() << " of " << threads * posts;
  EXPECT_GE(t.calls.load(), 1);
  EXPECT_LE(t.calls.load(), threads * posts);
  gy_async_free(a);
}

// Each thread posts and waits for its post to be seen before the next: one
// lost wake-up stalls that thread until the deadline. Run with the run loop
// choosing whether to spin before it sleeps (on a small machine it never
// does), and with every wait made to spin first, so that posts race the spin
// and its end.
TEST(StressAsync, PingPongsNeverStall) {
  constexpr int threads = 8;
  struct mode {
    const char* name;
    std::chrono::nanoseconds spin_window;
    long rounds;
  };
  const mode modes[] = {{"the run loop's choice", std::chrono::nanoseconds(-1), sized(20000, 500)},
                        {"always spinning first", std::chrono::microseconds(20), sized(5000, 250)}};
  for (const mode& m : modes) {
    SCOPED_TRACE(m.name);
    const long rounds = m.rounds;
    gyre::platform::run_loop::set_spin_window_for_testing(m.spin_window);
    stress::io_loop_thread host;
    ASSERT_NE(host.loop(), nullptr);
    std::vector<tally> tallies(threads);
    std::atomic<long> stalls{0};
    std::vector<std::thread> posters;
    for (int i = 0; i < threads; ++i) {
      posters.emplace_back([&, i] {
        tally& t = tallies[static_cast<size_t>(i)];
        gy_async_opaque* a = gy_async_create(host.loop(), &see);
        gy_async_set_data(a, &t);
        for (long r = 1; r <= rounds; ++r) {
          t.produced.store(r);
          gy_async_post(a);
          // A spin, not a sleeping poll: the round trip is the point.
          const auto deadline = std::chrono::steady_clock::now() + testing_util::scaled(10000);
          while (t.seen.load() != r && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
          if (t.seen.load() != r) {
            stalls.fetch_add(1);
            break;
          }
        }
        gy_async_free(a);
      });
    }
    for (auto& p : posters) p.join();
    EXPECT_EQ(stalls.load(), 0);
    for (auto& t : tallies) EXPECT_EQ(t.calls.load(), rounds);
  }
  gyre::platform::run_loop::set_spin_window_for_testing(std::chrono::nanoseconds(-1));
}

// Posters hammer handles while another thread drops the loop's last
// reference: posts then do nothing, and nothing is touched after the loop
// went (the sanitizers watch).
TEST(StressAsync, PostsRaceTheLoopsLastRelease) {
  const long lives = sized(400, 20);
  for (long life = 0; life < lives; ++life) {
    std::atomic<gy_loop_opaque*> loop{nullptr};
    std::atomic<bool> gone{false};
    tally t;
    std::thread host([&] {
      gy_loop_opaque* l = gy_loop_create(loop_io);
      lifetime_probe probe(l);
      loop = l;  // its reference passes to the releasing thread
      const auto deadline = std::chrono::steady_clock::now() + testing_util::scaled(20000);
      while (!probe.destroyed() && std::chrono::steady_clock::now() < deadline) {
        gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0.002, 0);
      }
      gone = probe.destroyed();
    });
    while (loop.load() == nullptr) std::this_thread::yield();
    std::vector<gy_async_opaque*> handles;
    for (int i = 0; i < 4; ++i) {
      handles.push_back(gy_async_create(loop.load(), &see));
      gy_async_set_data(handles.back(), &t);
    }
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i) {
      posters.emplace_back([&, i] {
        for (int k = 0; k < 2000; ++k) {
          t.produced.fetch_add(1);
          gy_async_post(handles[static_cast<size_t>(i)]);
        }
      });
    }
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (life % 8)));
      gy_loop_release(loop.load());
    });
    for (auto& p : posters) p.join();
    releaser.join();
    // The handles' weak references count on the loop's control block too.
    for (gy_async_opaque* h : handles) gy_async_free(h);
    host.join();
    EXPECT_TRUE(gone.load()) << "life " << life;
  }
}

}  // namespace
