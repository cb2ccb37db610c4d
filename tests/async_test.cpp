// SPDX-License-Identifier: MIT
// Async handles on a loop that runs its tasks when told to; the same
// coalescing holds on every loop kind, which queues the handle through submit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/gy_async.h"
#include "davevar.h"
#include "test_util.h"

namespace {

using testing_util::assert_capture;
using testing_util::manual_loop;

struct AsyncOnLoop : ::testing::Test {
  stdext::ref_count_ptr<manual_loop> loop{new manual_loop};
  static inline std::atomic<int> calls{0};
  void SetUp() override { calls = 0; }
  static void count(gy_async_opaque*) { calls.fetch_add(1); }
};

TEST_F(AsyncOnLoop, PostsBeforeTheRunCoalesce) {
  gy_async_opaque* a = gy_async_create(loop->opaque(), count);
  EXPECT_EQ(gy_async_get_data(a), nullptr);
  gy_async_set_data(a, this);
  EXPECT_EQ(gy_async_get_data(a), this);

  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([a] {
      for (int i = 0; i < 1000; ++i) gy_async_post(a);
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(loop->run_pending(), 1u);  // reached submit once
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(loop->run_pending(), 0u);
  gy_async_free(a);
}

// A post from the callback or from an after-callback queues exactly one more
// run, in a later pass; a post from a before-callback is absorbed.
TEST_F(AsyncOnLoop, PostsDuringARun) {
  enum where { from_before, from_callback, from_after };
  struct row {
    where at;
    int runs_expected;
  };
  for (const row r : {row{from_before, 1}, row{from_callback, 2}, row{from_after, 2}}) {
    static where at;
    static gy_async_opaque* handle;
    static int runs;
    at = r.at;
    runs = 0;
    stdext::ref_count_ptr<manual_loop> l(new manual_loop);
    handle = gy_async_create(l->opaque(), [](gy_async_opaque* self) {
      if (++runs == 1 && at == from_callback) gy_async_post(self);
    });
    gy_loop_observer o{[](const gy_callback_info*, void*) -> void* {
                         if (runs == 0 && at == from_before) gy_async_post(handle);
                         return nullptr;
                       },
                       [](const gy_callback_info*, void*, void*) {
                         if (runs == 1 && at == from_after) gy_async_post(handle);
                       },
                       nullptr};
    gy_loop_add_observer(l->opaque(), &o);
    gy_async_post(handle);
    EXPECT_EQ(l->run_pending(), 1u);
    EXPECT_EQ(runs, 1);
    l->run_pending();
    l->run_pending();
    EXPECT_EQ(runs, r.runs_expected) << "post at " << r.at;
    gy_async_free(handle);
  }
}

TEST_F(AsyncOnLoop, FreeWhileQueuedSkipsTheCallbackButNotTheObservers) {
  static gy_callback_info seen;
  static int dispatches = 0;
  gy_loop_observer o{[](const gy_callback_info* info, void*) -> void* {
                       seen = *info;
                       ++dispatches;
                       return nullptr;
                     },
                     nullptr, nullptr};
  gy_loop_add_observer(loop->opaque(), &o);
  gy_async_opaque* a = gy_async_create(loop->opaque(), count);
  gy_async_post(a);
  gy_async_free(a);  // the queued run keeps the handle alive
  EXPECT_EQ(loop->run_pending(), 1u);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(dispatches, 1);
  EXPECT_EQ(seen.kind, gy_callback_async);
  EXPECT_EQ(seen.handle, static_cast<void*>(a));
  EXPECT_EQ(seen.callback, gyre::untyped(&gyre::gy_async_impl::nop));
}

// gy_async_free on another thread while the loop runs the handle: a free
// made while the before-callbacks run means the callback never starts; a free
// made while the callback runs returns only once it has returned.
TEST_F(AsyncOnLoop, FreeFromAnotherThreadDuringARun) {
  enum moment { in_before, in_callback };
  for (const moment at : {in_before, in_callback}) {
    struct state {
      moment at;
      std::atomic<bool> reached{false}, freeing{false}, freed{false};
      std::atomic<bool> called_after_free{false}, callback_returned{false};
    } st{at};
    gy_loop_observer o{[](const gy_callback_info*, void* data) -> void* {
                         auto* s = static_cast<state*>(data);
                         if (s->at == in_before) {
                           s->reached = true;
                           testing_util::eventually([s] { return s->freed.load(); });
                         }
                         return nullptr;
                       },
                       nullptr, &st};
    gy_observer_handle_opaque* h = gy_loop_add_observer(loop->opaque(), &o);
    gy_async_opaque* a = gy_async_create(loop->opaque(), [](gy_async_opaque* self) {
      auto* s = static_cast<state*>(gy_async_get_data(self));
      if (s->freed) s->called_after_free = true;
      if (s->at == in_callback) {
        s->reached = true;
        testing_util::eventually([s] { return s->freeing.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a free that does not wait returns now
        s->callback_returned = true;
      }
    });
    gy_async_set_data(a, &st);
    gy_async_post(a);
    std::thread runner([&] { loop->run_pending(); });
    ASSERT_TRUE(testing_util::eventually([&] { return st.reached.load(); }));
    st.freeing = true;
    gy_async_free(a);
    const bool returned_first = st.callback_returned.load();
    st.freed = true;
    runner.join();
    EXPECT_FALSE(st.called_after_free.load()) << "free during " << (at == in_before ? "before" : "callback");
    if (at == in_callback) {
      EXPECT_TRUE(returned_first);
    }
    gy_loop_remove_observer(loop->opaque(), h);
  }
}

// After the loop is gone a post does nothing (an assertion with loop_debug),
// and a run queued before it went calls nothing.
TEST_F(AsyncOnLoop, LoopGone) {
  for (int flags : {0, static_cast<int>(loop_debug)}) {
    assert_capture asserts;
    auto* l = new manual_loop(flags);
    l->add_ref();
    gy_async_opaque* queued = gy_async_create(l->opaque(), count);
    gy_async_opaque* idle = gy_async_create(l->opaque(), count);
    gy_async_post(queued);
    // Keep the queued run alive past the loop, as a loop destroyed with a
    // handle still queued on another loop kind would.
    stdext::ref_count_ptr<gyre::gy_task> run(gyre::gy_async_impl::from(queued));
    l->release();

    gy_async_post(idle);
    gy_async_set_data(idle, &flags);
    EXPECT_EQ(gy_async_get_data(idle), &flags);
    run->run();
    EXPECT_EQ(calls.load(), 0);
    const size_t expected_asserts = flags ? 2 : 0;  // the post and the orphaned run
    EXPECT_EQ(asserts.descriptions().size(), expected_asserts);
    for (const auto& d : asserts.descriptions()) EXPECT_EQ(d, "");
    gy_async_free(idle);
    gy_async_free(queued);
  }
}

// No post is ever lost: whatever interleaving, after the last post a run
// begins that sees every write made before it.
TEST_F(AsyncOnLoop, NoLostPosts) {
  constexpr int threads = 4, posts = 20000;
  static std::atomic<long> produced{0};
  static std::atomic<long> seen{0};
  produced = 0;
  seen = 0;
  gy_async_opaque* a = gy_async_create(loop->opaque(), [](gy_async_opaque*) {
    seen.store(produced.load(std::memory_order_relaxed), std::memory_order_relaxed);
  });
  std::atomic<bool> done{false};
  std::thread runner([&] {
    while (!done.load() || seen.load() != threads * long{posts}) {
      if (loop->run_pending() == 0) std::this_thread::yield();
    }
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([a] {
      for (int i = 0; i < posts; ++i) {
        produced.fetch_add(1, std::memory_order_relaxed);
        gy_async_post(a);
      }
    });
  }
  for (auto& p : posters) p.join();
  done = true;
  ASSERT_TRUE(testing_util::eventually([] { return seen.load() == threads * long{posts}; }));
  runner.join();
  gy_async_free(a);
}

// A post that finds a run queued returns without a lock or a write of its
// own, yet the run's callback sees what the poster wrote before it. Here the
// post is the only order between the write and the read (the runner learns
// of the post through a relaxed flag), so under ThreadSanitizer a fast path
// it cannot follow is reported as a race.
TEST_F(AsyncOnLoop, AQueuedRunSeesWhatAFastPostPublished) {
  static int written;  // plain: only the post orders it
  static std::vector<int> read;
  read.clear();
  gy_async_opaque* a = gy_async_create(loop->opaque(), [](gy_async_opaque*) { read.push_back(written); });
  for (int round = 1; round <= 20; ++round) {
    gy_async_post(a);  // queues the run the poster's post finds
    std::atomic<bool> posted{false};
    std::thread poster([&] {
      written = round;
      gy_async_post(a);
      posted.store(true, std::memory_order_relaxed);
    });
    while (!posted.load(std::memory_order_relaxed)) std::this_thread::yield();
    EXPECT_EQ(loop->run_pending(), 1u);
    poster.join();
  }
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i + 1;
  EXPECT_EQ(read, expected);
  gy_async_free(a);
}

}  // namespace

namespace {

// The same guarantee on a run-loop io loop driven by gy_loop_run on its own
// thread: the callback runs there, and after the last post a run sees the
// final count.
TEST(AsyncOnIoLoop, NoLostPostsAndCallbacksOnTheLoopThread) {
  constexpr int threads = 4, posts = 50000;
  struct shared {
    std::atomic<long> produced{0};
    std::atomic<long> seen{0};
    std::atomic<long> runs{0};
    std::thread::id loop_thread;
    std::atomic<bool> wrong_thread{false};
    gy_loop_opaque* loop = nullptr;
  } s;
  std::atomic<bool> ready{false};
  std::thread loop_thread([&] {
    s.loop = gy_loop_create(loop_io);
    s.loop_thread = std::this_thread::get_id();
    ready.store(true);
    gy_loop_run(s.loop);
    gy_loop_release(s.loop);
  });
  ASSERT_TRUE(testing_util::eventually([&] { return ready.load(); }));
  gy_async_opaque* a = gy_async_create(s.loop, [](gy_async_opaque* self) {
    auto* sh = static_cast<shared*>(gy_async_get_data(self));
    if (std::this_thread::get_id() != sh->loop_thread) sh->wrong_thread = true;
    sh->runs.fetch_add(1, std::memory_order_relaxed);
    sh->seen.store(sh->produced.load(std::memory_order_relaxed), std::memory_order_relaxed);
  });
  gy_async_set_data(a, &s);
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < posts; ++i) {
        s.produced.fetch_add(1, std::memory_order_relaxed);
        gy_async_post(a);
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_TRUE(testing_util::eventually([&] { return s.seen.load() == long{threads} * posts; }));
  EXPECT_FALSE(s.wrong_thread.load());
  EXPECT_LE(s.runs.load(), long{threads} * posts);
  gy_loop_stop(s.loop, 0);
  loop_thread.join();
  // The loop is gone: posting does nothing, the handle still frees cleanly.
  gy_async_post(a);
  gy_async_free(a);
}

// A handle posted again from its own callback is hot: on a thread loop each
// next run waits its pace on a timer, with the flag still set. Every run
// still comes (none is lost across the wait), none comes early, and what
// ends the handle or its loop during a wait is safe: a free from another
// thread or from the callback keeps the callback from running again, and a
// loop whose thread ends gives the waiting run's reference back (the leak
// checker of the sanitizer builds would see the handle otherwise).
TEST(AsyncOnIoLoop, AHotHandleWaitsItsPaceAndEndsCleanlyDuringAWait) {
  using clock = std::chrono::steady_clock;
  enum ending { by_last_run, free_elsewhere, free_inside, thread_ends };
  for (const ending how : {by_last_run, free_elsewhere, free_inside, thread_ends}) {
    SCOPED_TRACE(how);
    struct shared {
      ending how;
      gy_loop_opaque* loop = nullptr;
      gy_async_opaque* async = nullptr;
      std::atomic<int> runs{0};
      std::atomic<bool> freed{false};
      std::atomic<bool> after_free{false};
      clock::time_point last{};
      clock::duration shortest = clock::duration::max();
    } s;
    s.how = how;
    constexpr int rounds = 20;
    std::atomic<bool> ready{false};
    std::thread loop_thread([&] {
      s.loop = gy_loop_create(loop_io);
      ready = true;
      gy_loop_run(s.loop);
      gy_loop_release(s.loop);
    });
    ASSERT_TRUE(testing_util::eventually([&] { return ready.load(); }));
    s.async = gy_async_create(s.loop, [](gy_async_opaque* self) {
      auto* sh = static_cast<shared*>(gy_async_get_data(self));
      if (sh->freed) sh->after_free = true;
      const clock::time_point now = clock::now();
      if (sh->runs > 0) sh->shortest = std::min(sh->shortest, now - sh->last);
      sh->last = now;
      if (sh->runs.fetch_add(1) + 1 == rounds) {
        gy_async_post(self);  // the run that waits when the handle ends
        if (sh->how == free_inside) {
          gy_async_free(self);
          sh->freed = true;
        } else if (sh->how == thread_ends) {
          gy_loop_stop(sh->loop, 0);
        }
        return;
      }
      if (sh->runs < rounds) gy_async_post(self);
    });
    gy_async_set_data(s.async, &s);
    gy_async_post(s.async);
    ASSERT_TRUE(testing_util::eventually([&] { return s.runs.load() >= rounds; }));
    if (how == free_elsewhere) {
      gy_async_free(s.async);
      s.freed = true;
    } else if (how == by_last_run) {
      EXPECT_TRUE(testing_util::eventually([&] { return s.runs.load() == rounds + 1; }));
    }
    if (how != thread_ends) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a late callback's chance
      gy_loop_stop(s.loop, 0);
    }
    loop_thread.join();
    EXPECT_GE(s.shortest, gyre::gy_async_impl::hot_pace);
    EXPECT_FALSE(s.after_free.load());
    if (how == by_last_run || how == thread_ends) gy_async_free(s.async);
  }
}

}  // namespace
