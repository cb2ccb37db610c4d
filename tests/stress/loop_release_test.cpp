// SPDX-License-Identifier: MIT
// One thread serves an io loop busy with tasks and a timer while another
// drops the loop's last reference, thousands of times. The loop may be inside
// a perform, between performs, firing its timer or waiting; whichever, every
// task is released exactly once, the loop's thread ends up with no current
// loop, the orphaned timer disarms itself, and the sanitizers see no fault.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "core/gy_loop.h"
#include "davevar.h"
#include "davevar_platform.h"
#include "test_util.h"

namespace {

std::atomic<long> tasks_made{0}, tasks_gone{0}, tasks_ran{0};

// Resubmits itself a few times, so the loop is always busy.
class busy_task final : public gyre::gy_task {
 public:
  explicit busy_task(int hops) : hops_(hops) { tasks_made.fetch_add(1); }
  ~busy_task() override { tasks_gone.fetch_add(1); }
  void run() override {
    tasks_ran.fetch_add(1);
    if (hops_ > 0) gyre::gy_loop::current()->submit(new busy_task(hops_ - 1));
  }

 private:
  const int hops_;
};

TEST(LoopReleaseStress, LastReferenceDroppedWhileTheLoopIsBusy) {
  constexpr int max_rounds = 3000;
  const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(4);

  std::atomic<gyre::gy_loop*> made{nullptr};
  std::atomic<int> round_done{-1};
  std::atomic<bool> quit{false};
  static std::atomic<long> firings{0};
  std::atomic<long> orphan_firings{0};  // after the loop was gone, before the timer was freed

  std::thread owner([&] {
    for (int round = 0; !quit.load(); ++round) {
      gy_loop_opaque* loop = gy_loop_create(loop_io);
      gy_timer_opaque* timer = gy_timer_create(loop);
      gy_timer_start(
          timer, [](gy_timer_opaque*) { firings.fetch_add(1); }, 1, 1);
      gyre::gy_loop::from(loop)->submit(new busy_task(3));
      made.store(gyre::gy_loop::from(loop));  // hands over this thread's only reference
      while (gy_loop_current() != nullptr) gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0.001, 0);
      if (round % 8 == 0) {
        // The timer, due every millisecond, outlives its loop: it must not fire.
        const long before = firings.load();
        gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0.003, 0);
        orphan_firings.fetch_add(firings.load() - before);
      }
      gy_timer_free(timer);
      round_done.store(round);
      while (round_done.load() == round && !quit.load()) std::this_thread::yield();
    }
  });

  std::mt19937 random(42);
  int rounds = 0;
  for (;;) {
    gyre::gy_loop* loop;
    while ((loop = made.exchange(nullptr)) == nullptr) std::this_thread::yield();
    for (int i = static_cast<int>(random() % 8); i > 0; --i)
      loop->submit(new busy_task(static_cast<int>(random() % 4)));
    if (random() % 4 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));  // lets the timer come due
    } else {
      for (int spin = static_cast<int>(random() % 2000); spin > 0; --spin)
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    // A firing of the timer may hold the loop for its callback; the loop then
    // goes on its own thread when that firing lets go.
    EXPECT_LE(loop->release(), 1);
    ASSERT_TRUE(testing_util::eventually([&] { return round_done.load() == rounds; }));
    if (++rounds == max_rounds || std::chrono::steady_clock::now() > budget) break;
    round_done.store(-1);
  }
  quit.store(true);
  owner.join();

  EXPECT_GT(rounds, 100);
  EXPECT_EQ(tasks_made.load(), tasks_gone.load());
  EXPECT_EQ(orphan_firings.load(), 0) << "firings of a timer whose loop was gone";
  std::printf("rounds %d, tasks made %ld, ran %ld, timer firings %ld\n", rounds, tasks_made.load(), tasks_ran.load(),
              firings.load());
}

}  // namespace
