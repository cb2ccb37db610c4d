// SPDX-License-Identifier: MIT
// Heavy runs of the run-loop loop: many producers to one loop, loops made and
// released by the thousand from other threads (also while busy), and
// observers churned during a dispatch storm.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "davevar_platform.h"
#include "stress_util.h"

namespace {

using stress::lifetime_probe;
using stress::sized;
using stress::thread_id;
using testing_util::eventually;

// ---- Producers ----------------------------------------------------------------

struct order_check {
  gy_loop_opaque* loop = nullptr;
  long loop_tid = 0;
  std::vector<long> next;  // per producer, on the loop's thread only
  std::atomic<long> ran{0};
  std::atomic<long> faults{0};
};
order_check producers_state;

void produced_task(void* arg) {
  const auto v = reinterpret_cast<uintptr_t>(arg);
  const size_t producer = v >> 32;
  const long index = static_cast<long>(v & 0xffffffffu);
  order_check& s = producers_state;
  if (gy_loop_current() != s.loop || thread_id() != s.loop_tid || s.next[producer] != index) s.faults.fetch_add(1);
  s.next[producer] = index + 1;
  s.ran.fetch_add(1);
}

TEST(StressLoop, EveryTaskOfEightProducersRunsOnceInOrder) {
  constexpr int producers = 8;
  const long per_producer = sized(200000, 1000);
  stress::io_loop_thread host;
  ASSERT_NE(host.loop(), nullptr);
  producers_state.loop = host.loop();
  producers_state.loop_tid = host.tid();
  producers_state.next.assign(producers, 0);
  std::vector<std::thread> threads;
  for (uintptr_t p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (long i = 0; i < per_producer; ++i) {
        gy_loop_submit(host.loop(), &produced_task, reinterpret_cast<void*>(p << 32 | static_cast<uintptr_t>(i)));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return producers_state.ran.load() == producers * per_producer; }, 120000))
      << producers_state.ran.load() << " of " << producers * per_producer;
  EXPECT_EQ(producers_state.faults.load(), 0);
  for (long n : producers_state.next) EXPECT_EQ(n, per_producer);
}

// ---- Loop churn ---------------------------------------------------------------

// Tasks of one loop's life: the feeders' tasks must run at most once, in
// order, and (where the release waited for them) all of them.
struct life {
  gy_loop_opaque* loop = nullptr;
  long tid = 0;
  std::atomic<long> next[2] = {0, 0};
  std::atomic<long> faults{0};
  std::atomic<bool> busy{false};
};
struct fed_task {
  life* l;
  int feeder;
  long index;
  bool slow;
};

void fed(void* arg) {
  auto* t = static_cast<fed_task*>(arg);
  life* l = t->l;
  if (gy_loop_current() != l->loop || thread_id() != l->tid) l->faults.fetch_add(1);
  if (l->next[t->feeder].load() != t->index) l->faults.fetch_add(1);
  l->next[t->feeder].store(t->index + 1);
  if (t->slow) {
    l->busy = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
}

// Runs the calling thread's run loop until `done` holds.
template <class Pred>
bool drive_until(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + testing_util::scaled(20000);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0.002, 0);
  }
  return true;
}

// One io loop's life on the calling thread, three ways:
//  0: fed and released by two feeders while a slow task runs: the loop goes
//     right after that callback, on this thread;
//  1: fed, drained, then released by a feeder while idle: it goes on the
//     feeder's thread while this thread may wait in its run loop;
//  2: fed while this thread is inside gy_loop_run, stopped, released here.
void fault(std::atomic<long>& faults, int mode, int line) {
  faults.fetch_add(1);
  ADD_FAILURE() << "life of mode " << mode << " failed the check at line " << line;
}

void one_life(int mode, std::atomic<long>& faults) {
  life l;
  l.tid = thread_id();
  l.loop = gy_loop_create(loop_io);
  if (l.loop == nullptr) {
    fault(faults, mode, __LINE__);
    return;
  }
  lifetime_probe probe(l.loop);
  constexpr long per_feeder = 16;
  std::deque<fed_task> tasks;
  for (int f = 0; f < 2; ++f) {
    for (long i = 0; i < per_feeder; ++i) tasks.push_back({&l, f, i, mode == 0 && i == 3});
  }
  auto feed = [&](int f) {
    for (long i = 0; i < per_feeder; ++i) gy_loop_submit(l.loop, &fed, &tasks[static_cast<size_t>(f * per_feeder + i)]);
  };
  std::vector<std::thread> feeders;
  if (mode == 0) {
    gy_loop_add_ref(l.loop);  // one reference per feeder; this thread keeps none
    for (int f = 0; f < 2; ++f) {
      feeders.emplace_back([&, f] {
        feed(f);
        if (f == 0) eventually([&] { return l.busy.load(); });
        gy_loop_release(l.loop);
      });
    }
    if (!drive_until([&] { return probe.destroyed(); })) fault(faults, mode, __LINE__);
  } else if (mode == 1) {
    feeders.emplace_back([&] {
      feed(0);
      feed(1);
      if (!eventually([&] { return l.next[0].load() == per_feeder && l.next[1].load() == per_feeder; })) {
        fault(faults, mode, __LINE__);
      }
      gy_loop_release(l.loop);
    });
    if (!drive_until([&] { return probe.destroyed(); })) fault(faults, mode, __LINE__);
  } else {
    gy_loop_add_ref(l.loop);
    feeders.emplace_back([&] {
      feed(0);
      feed(1);
      if (!eventually([&] { return l.next[0].load() == per_feeder && l.next[1].load() == per_feeder; })) {
        fault(faults, mode, __LINE__);
      }
      gy_loop_stop(l.loop, 7);
      gy_loop_release(l.loop);
    });
    if (gy_loop_run(l.loop) != 7) fault(faults, mode, __LINE__);
    feeders.back().join();
    feeders.clear();
    if (gy_loop_release(l.loop) != 0 || !probe.destroyed()) fault(faults, mode, __LINE__);
  }
  for (auto& t : feeders) t.join();
  if (gy_loop_current() != nullptr) fault(faults, mode, __LINE__);
  if (l.faults.load() != 0) fault(faults, mode, __LINE__);
}

TEST(StressLoop, IoLoopsMadeFedAndReleasedFromOtherThreads) {
  constexpr int hosts = 4;
  const long lives = sized(5000, 60);
  std::atomic<long> faults{0}, done{0};
  std::vector<std::thread> threads;
  for (int h = 0; h < hosts; ++h) {
    threads.emplace_back([&, h] {
      for (long i = h; i < lives; i += hosts) {
        one_life(static_cast<int>(i % 3), faults);
        done.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), lives);
  EXPECT_EQ(faults.load(), 0);
}

// A ui loop released on another thread goes by a task on the main thread:
// tasks queued before the release still run; a reference the main thread
// takes before that task runs keeps the loop alive.
TEST(StressLoop, UiLoopsReleasedOffThread) {
  ASSERT_EQ(thread_id(), static_cast<long>(::getpid())) << "needs the main thread";
  const long lives = sized(1000, 40);
  for (long i = 0; i < lives; ++i) {
    life l;
    l.tid = thread_id();
    l.loop = gy_loop_create(loop_ui);
    ASSERT_NE(l.loop, nullptr);
    lifetime_probe probe(l.loop);
    std::deque<fed_task> tasks;
    for (long k = 0; k < 8; ++k) tasks.push_back({&l, 0, k, false});
    std::thread other([&] {
      for (auto& t : tasks) gy_loop_submit(l.loop, &fed, &t);
      gy_loop_release(l.loop);
    });
    other.join();
    const bool revive = i % 4 == 1;
    if (revive) {
      ASSERT_EQ(gy_loop_current(), l.loop);
      gy_loop_add_ref(gy_loop_current());
      // The queued destruction finds the new reference and leaves the loop.
      ASSERT_TRUE(drive_until([&] { return l.next[0].load() == 8; }));
      gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0);
      ASSERT_FALSE(probe.destroyed());
      ASSERT_EQ(gy_loop_current(), l.loop);
      EXPECT_EQ(gy_loop_release(l.loop), 0);
    } else {
      ASSERT_TRUE(drive_until([&] { return probe.destroyed(); })) << "life " << i;
    }
    EXPECT_TRUE(probe.destroyed());
    EXPECT_EQ(l.next[0].load(), 8) << "life " << i;
    EXPECT_EQ(l.faults.load(), 0);
    ASSERT_EQ(gy_loop_current(), nullptr);
  }
}

// ---- Observers during a dispatch storm ------------------------------------------

struct watched {
  std::atomic<long> befores{0}, afters{0};
  std::atomic<bool> barrier_passed{false};  // a dispatch that began after the removal has run
  std::atomic<long> late_calls{0};
};

void* watch_before(const gy_callback_info*, void* data) {
  auto* w = static_cast<watched*>(data);
  if (w->barrier_passed.load()) w->late_calls.fetch_add(1);
  w->befores.fetch_add(1);
  return w;
}
void watch_after(const gy_callback_info*, void* context, void* data) {
  auto* w = static_cast<watched*>(data);
  if (context != data) w->late_calls.fetch_add(1000000);
  w->afters.fetch_add(1);
}
void pass_barrier(void* arg) { static_cast<watched*>(arg)->barrier_passed = true; }

std::atomic<long> storm_ran{0};
void storm_task(void*) { storm_ran.fetch_add(1, std::memory_order_relaxed); }
std::atomic<long> storm_async_calls{0};
void storm_async(gy_async_opaque*) { storm_async_calls.fetch_add(1, std::memory_order_relaxed); }

TEST(StressLoop, ObserversAddedAndRemovedDuringADispatchStorm) {
  stress::io_loop_thread host;
  gy_loop_opaque* loop = host.loop();
  ASSERT_NE(loop, nullptr);
  const long per_producer = sized(100000, 2000);
  constexpr int producers = 3, churners = 3;
  gy_async_opaque* async = gy_async_create(loop, &storm_async);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&] {
      for (long i = 0; i < per_producer; ++i) {
        gy_loop_submit(loop, &storm_task, nullptr);
        if (i % 8 == 0) gy_async_post(async);
      }
    });
  }
  std::vector<std::deque<watched>> models(churners);
  std::vector<std::thread> churn;
  for (int c = 0; c < churners; ++c) {
    churn.emplace_back([&, c] {
      while (!stop.load()) {
        watched& w = models[static_cast<size_t>(c)].emplace_back();
        const gy_loop_observer o{&watch_before, &watch_after, &w};
        gy_observer_handle_opaque* h = gy_loop_add_observer(loop, &o);
        std::this_thread::yield();
        gy_loop_remove_observer(loop, h);
        gy_loop_submit(loop, &pass_barrier, &w);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return storm_ran.load() == producers * per_producer; }, 120000));
  stop = true;
  for (auto& t : churn) t.join();
  long registrations = 0;
  for (auto& m : models) {
    for (auto& w : m) {
      ASSERT_TRUE(eventually([&] { return w.barrier_passed.load(); }));
      EXPECT_EQ(w.befores.load(), w.afters.load());
      EXPECT_EQ(w.late_calls.load(), 0);
      ++registrations;
    }
  }
  EXPECT_GT(registrations, 0);
  EXPECT_GE(storm_async_calls.load(), 1);
  gy_async_free(async);
}

}  // namespace
