// SPDX-License-Identifier: MIT
#include "stdext/ref_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Counts destructions so each test can tell exactly when an object went.
struct counted final : stdext::ref_counter<> {
  explicit counted(int* deaths) : deaths(deaths) {}
  ~counted() override { ++*deaths; }
  int* deaths;
};

struct weak_capable : stdext::ref_weak_counter<> {
  explicit weak_capable(std::atomic<int>* deaths) : deaths(deaths) {}
  ~weak_capable() override { deaths->fetch_add(1); }
  std::atomic<int>* deaths;
};

// Destroys itself later, on request, the way a loop hands its destruction to
// its own thread: while it waits, strong is 0.
struct deferred final : weak_capable {
  using weak_capable::weak_capable;
  void on_final_destroy() noexcept override { pending = true; }
  // Deletes only if nobody revived the object meanwhile.
  void finish() {
    pending = false;
    if (ref_count() == 0) delete this;
  }
  bool pending = false;
};

TEST(RefCount, StrongCountsAndFinalRelease) {
  int deaths = 0;
  auto* o = new counted(&deaths);
  EXPECT_EQ(o->ref_count(), 0);
  {
    stdext::ref_count_ptr<counted> p(o);
    EXPECT_EQ(o->add_ref(), 2);
    EXPECT_EQ(o->release(), 1);
    stdext::ref_count_ptr<counted> moved(std::move(p));
    EXPECT_FALSE(p);
    EXPECT_EQ(o->ref_count(), 1);
    stdext::ref_count_ptr<counted> copy = moved;
    EXPECT_EQ(o->ref_count(), 2);
    copy = moved;  // self-equal assignment keeps the count
    EXPECT_EQ(o->ref_count(), 2);
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(deaths, 1);

  stdext::ref_count_ptr<counted> empty;
  empty.reset();  // null pointers change nothing
  stdext::ref_weak_ptr<weak_capable> weak_empty;
  EXPECT_FALSE(weak_empty.lock());
}

TEST(RefCount, ControlBlockOutlivesObject) {
  std::atomic<int> deaths{0};
  auto* o = new weak_capable(&deaths);
  stdext::ref_count_ptr<weak_capable> strong(o);
  stdext::ref_weak_ptr<weak_capable> weak(o);
  auto* block = o->ctrl();
  EXPECT_EQ(block->ref_count(), 2);  // the object's own reference and the weak one
  EXPECT_EQ(weak.lock().get(), o);
  strong.reset();
  EXPECT_EQ(deaths.load(), 1);
  EXPECT_EQ(block->ref_count(), 1);  // the block waits for the last weak pointer
  EXPECT_FALSE(weak.lock());
  EXPECT_TRUE(weak.expired());
}

TEST(RefCount, DeferredDestructionCanBeRevivedButNotLocked) {
  std::atomic<int> deaths{0};
  auto* o = new deferred(&deaths);
  stdext::ref_weak_ptr<weak_capable> weak(o);
  o->add_ref();
  o->release();
  ASSERT_TRUE(o->pending);
  EXPECT_EQ(o->ref_count(), 0);
  EXPECT_FALSE(weak.lock());
  EXPECT_EQ(o->ref_count(), 0);  // a refused lock leaves the count alone

  EXPECT_EQ(o->add_ref(), 1);  // add_ref still revives from 0
  o->finish();
  EXPECT_EQ(deaths.load(), 0);
  o->release();  // falls to 0 again: on_final_destroy runs again
  ASSERT_TRUE(o->pending);
  o->finish();
  EXPECT_EQ(deaths.load(), 1);
}

// lock() racing the final release: either lock wins and the object stays alive
// until that reference goes, or it returns null. It never hands out an object
// whose count had reached zero (TSan and ASan watch this).
TEST(RefCount, LockRacesFinalRelease) {
  constexpr int rounds = 20000;
  std::atomic<int> deaths{0};
  int locked = 0;
  for (int i = 0; i < rounds; ++i) {
    auto* o = new weak_capable(&deaths);
    o->add_ref();
    stdext::ref_weak_ptr<weak_capable> weak(o);
    std::atomic<bool> go{false};
    std::thread releaser([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      o->release();
    });
    go.store(true, std::memory_order_release);
    if (auto p = weak.lock()) {
      ++locked;
      EXPECT_GT(p->ref_count(), 0);
      EXPECT_EQ(p->deaths, &deaths);
    }
    releaser.join();
    EXPECT_FALSE(weak.lock());
  }
  EXPECT_EQ(deaths.load(), rounds);
  RecordProperty("lock_won", locked);
}

}  // namespace
