// SPDX-License-Identifier: MIT
// A thousand fiber loops whose host reference is dropped while their tasks
// are still pending: every task runs, on its loop, in order on a serial one,
// and every loop is destroyed after its last task. Repeating fiber timers
// stopped and freed from another thread while they fire.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "stress_util.h"

namespace {

using stress::lifetime_probe;
using stress::sized;

struct fiber_life {
  gy_loop_opaque* loop = nullptr;
  bool serial = false;
  std::atomic<long> next[2] = {0, 0};  // per submitter, for the serial order
  std::atomic<long> ran{0};
  std::atomic<int> inside{0};
  std::atomic<long> faults{0};
  lifetime_probe probe;
};

struct fiber_task {
  fiber_life* l;
  int submitter;
  long index;
};

void fiber_work(void* arg) {
  auto* t = static_cast<fiber_task*>(arg);
  fiber_life* l = t->l;
  if (gy_loop_current() != l->loop) l->faults.fetch_add(1);
  if (l->serial) {
    if (l->inside.fetch_add(1) != 0) l->faults.fetch_add(1);
    if (l->next[t->submitter].load() != t->index) l->faults.fetch_add(1);
    l->next[t->submitter].store(t->index + 1);
    l->inside.fetch_sub(1);
  }
  l->ran.fetch_add(1);
}

TEST(StressFiber, LoopsReleasedWithTasksPendingRunThemAllAndGo) {
  const long loops = sized(1000, 50);
  constexpr long per_submitter = 24;
  std::vector<std::unique_ptr<fiber_life>> lives;
  std::deque<fiber_task> tasks;
  for (long i = 0; i < loops; ++i) {
    auto l = std::make_unique<fiber_life>();
    l->serial = i % 2 == 0;
    l->loop = gy_fiber_create(l->serial ? loop_serial : loop_concurrent);
    ASSERT_NE(l->loop, nullptr);
    l->probe.watch(l->loop);
    for (int s = 0; s < 2; ++s) {
      for (long k = 0; k < per_submitter; ++k) tasks.push_back({l.get(), s, k});
    }
    lives.push_back(std::move(l));
  }
  // Two submitters per loop: this thread, then the last reference goes, while
  // another thread still submits under a reference of its own.
  std::vector<std::thread> others;
  size_t at = 0;
  for (auto& l : lives) {
    const size_t first = at, second = at + per_submitter;
    at += 2 * per_submitter;
    gy_loop_add_ref(l->loop);
    gy_loop_opaque* loop = l->loop;
    others.emplace_back([loop, second, &tasks] {
      for (size_t k = 0; k < per_submitter; ++k) gy_loop_submit(loop, &fiber_work, &tasks[second + k]);
      gy_loop_release(loop);
    });
    for (size_t k = 0; k < per_submitter; ++k) gy_loop_submit(l->loop, &fiber_work, &tasks[first + k]);
    gy_loop_release(l->loop);
    if (others.size() == 8) {
      for (auto& t : others) t.join();
      others.clear();
    }
  }
  for (auto& t : others) t.join();
  for (size_t i = 0; i < lives.size(); ++i) {
    fiber_life& l = *lives[i];
    ASSERT_TRUE(testing_util::eventually([&] { return l.ran.load() == 2 * per_submitter; }))
        << "loop " << i << " ran " << l.ran.load();
    ASSERT_TRUE(testing_util::eventually([&] { return l.probe.destroyed(); })) << "loop " << i << " lives on";
    EXPECT_EQ(l.faults.load(), 0) << "loop " << i;
  }
}

// The host cannot know whether a timer is firing on a worker: stopping or
// freeing it from another thread must leave the firing with a live timer
// (AddressSanitizer sees a use after free otherwise).
TEST(StressFiber, RepeatingTimersStoppedAndFreedWhileFiring) {
  const long rounds = sized(300, 30);
  constexpr int per_round = 16;
  // Firings are not waited for by gy_fiber_wait: what they touch lives as
  // long as the process.
  static auto& fired = *new std::deque<std::atomic<int>>();
  for (const int kind : {loop_serial, loop_concurrent}) {
    gy_loop_opaque* loop = gy_fiber_create(kind);
    for (long r = 0; r < rounds; ++r) {
      std::vector<gy_timer_opaque*> timers(per_round);
      for (int i = 0; i < per_round; ++i) {
        timers[i] = gy_timer_create(loop);
        gy_timer_set_data(timers[i], &fired.emplace_back(0));
        gy_timer_start(
            timers[i],
            [](gy_timer_opaque* t) {
              static_cast<std::atomic<int>*>(gy_timer_get_data(t))->fetch_add(1);
              const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
              while (std::chrono::steady_clock::now() < until) {
              }
            },
            0, 1);
      }
      ASSERT_TRUE(testing_util::eventually([&] { return fired.back().load() > 0; }));
      for (int i = 0; i < per_round; ++i) {
        if (i % 2 == 0) gy_timer_stop(timers[i]);
        gy_timer_free(timers[i]);
      }
    }
    gy_loop_release(loop);
  }
}

}  // namespace
