// SPDX-License-Identifier: MIT
// The workloads on Boost.Asio, written as its users write them: work goes to
// an io_context with post, timers are steady_timers, pools are a thread_pool
// with one thread per core and a strand on it. Asio has no coalescing async
// handle and no file reads on Linux without io_uring, so it offers neither.
// clang-format off
#include <utility>  // before asio: Boost 1.74's asio uses std::exchange without including it
#include <boost/asio.hpp>
// clang-format on

#include "bench_common.h"

namespace {

using namespace bench;
namespace asio = boost::asio;
using work_guard = asio::executor_work_guard<asio::io_context::executor_type>;

void post(const options& o, const char* name, int producers) {
  const bool many = producers > 4;  // as in bench_davevar: post_14p splits its tasks, in ns per task
  const long long per = many ? scaled(kManyPostTasks, o, producers) / producers : scaled(kPostTasks, o);
  asio::io_context io(1);
  work_guard guard(io.get_executor());
  countdown c;
  c.total = per * producers;
  c.context = &io;
  c.on_done = [](void* io) { static_cast<asio::io_context*>(io)->stop(); };
  std::thread consumer([&] { io.run(); });
  double t0 = run_producers(producers, [&](int) {
    for (long long i = 0; i < per; ++i) asio::post(io, [&c] { tiny_task(&c); });
  });
  consumer.join();
  check_count(name, "tasks run", c.ran, c.total);
  if (many)
    report(name, "asio", (c.finished_at - t0) * 1e9 / static_cast<double>(c.total), "ns/task");
  else
    report(name, "asio", (c.finished_at - t0) * 1e3, "ms");
}

void steady(const options& o, const char* name, double rate) {
  asio::io_context io(1);
  work_guard guard(io.get_executor());
  steady_run r(o, rate);
  r.context = &io;
  r.on_done = [](void* io) { static_cast<asio::io_context*>(io)->stop(); };
  std::thread consumer([&] { io.run(); });
  steady_produce(r, rate, [&](void (*fn)(void*), void* arg) { asio::post(io, [fn, arg] { fn(arg); }); });
  consumer.join();
  steady_report(name, "asio", r);
}

void pingpong(const options& o) {
  struct game {
    asio::io_context a{1}, b{1};
    long long trips = 0, total = 0;
    double finished_at = 0;
    void ping() {
      if (++trips == total) {
        finished_at = now_s();
        a.stop();
        b.stop();
      } else {
        asio::post(b, [this] { pong(); });
      }
    }
    void pong() {
      asio::post(a, [this] { ping(); });
    }
  } g;
  g.total = scaled(kPingpongTrips, o);
  work_guard ga(g.a.get_executor()), gb(g.b.get_executor());
  std::thread ta([&] { g.a.run(); });
  std::thread tb([&] { g.b.run(); });
  double t0 = now_s();
  asio::post(g.b, [&g] { g.pong(); });
  ta.join();
  tb.join();
  check_count("pingpong", "round trips", g.trips, g.total);
  report("pingpong", "asio", (g.finished_at - t0) / static_cast<double>(g.total) * 1e6, "us");
}

void socket_pingpong(const options& o) {
  socket_game g(scaled(kSocketTrips, o));
  struct side {
    asio::io_context io{1};
    asio::posix::stream_descriptor sd;
    bool (socket_game::*ready)();
    socket_game* game;
    side(int fd, bool (socket_game::*r)(), socket_game* gm) : sd(io, ::dup(fd)), ready(r), game(gm) {}
    void wait() {
      sd.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
        if (!ec && (game->*ready)()) wait();  // otherwise nothing is left and run() returns
      });
    }
  } a(g.fd[0], &socket_game::a_ready, &g), b(g.fd[1], &socket_game::b_ready, &g);
  a.wait();
  b.wait();
  std::thread ta([&] { a.io.run(); });
  std::thread tb([&] { b.io.run(); });
  g.serve();
  ta.join();
  tb.join();
  g.report_result("asio");
}

void timers_arm(const options& o, const char* name, long long full) {
  const long long n = scaled(full, o);
  asio::io_context io(1);
  std::vector<asio::steady_timer> timers;
  timers.reserve(n);
  for (long long i = 0; i < n; ++i) timers.emplace_back(io);
  long long fired = 0, aborted = 0;
  double t0 = now_s();
  for (long long i = 0; i < n; ++i) {
    timers[i].expires_after(std::chrono::milliseconds(10'000 + i));
    timers[i].async_wait([&](const boost::system::error_code& ec) { ++(ec ? aborted : fired); });
  }
  for (auto& t : timers) t.cancel();
  io.run();  // the cancelled waits complete here, as every asio user must let them
  double elapsed = now_s() - t0;
  check_count(name, "timers fired", fired, 0);
  check_count(name, "waits cancelled", aborted, n);
  report(name, "asio", elapsed * 1e3, "ms");
}

void timers_fire(const options& o) {
  const long long n = scaled(kTimersFire, o);
  asio::io_context io(1);
  std::vector<asio::steady_timer> timers;
  timers.reserve(n);
  long long fired = 0;
  for (long long i = 0; i < n; ++i) {
    timers.emplace_back(io, std::chrono::milliseconds(1));
    timers.back().async_wait([&](const boost::system::error_code& ec) {
      if (!ec) ++fired;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every timer is due
  double t0 = now_s();
  io.run();  // returns when no wait is left
  double elapsed = now_s() - t0;
  check_count("timers_fire", "timers fired", fired, n);
  report("timers_fire", "asio", elapsed * 1e3, "ms");
}

void pool_concurrent(const options& o) {
  const long long n = scaled(kPoolTasks, o);
  asio::thread_pool pool(cores());
  std::atomic<long long> ran{0};
  double t0 = now_s();
  for (long long i = 0; i < n; ++i) asio::post(pool, [&ran] { pool_task(&ran); });
  pool.join();  // returns once the pool has run out of work
  double elapsed = now_s() - t0;
  check_count("pool_concurrent", "tasks run", ran.load(), n);
  report("pool_concurrent", "asio", elapsed * 1e3, "ms");
}

void pool_scale(const options& o, const char* name, int submitters, long long work_ns) {
  const long long per = scaled(kPoolScaleTasks, o, submitters) / submitters;
  asio::thread_pool pool(cores());
  pool_work w;
  w.work_ns = work_ns;
  double t0 = run_producers(submitters, [&](int) {
    for (long long i = 0; i < per; ++i) asio::post(pool, [&w] { timed_task(&w); });
  });
  pool.join();  // returns once the pool has run out of work
  double elapsed = now_s() - t0;
  check_count(name, "tasks run", w.ran.load(), per * submitters);
  report(name, "asio", elapsed * 1e9 / static_cast<double>(per * submitters), "ns/task");
}

// mem_*: objects made one by one, each waiting, as an asio user keeps them;
// asio has no coalescing async handle, so no mem_async.
void mem_timer(const options& o) {
  const long long n = scaled(kMemoryHandles, o);
  asio::io_context io(1);
  std::vector<asio::steady_timer*> timers(n);
  long long fired = 0, aborted = 0;
  double per = rss_per_object("mem_timer", n, [&](long long i) {
    timers[i] = new asio::steady_timer(io, std::chrono::milliseconds(10'000 + i));
    timers[i]->async_wait([&](const boost::system::error_code& ec) { ++(ec ? aborted : fired); });
  });
  for (auto* t : timers) t->cancel();
  io.run();
  for (auto* t : timers) delete t;
  check_count("mem_timer", "timers fired", fired, 0);
  check_count("mem_timer", "waits cancelled", aborted, n);
  report("mem_timer", "asio", per, "B/timer");
}

void mem_watch(const options& o) {
  readable_fds fds("mem_watch", scaled(kMemoryWatches, o));
  const long long n = fds.size();
  asio::io_context io(1);
  std::vector<asio::posix::stream_descriptor*> watches(n);
  long long told = 0;
  double per = rss_per_object("mem_watch", n, [&](long long i) {
    watches[i] = new asio::posix::stream_descriptor(io, fds[i]);
    watches[i]->async_wait(asio::posix::stream_descriptor::wait_read, [&](const boost::system::error_code& ec) {
      if (!ec) ++told;
    });
  });
  io.run();  // returns once every wait is done
  for (auto* w : watches) {
    w->release();  // the descriptors stay readable_fds' to close
    delete w;
  }
  check_count("mem_watch", "watches told", told, n);
  report("mem_watch", "asio", per, "B/watch");
}

void pool_serial(const options& o) {
  const long long n = scaled(kPoolTasks, o);
  asio::thread_pool pool(cores());
  auto strand = asio::make_strand(pool);
  long long ran = 0;  // the strand serialises the tasks: no atomic needed
  std::atomic<bool> overlapped{false};
  std::atomic<bool> inside{false};
  double t0 = now_s();
  for (long long i = 0; i < n; ++i)
    asio::post(strand, [&] {
      if (inside.exchange(true, std::memory_order_acquire)) overlapped = true;
      ++ran;
      inside.store(false, std::memory_order_release);
    });
  pool.join();
  double elapsed = now_s() - t0;
  if (overlapped) fail("pool_serial", "two tasks of the strand overlapped");
  check_count("pool_serial", "tasks run", ran, n);
  report("pool_serial", "asio", elapsed * 1e3, "ms");
}

void memory(const options& o) {
  const long long n = scaled(kMemoryTasks, o);
  asio::io_context io(1);
  countdown c;
  c.total = n;
  c.context = &io;
  c.on_done = [](void*) {};
  long long before = rss_bytes();
  for (long long i = 0; i < n; ++i) asio::post(io, [&c] { tiny_task(&c); });
  long long grown = rss_bytes() - before;
  io.run();
  check_count("memory", "tasks run", c.ran, n);
  report("memory", "asio", static_cast<double>(grown) / static_cast<double>(n), "B/task");
}

}  // namespace

int main(int argc, char** argv) {
  return bench::main(argc, argv,
                     {
                         {"post_1p", [](const options& o) { post(o, "post_1p", 1); }},
                         {"post_4p", [](const options& o) { post(o, "post_4p", 4); }},
                         {"post_14p", [](const options& o) { post(o, "post_14p", 14); }},
                         {"pingpong", pingpong},
                         {"socket_pingpong", socket_pingpong},
                         {"timers_arm", [](const options& o) { timers_arm(o, "timers_arm", kTimersArm); }},
                         {"timers_arm_1m", [](const options& o) { timers_arm(o, "timers_arm_1m", kTimersArmMany); }},
                         {"timers_fire", timers_fire},
                         {"pool_concurrent", pool_concurrent},
                         {"pool_0us_1s", [](const options& o) { pool_scale(o, "pool_0us_1s", 1, 0); }},
                         {"pool_0us_8s", [](const options& o) { pool_scale(o, "pool_0us_8s", 8, 0); }},
                         {"pool_1us_1s", [](const options& o) { pool_scale(o, "pool_1us_1s", 1, 1000); }},
                         {"pool_1us_8s", [](const options& o) { pool_scale(o, "pool_1us_8s", 8, 1000); }},
                         {"pool_serial", pool_serial},
                         {"memory", memory},
                         {"steady_1k", [](const options& o) { steady(o, "steady_1k", 1e3); }},
                         {"steady_100k", [](const options& o) { steady(o, "steady_100k", 1e5); }},
                         {"mem_timer", mem_timer},
                         {"mem_watch", mem_watch},
                     });
}
