// The dispatch facility: queue order and parallelism, groups, timer sources,
// lifetimes, and a pool that keeps going while its workers block.
#include "linux/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using testing_util::gate;

namespace d = gyre::platform;
using testing_util::eventually;
using testing_util::scaled;

d::dispatch_time_t in(std::chrono::milliseconds ms) {
  return d::dispatch_time(d::dispatch_time_now, std::chrono::nanoseconds(ms).count());
}

// Calls a lambda through a dispatch function pointer; the lambda must outlive the call.
template <class F>
void async(d::dispatch_group_t group, d::dispatch_queue_t queue, F& f) {
  d::dispatch_group_async_f(group, queue, &f, [](void* c) { (*static_cast<F*>(c))(); });
}

TEST(DispatchQueue, SerialRunsInOrderWithoutOverlapFromManyPosters) {
  d::dispatch_queue_t queue = d::dispatch_queue_create(d::dispatch_queue_attr::serial);
  d::dispatch_group_t group = d::dispatch_group_create();
  constexpr int posters = 4, per_poster = 20000;
  struct record {
    std::atomic<int> in_flight{0};
    int overlaps = 0;  // written only inside the serial functions
    int last[posters] = {-1, -1, -1, -1};
    int out_of_order = 0;
    d::dispatch_queue_t queue;
  } r;
  r.queue = queue;
  struct item {
    record* r;
    int poster, index;
  };
  std::vector<item> items(posters * per_poster);
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_poster; ++i) {
        item& it = items[p * per_poster + i];
        it = item{&r, p, i};
        d::dispatch_group_async_f(group, queue, &it, [](void* c) {
          auto* it = static_cast<item*>(c);
          record& r = *it->r;
          if (r.in_flight.fetch_add(1) != 0) ++r.overlaps;
          if (d::dispatch_current_queue() != r.queue) ++r.overlaps;
          if (r.last[it->poster] != it->index - 1) ++r.out_of_order;
          r.last[it->poster] = it->index;
          r.in_flight.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(d::dispatch_group_wait(group, in(scaled(30000))), 0);
  EXPECT_EQ(r.overlaps, 0);
  EXPECT_EQ(r.out_of_order, 0);
  for (int p = 0; p < posters; ++p) EXPECT_EQ(r.last[p], per_poster - 1);
  EXPECT_EQ(d::dispatch_current_queue(), nullptr);
  d::dispatch_release(group);
  d::dispatch_release(queue);
}

// Each function waits until all have started: only a queue that really runs
// them at once finishes.
TEST(DispatchQueue, ConcurrentRunsFunctionsAtOnce) {
  d::dispatch_queue_t queue = d::dispatch_queue_create(d::dispatch_queue_attr::concurrent);
  d::dispatch_group_t group = d::dispatch_group_create();
  constexpr int width = 2;
  std::atomic<int> started{0};
  std::atomic<int> met{0};
  auto fn = [&] {
    started.fetch_add(1);
    if (eventually([&] { return started.load() == width; })) met.fetch_add(1);
  };
  for (int i = 0; i < width; ++i) async(group, queue, fn);
  EXPECT_EQ(d::dispatch_group_wait(group, d::dispatch_time_forever), 0);
  EXPECT_EQ(met.load(), width);
  d::dispatch_release(group);
  d::dispatch_release(queue);
}

// Queue and group are released while work is queued and running; the work
// still runs and the group still counts it (ASan sees any early free).
TEST(DispatchQueue, ScheduledWorkKeepsQueueAndGroupAlive) {
  for (auto attr : {d::dispatch_queue_attr::serial, d::dispatch_queue_attr::concurrent}) {
    d::dispatch_queue_t queue = d::dispatch_queue_create(attr);
    d::dispatch_group_t group = d::dispatch_group_create();
    gate g;
    std::atomic<int> ran{0};
    auto first = [&] {
      g.pass();
      ran.fetch_add(1);
    };
    auto rest = [&] { ran.fetch_add(1); };
    async(group, queue, first);
    for (int i = 0; i < 100; ++i) async(group, queue, rest);
    d::dispatch_release(group);
    d::dispatch_release(queue);
    g.open();
    EXPECT_TRUE(eventually([&] { return ran.load() == 101; }));
  }
}

// Many threads wait on one group at once; all return when it empties, and a
// timed wait returns at its deadline while it does not.
TEST(DispatchGroup, ManyWaitersAndDeadlines) {
  d::dispatch_queue_t queue = d::dispatch_queue_create(d::dispatch_queue_attr::serial);
  d::dispatch_group_t group = d::dispatch_group_create();
  EXPECT_EQ(d::dispatch_group_wait(group, d::dispatch_time_now), 0);  // counts nothing
  gate g;
  auto blocker = [&] { g.pass(); };
  async(group, queue, blocker);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(d::dispatch_group_wait(group, in(std::chrono::milliseconds(50))), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      if (d::dispatch_group_wait(group, d::dispatch_time_forever) == 0) returned.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(returned.load(), 0);
  g.open();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(returned.load(), 8);
  d::dispatch_release(group);
  d::dispatch_release(queue);
}

TEST(DispatchTime, SaturatesAndMovesBothWays) {
  const d::dispatch_time_t now = d::dispatch_time(d::dispatch_time_now, 0);
  EXPECT_GT(now, 0u);
  EXPECT_EQ(d::dispatch_time(now, 1000), now + 1000);
  EXPECT_EQ(d::dispatch_time(now, -1000), now - 1000);
  EXPECT_EQ(d::dispatch_time(now, INT64_MAX), now + static_cast<uint64_t>(INT64_MAX));
  EXPECT_EQ(d::dispatch_time(d::dispatch_time_forever - 5, 10), d::dispatch_time_forever);
  EXPECT_EQ(d::dispatch_time(d::dispatch_time_forever, -10), d::dispatch_time_forever);
}

// ---- Timer sources ------------------------------------------------------------

struct SourceFixture : ::testing::Test {
  d::dispatch_queue_t queue = d::dispatch_queue_create(d::dispatch_queue_attr::concurrent);
  d::dispatch_source_t source = d::dispatch_source_create_timer(queue);
  std::atomic<int> fired{0};
  std::atomic<int> off_queue{0};
  void SetUp() override {
    d::dispatch_source_set_event_handler_f(source, this, [](void* c) {
      auto* self = static_cast<SourceFixture*>(c);
      if (d::dispatch_current_queue() != self->queue) self->off_queue.fetch_add(1);
      self->fired.fetch_add(1);
    });
  }
  void TearDown() override {
    d::dispatch_source_cancel(source);
    d::dispatch_release(source);
    d::dispatch_release(queue);
    EXPECT_EQ(off_queue.load(), 0);
  }
};

TEST_F(SourceFixture, OneShotFiresOnceAndNotBeforeItsTime) {
  d::dispatch_source_set_timer(source, in(std::chrono::milliseconds(10000)), d::dispatch_interval_once, 0);
  const auto t0 = std::chrono::steady_clock::now();
  d::dispatch_source_set_timer(source, in(std::chrono::milliseconds(60)), d::dispatch_interval_once, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inactive: nothing yet
  EXPECT_EQ(fired.load(), 0);
  d::dispatch_activate(source);  // the due firing comes now
  EXPECT_TRUE(eventually([&] { return fired.load() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(fired.load(), 1);
}

TEST_F(SourceFixture, RepeatsUntilCancelled) {
  d::dispatch_activate(source);
  d::dispatch_source_set_timer(source, d::dispatch_time_now,
                               std::chrono::nanoseconds(std::chrono::milliseconds(10)).count(), 0);
  EXPECT_TRUE(eventually([&] { return fired.load() >= 5; }));
  d::dispatch_source_cancel(source);
  const int at_cancel = fired.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_LE(fired.load(), at_cancel + 1);  // one may have been running
  const int later = fired.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(fired.load(), later);
}

TEST_F(SourceFixture, NewScheduleReplacesTheOld) {
  d::dispatch_activate(source);
  d::dispatch_source_set_timer(source, in(std::chrono::milliseconds(100)), 1'000'000, 0);
  d::dispatch_source_set_timer(source, in(std::chrono::milliseconds(10000)), d::dispatch_interval_once, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(fired.load(), 0);
  d::dispatch_source_set_timer(source, in(std::chrono::milliseconds(1)), d::dispatch_interval_once, 0);
  EXPECT_TRUE(eventually([&] { return fired.load() == 1; }));
}

// The source is cancelled and released while its handler runs; the handler
// still finishes with a live source (ASan sees a use after free otherwise).
TEST(DispatchSource, ReleasedSourceLivesUntilItsHandlerReturns) {
  d::dispatch_queue_t queue = d::dispatch_queue_create(d::dispatch_queue_attr::serial);
  struct state {
    gate running, go_on;
    std::atomic<bool> done{false};
  } s;
  d::dispatch_source_t source = d::dispatch_source_create_timer(queue);
  d::dispatch_source_set_event_handler_f(source, &s, [](void* c) {
    auto* s = static_cast<state*>(c);
    s->running.open();
    s->go_on.pass();
    s->done = true;
  });
  d::dispatch_activate(source);
  d::dispatch_source_set_timer(source, d::dispatch_time_now, 1'000'000, 0);
  d::dispatch_release(queue);
  s.running.pass();
  d::dispatch_source_cancel(source);
  d::dispatch_release(source);
  s.go_on.open();
  EXPECT_TRUE(eventually([&] { return s.done.load(); }));
}

// ---- Blocking workers -----------------------------------------------------------

struct SmallPool : ::testing::Test {
  void SetUp() override { d::dispatch_set_pool_size(2); }
  void TearDown() override { d::dispatch_set_pool_size(0); }
};

// With the only worker held, more queues become ready than the pool's ring
// holds; every one of them still runs once the worker is free.
TEST_F(SmallPool, MoreReadyQueuesThanTheRingHolds) {
  d::dispatch_set_pool_size(1);
  d::dispatch_group_t group = d::dispatch_group_create();
  d::dispatch_queue_t holder = d::dispatch_queue_create(d::dispatch_queue_attr::serial);
  gate g;
  std::atomic<bool> held{false};
  auto hold = [&] {
    held = true;
    g.pass();
  };
  async(group, holder, hold);
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  constexpr int n = 10000;
  std::vector<d::dispatch_queue_t> queues(n);
  std::atomic<int> ran{0};
  auto count = [&] { ran.fetch_add(1); };
  for (auto& q : queues) {
    q = d::dispatch_queue_create(d::dispatch_queue_attr::serial);
    async(group, q, count);
  }
  g.open();
  EXPECT_EQ(d::dispatch_group_wait(group, in(scaled(30000))), 0);
  EXPECT_EQ(ran.load(), n);
  for (auto q : queues) d::dispatch_release(q);
  d::dispatch_release(holder);
  d::dispatch_release(group);
}

// 64 functions each wait for a function queued behind them. With only two
// workers they finish because a worker blocked in a group wait is replaced.
TEST_F(SmallPool, WaitsForWorkQueuedBehindThemFinish) {
  constexpr int n = 64;
  d::dispatch_queue_t outer = d::dispatch_queue_create(d::dispatch_queue_attr::concurrent);
  d::dispatch_group_t all = d::dispatch_group_create();
  struct job {
    d::dispatch_queue_t inner = d::dispatch_queue_create(d::dispatch_queue_attr::serial);
    d::dispatch_group_t group = d::dispatch_group_create();
    std::atomic<bool> inner_ran{false};
    bool saw_inner = false;
    ~job() {
      d::dispatch_release(group);
      d::dispatch_release(inner);
    }
  };
  std::vector<job> jobs(n);
  for (job& j : jobs) {
    d::dispatch_group_async_f(all, outer, &j, [](void* c) {
      auto* j = static_cast<job*>(c);
      d::dispatch_group_async_f(j->group, j->inner, j, [](void* c) { static_cast<job*>(c)->inner_ran = true; });
      d::dispatch_group_wait(j->group, d::dispatch_time_forever);
      j->saw_inner = j->inner_ran.load();
    });
  }
  ASSERT_EQ(d::dispatch_group_wait(all, in(scaled(30000))), 0);
  for (const job& j : jobs) EXPECT_TRUE(j.saw_inner);
  d::dispatch_release(all);
  d::dispatch_release(outer);
}

// Every worker, and more, blocks reading an empty pipe inside a
// blocking_scope; a function scheduled then still runs.
TEST_F(SmallPool, WorkRunsWhileEveryWorkerBlocksInARead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int readers = 4;
  d::dispatch_queue_t queue = d::dispatch_queue_create(d::dispatch_queue_attr::concurrent);
  d::dispatch_group_t group = d::dispatch_group_create();
  std::atomic<int> reading{0};
  std::atomic<int> read_ok{0};
  auto reader = [&] {
    const d::blocking_scope blocked;
    reading.fetch_add(1);
    char c;
    if (read(fds[0], &c, 1) == 1) read_ok.fetch_add(1);
  };
  for (int i = 0; i < readers; ++i) async(group, queue, reader);
  ASSERT_TRUE(eventually([&] { return reading.load() == readers; }));

  std::atomic<bool> ran{false};
  auto probe = [&] { ran = true; };
  d::dispatch_queue_t other = d::dispatch_queue_create(d::dispatch_queue_attr::serial);
  async(group, other, probe);
  EXPECT_TRUE(eventually([&] { return ran.load(); }));

  ASSERT_EQ(write(fds[1], "abcd", readers), readers);
  EXPECT_EQ(d::dispatch_group_wait(group, in(scaled(10000))), 0);
  EXPECT_EQ(read_ok.load(), readers);
  d::dispatch_release(group);
  d::dispatch_release(other);
  d::dispatch_release(queue);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
