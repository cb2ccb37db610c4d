// SPDX-License-Identifier: MIT
// The queue of a thread loop's submitted tasks, on segments small enough that
// every test crosses many of them: the order its posters rely on, the holes a
// fork leaves, and its close.
#include "platform/post_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using testing_util::scaled;

// A value that counts its destruction while it holds its counter.
struct counted {
  std::atomic<int>* destroyed = nullptr;
  int poster = 0;
  int seq = 0;
  uint64_t returned_before = 0;  // posts that had returned, on any thread, when this one began

  counted(std::atomic<int>* d, int p, int s, uint64_t r) noexcept
      : destroyed(d), poster(p), seq(s), returned_before(r) {}
  counted(counted&& o) noexcept
      : destroyed(std::exchange(o.destroyed, nullptr)),
        poster(o.poster),
        seq(o.seq),
        returned_before(o.returned_before) {}
  counted& operator=(counted&&) = delete;
  ~counted() {
    if (destroyed != nullptr) destroyed->fetch_add(1, std::memory_order_relaxed);
  }
};

using small_queue = gyre::platform::post_queue<counted, 4096, 2>;

void post(small_queue& q, counted&& v) {
  const auto c = q.claim_slot();
  ASSERT_TRUE(c);
  small_queue::publish(c, std::move(v));
}

// Takes what is published before the claimed end; returns how many.
template <class Fn>
int take_all(small_queue& q, Fn&& fn) {
  const uint64_t end = q.claimed_end();
  int n = 0;
  bool waiting;
  while (counted* v = q.front(end, waiting)) {
    fn(*v);
    q.pop();
    ++n;
  }
  return n;
}

// Posters race a consumer through hundreds of segments: every value comes
// once, each poster's in its order, and a value posted after other posts
// returned comes after all of them.
TEST(PostQueue, KeepsEachPostersOrderAndTheOrderOfReturnedPosts) {
  constexpr int posters = 8;
  const int per_poster = DAVEVAR_UNDER_VALGRIND() ? 2000 : 40000;
  small_queue q;
  std::atomic<uint64_t> returned{0};
  std::atomic<int> destroyed{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_poster; ++i) {
        post(q, counted(&destroyed, p, i, returned.load(std::memory_order_seq_cst)));
        returned.fetch_add(1, std::memory_order_seq_cst);
      }
    });
  }
  std::vector<int> next(posters, 0);
  uint64_t taken = 0;
  int out_of_order = 0, before_returned = 0;
  const auto deadline = std::chrono::steady_clock::now() + scaled(30000);
  while (taken < uint64_t{posters} * per_poster && std::chrono::steady_clock::now() < deadline) {
    const int n = take_all(q, [&](const counted& v) {
      if (v.seq != next[v.poster]) ++out_of_order;
      next[v.poster] = v.seq + 1;
      if (taken < v.returned_before) ++before_returned;
      ++taken;
    });
    if (n == 0) std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken, uint64_t{posters} * per_poster);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(before_returned, 0);
  EXPECT_EQ(destroyed.load(), posters * per_poster);
}

// A poster that claimed a slot and never published it (forked away in the
// parent) stops the consumer there until the child's repair makes the slot
// a hole; the values behind it, across a segment's end, then come in order.
TEST(PostQueue, ForkRepairSkipsASlotItsPosterNeverFilled) {
  std::atomic<int> destroyed{0};
  small_queue q;
  for (size_t i = 0; i + 1 < small_queue::capacity; ++i) post(q, counted(&destroyed, 0, static_cast<int>(i), 0));
  ASSERT_TRUE(q.claim_slot());  // the segment's last slot, left unfilled
  for (int i = 0; i < 3; ++i) post(q, counted(&destroyed, 1, i, 0));

  std::vector<std::pair<int, int>> seen;
  const auto note = [&](const counted& v) { seen.emplace_back(v.poster, v.seq); };
  EXPECT_EQ(take_all(q, note), static_cast<int>(small_queue::capacity) - 1);
  bool waiting = false;
  EXPECT_EQ(q.front(q.claimed_end(), waiting), nullptr);
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(q.claimed_beyond());

  q.repair_after_fork();
  seen.clear();
  EXPECT_EQ(take_all(q, note), 3);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {1, 2}}));
  EXPECT_FALSE(q.claimed_beyond());
}

// Closing destroys what is queued, waiting for a poster still filling its
// slot, and every later claim finds the queue closed, however many come. A
// queue destroyed unclosed destroys what it holds.
TEST(PostQueue, CloseAndDestructionReleaseWhatIsQueued) {
  std::atomic<int> destroyed{0};
  {
    small_queue q;
    for (int i = 0; i < 300; ++i) post(q, counted(&destroyed, 0, i, 0));
    const auto late = q.claim_slot();
    ASSERT_TRUE(late);
    std::thread filler([&] {
      std::this_thread::sleep_for(20ms);
      small_queue::publish(late, counted(&destroyed, 1, 0, 0));
    });
    EXPECT_EQ(q.close_and_drain(), 301u);
    filler.join();
    EXPECT_EQ(destroyed.load(), 301);
    // More refused claims than the tail word's count can hold.
    for (int i = 0; i < (1 << 21); ++i) ASSERT_FALSE(q.claim_slot());
    EXPECT_FALSE(q.claimed_beyond());
  }
  destroyed = 0;
  {
    small_queue q;
    for (int i = 0; i < 500; ++i) post(q, counted(&destroyed, 0, i, 0));
    take_all(q, [](const counted&) {});
    for (int i = 0; i < 200; ++i) post(q, counted(&destroyed, 0, i, 0));
  }
  EXPECT_EQ(destroyed.load(), 700);
}

}  // namespace
