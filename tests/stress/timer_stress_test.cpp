// SPDX-License-Identifier: MIT
// Timer churn: random start / stop / restart / free operations on the loop's
// own thread, checked against a model of which timers are armed: a timer
// fires only while armed, never early, and every armed one-shot fires.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "stress_util.h"

namespace {

using stress::sized;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Declared ahead because churn stores these models by value while each model points back to its
// churn; the vector only needs the complete type once its members are used.
struct timer_model;

struct churn {
  gy_loop_opaque* loop = nullptr;
  // Sized once before any operation: each live timer keeps a pointer to its element, which a later
  // reallocation would leave dangling.
  std::vector<timer_model> timers;
  // Equals the number of models that are armed and not repeating; draining waits for it to reach
  // zero.
  long armed_one_shots = 0;
  long faults = 0;
  long fired = 0;
};

struct timer_model {
  churn* c = nullptr;
  gy_timer_opaque* timer = nullptr;
  bool armed = false, repeating = false;
  clock_type::time_point start;
  unsigned long long timeout = 0, repeat = 0;
  long fires = 0;
};

void fired(gy_timer_opaque* t) {
  const auto now = clock_type::now();
  auto* m = static_cast<timer_model*>(gy_timer_get_data(t));
  churn* c = m->c;
  ++c->fired;
  // Stopping, freeing or a one-shot's single firing clears armed, so a late or second callback is
  // counted here as a fault.
  if (gy_loop_current() != c->loop || m->timer != t || !m->armed) {
    ++c->faults;
    ADD_FAILURE() << "a timer fired while not armed";
    return;
  }
  // With timeout 3 and repeat 2, firings are due no earlier than 3, 5 and 7 ms after start. This
  // is a lower bound only; lateness is not a fault.
  const auto due = m->start + milliseconds(m->timeout + m->repeat * static_cast<unsigned long long>(m->fires));
  if (now < due) {
    ++c->faults;
    ADD_FAILURE() << "fired " << std::chrono::duration_cast<std::chrono::microseconds>(due - now).count()
                  << " us early (timeout " << m->timeout << ", repeat " << m->repeat << ", firing " << m->fires << ")";
  }
  ++m->fires;
  if (!m->repeating) {
    m->armed = false;
    --c->armed_one_shots;
  }
}

// Needs the old repeating flag to keep the count right, so it must run before that flag is
// overwritten. A second call changes nothing.
void disarm(timer_model& m) {
  if (m.armed && !m.repeating) --m.c->armed_one_shots;
  m.armed = false;
}

void start(timer_model& m, unsigned long long timeout, unsigned long long repeat) {
  disarm(m);
  m.armed = true;
  m.repeating = repeat != 0;
  m.timeout = timeout;
  m.repeat = repeat;
  m.fires = 0;
  if (!m.repeating) ++m.c->armed_one_shots;
  // Read before the timer is started, so the modelled due time cannot lie after the real one;
  // reading it afterwards could make a punctual firing look early.
  m.start = clock_type::now();
  gy_timer_start(m.timer, &fired, timeout, repeat);
}

// One random operation on one of the timers.
void operate(churn& c, std::mt19937& rng) {
  timer_model& m = c.timers[rng() % c.timers.size()];
  // A slot emptied by the free case gets a new timer the next time it is picked.
  if (m.timer == nullptr) {
    m.timer = gy_timer_create(c.loop);
    gy_timer_set_data(m.timer, &m);
  }
  switch (rng() % 8) {
    case 0:
    case 1:
    case 2:
      start(m, rng() % 4, 0);  // also restarts an armed timer
      break;
    case 3:
      // The added 1 keeps repeat nonzero, since zero means one-shot in the model.
      start(m, rng() % 4, 1 + rng() % 3);
      break;
    case 4:
    case 5:
      disarm(m);
      gy_timer_stop(m.timer);
      break;
    case 6:
      disarm(m);
      gy_timer_free(m.timer);
      m.timer = nullptr;
      break;
    case 7:
      break;  // let time pass
  }
}

// Lets armed one-shots fire: they all must, within a generous bound.
template <class Pump>
void drain(churn& c, Pump pump) {
  // Repeating timers are not in the count and would go on firing throughout the wait, so they are
  // stopped first.
  for (auto& m : c.timers) {
    if (m.timer && m.armed && m.repeating) {
      disarm(m);
      gy_timer_stop(m.timer);
    }
  }
  const auto deadline = clock_type::now() + testing_util::scaled(10000);
  while (c.armed_one_shots > 0 && clock_type::now() < deadline) pump();
  EXPECT_EQ(c.armed_one_shots, 0) << "armed one-shot timers never fired";
}

// Leaves the armed flags and the count as they are, so the model is not fit for further operations
// afterwards.
void free_all(churn& c) {
  for (auto& m : c.timers) {
    if (m.timer) gy_timer_free(m.timer);
    m.timer = nullptr;
  }
}

// The loop, the model and every operation stay on the host thread, which is why churn can use
// plain fields.
TEST(StressTimer, ChurnOnAnIoLoopMatchesTheModel) {
  const long ops = sized(100000, 5000);
  std::thread host([ops] {
    churn c;
    c.loop = gy_loop_create(loop_io);
    ASSERT_NE(c.loop, nullptr);
    c.timers.resize(64);
    for (auto& m : c.timers) m.c = &c;
    std::mt19937 rng(2026);
    auto pump = [&] { gy_loop_run_once(c.loop); };
    for (long i = 1; i <= ops; ++i) {
      operate(c, rng);
      if (i % 16 == 0) pump();
      if (i % 5000 == 0) drain(c, pump);
    }
    drain(c, pump);
    free_all(c);
    EXPECT_EQ(c.faults, 0);
    // A floor against a run that passes because hardly anything fired: 100000 operations need more
    // than 5000 firings.
    EXPECT_GT(c.fired, ops / 20);
    EXPECT_EQ(gy_loop_release(c.loop), 0);
  });
  host.join();
}

// The same on a serial fiber loop, whose tasks and timer firings never
// overlap: the operations run in tasks on its queue.
struct fiber_batch {
  churn* c;
  std::mt19937* rng;
  int ops;
  std::atomic<bool>* done;
};

TEST(StressTimer, ChurnOnASerialFiberLoopMatchesTheModel) {
  const long batches = sized(200, 20);
  churn c;
  c.loop = gy_fiber_create(loop_serial);
  ASSERT_NE(c.loop, nullptr);
  c.timers.resize(32);
  for (auto& m : c.timers) m.c = &c;
  std::mt19937 rng(7);
  for (long b = 0; b < batches; ++b) {
    std::atomic<bool> done{false};
    fiber_batch fb{&c, &rng, 50, &done};
    gy_loop_submit(
        c.loop,
        [](void* arg) {
          auto* fb = static_cast<fiber_batch*>(arg);
          for (int i = 0; i < fb->ops; ++i) operate(*fb->c, *fb->rng);
          // Must be the task's last use of the batch: once the flag is seen, the waiting thread
          // moves on and both objects go out of scope.
          fb->done->store(true);
        },
        &fb);
    ASSERT_TRUE(testing_util::eventually([&] { return done.load(); }));
    // Pauses of 0, 1 and 2 ms in turn let some timers come due between batches.
    std::this_thread::sleep_for(milliseconds(b % 3));
  }
  // Drain on the queue: firings happen there by themselves.
  std::atomic<long> left{-1};
  struct drain_arg {
    churn* c;
    std::atomic<long>* left;
  } da{&c, &left};
  auto count_left = [](void* arg) {
    auto* d = static_cast<drain_arg*>(arg);
    for (auto& m : d->c->timers) {
      if (m.timer && m.armed && m.repeating) {
        disarm(m);
        gy_timer_stop(m.timer);
      }
    }
    // Disarming repeating timers leaves this count alone, so the task can be submitted again until
    // the remaining one-shots have fired.
    d->left->store(d->c->armed_one_shots);
  };
  ASSERT_TRUE(testing_util::eventually([&] {
    // Reset on each try, so a count that has not run yet reads as -1 and cannot pass for zero.
    left = -1;
    gy_loop_submit(c.loop, count_left, &da);
    gy_fiber_wait(c.loop, -1);
    return left.load() == 0;
  }));
  // Freed in a task so that the timers and the model are still touched only on the queue; the wait
  // that follows lets this thread read the totals.
  gy_loop_submit(
      c.loop, [](void* arg) { free_all(*static_cast<churn*>(arg)); }, &c);
  gy_fiber_wait(c.loop, -1);
  EXPECT_EQ(c.faults, 0);
  EXPECT_GT(c.fired, 0);
  gy_loop_release(c.loop);
}

}  // namespace
