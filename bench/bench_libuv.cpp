// SPDX-License-Identifier: MIT
// The workloads on libuv, written as its users write them: work posted from
// other threads goes through a mutex-protected queue and uv_async_send, pools
// through uv_queue_work, files through uv_fs_read. The thread pool has one
// thread per core (UV_THREADPOOL_SIZE), as a user tuning it would set.
#include <uv.h>

#include "bench_common.h"
#include "locked_queue.h"

namespace {

using namespace bench;

void check_uv(const char* workload, int rc, const char* what) {
  if (rc < 0) fail(workload, std::string(what) + ": " + uv_strerror(rc));
}

// A loop on its own thread that runs tasks posted through a locked queue.
struct queue_loop {
  uv_loop_t loop;
  uv_async_t async;
  locked_queue queue;

  queue_loop() {
    uv_loop_init(&loop);
    async.data = this;
    uv_async_init(&loop, &async, [](uv_async_t* a) { static_cast<queue_loop*>(a->data)->queue.run_all(); });
  }
  ~queue_loop() { uv_loop_close(&loop); }
  void post(void (*fn)(void*), void* arg) {
    if (queue.push({fn, arg})) uv_async_send(&async);
  }
  // Loop's thread: ends the run by closing the only handle.
  void close() { uv_close(reinterpret_cast<uv_handle_t*>(&async), nullptr); }
};

void post(const options& o, const char* name, int producers) {
  const bool many = producers > 4;  // as in bench_davevar: post_14p splits its tasks, in ns per task
  const long long per = many ? scaled(kManyPostTasks, o, producers) / producers : scaled(kPostTasks, o);
  queue_loop q;
  countdown c;
  c.total = per * producers;
  c.context = &q;
  c.on_done = [](void* ctx) { static_cast<queue_loop*>(ctx)->close(); };
  std::thread consumer([&] { uv_run(&q.loop, UV_RUN_DEFAULT); });
  double t0 = run_producers(producers, [&](int) {
    for (long long i = 0; i < per; ++i) q.post(tiny_task, &c);
  });
  consumer.join();
  check_count(name, "tasks run", c.ran, c.total);
  if (many)
    report(name, "libuv", (c.finished_at - t0) * 1e9 / static_cast<double>(c.total), "ns/task");
  else
    report(name, "libuv", (c.finished_at - t0) * 1e3, "ms");
}

void pingpong(const options& o) {
  struct side {
    uv_loop_t loop;
    uv_async_t async;
  };
  struct game {
    side a, b;
    long long trips = 0, total = 0;
    std::atomic<bool> over{false};
    double finished_at = 0;
  } g;
  g.total = scaled(kPingpongTrips, o);
  uv_loop_init(&g.a.loop);
  uv_loop_init(&g.b.loop);
  g.a.async.data = g.b.async.data = &g;
  uv_async_init(&g.a.loop, &g.a.async, [](uv_async_t* h) {
    auto* g = static_cast<game*>(h->data);
    if (++g->trips == g->total) {
      g->finished_at = now_s();
      g->over = true;
      uv_close(reinterpret_cast<uv_handle_t*>(h), nullptr);
    }
    uv_async_send(&g->b.async);
  });
  uv_async_init(&g.b.loop, &g.b.async, [](uv_async_t* h) {
    auto* g = static_cast<game*>(h->data);
    if (g->over)
      uv_close(reinterpret_cast<uv_handle_t*>(h), nullptr);
    else
      uv_async_send(&g->a.async);
  });
  std::thread ta([&] { uv_run(&g.a.loop, UV_RUN_DEFAULT); });
  std::thread tb([&] { uv_run(&g.b.loop, UV_RUN_DEFAULT); });
  double t0 = now_s();
  uv_async_send(&g.b.async);
  ta.join();
  tb.join();
  uv_loop_close(&g.a.loop);
  uv_loop_close(&g.b.loop);
  check_count("pingpong", "round trips", g.trips, g.total);
  report("pingpong", "libuv", (g.finished_at - t0) / static_cast<double>(g.total) * 1e6, "us");
}

void socket_pingpong(const options& o) {
  socket_game g(scaled(kSocketTrips, o));
  struct side {
    uv_loop_t loop;
    uv_poll_t poll;
    bool (socket_game::*ready)();
    socket_game* game;
  } a{{}, {}, &socket_game::a_ready, &g}, b{{}, {}, &socket_game::b_ready, &g};
  for (side* s : {&a, &b}) {
    uv_loop_init(&s->loop);
    check_uv("socket_pingpong", uv_poll_init(&s->loop, &s->poll, g.fd[s == &b]), "uv_poll_init");
    s->poll.data = s;
    check_uv("socket_pingpong",
             uv_poll_start(&s->poll, UV_READABLE,
                           [](uv_poll_t* h, int, int) {
                             auto* s = static_cast<side*>(h->data);
                             if (!(s->game->*(s->ready))()) uv_close(reinterpret_cast<uv_handle_t*>(h), nullptr);
                           }),
             "uv_poll_start");
  }
  std::thread ta([&] { uv_run(&a.loop, UV_RUN_DEFAULT); });
  std::thread tb([&] { uv_run(&b.loop, UV_RUN_DEFAULT); });
  g.serve();
  ta.join();
  tb.join();
  uv_loop_close(&a.loop);
  uv_loop_close(&b.loop);
  g.report_result("libuv");
}

void async_coalesce(const options& o) {
  const long long per = scaled(kAsyncPosts, o);
  struct state {
    uv_loop_t loop;
    uv_async_t async;
    post_counter counters[kAsyncProducers];
    long long total = 0, runs = 0;
  } s;
  s.total = per * kAsyncProducers;
  uv_loop_init(&s.loop);
  s.async.data = &s;
  uv_async_init(&s.loop, &s.async, [](uv_async_t* h) {
    auto* s = static_cast<state*>(h->data);
    ++s->runs;
    long long seen = 0;
    for (auto& c : s->counters) seen += c.posted.load(std::memory_order_acquire);
    if (seen == s->total) uv_close(reinterpret_cast<uv_handle_t*>(h), nullptr);
  });
  std::thread consumer([&] { uv_run(&s.loop, UV_RUN_DEFAULT); });
  double t0 = run_producers(kAsyncProducers, [&](int i) {
    for (long long n = 1; n <= per; ++n) {
      s.counters[i].posted.store(n, std::memory_order_release);
      uv_async_send(&s.async);
    }
  });
  double elapsed = now_s() - t0;
  consumer.join();  // returns only once a run has seen every post
  uv_loop_close(&s.loop);
  if (s.runs < 1 || s.runs > s.total) fail("async_coalesce", "callback runs out of range: " + std::to_string(s.runs));
  report("async_coalesce", "libuv", static_cast<double>(s.total) / elapsed / 1e6, "Mposts/s");
}

void timers_arm(const options& o, const char* name, long long full) {
  const long long n = scaled(full, o);
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<uv_timer_t> timers(n);
  long long fired = 0;
  for (auto& t : timers) {
    uv_timer_init(&loop, &t);
    t.data = &fired;
  }
  auto cb = [](uv_timer_t* t) { ++*static_cast<long long*>(t->data); };
  double t0 = now_s();
  for (long long i = 0; i < n; ++i) uv_timer_start(&timers[i], cb, 10'000 + i, 0);
  for (auto& t : timers) uv_timer_stop(&t);
  double elapsed = now_s() - t0;
  long long active = 0;
  for (auto& t : timers) active += uv_is_active(reinterpret_cast<uv_handle_t*>(&t)) ? 1 : 0;
  uv_run(&loop, UV_RUN_NOWAIT);
  check_count(name, "timers still armed", active, 0);
  check_count(name, "timers fired", fired, 0);
  for (auto& t : timers) uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  report(name, "libuv", elapsed * 1e3, "ms");
}

void timers_fire(const options& o) {
  const long long n = scaled(kTimersFire, o);
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<uv_timer_t> timers(n);
  long long fired = 0;
  for (auto& t : timers) {
    uv_timer_init(&loop, &t);
    t.data = &fired;
    uv_timer_start(
        &t, [](uv_timer_t* t) { ++*static_cast<long long*>(t->data); }, 1, 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every timer is due
  double t0 = now_s();
  uv_run(&loop, UV_RUN_DEFAULT);  // returns when no timer is left
  double elapsed = now_s() - t0;
  check_count("timers_fire", "timers fired", fired, n);
  for (auto& t : timers) uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  report("timers_fire", "libuv", elapsed * 1e3, "ms");
}

void pool_concurrent(const options& o) {
  const long long n = scaled(kPoolTasks, o);
  struct state {
    std::atomic<long long> ran{0};
    long long after = 0;
  } s;
  uv_loop_t loop;
  uv_loop_init(&loop);
  double t0 = now_s();
  for (long long i = 0; i < n; ++i) {
    auto* w = new uv_work_t;
    w->data = &s;
    uv_queue_work(
        &loop, w, [](uv_work_t* w) { pool_task(&static_cast<state*>(w->data)->ran); },
        [](uv_work_t* w, int status) {
          if (status == 0) ++static_cast<state*>(w->data)->after;
          delete w;
        });
  }
  uv_run(&loop, UV_RUN_DEFAULT);
  double elapsed = now_s() - t0;
  uv_loop_close(&loop);
  check_count("pool_concurrent", "tasks run", s.ran.load(), n);
  check_count("pool_concurrent", "completions", s.after, n);
  report("pool_concurrent", "libuv", elapsed * 1e3, "ms");
}

// pool_*us_*s: each submitter queues its share on a loop of its own (a work
// request belongs to the loop it was queued on) and runs that loop until the
// completions are in; every loop shares libuv's one thread pool.
void pool_scale(const options& o, const char* name, int submitters, long long work_ns) {
  const long long per = scaled(kPoolScaleTasks, o, submitters) / submitters;
  struct state {
    pool_work work;
    std::atomic<long long> after{0};
  } s;
  s.work.work_ns = work_ns;
  double t0 = run_producers(submitters, [&](int) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    for (long long i = 0; i < per; ++i) {
      auto* w = new uv_work_t;
      w->data = &s;
      uv_queue_work(
          &loop, w, [](uv_work_t* w) { timed_task(&static_cast<state*>(w->data)->work); },
          [](uv_work_t* w, int status) {
            if (status == 0) static_cast<state*>(w->data)->after.fetch_add(1, std::memory_order_relaxed);
            delete w;
          });
    }
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  });
  double elapsed = now_s() - t0;
  check_count(name, "tasks run", s.work.ran.load(), per * submitters);
  check_count(name, "completions", s.after.load(), per * submitters);
  report(name, "libuv", elapsed * 1e9 / static_cast<double>(per * submitters), "ns/task");
}

void steady(const options& o, const char* name, double rate) {
  queue_loop q;
  steady_run r(o, rate);
  r.context = &q;
  r.on_done = [](void* ctx) { static_cast<queue_loop*>(ctx)->close(); };
  std::thread consumer([&] { uv_run(&q.loop, UV_RUN_DEFAULT); });
  steady_produce(r, rate, [&](void (*fn)(void*), void* arg) { q.post(fn, arg); });
  consumer.join();
  steady_report(name, "libuv", r);
}

// mem_*: handles allocated one by one, as a program that makes and frees
// them over time does; checked as in bench_davevar.
struct counted {
  long long n = 0, total = 0;
};

void close_and_delete(uv_handle_t* h) {
  uv_close(h, [](uv_handle_t* h) {
    if (h->type == UV_TIMER)
      delete reinterpret_cast<uv_timer_t*>(h);
    else if (h->type == UV_ASYNC)
      delete reinterpret_cast<uv_async_t*>(h);
    else
      delete reinterpret_cast<uv_poll_t*>(h);
  });
}

void mem_timer(const options& o) {
  const long long n = scaled(kMemoryHandles, o);
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<uv_timer_t*> timers(n);
  counted fired;
  double per = rss_per_object("mem_timer", n, [&](long long i) {
    timers[i] = new uv_timer_t;
    uv_timer_init(&loop, timers[i]);
    timers[i]->data = &fired;
    uv_timer_start(
        timers[i], [](uv_timer_t* t) { ++static_cast<counted*>(t->data)->n; }, 10'000 + i, 0);
  });
  for (auto* t : timers) close_and_delete(reinterpret_cast<uv_handle_t*>(t));
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  check_count("mem_timer", "timers fired", fired.n, 0);
  report("mem_timer", "libuv", per, "B/timer");
}

void mem_async(const options& o) {
  const long long n = scaled(kMemoryHandles, o);
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<uv_async_t*> handles(n);
  counted ran;
  double per = rss_per_object("mem_async", n, [&](long long i) {
    handles[i] = new uv_async_t;
    uv_async_init(&loop, handles[i], [](uv_async_t* a) {
      ++static_cast<counted*>(a->data)->n;
      close_and_delete(reinterpret_cast<uv_handle_t*>(a));
    });
    handles[i]->data = &ran;
  });
  for (auto* h : handles) uv_async_send(h);
  uv_run(&loop, UV_RUN_DEFAULT);  // returns once every handle ran and closed
  uv_loop_close(&loop);
  check_count("mem_async", "callbacks", ran.n, n);
  report("mem_async", "libuv", per, "B/handle");
}

void mem_watch(const options& o) {
  readable_fds fds("mem_watch", scaled(kMemoryWatches, o));
  const long long n = fds.size();
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<uv_poll_t*> polls(n);
  counted told;
  double per = rss_per_object("mem_watch", n, [&](long long i) {
    polls[i] = new uv_poll_t;
    check_uv("mem_watch", uv_poll_init(&loop, polls[i], fds[i]), "uv_poll_init");
    polls[i]->data = &told;
    check_uv("mem_watch",
             uv_poll_start(polls[i], UV_READABLE,
                           [](uv_poll_t* p, int, int) {
                             ++static_cast<counted*>(p->data)->n;
                             close_and_delete(reinterpret_cast<uv_handle_t*>(p));
                           }),
             "uv_poll_start");
  });
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  check_count("mem_watch", "watches told", told.n, n);
  report("mem_watch", "libuv", per, "B/watch");
}

struct file_reader {
  struct slot {
    uv_fs_t req;
    file_reader* reader;
    long long pos;
    std::vector<unsigned char> data = std::vector<unsigned char>(kFileBlock);
  };
  uv_loop_t loop;
  uv_file fd = -1;
  read_plan plan;
  std::vector<slot> slots = std::vector<slot>(kFileInFlight);

  void issue(slot* sl) {
    long long pos = plan.take();
    if (pos < 0) return;
    sl->pos = pos;
    sl->reader = this;
    sl->req.data = sl;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(sl->data.data()), static_cast<unsigned>(plan.length(pos)));
    check_uv("file_read", uv_fs_read(&loop, &sl->req, fd, &buf, 1, pos, on_read), "read");
  }
  static void on_read(uv_fs_t* req) {
    auto* sl = static_cast<slot*>(req->data);
    sl->reader->plan.done("file_read", req->result, sl->data.data(), sl->pos);
    uv_fs_req_cleanup(req);
    sl->reader->issue(sl);
  }
};

void file_read(const options& o) {
  read_file file(o);
  file_reader r;
  uv_loop_init(&r.loop);
  uv_fs_t req;
  r.fd = uv_fs_open(nullptr, &req, file.path().c_str(), O_RDONLY, 0, nullptr);
  check_uv("file_read", r.fd, "open");
  uv_fs_req_cleanup(&req);
  r.plan.size = file.size();
  double t0 = now_s();
  for (auto& sl : r.slots) r.issue(&sl);
  uv_run(&r.loop, UV_RUN_DEFAULT);
  double elapsed = now_s() - t0;
  uv_fs_close(nullptr, &req, r.fd, nullptr);
  uv_fs_req_cleanup(&req);
  uv_loop_close(&r.loop);
  r.plan.verify("file_read");
  report("file_read", "libuv", static_cast<double>(r.plan.size) / elapsed / 1e6, "MB/s");
}

// The queue a libuv user posts through: what one pending task costs there.
void memory(const options& o) {
  const long long n = scaled(kMemoryTasks, o);
  queue_loop q;
  countdown c;
  c.total = n;
  c.context = &q;
  c.on_done = [](void* ctx) { static_cast<queue_loop*>(ctx)->close(); };
  long long before = rss_bytes();
  for (long long i = 0; i < n; ++i) q.post(tiny_task, &c);
  long long grown = rss_bytes() - before;
  uv_run(&q.loop, UV_RUN_DEFAULT);
  check_count("memory", "tasks run", c.ran, n);
  report("memory", "libuv", static_cast<double>(grown) / static_cast<double>(n), "B/task");
}

}  // namespace

int main(int argc, char** argv) {
  setenv("UV_THREADPOOL_SIZE", std::to_string(std::max(4, cores())).c_str(), 1);
  return bench::main(argc, argv,
                     {
                         {"post_1p", [](const options& o) { post(o, "post_1p", 1); }},
                         {"post_4p", [](const options& o) { post(o, "post_4p", 4); }},
                         {"post_14p", [](const options& o) { post(o, "post_14p", 14); }},
                         {"pingpong", pingpong},
                         {"socket_pingpong", socket_pingpong},
                         {"async_coalesce", async_coalesce},
                         {"timers_arm", [](const options& o) { timers_arm(o, "timers_arm", kTimersArm); }},
                         {"timers_arm_1m", [](const options& o) { timers_arm(o, "timers_arm_1m", kTimersArmMany); }},
                         {"timers_fire", timers_fire},
                         {"pool_concurrent", pool_concurrent},
                         {"pool_0us_1s", [](const options& o) { pool_scale(o, "pool_0us_1s", 1, 0); }},
                         {"pool_0us_8s", [](const options& o) { pool_scale(o, "pool_0us_8s", 8, 0); }},
                         {"pool_1us_1s", [](const options& o) { pool_scale(o, "pool_1us_1s", 1, 1000); }},
                         {"pool_1us_8s", [](const options& o) { pool_scale(o, "pool_1us_8s", 8, 1000); }},
                         {"file_read", file_read},
                         {"memory", memory},
                         {"steady_1k", [](const options& o) { steady(o, "steady_1k", 1e3); }},
                         {"steady_100k", [](const options& o) { steady(o, "steady_100k", 1e5); }},
                         {"mem_timer", mem_timer},
                         {"mem_async", mem_async},
                         {"mem_watch", mem_watch},
                     });
}
