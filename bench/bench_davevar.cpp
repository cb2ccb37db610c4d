// SPDX-License-Identifier: MIT
// The workloads on davevar, through its C interface only: io loops on their
// own threads driven by gy_loop_run, gy_loop_submit, async handles, timers,
// fiber loops and files with completions on an io loop.
#include <davevar.h>
#include <time.h>

#include <latch>

#include "bench_common.h"

namespace {

using namespace bench;

// An io loop on a thread of its own. `setup` runs on that thread before the
// loop runs, `teardown` after gy_loop_run has returned; the constructor
// returns once `setup` is done, so the loop may be used at once.
class loop_thread {
 public:
  loop_thread(const char* workload, std::function<void(gy_loop_opaque*)> setup = {},
              std::function<void(gy_loop_opaque*)> teardown = {}, std::function<void()> before_run = {}) {
    std::latch ready(1);
    thread_ = std::thread([&, workload, setup, teardown, before_run] {
      loop_ = gy_loop_create(loop_io);
      if (!loop_) fail(workload, "gy_loop_create(loop_io) returned null");
      if (setup) setup(loop_);
      ready.count_down();
      if (before_run) before_run();
      gy_loop_run(loop_);
      if (teardown) teardown(loop_);
      gy_loop_release(loop_);
    });
    ready.wait();
  }
  gy_loop_opaque* loop() const { return loop_; }
  void join() { thread_.join(); }

 private:
  gy_loop_opaque* loop_ = nullptr;
  std::thread thread_;
};

void stop_loop(void* loop) { gy_loop_stop(static_cast<gy_loop_opaque*>(loop), 0); }

// post_1p and post_4p post kPostTasks from each producer and give the time;
// post_14p splits kManyPostTasks among its producers and gives the time per
// task, which shows the growth beside post_1p (1M tasks: its ms read as ns).
void post(const options& o, const char* name, int producers) {
  const bool many = producers > 4;
  const long long per = many ? scaled(kManyPostTasks, o, producers) / producers : scaled(kPostTasks, o);
  countdown c;
  c.total = per * producers;
  c.on_done = stop_loop;
  loop_thread consumer(name);
  c.context = consumer.loop();
  double t0 = run_producers(producers, [&](int) {
    for (long long i = 0; i < per; ++i) gy_loop_submit(consumer.loop(), tiny_task, &c);
  });
  consumer.join();
  check_count(name, "tasks run", c.ran, c.total);
  if (many)
    report(name, "davevar", (c.finished_at - t0) * 1e9 / static_cast<double>(c.total), "ns/task");
  else
    report(name, "davevar", (c.finished_at - t0) * 1e3, "ms");
}

struct game {
  gy_loop_opaque *a = nullptr, *b = nullptr;
  long long trips = 0, total = 0;
  double finished_at = 0;
};

void pong(void* arg);

void ping(void* arg) {
  auto* g = static_cast<game*>(arg);
  if (++g->trips == g->total) {
    g->finished_at = now_s();
    gy_loop_stop(g->a, 0);
    gy_loop_stop(g->b, 0);
  } else {
    gy_loop_submit(g->b, pong, g);
  }
}

void pong(void* arg) { gy_loop_submit(static_cast<game*>(arg)->a, ping, arg); }

void pingpong(const options& o, const char* name) {
  game g;
  g.total = scaled(kPingpongTrips, o);
  loop_thread a(name), b(name);
  g.a = a.loop();
  g.b = b.loop();
  double t0 = now_s();
  gy_loop_submit(g.b, pong, &g);
  a.join();
  b.join();
  check_count(name, "round trips", g.trips, g.total);
  report(name, "davevar", (g.finished_at - t0) / static_cast<double>(g.total) * 1e6, "us");
}

// Each side stops watching and ends its loop once it is done.
template <bool (socket_game::*ready)()>
void socket_side(gy_watch_opaque* watch, int, void* data) {
  if ((static_cast<socket_game*>(data)->*ready)()) return;
  gy_watch_free(watch);
  gy_loop_stop(gy_loop_current(), 0);
}

void socket_pingpong(const options& o) {
  socket_game g(scaled(kSocketTrips, o));
  auto watch = [&g](int end, void (*callback)(gy_watch_opaque*, int, void*)) {
    return [&g, end, callback](gy_loop_opaque* loop) {
      gy_watch_opaque* w = gy_watch_create(loop, g.fd[end], watch_readable);
      if (!w || gy_watch_start(w, callback, &g) != 0) fail("socket_pingpong", "cannot watch the socket");
    };
  };
  loop_thread a("socket_pingpong", watch(0, socket_side<&socket_game::a_ready>));
  loop_thread b("socket_pingpong", watch(1, socket_side<&socket_game::b_ready>));
  g.serve();
  a.join();
  b.join();
  g.report_result("davevar");
}

struct async_state {
  post_counter counters[kAsyncProducers];
  long long total = 0, runs = 0;
  gy_async_opaque* async = nullptr;
};

void async_ran(gy_async_opaque* async) {
  auto* s = static_cast<async_state*>(gy_async_get_data(async));
  ++s->runs;
  long long seen = 0;
  for (auto& c : s->counters) seen += c.posted.load(std::memory_order_acquire);
  if (seen == s->total) gy_loop_stop(gy_loop_current(), 0);
}

void async_coalesce(const options& o) {
  const long long per = scaled(kAsyncPosts, o);
  async_state s;
  s.total = per * kAsyncProducers;
  loop_thread consumer(
      "async_coalesce",
      [&](gy_loop_opaque* loop) {
        s.async = gy_async_create(loop, async_ran);
        gy_async_set_data(s.async, &s);
      },
      [&](gy_loop_opaque*) { gy_async_free(s.async); });
  double t0 = run_producers(kAsyncProducers, [&](int i) {
    for (long long n = 1; n <= per; ++n) {
      s.counters[i].posted.store(n, std::memory_order_release);
      gy_async_post(s.async);
    }
  });
  double elapsed = now_s() - t0;
  consumer.join();  // returns only once a run has seen every post
  if (s.runs < 1 || s.runs > s.total) fail("async_coalesce", "callback runs out of range: " + std::to_string(s.runs));
  report("async_coalesce", "davevar", static_cast<double>(s.total) / elapsed / 1e6, "Mposts/s");
}

struct timer_state {
  long long fired = 0, total = 0;
  double finished_at = 0;
};

void count_firing(gy_timer_opaque* timer) {
  auto* s = static_cast<timer_state*>(gy_timer_get_data(timer));
  if (++s->fired == s->total) {
    s->finished_at = now_s();
    gy_loop_stop(gy_loop_current(), 0);
  }
}

void timers_arm(const options& o, const char* name, long long full) {
  const long long n = scaled(full, o);
  timer_state s;
  double elapsed = 0;
  // Everything happens on the loop's thread before the loop runs; the run
  // that follows would fire any timer left armed by mistake.
  loop_thread t(name, [&](gy_loop_opaque* loop) {
    std::vector<gy_timer_opaque*> timers(n);
    for (auto& timer : timers) {
      timer = gy_timer_create(loop);
      gy_timer_set_data(timer, &s);
    }
    double t0 = now_s();
    for (long long i = 0; i < n; ++i) gy_timer_start(timers[i], count_firing, 10'000 + i, 0);
    for (auto* timer : timers) gy_timer_stop(timer);
    elapsed = now_s() - t0;
    gy_loop_run_once(loop);
    for (auto* timer : timers) gy_timer_free(timer);
    gy_loop_stop(loop, 0);
  });
  t.join();
  check_count(name, "timers fired", s.fired, 0);
  report(name, "davevar", elapsed * 1e3, "ms");
}

void timers_fire(const options& o) {
  const long long n = scaled(kTimersFire, o);
  timer_state s;
  s.total = n;
  std::vector<gy_timer_opaque*> timers(n);
  double t0 = 0;
  loop_thread t(
      "timers_fire",
      [&](gy_loop_opaque* loop) {
        for (auto& timer : timers) {
          timer = gy_timer_create(loop);
          gy_timer_set_data(timer, &s);
          gy_timer_start(timer, count_firing, 1, 0);
        }
      },
      [&](gy_loop_opaque*) {
        for (auto* timer : timers) gy_timer_free(timer);
      },
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every timer is due
        t0 = now_s();
      });
  t.join();
  double elapsed = s.finished_at - t0;
  check_count("timers_fire", "timers fired", s.fired, n);
  report("timers_fire", "davevar", elapsed * 1e3, "ms");
}

void pool(const options& o, const char* name, int flag) {
  const long long n = scaled(kPoolTasks, o);
  gy_loop_opaque* loop = gy_fiber_create(flag);
  if (!loop) fail(name, "gy_fiber_create returned null");
  std::atomic<long long> ran{0};
  double t0 = now_s();
  for (long long i = 0; i < n; ++i) gy_loop_submit(loop, pool_task, &ran);
  gy_fiber_wait(loop, -1);
  double elapsed = now_s() - t0;
  gy_loop_release(loop);
  check_count(name, "tasks run", ran.load(), n);
  report(name, "davevar", elapsed * 1e3, "ms");
}

// pool_*us_*s: tasks of `work_ns` each through a concurrent fiber loop from
// `submitters` threads, in ns per task from the common start to the last.
void pool_scale(const options& o, const char* name, int submitters, long long work_ns) {
  const long long per = scaled(kPoolScaleTasks, o, submitters) / submitters;
  gy_loop_opaque* loop = gy_fiber_create(loop_concurrent);
  if (!loop) fail(name, "gy_fiber_create returned null");
  pool_work w;
  w.work_ns = work_ns;
  double t0 = run_producers(submitters, [&](int) {
    for (long long i = 0; i < per; ++i) gy_loop_submit(loop, timed_task, &w);
  });
  gy_fiber_wait(loop, -1);
  double elapsed = now_s() - t0;
  gy_loop_release(loop);
  check_count(name, "tasks run", w.ran.load(), per * submitters);
  report(name, "davevar", elapsed * 1e9 / static_cast<double>(per * submitters), "ns/task");
}

// On a serial fiber loop the tasks must never overlap.
struct serial_state {
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  long long ran = 0;
};

void serial_task(void* arg) {
  auto* s = static_cast<serial_state*>(arg);
  if (s->inside.exchange(true, std::memory_order_acquire)) s->overlapped = true;
  ++s->ran;
  s->inside.store(false, std::memory_order_release);
}

void pool_serial(const options& o) {
  const long long n = scaled(kPoolTasks, o);
  gy_loop_opaque* loop = gy_fiber_create(loop_serial);
  if (!loop) fail("pool_serial", "gy_fiber_create returned null");
  serial_state s;
  double t0 = now_s();
  for (long long i = 0; i < n; ++i) gy_loop_submit(loop, serial_task, &s);
  gy_fiber_wait(loop, -1);
  double elapsed = now_s() - t0;
  gy_loop_release(loop);
  if (s.overlapped) fail("pool_serial", "two tasks of the serial loop overlapped");
  check_count("pool_serial", "tasks run", s.ran, n);
  report("pool_serial", "davevar", elapsed * 1e3, "ms");
}

struct file_reader {
  struct slot {
    file_reader* reader;
    long long pos;
    std::vector<unsigned char> data = std::vector<unsigned char>(kFileBlock);
  };
  gy_file_opaque* file = nullptr;
  read_plan plan;
  double finished_at = 0;
  std::vector<slot> slots = std::vector<slot>(kFileInFlight);

  void issue(slot* sl) {
    long long pos = plan.take();
    if (pos < 0) {
      if (plan.blocks_done == plan.blocks()) {
        finished_at = now_s();
        gy_loop_stop(gy_loop_current(), 0);
      }
      return;
    }
    sl->pos = pos;
    sl->reader = this;
    gy_buf_t buf{sl->data.data(), static_cast<size_t>(plan.length(pos)), sl};
    if (gy_file_pread(file, on_read, &buf, pos) != 0) fail("file_read", "gy_file_pread refused a read");
  }
  static void on_read(gy_file_opaque*, long long result, gy_buf_t* buf) {
    auto* sl = static_cast<slot*>(buf->data);
    if (buf->base != sl->data.data()) fail("file_read", "completion carries another buffer");
    sl->reader->plan.done("file_read", result, sl->data.data(), sl->pos);
    sl->reader->issue(sl);
  }
};

void file_read(const options& o) {
  read_file file(o);
  file_reader r;
  r.plan.size = file.size();
  double t0 = 0;
  loop_thread t(
      "file_read",
      [&](gy_loop_opaque* loop) {
        r.file = gy_file_open(loop, file.path().c_str(), file_flag_read);
        if (!r.file) fail("file_read", "gy_file_open failed: " + std::string(std::strerror(errno)));
        t0 = now_s();
        for (auto& sl : r.slots) r.issue(&sl);
      },
      [&](gy_loop_opaque*) { gy_file_close(r.file); });
  t.join();
  double elapsed = r.finished_at - t0;
  r.plan.verify("file_read");
  report("file_read", "davevar", static_cast<double>(r.plan.size) / elapsed / 1e6, "MB/s");
}

// Bytes per pending task: the loop's thread waits while the tasks pile up,
// then runs them all.
void memory(const options& o) {
  const long long n = scaled(kMemoryTasks, o);
  countdown c;
  c.total = n;
  c.on_done = stop_loop;
  std::atomic<bool> go{false};
  loop_thread t("memory", {}, {}, [&] {
    while (!go.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  c.context = t.loop();
  long long before = rss_bytes();
  for (long long i = 0; i < n; ++i) gy_loop_submit(t.loop(), tiny_task, &c);
  long long grown = rss_bytes() - before;
  go.store(true, std::memory_order_release);
  t.join();
  check_count("memory", "tasks run", c.ran, n);
  report("memory", "davevar", static_cast<double>(grown) / static_cast<double>(n), "B/task");
}

// A loop with nothing to do for kIdleSeconds: what it costs to wait.
void idle_loop(const options& o) {
  const double seconds = kIdleSeconds * o.scale;
  loop_thread t("idle_loop");
  const double cpu0 = cpu_s(), t0 = now_s();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = cpu_s() - cpu0, elapsed = now_s() - t0;
  gy_loop_submit(t.loop(), stop_loop, t.loop());
  t.join();
  report("idle_loop", "davevar", cpu * 1e3 / elapsed, "ms_cpu/s");
}

void steady(const options& o, const char* name, double rate) {
  steady_run r(o, rate);
  r.on_done = stop_loop;
  loop_thread t(name);
  r.context = t.loop();
  steady_produce(r, rate, [&](void (*fn)(void*), void* arg) { gy_loop_submit(t.loop(), fn, arg); });
  t.join();
  steady_report(name, "davevar", r);
}

// mem_*: what one handle costs, over many of them made on the loop's thread
// before it runs; the run that follows checks each handle works (a timer
// stopped never fires, each async handle posted once runs once, each watch of
// a readable descriptor is told).
void count_async(gy_async_opaque* async) {
  auto* s = static_cast<timer_state*>(gy_async_get_data(async));
  if (++s->fired == s->total) gy_loop_stop(gy_loop_current(), 0);
}

void count_watch(gy_watch_opaque* watch, int, void* data) {
  auto* s = static_cast<timer_state*>(data);
  gy_watch_stop(watch);
  if (++s->fired == s->total) gy_loop_stop(gy_loop_current(), 0);
}

void mem_timer(const options& o) {
  const long long n = scaled(kMemoryHandles, o);
  timer_state s;
  std::vector<gy_timer_opaque*> timers(n);
  double per = 0;
  loop_thread t("mem_timer", [&](gy_loop_opaque* loop) {
    per = rss_per_object("mem_timer", n, [&](long long i) {
      timers[i] = gy_timer_create(loop);
      gy_timer_set_data(timers[i], &s);
      gy_timer_start(timers[i], count_firing, 10'000 + i, 0);
    });
    for (auto* timer : timers) gy_timer_free(timer);
    gy_loop_run_once(loop);
    gy_loop_stop(loop, 0);
  });
  t.join();
  check_count("mem_timer", "timers fired", s.fired, 0);
  report("mem_timer", "davevar", per, "B/timer");
}

void mem_async(const options& o) {
  const long long n = scaled(kMemoryHandles, o);
  timer_state s;
  s.total = n;
  std::vector<gy_async_opaque*> handles(n);
  double per = 0;
  loop_thread t(
      "mem_async",
      [&](gy_loop_opaque* loop) {
        per = rss_per_object("mem_async", n, [&](long long i) {
          handles[i] = gy_async_create(loop, count_async);
          gy_async_set_data(handles[i], &s);
        });
        for (auto* h : handles) gy_async_post(h);
      },
      [&](gy_loop_opaque*) {
        for (auto* h : handles) gy_async_free(h);
      });
  t.join();
  check_count("mem_async", "callbacks", s.fired, n);
  report("mem_async", "davevar", per, "B/handle");
}

void mem_watch(const options& o) {
  readable_fds fds("mem_watch", scaled(kMemoryWatches, o));
  const long long n = fds.size();
  timer_state s;
  s.total = n;
  std::vector<gy_watch_opaque*> watches(n);
  double per = 0;
  loop_thread t(
      "mem_watch",
      [&](gy_loop_opaque* loop) {
        per = rss_per_object("mem_watch", n, [&](long long i) {
          watches[i] = gy_watch_create(loop, fds[i], watch_readable);
          if (!watches[i] || gy_watch_start(watches[i], count_watch, &s) != 0) fail("mem_watch", "cannot watch");
        });
      },
      [&](gy_loop_opaque*) {
        for (auto* w : watches) gy_watch_free(w);
      });
  t.join();
  check_count("mem_watch", "watches told", s.fired, n);
  report("mem_watch", "davevar", per, "B/watch");
}

struct paced_state {
  long long ran = 0, total = 0;
  timespec cpu0{}, cpu1{};
  double t0 = 0, t1 = 0;
};

double seconds_of(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

void paced_task(void* arg) {
  auto* s = static_cast<paced_state*>(arg);
  if (s->ran++ == 0) {
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &s->cpu0);
    s->t0 = now_s();
  }
  if (s->ran == s->total) {
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &s->cpu1);
    s->t1 = now_s();
    gy_loop_stop(gy_loop_current(), 0);
  }
}

// One task a millisecond from another thread: the loop's thread's CPU time,
// as a share of one core, between the first task and the last.
void task_per_ms(const options& o) {
  paced_state s;
  s.total = scaled(kPacedTasks, o, 3);
  loop_thread t("task_per_ms");
  auto next = std::chrono::steady_clock::now();
  for (long long i = 0; i < s.total; ++i) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    gy_loop_submit(t.loop(), paced_task, &s);
  }
  t.join();
  check_count("task_per_ms", "tasks run", s.ran, s.total);
  const double share = (seconds_of(s.cpu1) - seconds_of(s.cpu0)) / std::max(s.t1 - s.t0, 1e-9);
  report("task_per_ms", "davevar", share * 100, "%core");
}

}  // namespace

int main(int argc, char** argv) {
  return bench::main(argc, argv,
                     {
                         {"post_1p", [](const options& o) { post(o, "post_1p", 1); }},
                         {"post_4p", [](const options& o) { post(o, "post_4p", 4); }},
                         {"post_14p", [](const options& o) { post(o, "post_14p", 14); }},
                         {"pingpong", [](const options& o) { pingpong(o, "pingpong"); }},
                         {"socket_pingpong", socket_pingpong},
                         // The C calls under the names of the C++ interface's rows (bench_cxx).
                         {"post_1p_cxx", [](const options& o) { post(o, "post_1p_cxx", 1); }},
                         {"pingpong_coro", [](const options& o) { pingpong(o, "pingpong_coro"); }},
                         {"async_coalesce", async_coalesce},
                         {"timers_arm", [](const options& o) { timers_arm(o, "timers_arm", kTimersArm); }},
                         {"timers_arm_1m", [](const options& o) { timers_arm(o, "timers_arm_1m", kTimersArmMany); }},
                         {"timers_fire", timers_fire},
                         {"pool_concurrent", [](const options& o) { pool(o, "pool_concurrent", loop_concurrent); }},
                         {"pool_0us_1s", [](const options& o) { pool_scale(o, "pool_0us_1s", 1, 0); }},
                         {"pool_0us_8s", [](const options& o) { pool_scale(o, "pool_0us_8s", 8, 0); }},
                         {"pool_1us_1s", [](const options& o) { pool_scale(o, "pool_1us_1s", 1, 1000); }},
                         {"pool_1us_8s", [](const options& o) { pool_scale(o, "pool_1us_8s", 8, 1000); }},
                         {"pool_serial", pool_serial},
                         {"file_read", file_read},
                         {"memory", memory},
                         {"idle_loop", idle_loop},
                         {"task_per_ms", task_per_ms},
                         {"steady_1k", [](const options& o) { steady(o, "steady_1k", 1e3); }},
                         {"steady_100k", [](const options& o) { steady(o, "steady_100k", 1e5); }},
                         {"mem_timer", mem_timer},
                         {"mem_async", mem_async},
                         {"mem_watch", mem_watch},
                     });
}
