// SPDX-License-Identifier: MIT
// The workloads on libevent with pthreads, written as its users write them:
// locking is turned on (evthread_use_pthreads) so other threads may wake a
// base, work posted from other threads goes through a mutex-protected queue
// and event_active on a user event, timers are evtimer events.
#include <event2/event.h>
#include <event2/thread.h>

#include "bench_common.h"
#include "locked_queue.h"

namespace {

using namespace bench;

event_base* new_base(const char* workload) {
  event_base* base = event_base_new();
  if (!base) fail(workload, "event_base_new failed");
  return base;
}

void run_forever(event_base* base) { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); }

// A base on its own thread that runs tasks posted through a locked queue.
struct queue_loop {
  event_base* base;
  event* wake;
  locked_queue queue;

  explicit queue_loop(const char* workload) : base(new_base(workload)) {
    wake = event_new(
        base, -1, 0, [](evutil_socket_t, short, void* self) { static_cast<queue_loop*>(self)->queue.run_all(); }, this);
  }
  ~queue_loop() {
    event_free(wake);
    event_base_free(base);
  }
  void post(void (*fn)(void*), void* arg) {
    if (queue.push({fn, arg})) event_active(wake, 0, 0);
  }
};

void post(const options& o, const char* name, int producers) {
  const bool many = producers > 4;  // as in bench_davevar: post_14p splits its tasks, in ns per task
  const long long per = many ? scaled(kManyPostTasks, o, producers) / producers : scaled(kPostTasks, o);
  queue_loop q(name);
  countdown c;
  c.total = per * producers;
  c.context = q.base;
  c.on_done = [](void* base) { event_base_loopbreak(static_cast<event_base*>(base)); };
  std::thread consumer([&] { run_forever(q.base); });
  double t0 = run_producers(producers, [&](int) {
    for (long long i = 0; i < per; ++i) q.post(tiny_task, &c);
  });
  consumer.join();
  check_count(name, "tasks run", c.ran, c.total);
  if (many)
    report(name, "libevent", (c.finished_at - t0) * 1e9 / static_cast<double>(c.total), "ns/task");
  else
    report(name, "libevent", (c.finished_at - t0) * 1e3, "ms");
}

void steady(const options& o, const char* name, double rate) {
  queue_loop q(name);
  steady_run r(o, rate);
  r.context = q.base;
  r.on_done = [](void* base) { event_base_loopbreak(static_cast<event_base*>(base)); };
  std::thread consumer([&] { run_forever(q.base); });
  steady_produce(r, rate, [&](void (*fn)(void*), void* arg) { q.post(fn, arg); });
  consumer.join();
  steady_report(name, "libevent", r);
}

void socket_pingpong(const options& o) {
  socket_game g(scaled(kSocketTrips, o));
  struct side {
    event_base* base;
    event* ev;
    bool (socket_game::*ready)();
    socket_game* game;
  } a{new_base("socket_pingpong"), nullptr, &socket_game::a_ready, &g},
      b{new_base("socket_pingpong"), nullptr, &socket_game::b_ready, &g};
  for (side* s : {&a, &b}) {
    s->ev = event_new(
        s->base, g.fd[s == &b], EV_READ | EV_PERSIST,
        [](evutil_socket_t, short, void* arg) {
          auto* s = static_cast<side*>(arg);
          if (!(s->game->*(s->ready))()) event_del(s->ev);  // the base then has nothing and returns
        },
        s);
    event_add(s->ev, nullptr);
  }
  std::thread ta([&] { event_base_dispatch(a.base); });
  std::thread tb([&] { event_base_dispatch(b.base); });
  g.serve();
  ta.join();
  tb.join();
  for (side* s : {&a, &b}) {
    event_free(s->ev);
    event_base_free(s->base);
  }
  g.report_result("libevent");
}

void pingpong(const options& o) {
  struct game {
    event_base *a, *b;
    event *ping, *pong;
    long long trips = 0, total = 0;
    double finished_at = 0;
  } g;
  g.total = scaled(kPingpongTrips, o);
  g.a = new_base("pingpong");
  g.b = new_base("pingpong");
  g.ping = event_new(
      g.a, -1, 0,
      [](evutil_socket_t, short, void* arg) {
        auto* g = static_cast<game*>(arg);
        if (++g->trips == g->total) {
          g->finished_at = now_s();
          event_base_loopbreak(g->a);
          event_base_loopbreak(g->b);
        } else {
          event_active(g->pong, 0, 0);
        }
      },
      &g);
  g.pong = event_new(
      g.b, -1, 0, [](evutil_socket_t, short, void* arg) { event_active(static_cast<game*>(arg)->ping, 0, 0); }, &g);
  std::thread ta([&] { run_forever(g.a); });
  std::thread tb([&] { run_forever(g.b); });
  double t0 = now_s();
  event_active(g.pong, 0, 0);
  ta.join();
  tb.join();
  event_free(g.ping);
  event_free(g.pong);
  event_base_free(g.a);
  event_base_free(g.b);
  check_count("pingpong", "round trips", g.trips, g.total);
  report("pingpong", "libevent", (g.finished_at - t0) / static_cast<double>(g.total) * 1e6, "us");
}

void async_coalesce(const options& o) {
  const long long per = scaled(kAsyncPosts, o);
  struct state {
    event_base* base;
    event* async;
    post_counter counters[kAsyncProducers];
    long long total = 0, runs = 0;
  } s;
  s.total = per * kAsyncProducers;
  s.base = new_base("async_coalesce");
  s.async = event_new(
      s.base, -1, 0,
      [](evutil_socket_t, short, void* arg) {
        auto* s = static_cast<state*>(arg);
        ++s->runs;
        long long seen = 0;
        for (auto& c : s->counters) seen += c.posted.load(std::memory_order_acquire);
        if (seen == s->total) event_base_loopbreak(s->base);
      },
      &s);
  std::thread consumer([&] { run_forever(s.base); });
  double t0 = run_producers(kAsyncProducers, [&](int i) {
    for (long long n = 1; n <= per; ++n) {
      s.counters[i].posted.store(n, std::memory_order_release);
      event_active(s.async, 0, 0);
    }
  });
  double elapsed = now_s() - t0;
  consumer.join();  // returns only once a run has seen every post
  event_free(s.async);
  event_base_free(s.base);
  if (s.runs < 1 || s.runs > s.total) fail("async_coalesce", "callback runs out of range: " + std::to_string(s.runs));
  report("async_coalesce", "libevent", static_cast<double>(s.total) / elapsed / 1e6, "Mposts/s");
}

void count_firing(evutil_socket_t, short, void* fired) { ++*static_cast<long long*>(fired); }

timeval ms(long long n) { return timeval{static_cast<time_t>(n / 1000), static_cast<suseconds_t>(n % 1000 * 1000)}; }

void timers_arm(const options& o, const char* name, long long full) {
  const long long n = scaled(full, o);
  event_base* base = new_base(name);
  long long fired = 0;
  std::vector<event*> timers(n);
  for (auto& t : timers) t = evtimer_new(base, count_firing, &fired);
  double t0 = now_s();
  for (long long i = 0; i < n; ++i) {
    timeval tv = ms(10'000 + i);
    evtimer_add(timers[i], &tv);
  }
  for (auto* t : timers) evtimer_del(t);
  double elapsed = now_s() - t0;
  long long armed = 0;
  for (auto* t : timers) armed += evtimer_pending(t, nullptr) ? 1 : 0;
  event_base_loop(base, EVLOOP_NONBLOCK);
  check_count(name, "timers still armed", armed, 0);
  check_count(name, "timers fired", fired, 0);
  for (auto* t : timers) event_free(t);
  event_base_free(base);
  report(name, "libevent", elapsed * 1e3, "ms");
}

// mem_*: events made one by one with event_new, checked as in bench_davevar;
// libevent's async handle is a user event made active from any thread.
void mem_timer(const options& o) {
  const long long n = scaled(kMemoryHandles, o);
  event_base* base = new_base("mem_timer");
  long long fired = 0;
  std::vector<event*> timers(n);
  double per = rss_per_object("mem_timer", n, [&](long long i) {
    timers[i] = evtimer_new(base, count_firing, &fired);
    timeval tv = ms(10'000 + i);
    evtimer_add(timers[i], &tv);
  });
  for (auto* t : timers) event_free(t);
  event_base_loop(base, EVLOOP_NONBLOCK);
  event_base_free(base);
  check_count("mem_timer", "timers fired", fired, 0);
  report("mem_timer", "libevent", per, "B/timer");
}

void mem_async(const options& o) {
  const long long n = scaled(kMemoryHandles, o);
  event_base* base = new_base("mem_async");
  long long ran = 0;
  std::vector<event*> handles(n);
  double per =
      rss_per_object("mem_async", n, [&](long long i) { handles[i] = event_new(base, -1, 0, count_firing, &ran); });
  for (auto* h : handles) event_active(h, 0, 0);
  event_base_dispatch(base);  // returns once no event is active
  for (auto* h : handles) event_free(h);
  event_base_free(base);
  check_count("mem_async", "callbacks", ran, n);
  report("mem_async", "libevent", per, "B/handle");
}

void mem_watch(const options& o) {
  readable_fds fds("mem_watch", scaled(kMemoryWatches, o));
  const long long n = fds.size();
  event_base* base = new_base("mem_watch");
  struct told {
    long long n = 0;
  } t;
  std::vector<event*> watches(n);
  double per = rss_per_object("mem_watch", n, [&](long long i) {
    watches[i] = event_new(
        base, fds[i], EV_READ, [](evutil_socket_t, short, void* t) { ++static_cast<told*>(t)->n; }, &t);
    if (event_add(watches[i], nullptr) != 0) fail("mem_watch", "event_add failed");
  });
  event_base_dispatch(base);  // each event, not persistent, is told once and then has nothing left
  for (auto* w : watches) event_free(w);
  event_base_free(base);
  check_count("mem_watch", "watches told", t.n, n);
  report("mem_watch", "libevent", per, "B/watch");
}

void timers_fire(const options& o) {
  const long long n = scaled(kTimersFire, o);
  event_base* base = new_base("timers_fire");
  long long fired = 0;
  std::vector<event*> timers(n);
  timeval tv = ms(1);
  for (auto& t : timers) {
    t = evtimer_new(base, count_firing, &fired);
    evtimer_add(t, &tv);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every timer is due
  double t0 = now_s();
  event_base_dispatch(base);  // returns when no timer is left
  double elapsed = now_s() - t0;
  check_count("timers_fire", "timers fired", fired, n);
  for (auto* t : timers) event_free(t);
  event_base_free(base);
  report("timers_fire", "libevent", elapsed * 1e3, "ms");
}

}  // namespace

int main(int argc, char** argv) {
  evthread_use_pthreads();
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
                         {"steady_1k", [](const options& o) { steady(o, "steady_1k", 1e3); }},
                         {"steady_100k", [](const options& o) { steady(o, "steady_100k", 1e5); }},
                         {"mem_timer", mem_timer},
                         {"mem_async", mem_async},
                         {"mem_watch", mem_watch},
                     });
}
