// SPDX-License-Identifier: MIT
// davevar's C++ interface (davevar.hpp) on the workloads that measure what it
// adds over the C calls: loop.post of a lambda (post_1p_cxx, beside
// gy_loop_submit in bench_davevar) and a coroutine's co_await resume_on round
// trip between two loops (pingpong_coro, beside the C pingpong).
#include <davevar.hpp>
#include <latch>

#include "bench_common.h"

namespace {

using namespace bench;

// An io loop running on a thread of its own until stopped.
class loop_thread {
 public:
  loop_thread() {
    std::latch ready(1);
    thread_ = std::thread([&] {
      loop_ = davevar::loop::create(davevar::loop_kind::io);
      ready.count_down();
      loop_.run();
      loop_ = {};
    });
    ready.wait();
  }
  const davevar::loop& loop() const { return loop_; }
  void join() { thread_.join(); }

 private:
  davevar::loop loop_;
  std::thread thread_;
};

void post_1p(const options& o) {
  const long long n = scaled(kPostTasks, o);
  countdown c;
  c.total = n;
  loop_thread consumer;
  c.on_done = [](void* l) { static_cast<const davevar::loop*>(l)->stop(); };
  c.context = const_cast<davevar::loop*>(&consumer.loop());
  double t0 = run_producers(1, [&](int) {
    for (long long i = 0; i < n; ++i) consumer.loop().post([&c] { tiny_task(&c); });
  });
  consumer.join();
  check_count("post_1p_cxx", "tasks run", c.ran, c.total);
  report("post_1p_cxx", "cxx", (c.finished_at - t0) * 1e3, "ms");
}

// The count is the frame's own, as the C pingpong's is its game's: counted
// on the caller's stack, beside the loops both sides read, it would move
// that cache line between the two threads on every round trip.
davevar::task<> rally(const davevar::loop& a, const davevar::loop& b, long long total, long long& trips,
                      double& finished_at) {
  co_await davevar::resume_on(a);
  long long done = 0;
  while (done < total) {
    co_await davevar::resume_on(b);
    co_await davevar::resume_on(a);
    ++done;
  }
  finished_at = now_s();
  trips = done;
  a.stop();
  b.stop();
}

void pingpong(const options& o) {
  const long long total = scaled(kPingpongTrips, o);
  long long trips = 0;
  double finished_at = 0;
  loop_thread a, b;
  double t0 = now_s();
  davevar::spawn(a.loop(), rally(a.loop(), b.loop(), total, trips, finished_at));
  a.join();
  b.join();
  check_count("pingpong_coro", "round trips", trips, total);
  report("pingpong_coro", "cxx", (finished_at - t0) / static_cast<double>(total) * 1e6, "us");
}

}  // namespace

int main(int argc, char** argv) {
  return bench::main(argc, argv, {{"post_1p_cxx", post_1p}, {"pingpong_coro", pingpong}});
}
