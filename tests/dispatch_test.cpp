// SPDX-License-Identifier: MIT
// The dispatch facility: queue order and parallelism, groups, timer sources,
// lifetimes, and a pool that keeps going while its workers block or while no
// thread can be started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dispatch_queue.h"
#include "platform/timer_source.h"
#include "platform/worker_pool.h"
#include "test_util.h"

namespace {

namespace d = gyre::platform;
using std::chrono::milliseconds;
using testing_util::eventually;
using testing_util::gate;
using testing_util::scaled;

d::steady_time in(milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

// Calls a lambda through a task; the lambda must outlive the call.
template <class F>
stdext::task_record call(F& f) {
  return stdext::task_record{[](void* c) { (*static_cast<F*>(c))(); }, &f};
}

struct grouped_queue {
  explicit grouped_queue(d::queue::kind kind) : queue(d::queue::create(kind, group.get())) {}
  stdext::ref_count_ptr<d::group> group = d::group::create();
  stdext::ref_count_ptr<d::queue> queue;
};

TEST(DispatchQueue, SerialRunsInOrderWithoutOverlapFromManyPosters) {
  grouped_queue q(d::queue::kind::serial);
  constexpr int posters = 4, per_poster = 20000;
  struct record {
    std::atomic<int> in_flight{0};
    int overlaps = 0;  // written only inside the serial functions
    int last[posters] = {-1, -1, -1, -1};
    int out_of_order = 0;
    d::queue* queue;
  } r;
  r.queue = q.queue.get();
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
        q.queue->submit(stdext::task_record{[](void* c) {
                                              auto* it = static_cast<item*>(c);
                                              record& r = *it->r;
                                              if (r.in_flight.fetch_add(1) != 0) ++r.overlaps;
                                              if (d::queue::current() != r.queue) ++r.overlaps;
                                              if (r.last[it->poster] != it->index - 1) ++r.out_of_order;
                                              r.last[it->poster] = it->index;
                                              r.in_flight.fetch_sub(1);
                                            },
                                            &it});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(q.group->wait(in(scaled(30000))));
  EXPECT_EQ(r.overlaps, 0);
  EXPECT_EQ(r.out_of_order, 0);
  for (int p = 0; p < posters; ++p) EXPECT_EQ(r.last[p], per_poster - 1);
  EXPECT_EQ(d::queue::current(), nullptr);
}

// Posters that each wait for their last function before the next keep the
// queue going idle and being handed over again, racing the workers' last
// look (on a concurrent queue, also the last member's return on one worker
// racing a submit that finds the queue still held); timer-like functions
// outside the group come in between. No function is left behind (a poster
// would time out), and every member function runs while the queue holds
// its owner, which is let go as often as it was held; on a serial queue each
// poster's functions run in order and never overlap.
TEST(DispatchQueue, HandOversKeepOrderAndTheOwnerHeld) {
  for (const auto kind : {d::queue::kind::serial, d::queue::kind::concurrent}) {
    SCOPED_TRACE(kind == d::queue::kind::serial ? "serial" : "concurrent");
    const bool serial = kind == d::queue::kind::serial;
    struct counting_owner final : d::queue_owner {
      std::atomic<int> held{0};
      std::atomic<int> unheld_runs{0};
      void hold() noexcept override { held.fetch_add(1); }
      void let_go() noexcept override { held.fetch_sub(1); }
      void run(const stdext::task_record& t) override {
        if (held.load() <= 0) unheld_runs.fetch_add(1);
        t();
      }
      void no_worker(int) noexcept override {}
    } owner;
    constexpr int posters = 4;
    const int rounds = 3000;
    struct poster_state {
      std::atomic<int> ran{0};
      int out_of_order = 0;  // written only inside the serial functions
    } state[posters];
    std::atomic<int> in_flight{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> detached_ran{0};
    auto group = d::group::create();
    auto queue = d::queue::create(kind, group.get(), &owner);
    struct item {
      poster_state* p;
      int index;
      std::atomic<int>* in_flight;
      std::atomic<int>* overlaps;
    };
    std::vector<item> items(posters * rounds);
    std::atomic<bool> stranded{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
      threads.emplace_back([&, p] {
        const auto deadline = in(scaled(30000));
        for (int i = 0; i < rounds && !stranded.load(); ++i) {
          item& it = items[p * rounds + i];
          it = item{&state[p], i, &in_flight, &overlaps};
          queue->submit(stdext::task_record{[](void* c) {
                                              auto* it = static_cast<item*>(c);
                                              if (it->in_flight->fetch_add(1) != 0) it->overlaps->fetch_add(1);
                                              if (it->p->ran.load() != it->index) ++it->p->out_of_order;
                                              it->in_flight->fetch_sub(1);
                                              it->p->ran.store(it->index + 1);
                                            },
                                            &it});
          if (i % 2 == 0) {
            queue->submit_detached(
                stdext::task_record{[](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &detached_ran});
          }
          while (state[p].ran.load() <= i) {
            if (std::chrono::steady_clock::now() > deadline) {
              stranded.store(true);
              break;
            }
            std::this_thread::yield();
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_FALSE(stranded.load()) << "a submitted function never ran";
    EXPECT_TRUE(group->wait(in(scaled(10000))));
    EXPECT_TRUE(eventually([&] { return detached_ran.load() == posters * ((rounds + 1) / 2); }));
    EXPECT_TRUE(eventually([&] { return owner.held.load() == 0; }));
    EXPECT_EQ(owner.unheld_runs.load(), 0);
    for (const poster_state& s : state) EXPECT_EQ(s.ran.load(), rounds);
    if (serial) {
      EXPECT_EQ(overlaps.load(), 0);
      for (const poster_state& s : state) EXPECT_EQ(s.out_of_order, 0);
    }
  }
}

// Each function waits until all have started: only a queue that really runs
// them at once finishes. The wide case also needs the batches of one queue
// spread over many workers.
TEST(DispatchQueue, ConcurrentRunsFunctionsAtOnce) {
  for (const int width : {2, 8}) {
    grouped_queue q(d::queue::kind::concurrent);
    std::atomic<int> started{0};
    std::atomic<int> met{0};
    auto fn = [&] {
      started.fetch_add(1);
      if (eventually([&] { return started.load() >= width; })) met.fetch_add(1);
    };
    for (int i = 0; i < width; ++i) q.queue->submit(call(fn));
    q.group->wait();
    EXPECT_EQ(met.load(), width);
  }
}

// A group wait returns only once every function of every batch has
// returned, also while many workers drain one queue in batches.
TEST(DispatchQueue, ConcurrentBatchesReturnBeforeTheGroupEmpties) {
  grouped_queue q(d::queue::kind::concurrent);
  constexpr int n = 20000;
  std::vector<std::atomic<bool>> returned(n);
  struct item {
    std::atomic<bool>* done;
  };
  std::vector<item> items(n);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < n; ++i) {
      returned[i] = false;
      items[i].done = &returned[i];
      q.queue->submit(stdext::task_record{[](void* c) {
                                            std::this_thread::yield();
                                            static_cast<item*>(c)->done->store(true);
                                          },
                                          &items[i]});
    }
    q.group->wait();
    int missing = 0;
    for (auto& r : returned) missing += r.load() ? 0 : 1;
    EXPECT_EQ(missing, 0);
  }
}

// A group counts member functions only: a function outside it (a timer's
// firing) that is still running does not hold up a wait on a concurrent
// queue whose members have all returned.
TEST(DispatchQueue, ConcurrentGroupWaitsForMembersOnly) {
  grouped_queue q(d::queue::kind::concurrent);
  gate g;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto blocked = [&] {
    started = true;
    g.pass();
    finished = true;
  };
  std::atomic<int> ran{0};
  auto member = [&] { ran.fetch_add(1); };
  q.queue->submit_detached(call(blocked));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  for (int i = 0; i < 10; ++i) q.queue->submit(call(member));
  EXPECT_TRUE(q.group->wait(in(scaled(10000))));
  EXPECT_EQ(ran.load(), 10);
  g.open();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

// Queue and group are released while work is queued and running; the work
// still runs and the group still counts it (ASan sees any early free).
TEST(DispatchQueue, ScheduledWorkKeepsQueueAndGroupAlive) {
  for (auto kind : {d::queue::kind::serial, d::queue::kind::concurrent}) {
    auto q = std::make_unique<grouped_queue>(kind);
    gate g;
    std::atomic<int> ran{0};
    auto first = [&] {
      g.pass();
      ran.fetch_add(1);
    };
    auto rest = [&] { ran.fetch_add(1); };
    q->queue->submit(call(first));
    for (int i = 0; i < 100; ++i) q->queue->submit(call(rest));
    q.reset();
    g.open();
    EXPECT_TRUE(eventually([&] { return ran.load() == 101; }));
  }
}

// Many threads wait on one group at once; all return when it empties, and a
// timed wait returns at its deadline while it does not.
TEST(DispatchGroup, ManyWaitersAndDeadlines) {
  grouped_queue q(d::queue::kind::serial);
  EXPECT_TRUE(q.group->wait(std::chrono::steady_clock::now()));  // counts nothing
  gate g;
  auto blocker = [&] { g.pass(); };
  q.queue->submit(call(blocker));

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.group->wait(in(milliseconds(50))));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(50));

  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      q.group->wait();
      returned.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(returned.load(), 0);
  g.open();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(returned.load(), 8);
}

// ---- Timer sources ------------------------------------------------------------

struct SourceFixture : ::testing::Test {
  stdext::ref_count_ptr<d::queue> queue = d::queue::create(d::queue::kind::concurrent);
  std::atomic<int> fired{0};
  std::atomic<int> off_queue{0};
  stdext::ref_count_ptr<d::timer_source> source =
      d::timer_source::create(queue.get(),
                              stdext::task_record{[](void* c) {
                                                    auto* self = static_cast<SourceFixture*>(c);
                                                    if (d::queue::current() != self->queue.get())
                                                      self->off_queue.fetch_add(1);
                                                    self->fired.fetch_add(1);
                                                  },
                                                  this},
                              nullptr);
  void TearDown() override {
    source->cancel();
    EXPECT_EQ(off_queue.load(), 0);
  }
};

TEST_F(SourceFixture, OneShotFiresOnceAndNotBeforeItsTime) {
  source->schedule_once(in(milliseconds(10000)));
  const auto t0 = std::chrono::steady_clock::now();
  source->schedule_once(in(milliseconds(60)));
  std::this_thread::sleep_for(milliseconds(100));  // inactive: nothing yet
  EXPECT_EQ(fired.load(), 0);
  source->activate();  // the due firing comes now
  EXPECT_TRUE(eventually([&] { return fired.load() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(60));
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(fired.load(), 1);
}

TEST_F(SourceFixture, RepeatsUntilCancelled) {
  source->activate();
  source->schedule_repeating(std::chrono::steady_clock::now(), milliseconds(10));
  EXPECT_TRUE(eventually([&] { return fired.load() >= 5; }));
  source->cancel();
  const int at_cancel = fired.load();
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_LE(fired.load(), at_cancel + 1);  // one may have been running
  const int later = fired.load();
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(fired.load(), later);
}

TEST_F(SourceFixture, NewScheduleReplacesTheOld) {
  source->activate();
  source->schedule_repeating(in(milliseconds(100)), milliseconds(1));
  source->schedule_once(in(milliseconds(10000)));
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(fired.load(), 0);
  source->schedule_once(in(milliseconds(1)));
  EXPECT_TRUE(eventually([&] { return fired.load() == 1; }));
}

// The source is cancelled and released while its handler runs; the handler
// still finishes with a live source and a live `keep` (ASan sees a use after
// free otherwise), and `keep` goes once the source does.
TEST(DispatchSource, ReleasedSourceLivesUntilItsHandlerReturns) {
  struct state final : stdext::ref_counter<> {
    gate running, go_on;
    std::atomic<bool> done{false};
    std::atomic<bool>* destroyed = nullptr;
    ~state() override { *destroyed = true; }
  };
  std::atomic<bool> destroyed{false};
  stdext::ref_count_ptr<state> s(new state());
  s->destroyed = &destroyed;
  auto queue = d::queue::create(d::queue::kind::serial);
  auto source = d::timer_source::create(queue.get(),
                                        stdext::task_record{[](void* c) {
                                                              auto* s = static_cast<state*>(c);
                                                              s->running.open();
                                                              s->go_on.pass();
                                                              s->done = true;
                                                            },
                                                            s.get()},
                                        s.get());
  source->activate();
  source->schedule_repeating(std::chrono::steady_clock::now(), milliseconds(1));
  queue.reset();
  state* raw = s.get();
  s.reset();
  raw->running.pass();
  source->cancel();
  source.reset();
  EXPECT_FALSE(destroyed.load());
  raw->go_on.open();
  EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
}

// ---- Blocking workers -----------------------------------------------------------

struct SmallPool : ::testing::Test {
  void SetUp() override { d::pool::set_size(2); }
  void TearDown() override { d::pool::set_size(0); }
};

// With the only worker held, more queues become ready than the pool's ring
// holds; every one of them still runs once the worker is free.
TEST_F(SmallPool, MoreReadyQueuesThanTheRingHolds) {
  d::pool::set_size(1);
  auto group = d::group::create();
  auto holder = d::queue::create(d::queue::kind::serial, group.get());
  gate g;
  std::atomic<bool> held{false};
  auto hold = [&] {
    held = true;
    g.pass();
  };
  holder->submit(call(hold));
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  constexpr int n = 10000;
  std::vector<stdext::ref_count_ptr<d::queue>> queues(n);
  std::atomic<int> ran{0};
  auto count = [&] { ran.fetch_add(1); };
  for (auto& q : queues) {
    q = d::queue::create(d::queue::kind::serial, group.get());
    q->submit(call(count));
  }
  g.open();
  EXPECT_TRUE(group->wait(in(scaled(30000))));
  EXPECT_EQ(ran.load(), n);
}

// 64 functions each wait for a function queued behind them. With only two
// workers they finish because a worker blocked in a group wait is replaced.
TEST_F(SmallPool, WaitsForWorkQueuedBehindThemFinish) {
  constexpr int n = 64;
  grouped_queue outer(d::queue::kind::concurrent);
  struct job {
    grouped_queue inner{d::queue::kind::serial};
    std::atomic<bool> inner_ran{false};
    bool saw_inner = false;
  };
  std::vector<job> jobs(n);
  for (job& j : jobs) {
    outer.queue->submit(stdext::task_record{
        [](void* c) {
          auto* j = static_cast<job*>(c);
          j->inner.queue->submit(stdext::task_record{[](void* c) { static_cast<job*>(c)->inner_ran = true; }, j});
          j->inner.group->wait();
          j->saw_inner = j->inner_ran.load();
        },
        &j});
  }
  ASSERT_TRUE(outer.group->wait(in(scaled(30000))));
  for (const job& j : jobs) EXPECT_TRUE(j.saw_inner);
}

// Every worker, and more, blocks reading an empty pipe; work scheduled then
// still runs. Announced blocks (a blocking_scope) are replaced at once; a
// plain read(2) the pool cannot see is found by the progress watch.
TEST_F(SmallPool, WorkRunsWhileEveryWorkerBlocksInARead) {
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "blocking_scope" : "plain read");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    constexpr int readers = 4;
    grouped_queue q(d::queue::kind::concurrent);
    std::atomic<int> reading{0};
    std::atomic<int> read_ok{0};
    auto reader = [&] {
      char c;
      reading.fetch_add(1);
      if (announced) {
        const d::blocking_scope blocked;
        if (read(fds[0], &c, 1) == 1) read_ok.fetch_add(1);
      } else if (read(fds[0], &c, 1) == 1) {
        read_ok.fetch_add(1);
      }
    };
    for (int i = 0; i < readers; ++i) q.queue->submit(call(reader));
    // Both workers are blocked (a worker's share may hold further readers
    // behind the one it runs).
    ASSERT_TRUE(eventually([&] { return reading.load() >= 2; }));

    std::atomic<bool> ran{false};
    auto probe = [&] { ran = true; };
    grouped_queue other(d::queue::kind::serial);
    other.queue->submit(call(probe));
    EXPECT_TRUE(eventually([&] { return ran.load(); }));

    ASSERT_EQ(write(fds[1], "abcd", readers), readers);
    EXPECT_TRUE(q.group->wait(in(scaled(10000))));
    EXPECT_EQ(read_ok.load(), readers);
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
