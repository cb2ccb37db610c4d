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
  const long long per = scaled(kPostTasks, o);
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

void spawn(const options& o) {
  struct state {
    uv_loop_t loop;
    uv_process_t child;
    uv_process_options_t options{};
    char* argv[2] = {const_cast<char*>(kSpawnProgram), nullptr};
    long long left = 0;
    void start() { check_uv("spawn", uv_spawn(&loop, &child, &options), "uv_spawn"); }
  } s;
  s.left = scaled(kSpawns, o);
  uv_loop_init(&s.loop);
  s.options.file = kSpawnProgram;
  s.options.args = s.argv;
  s.options.exit_cb = [](uv_process_t* p, int64_t status, int) {
    if (status != 0) fail("spawn", "the child did not exit 0");
    uv_close(reinterpret_cast<uv_handle_t*>(p), [](uv_handle_t* h) {
      auto* s = static_cast<state*>(h->data);
      if (--s->left > 0) s->start();
    });
  };
  s.child.data = &s;
  double t0 = now_s();
  const long long n = s.left;
  s.start();
  uv_run(&s.loop, UV_RUN_DEFAULT);
  double elapsed = now_s() - t0;
  uv_loop_close(&s.loop);
  if (s.left != 0) fail("spawn", "not every child was heard");
  report("spawn", "libuv", elapsed / static_cast<double>(n) * 1e6, "us");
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

void timers_arm(const options& o) {
  const long long n = scaled(kTimersArm, o);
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
  check_count("timers_arm", "timers still armed", active, 0);
  check_count("timers_arm", "timers fired", fired, 0);
  for (auto& t : timers) uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  report("timers_arm", "libuv", elapsed * 1e3, "ms");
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

// stat_many: kStatInFlight uv_fs_stat requests in flight on the loop.
struct stat_walker {
  struct slot {
    uv_fs_t req;
    stat_walker* walker = nullptr;
    long long index = 0;
  };
  uv_loop_t loop;
  stat_tree* tree = nullptr;
  long long next = 0, finished = 0;
  std::vector<slot> slots = std::vector<slot>(kStatInFlight);

  void issue(slot* sl) {
    if (next == tree->count()) return;
    sl->walker = this;
    sl->index = next++;
    sl->req.data = sl;
    check_uv("stat_many", uv_fs_stat(&loop, &sl->req, tree->paths()[sl->index].c_str(), on_stat), "stat");
  }
  static void on_stat(uv_fs_t* req) {
    auto* sl = static_cast<slot*>(req->data);
    stat_walker* w = sl->walker;
    w->tree->done(sl->index, req->result, static_cast<long long>(req->statbuf.st_size));
    uv_fs_req_cleanup(req);
    ++w->finished;
    w->issue(sl);
  }
};

void stat_many(const options& o) {
  stat_tree tree(o);
  stat_walker w;
  w.tree = &tree;
  uv_loop_init(&w.loop);
  double t0 = now_s();
  for (auto& sl : w.slots) w.issue(&sl);
  uv_run(&w.loop, UV_RUN_DEFAULT);
  double elapsed = now_s() - t0;
  uv_loop_close(&w.loop);
  tree.verify();
  report("stat_many", "libuv", static_cast<double>(tree.count()) / elapsed / 1e3, "k/s");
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
                         {"pingpong", pingpong},
                         {"socket_pingpong", socket_pingpong},
                         {"async_coalesce", async_coalesce},
                         {"spawn", spawn},
                         {"timers_arm", timers_arm},
                         {"timers_fire", timers_fire},
                         {"pool_concurrent", pool_concurrent},
                         {"file_read", file_read},
                         {"stat_many", stat_many},
                         {"memory", memory},
                     });
}
