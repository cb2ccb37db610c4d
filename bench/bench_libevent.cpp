// SPDX-License-Identifier: MIT
// The workloads on libevent with pthreads, written as its users write them:
// locking is turned on (evthread_use_pthreads) so other threads may wake a
// base, work posted from other threads goes through a mutex-protected queue
// and event_active on a user event, timers are evtimer events.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <netinet/tcp.h>

#include <memory>

#include "bench_common.h"
#include "locked_queue.h"

namespace {

using namespace bench;

// Callers use the returned base without a check, so a failed event_base_new has to end here, in
// fail.
event_base* new_base(const char* workload) {
  event_base* base = event_base_new();
  if (!base) fail(workload, "event_base_new failed");
  return base;
}

// A user event that was not added does not count as pending, so a plain dispatch would find the
// base empty and return before the first post arrives. With this flag the loop waits instead, and
// it takes event_base_loopbreak to make it return.
void run_forever(event_base* base) { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); }

// A base on its own thread that runs tasks posted through a locked queue.
struct queue_loop {
  event_base* base;
  event* wake;
  locked_queue queue;

  // The base is made in the initializer list because the body needs it to create the wake event.
  explicit queue_loop(const char* workload) : base(new_base(workload)) {
    // With fd -1 and no event flags, wake has nothing to poll for and is not added to the base. It
    // runs when event_active is called on it, and its callback then runs the queued tasks on the
    // thread that runs the loop.
    wake = event_new(
        base, -1, 0, [](evutil_socket_t, short, void* self) { static_cast<queue_loop*>(self)->queue.run_all(); }, this);
  }
  ~queue_loop() {
    // The event refers to its base, so it is freed first. The loop thread must have been joined by
    // now, as both callers do.
    event_free(wake);
    event_base_free(base);
  }
  void post(void (*fn)(void*), void* arg) {
    // The loop is woken only when push returns true. A false result therefore has to mean that a
    // wake already sent will still pick this task up, or the task would sit in the queue.
    if (queue.push({fn, arg})) event_active(wake, 0, 0);
  }
};

void post(const options& o, const char* name, int producers) {
  const bool many = producers > 4;  // as in bench_davevar: post_14p splits its tasks, in ns per task
  // Up to four producers post the full scaled count each, so four of them post four times as much
  // as one. Above four, one count is divided among them.
  const long long per = many ? scaled(kManyPostTasks, o, producers) / producers : scaled(kPostTasks, o);
  queue_loop q(name);
  countdown c;
  // The total is built from per, not from the scaled count, because the division rounds down. With
  // 100 tasks and 14 producers, per is 7 and the total to wait for is 98; waiting for 100 would
  // hang.
  c.total = per * producers;
  c.context = q.base;
  // Breaking the loop is what lets run_forever return; without it consumer.join() below would wait
  // forever.
  c.on_done = [](void* base) { event_base_loopbreak(static_cast<event_base*>(base)); };
  std::thread consumer([&] { run_forever(q.base); });
  double t0 = run_producers(producers, [&](int) {
    for (long long i = 0; i < per; ++i) q.post(tiny_task, &c);
  });
  // The counters in c are read after the join, so the loop thread has finished with them. The join
  // also has to come before q and c are destroyed.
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
  // The context and callback are set before the consumer thread starts, so tasks running there
  // find them in place.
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
    // A pointer to member lets one callback serve both sides: side a calls a_ready and side b
    // calls b_ready on the same game.
    bool (socket_game::*ready)();
    socket_game* game;
  } a{new_base("socket_pingpong"), nullptr, &socket_game::a_ready, &g},
      b{new_base("socket_pingpong"), nullptr, &socket_game::b_ready, &g};
  for (side* s : {&a, &b}) {
    // The comparison picks the descriptor: it is false for a, giving fd[0], and true for b, giving
    // fd[1]. EV_PERSIST keeps the event added from one trip to the next, so the callback need not
    // add it again.
    s->ev = event_new(
        s->base, g.fd[s == &b], EV_READ | EV_PERSIST,
        [](evutil_socket_t, short, void* arg) {
          auto* s = static_cast<side*>(arg);
          if (!(s->game->*(s->ready))()) event_del(s->ev);  // the base then has nothing and returns
        },
        s);
    // Both events are added before the threads start, because event_base_dispatch returns at once
    // on a base that has no events.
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
    // trips and finished_at are written only by the ping callback on base a's thread and read
    // after the joins, so they need no atomics.
    long long trips = 0, total = 0;
    double finished_at = 0;
  } g;
  g.total = scaled(kPingpongTrips, o);
  g.a = new_base("pingpong");
  g.b = new_base("pingpong");
  // The ping callback runs on base a and closes a round trip, while pong runs on base b and does
  // nothing but activate ping. With a total of 3, each of them runs three times, and the third
  // ping stops both loops instead of activating pong.
  g.ping = event_new(
      g.a, -1, 0,
      [](evutil_socket_t, short, void* arg) {
        auto* g = static_cast<game*>(arg);
        if (++g->trips == g->total) {
          g->finished_at = now_s();
          event_base_loopbreak(g->a);
          // This break comes from a's thread. Entering event_base_loop clears an earlier break, so
          // b must already be looping, and it is: ping becomes active only from pong's callback on
          // b.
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
  // It does not matter whether b's loop is running yet, since an event made active beforehand
  // stays queued until the loop gets to it.
  event_active(g.pong, 0, 0);
  ta.join();
  tb.join();
  event_free(g.ping);
  event_free(g.pong);
  event_base_free(g.a);
  event_base_free(g.b);
  check_count("pingpong", "round trips", g.trips, g.total);
  // Seconds per trip times 1e6 gives microseconds: 0.5 s over 100,000 trips is 5 us.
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
  // Activating an event that is already active does not queue it a second time, so many posts can
  // share one callback run. The callback therefore learns what was posted from the counters, not
  // from how often it runs.
  s.async = event_new(
      s.base, -1, 0,
      [](evutil_socket_t, short, void* arg) {
        auto* s = static_cast<state*>(arg);
        ++s->runs;
        long long seen = 0;
        // Each counter holds its producer's latest post number, so the sum is the number of posts
        // seen so far. With 2 producers of 5 posts each, the loop stops when the counters add up
        // to 10.
        for (auto& c : s->counters) seen += c.posted.load(std::memory_order_acquire);
        if (seen == s->total) event_base_loopbreak(s->base);
      },
      &s);
  std::thread consumer([&] { run_forever(s.base); });
  double t0 = run_producers(kAsyncProducers, [&](int i) {
    for (long long n = 1; n <= per; ++n) {
      // The counter is stored before the event is activated. libevent takes the event off its
      // active queue before calling the callback, so an activation either joins a run that has yet
      // to read the counters or causes another run. In the reverse order the last post could be
      // missed and the loop would not end.
      s.counters[i].posted.store(n, std::memory_order_release);
      event_active(s.async, 0, 0);
    }
  });
  // Taken before the join, so the wait for the consumer to catch up is not part of the posting
  // rate.
  double elapsed = now_s() - t0;
  consumer.join();  // returns only once a run has seen every post
  event_free(s.async);
  event_base_free(s.base);
  // One activation causes at most one run, so runs cannot exceed the posts, and the loop cannot
  // have ended without at least one run.
  if (s.runs < 1 || s.runs > s.total) fail("async_coalesce", "callback runs out of range: " + std::to_string(s.runs));
  report("async_coalesce", "libevent", static_cast<double>(s.total) / elapsed / 1e6, "Mposts/s");
}

// A plain increment is enough because the workloads using this callback run their loop on the
// thread that reads the counter afterwards.
void count_firing(evutil_socket_t, short, void* fired) { ++*static_cast<long long*>(fired); }

// Splits milliseconds into the seconds and microseconds of a timeval: 10,250 becomes 10 s and
// 250,000 us, and 1 becomes 0 s and 1,000 us. This keeps tv_usec below one million for
// non-negative n.
timeval ms(long long n) { return timeval{static_cast<time_t>(n / 1000), static_cast<suseconds_t>(n % 1000 * 1000)}; }

void timers_arm(const options& o, const char* name, long long full) {
  const long long n = scaled(full, o);
  event_base* base = new_base(name);
  long long fired = 0;
  std::vector<event*> timers(n);
  // The events are allocated before the clock starts, so the measured time covers adding and
  // deleting, not event_new.
  for (auto& t : timers) t = evtimer_new(base, count_firing, &fired);
  double t0 = now_s();
  for (long long i = 0; i < n; ++i) {
    // Deadlines start ten seconds out and grow by 1 ms per timer, so the timers have different
    // timeouts and are not due while they are being armed.
    timeval tv = ms(10'000 + i);
    evtimer_add(timers[i], &tv);
  }
  for (auto* t : timers) evtimer_del(t);
  double elapsed = now_s() - t0;
  long long armed = 0;
  for (auto* t : timers) armed += evtimer_pending(t, nullptr) ? 1 : 0;
  // One pass that does not wait gives a timer that escaped deletion and is already due the chance
  // to fire, which the fired check would then show.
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
  // The vector is allocated and filled with null pointers before the measurement, so its own
  // memory is not counted with the events.
  std::vector<event*> timers(n);
  double per = rss_per_object("mem_timer", n, [&](long long i) {
    timers[i] = evtimer_new(base, count_firing, &fired);
    timeval tv = ms(10'000 + i);
    evtimer_add(timers[i], &tv);
  });
  // event_free also removes a pending timer from the base, so the loop pass that follows has
  // nothing to fire and the count must stay 0.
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
  // Activating the events after the measurement shows that all of them work: each is queued once,
  // so the callback count must equal n.
  for (auto* h : handles) event_active(h, 0, 0);
  event_base_dispatch(base);  // returns once no event is active
  for (auto* h : handles) event_free(h);
  event_base_free(base);
  check_count("mem_async", "callbacks", ran, n);
  report("mem_async", "libevent", per, "B/handle");
}

void mem_watch(const options& o) {
  readable_fds fds("mem_watch", scaled(kMemoryWatches, o));
  // The count comes from the descriptors actually held, not from the number asked for, so the
  // indexing and the final check both match fds.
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
  // The events are freed while their descriptors still exist: fds was declared first, so it is
  // destroyed last.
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
  // The timeout is 1 ms from each add, so 20 ms after the last add the timed dispatch has only
  // firing to do and no waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every timer is due
  double t0 = now_s();
  event_base_dispatch(base);  // returns when no timer is left
  double elapsed = now_s() - t0;
  check_count("timers_fire", "timers fired", fired, n);
  for (auto* t : timers) event_free(t);
  event_base_free(base);
  report("timers_fire", "libevent", elapsed * 1e3, "ms");
}

// tcp_stream: an evconnlistener and bufferevents on two bases; the sender
// keeps kStreamInFlight chunks in its output buffer (added by reference, not
// copied) and refills it from the write callback as it drains.
void tcp_stream(const options& o) {
  struct state {
    stream_count c;
    event_base* server_base = new_base("tcp_stream");
    event_base* client_base = new_base("tcp_stream");
    evconnlistener* listener = nullptr;
    bufferevent* server = nullptr;
    bufferevent* client = nullptr;
    explicit state(const options& opts) : c(opts) {}

    // Tops up the output until it holds at least kStreamInFlight chunks' worth of bytes or
    // next_write returns 0, meaning there is nothing more to send. It runs on the client loop,
    // first on connect and then from the write callback.
    void fill() {
      evbuffer* out = bufferevent_get_output(client);
      while (evbuffer_get_length(out) < static_cast<size_t>(kStreamInFlight * kStreamChunk)) {
        const long long n = c.next_write();
        if (n == 0) break;
        // No bytes are copied and no cleanup callback is given, so c.chunk must stay in place and
        // unchanged while the buffer refers to it. It lives in the state, which outlasts the
        // client bufferevent.
        evbuffer_add_reference(out, c.chunk.data(), static_cast<size_t>(n), nullptr, nullptr);
      }
    }
  } s(o);
  sockaddr_in at{};
  const int fd = loopback_listener(at, true);
  // The backlog of -1 lets libevent call listen with its own default. LEV_OPT_CLOSE_ON_FREE hands
  // it the descriptor, which evconnlistener_free closes.
  s.listener = evconnlistener_new(
      s.server_base,
      [](evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* arg) {
        auto* self = static_cast<state*>(arg);
        // Runs on the server thread; the main thread reads self->server only after joining it.
        self->server = bufferevent_socket_new(self->server_base, fd, BEV_OPT_CLOSE_ON_FREE);
        bufferevent_setcb(
            self->server,
            [](bufferevent* bev, void* arg) {
              auto* self = static_cast<state*>(arg);
              evbuffer* in = bufferevent_get_input(bev);
              const size_t n = evbuffer_get_length(in);
              evbuffer_drain(in, n);
              // The listener and the bufferevent keep the server base busy, so dispatch needs this
              // explicit exit once got reports that the stream is complete.
              if (self->c.got(static_cast<long long>(n))) event_base_loopexit(self->server_base, nullptr);
            },
            nullptr, nullptr, self);
        bufferevent_enable(self->server, EV_READ);
      },
      &s, LEV_OPT_CLOSE_ON_FREE, -1, fd);
  s.client = bufferevent_socket_new(s.client_base, -1, BEV_OPT_CLOSE_ON_FREE);
  // The write callback comes once the output has drained to one chunk.
  bufferevent_setwatermark(s.client, EV_WRITE, kStreamChunk, 0);
  bufferevent_setcb(
      s.client, nullptr,
      [](bufferevent* bev, void* arg) {
        auto* self = static_cast<state*>(arg);
        self->fill();
        // fill has just run, so an empty output means that no data is left and all of it has gone
        // to the kernel. The socket stays open until both threads are joined, so the server can
        // still read the rest.
        if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) event_base_loopexit(self->client_base, nullptr);
      },
      [](bufferevent*, short what, void* arg) {
        if (what & BEV_EVENT_CONNECTED) {
          static_cast<state*>(arg)->fill();
        } else {
          fail("tcp_stream", "the client's connection failed");
        }
      },
      &s);
  // The listener is already listening, so the kernel can complete the connection before the server
  // thread runs. The result reaches the event callback once the client loop starts.
  if (bufferevent_socket_connect(s.client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    fail("tcp_stream", "connect failed");
  std::thread server([&] { event_base_dispatch(s.server_base); });
  std::thread client([&] { event_base_dispatch(s.client_base); });
  server.join();
  client.join();
  bufferevent_free(s.client);
  bufferevent_free(s.server);
  evconnlistener_free(s.listener);
  event_base_free(s.client_base);
  event_base_free(s.server_base);
  s.c.report_result("libevent");
}

// tcp_rr: bufferevents on a server base and a client base; requests and
// responses are added to the output buffers by reference.
void tcp_rr(const options& o, const char* name, int connections) {
  struct state;
  // Used on both sides. pending counts the bytes of a message that has partly arrived; left and
  // sent_at matter only for clients.
  struct conn {
    bufferevent* bev = nullptr;
    state* s = nullptr;
    long long pending = 0, left = 0;
    double sent_at = 0;
  };
  struct state {
    rr_count c;
    event_base* server_base = new_base("tcp_rr");
    event_base* client_base = new_base("tcp_rr");
    evconnlistener* listener = nullptr;
    // Callbacks keep raw conn pointers, and the unique_ptrs keep those addresses valid when a
    // vector grows.
    std::vector<std::unique_ptr<conn>> served, clients;
    int connected = 0;
    char response[kRrSize];
    state(const options& opts, const char* n, int conns) : c(opts, n, conns) { std::memset(response, 'r', kRrSize); }

    static void send(conn* k, const char* bytes) {
      // The bytes are referenced, not copied, so the request and response must outlive the
      // bufferevents; both belong to the state.
      evbuffer_add_reference(bufferevent_get_output(k->bev), bytes, kRrSize, nullptr, nullptr);
    }
    static void ask(conn* k) {
      --k->left;
      // A connection has one request outstanding at a time, so a single send time per connection
      // is enough.
      k->sent_at = now_s();
      send(k, k->s->c.request);
    }
    // Takes what came and returns how many whole messages it completed.
    static long long take(conn* k) {
      evbuffer* in = bufferevent_get_input(k->bev);
      const size_t n = evbuffer_get_length(in);
      evbuffer_drain(in, n);
      long long whole = 0;
      // TCP may split or join messages, so the remainder is carried over. If kRrSize were 100,
      // with 30 bytes pending and 250 arriving, 280 would give 2 whole messages and leave 80
      // pending.
      for (k->pending += static_cast<long long>(n); k->pending >= kRrSize; k->pending -= kRrSize) ++whole;
      return whole;
    }
  } s(o, name, connections);
  sockaddr_in at{};
  const int fd = loopback_listener(at, true);
  s.listener = evconnlistener_new(
      s.server_base,
      [](evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* arg) {
        auto* self = static_cast<state*>(arg);
        self->served.push_back(std::make_unique<conn>());
        conn* k = self->served.back().get();
        k->s = self;
        const int on = 1;
        // Turns off Nagle's algorithm, so that small messages are not held back waiting for
        // acknowledgements.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        k->bev = bufferevent_socket_new(self->server_base, fd, BEV_OPT_CLOSE_ON_FREE);
        bufferevent_setcb(
            k->bev,
            [](bufferevent*, void* arg) {
              auto* k = static_cast<conn*>(arg);
              for (long long n = state::take(k); n > 0; --n) state::send(k, k->s->response);
            },
            nullptr, nullptr, k);
        bufferevent_enable(k->bev, EV_READ);
      },
      &s, LEV_OPT_CLOSE_ON_FREE, -1, fd);
  for (int i = 0; i < connections; ++i) {
    s.clients.push_back(std::make_unique<conn>());
    conn* k = s.clients.back().get();
    k->s = &s;
    k->left = s.c.per_connection;
    k->bev = bufferevent_socket_new(s.client_base, -1, BEV_OPT_CLOSE_ON_FREE);
    bufferevent_setcb(
        k->bev,
        [](bufferevent*, void* arg) {
          auto* k = static_cast<conn*>(arg);
          for (long long n = state::take(k); n > 0; --n) {
            // answered must read sent_at before ask overwrites it with the time of the next
            // request.
            if (k->s->c.answered(k->sent_at)) event_base_loopexit(k->s->client_base, nullptr);
            if (k->left > 0) state::ask(k);
          }
        },
        nullptr,
        [](bufferevent* bev, short what, void* arg) {
          auto* k = static_cast<conn*>(arg);
          if (!(what & BEV_EVENT_CONNECTED)) fail("tcp_rr", "a client's connection failed");
          const int on = 1;
          setsockopt(bufferevent_getfd(bev), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          // Requests wait until all clients are connected, which keeps connection setup out of the
          // measurement. With 64 connections the first 63 callbacks return here, and the last one
          // starts the clock and sends the first request on each connection. All of this runs on
          // the client thread, so connected can be a plain int.
          if (++k->s->connected < k->s->c.connections) return;
          k->s->c.start();
          for (auto& c : k->s->clients) state::ask(c.get());
        },
        k);
    bufferevent_enable(k->bev, EV_READ);
    if (bufferevent_socket_connect(k->bev, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      fail(name, "connect failed");
  }
  std::thread server([&] { event_base_dispatch(s.server_base); });
  std::thread client([&] { event_base_dispatch(s.client_base); });
  client.join();
  // The listener keeps the server loop alive, so it is told to exit from here, and only after the
  // client is done, since the client needs the server's responses until then.
  event_base_loopexit(s.server_base, nullptr);
  server.join();
  // Both loops have ended, so the bufferevents can be freed from this thread; they go before the
  // bases they belong to.
  for (auto& k : s.clients) bufferevent_free(k->bev);
  for (auto& k : s.served) bufferevent_free(k->bev);
  evconnlistener_free(s.listener);
  event_base_free(s.client_base);
  event_base_free(s.server_base);
  s.c.report_result("libevent");
}

}  // namespace

int main(int argc, char** argv) {
  // This must come before a base is created, because libevent sets up a base's lock when it makes
  // the base. Without it, event_active and the loop calls made from other threads would be neither
  // locked nor able to wake a loop.
  evthread_use_pthreads();
  // Workloads that take extra arguments are wrapped in lambdas that repeat the table's name, since
  // that string is what they report under; the two must be kept the same.
  return bench::main(argc, argv,
                     {
                         {"post_1p", [](const options& o) { post(o, "post_1p", 1); }},
                         {"post_4p", [](const options& o) { post(o, "post_4p", 4); }},
                         {"post_14p", [](const options& o) { post(o, "post_14p", 14); }},
                         {"pingpong", pingpong},
                         {"socket_pingpong", socket_pingpong},
                         {"tcp_stream", tcp_stream},
                         {"tcp_rr_1", [](const options& o) { tcp_rr(o, "tcp_rr_1", 1); }},
                         {"tcp_rr_64", [](const options& o) { tcp_rr(o, "tcp_rr_64", 64); }},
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
