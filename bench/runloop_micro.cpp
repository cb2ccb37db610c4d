// SPDX-License-Identifier: MIT
// Micro-benchmarks of the run-loop loop through the C interface:
//   timers   start and stop cost with 100,000 timers armed on one io loop,
//            and of a restart from a task (inside a run);
//   burst    4 posters submitting to one io loop busy running them;
//   pingpong round trips of one task between two io loops.
// Usage: runloop_micro [timers|burst|pingpong]... (all by default). Built
// against an installed library:
//   c++ -std=c++20 -O2 runloop_micro.cpp $(pkg-config --cflags --libs davevar) -pthread
#include <davevar.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// Average over `ops`, which must not be zero: 2 ms spent on 100,000 operations gives 20 ns.
double ns_since(steady::time_point start, long ops) {
  return std::chrono::duration<double, std::nano>(steady::now() - start).count() / static_cast<double>(ops);
}

void nop(gy_timer_opaque*) {}

void timers() {
  constexpr int armed = 100000;
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  std::vector<gy_timer_opaque*> t(armed);
  std::mt19937_64 random(1);
  auto far = [&] { return 100000 + random() % 1000000; };  // never due during the run
  for (auto& timer : t) timer = gy_timer_create(loop);
  auto start = steady::now();
  for (auto* timer : t) gy_timer_start(timer, nop, far(), 0);
  std::printf("timers: first start of %d timers   %7.0f ns each\n", armed, ns_since(start, armed));
  start = steady::now();
  for (auto* timer : t) gy_timer_start(timer, nop, far(), 1000);
  std::printf("timers: restart with %d armed      %7.0f ns each\n", armed, ns_since(start, armed));
  start = steady::now();
  for (int i = 0; i < armed; i += 2) gy_timer_stop(t[i]);
  std::printf("timers: stop with %d armed         %7.0f ns each\n", armed, ns_since(start, armed / 2));
  // From a task, as a callback restarts its timeouts: inside a run.
  struct in_run {
    std::vector<gy_timer_opaque*>* t;
    std::vector<unsigned long long> timeouts;
    double ns;
  } r{&t, {}, 0};
  for (int i = 0; i < armed; ++i) r.timeouts.push_back(far());
  gy_loop_submit(
      loop,
      [](void* arg) {
        auto* r = static_cast<in_run*>(arg);
        const auto start = steady::now();
        for (size_t i = 0; i < r->t->size(); ++i) gy_timer_start((*r->t)[i], nop, r->timeouts[i], 0);
        r->ns = ns_since(start, static_cast<long>(r->t->size()));
      },
      &r);
  gy_loop_run_once(loop);
  std::printf("timers: restart inside a run           %7.0f ns each\n", r.ns);
  for (auto* timer : t) gy_timer_free(timer);
  gy_loop_release(loop);
}

struct burst_state {
  // Never reset: a second burst() in one process would find its target already reached.
  std::atomic<long> ran{0};
};
burst_state burst_counts;

void burst() {
  constexpr int posters = 4;
  constexpr long per_poster = 1000000;
  std::atomic<gy_loop_opaque*> loop{nullptr};
  std::thread host([&] {
    gy_loop_opaque* l = gy_loop_create(loop_io);
    // Publishing the pointer releases the waiting main thread, so posters may submit before
    // gy_loop_run has begun.
    loop = l;
    gy_loop_run(l);
    gy_loop_release(l);
  });
  while (loop.load() == nullptr) std::this_thread::yield();
  const auto start = steady::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&] {
      for (long i = 0; i < per_poster; ++i) {
        gy_loop_submit(
            loop.load(), [](void*) { burst_counts.ran.fetch_add(1, std::memory_order_relaxed); }, nullptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every submit has returned here, but tasks may still be queued; the second time below also
  // covers running them.
  const double post_s = std::chrono::duration<double>(steady::now() - start).count();
  while (burst_counts.ran.load() < posters * per_poster) std::this_thread::yield();
  const double all_s = std::chrono::duration<double>(steady::now() - start).count();
  gy_loop_stop(loop.load(), 0);
  host.join();
  std::printf("burst: %d posters x %ld: posted at %.1f M/s, all run at %.1f M/s\n", posters, per_poster,
              posters * per_poster / post_s / 1e6, posters * per_poster / all_s / 1e6);
}

// `left` counts single hops, two per round trip. Each thread fills its own entry of `loops` before
// the first hop is submitted.
struct pong_state {
  gy_loop_opaque* loops[2];
  std::atomic<long> left;
};
pong_state pong;

// The side number travels inside the pointer itself, and `1 - s` flips it. With `left` at 2, the
// first hop sees 2 and submits to the other side, the second sees 1 and stops both loops, so both
// threads can be joined.
void hop(void* side) {
  const auto s = reinterpret_cast<intptr_t>(side);
  if (pong.left.fetch_sub(1) <= 1) {
    gy_loop_stop(pong.loops[0], 0);
    gy_loop_stop(pong.loops[1], 0);
    return;
  }
  gy_loop_submit(pong.loops[1 - s], hop, reinterpret_cast<void*>(1 - s));
}

void pingpong() {
  constexpr long round_trips = 100000;
  pong.left = 2 * round_trips;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {
      pong.loops[s] = gy_loop_create(loop_io);
      gy_loop_add_ref(pong.loops[s]);  // the other side's reference for its submits
      // Counted only after the entry in `loops` is written, so once main sees 2 both pointers can
      // be used.
      ready.fetch_add(1);
      gy_loop_run(pong.loops[s]);
    });
  }
  while (ready.load() < 2) std::this_thread::yield();
  const auto start = steady::now();
  // A null argument is side 0, matching `loops[0]`.
  gy_loop_submit(pong.loops[0], hop, nullptr);
  for (auto& t : threads) t.join();
  std::printf("pingpong: %ld round trips between two io loops: %.2f us each\n", round_trips,
              ns_since(start, round_trips) / 1000.0);
  // One release for the creation and one for the added reference, after both threads have ended.
  for (auto* l : pong.loops) {
    gy_loop_release(l);
    gy_loop_release(l);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool all = argc < 2;
  // A name given twice still runs once, in main's order; an unknown name selects nothing.
  auto wanted = [&](const char* name) {
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], name) == 0) return true;
    }
    return all;
  };
  if (wanted("timers")) timers();
  if (wanted("burst")) burst();
  if (wanted("pingpong")) pingpong();
  return 0;
}
