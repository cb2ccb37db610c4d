// SPDX-License-Identifier: MIT
// The workloads on Boost.Asio, written as its users write them: work goes to
// an io_context with post, timers are steady_timers, pools are a thread_pool
// with one thread per core and a strand on it. Asio has no coalescing async
// handle and no file reads on Linux without io_uring, so it offers neither.
// clang-format off
#include <utility>  // before asio: Boost 1.74's asio uses std::exchange without including it
#include <boost/asio.hpp>
// clang-format on

#include <array>
#include <memory>

#include "bench_common.h"

namespace {

using namespace bench;
namespace asio = boost::asio;
using work_guard = asio::executor_work_guard<asio::io_context::executor_type>;

// Producer threads feed one io_context while a single consumer thread runs the tasks. The time
// runs from the producers' common start to the moment the last task notes in finished_at, so
// draining the queue counts as well as posting.
void post(const options& o, const char* name, int producers) {
  const bool many = producers > 4;  // as in bench_davevar: post_14p splits its tasks, in ns per task
  // At scale 1, 14 producers get 2,000,000 / 14 = 142,857 tasks each, while 4 producers get
  // 1,000,000 each. Passing the producer count as the floor leaves each at least one task however
  // small the scale.
  const long long per = many ? scaled(kManyPostTasks, o, producers) / producers : scaled(kPostTasks, o);
  asio::io_context io(1);
  // The consumer may find the queue empty before the first post or between posts. The guard keeps
  // run() from returning then, so the stop() in on_done is what ends it.
  work_guard guard(io.get_executor());
  countdown c;
  // Multiplied back from the rounded share: 142,857 * 14 is 1,999,998, not 2,000,000. tiny_task
  // calls on_done when its count equals this total, so a larger one would leave the consumer
  // running for good.
  c.total = per * producers;
  c.context = &io;
  c.on_done = [](void* io) { static_cast<asio::io_context*>(io)->stop(); };
  std::thread consumer([&] { io.run(); });
  double t0 = run_producers(producers, [&](int) {
    for (long long i = 0; i < per; ++i) asio::post(io, [&c] { tiny_task(&c); });
  });
  // c.ran and c.finished_at are plain fields written on the consumer thread; the join is what lets
  // this thread read them.
  consumer.join();
  check_count(name, "tasks run", c.ran, c.total);
  if (many)
    report(name, "asio", (c.finished_at - t0) * 1e9 / static_cast<double>(c.total), "ns/task");
  else
    report(name, "asio", (c.finished_at - t0) * 1e3, "ms");
}

// The calling thread is the paced producer and the consumer thread runs steady_task, which stops
// the io_context after the last post. At full scale a rate of 1e3 makes 2,000 posts over two
// seconds, and 1e5 makes 200,000.
void steady(const options& o, const char* name, double rate) {
  asio::io_context io(1);
  work_guard guard(io.get_executor());
  steady_run r(o, rate);
  r.context = &io;
  r.on_done = [](void* io) { static_cast<asio::io_context*>(io)->stop(); };
  std::thread consumer([&] { io.run(); });
  // fn and arg are captured by value because they are parameters of a call that returns before the
  // task runs. arg points into r.posts, which is sized in the constructor and must not be resized
  // while tasks are queued.
  steady_produce(r, rate, [&](void (*fn)(void*), void* arg) { asio::post(io, [fn, arg] { fn(arg); }); });
  consumer.join();
  steady_report(name, "asio", r);
}

// Two io_contexts, each with its own thread, hand one task back and forth: ping() runs on a's
// thread and pong() on b's. At most one task is in flight, and trips and finished_at belong to a's
// thread until the joins.
void pingpong(const options& o) {
  struct game {
    asio::io_context a{1}, b{1};
    long long trips = 0, total = 0;
    double finished_at = 0;
    void ping() {
      // A trip is counted when the task is back on a. With a total of 3, ping() runs three times:
      // the first two post another pong() and the third ends the game.
      if (++trips == total) {
        finished_at = now_s();
        // Both contexts hold a work guard, so each needs its own stop(). Without the second one,
        // b's thread would wait for a post that never comes and tb.join() would hang.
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
  // While one context runs the task the other has nothing queued, and without a guard its run()
  // would return after the first idle moment.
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
  // One end of the socketpair with its own loop. The member pointer picks a_ready or b_ready, so
  // the same waiting code serves both roles. io is declared before sd because the descriptor is
  // built on it and must be destroyed first.
  struct side {
    asio::io_context io{1};
    asio::posix::stream_descriptor sd;
    bool (socket_game::*ready)();
    socket_game* game;
    // A stream_descriptor closes its descriptor when destroyed, and socket_game closes fd[0] and
    // fd[1] itself. The dup gives each owner its own number for the same socket, so nothing is
    // closed twice.
    side(int fd, bool (socket_game::*r)(), socket_game* gm) : sd(io, ::dup(fd)), ready(r), game(gm) {}
    // async_wait reports once, so the handler must arm it again for each byte. The pending wait is
    // also what keeps run() going, as there is no work guard here.
    void wait() {
      sd.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
        if (!ec && (game->*ready)()) wait();  // otherwise nothing is left and run() returns
      });
    }
  } a(g.fd[0], &socket_game::a_ready, &g), b(g.fd[1], &socket_game::b_ready, &g);
  // Both waits are armed before the threads start; a run() that found no work would return at once
  // and its side would never answer.
  a.wait();
  b.wait();
  std::thread ta([&] { a.io.run(); });
  std::thread tb([&] { b.io.run(); });
  g.serve();
  ta.join();
  tb.join();
  g.report_result("asio");
}

// Measures arming n timers, cancelling them all and running the aborted handlers. Building the
// timer objects comes before the clock starts. Everything happens on the calling thread, so the
// counters can be plain.
void timers_arm(const options& o, const char* name, long long full) {
  const long long n = scaled(full, o);
  asio::io_context io(1);
  std::vector<asio::steady_timer> timers;
  timers.reserve(n);
  for (long long i = 0; i < n; ++i) timers.emplace_back(io);
  long long fired = 0, aborted = 0;
  double t0 = now_s();
  for (long long i = 0; i < n; ++i) {
    // Expiries are a millisecond apart and start at 10 s: timer 0 is due after 10,000 ms and timer
    // 199,999 after 209,999 ms. They are meant to be cancelled long before, and the check below
    // fails the run if one fires.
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

// Measures how fast a backlog of expired timers is delivered. Handlers run inside run(), so
// nothing fires while the timers are made or during the sleep, and the clock covers the dispatch
// alone.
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

// The calling thread is the one submitter while the workers are already running, so the time
// covers posting and running together. Tasks run on several threads at once, hence the atomic
// count.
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
  // The total is split among the submitters: 400,000 tasks over 8 of them is 50,000 each. The
  // check and the result use per * submitters, since the division may round down.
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
  // This is wall time per task over the whole pool, not the cost of one task. With 1,000 ns of
  // work on 4 cores, perfect sharing would give 250 ns/task, and what lies above that is overhead.
  report(name, "asio", elapsed * 1e9 / static_cast<double>(per * submitters), "ns/task");
}

// mem_*: objects made one by one, each waiting, as an asio user keeps them;
// asio has no coalescing async handle, so no mem_async.
void mem_timer(const options& o) {
  const long long n = scaled(kMemoryHandles, o);
  asio::io_context io(1);
  // The vector is filled with null pointers here, before rss_per_object takes its first reading,
  // so its own pages stay out of the cost per timer.
  std::vector<asio::steady_timer*> timers(n);
  long long fired = 0, aborted = 0;
  double per = rss_per_object("mem_timer", n, [&](long long i) {
    timers[i] = new asio::steady_timer(io, std::chrono::milliseconds(10'000 + i));
    timers[i]->async_wait([&](const boost::system::error_code& ec) { ++(ec ? aborted : fired); });
  });
  // The order matters: cancel, let run() deliver the aborted waits, then delete the timers while
  // io still exists. The memory figure was taken before this, with every wait still pending.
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
    // Each eventfd holds a count that nobody reads, so it is readable from the start and its
    // single wait completes once. The handlers run in run(), after the measure, so all n waits are
    // pending when the memory is read.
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

// As pool_concurrent, but every task goes through one strand, which lets the pool's threads run
// them one at a time. Besides the count, the run fails if two tasks were ever inside together.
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
      // exchange returns the former value: false when the previous task has left, true when
      // another is still between this line and the store below. The acquire here pairs with that
      // release.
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
  // Nothing needs stopping, as run() returns by itself when the queue is empty. The function must
  // still be set, because tiny_task calls on_done without checking it for null.
  c.on_done = [](void*) {};
  long long before = rss_bytes();
  for (long long i = 0; i < n; ++i) asio::post(io, [&c] { tiny_task(&c); });
  // Read before run(), while all n tasks are still queued; afterwards they would have been
  // consumed and the growth would no longer stand for waiting tasks.
  long long grown = rss_bytes() - before;
  io.run();
  check_count("memory", "tasks run", c.ran, n);
  report("memory", "asio", static_cast<double>(grown) / static_cast<double>(n), "B/task");
}

// tcp_stream: an acceptor and two sockets on two io_contexts; the sender
// keeps one async_write of kStreamInFlight chunks going at a time (asio
// allows one on a socket), each completion starting the next.
void tcp_stream(const options& o) {
  // The server thread uses server, in and the received count; the client thread uses client, bufs
  // and the sent count. The contexts are declared before the acceptor and sockets built on them,
  // so they are destroyed after them.
  struct state {
    stream_count c;
    asio::io_context server_io{1}, client_io{1};
    // Port 0 lets the kernel choose a free port, which the client learns from local_endpoint().
    // The acceptor listens once constructed, so the connect can succeed before the accept handler
    // has run.
    asio::ip::tcp::acceptor acceptor{server_io, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::socket server{server_io}, client{client_io};
    std::vector<char> in = std::vector<char>(kStreamChunk);
    std::vector<asio::const_buffer> bufs;
    explicit state(const options& opts) : c(opts) {}

    // A read may bring less than a chunk, so c.got() adds up the bytes. At the last one it returns
    // true, no further read is armed, and server_io runs out of work.
    void read() {
      server.async_read_some(asio::buffer(in), [this](const boost::system::error_code& ec, std::size_t n) {
        if (ec) fail("tcp_stream", "the stream ended early");
        if (!c.got(static_cast<long long>(n))) read();
      });
    }
    void write() {
      bufs.clear();
      // The size test must come first: next_write() already counts its bytes as sent, so calling
      // it with four buffers in hand would drop a chunk. At full scale, 16,384 chunks of 64 KiB go
      // out as 4,096 writes.
      for (long long n; bufs.size() < kStreamInFlight && (n = c.next_write()) > 0;) {
        // All the buffers point at the same c.chunk, so 256 KiB is queued without copying; the
        // chunk must stay unchanged and alive until the write completes.
        bufs.push_back(asio::buffer(c.chunk.data(), static_cast<std::size_t>(n)));
      }
      if (bufs.empty()) return;  // every byte written: run() returns
      asio::async_write(client, bufs, [this](const boost::system::error_code& ec, std::size_t) {
        if (ec) fail("tcp_stream", "a write failed");
        write();
      });
    }
  } s(o);
  // The accept and the connect are both started before the threads, so each run() finds work
  // waiting and needs no guard.
  s.acceptor.async_accept(s.server, [&](const boost::system::error_code& ec) {
    if (ec) fail("tcp_stream", "accept failed");
    s.read();
  });
  s.client.async_connect(s.acceptor.local_endpoint(), [&](const boost::system::error_code& ec) {
    if (ec) fail("tcp_stream", "connect failed");
    s.write();
  });
  std::thread server([&] { s.server_io.run(); });
  std::thread client([&] { s.client_io.run(); });
  server.join();
  client.join();
  s.c.report_result("asio");
}

// tcp_rr: sockets on a server io_context and a client io_context, each
// connection a chain of async_read_some and async_write.
void tcp_rr(const options& o, const char* name, int connections) {
  struct state;
  struct conn {
    explicit conn(asio::io_context& io, state* st) : socket(io), s(st) {}
    asio::ip::tcp::socket socket;
    state* s;
    std::array<char, 65536> in{};
    // pending counts received bytes that do not yet make a whole message; left counts the requests
    // this connection has still to send.
    long long pending = 0, left = 0;
    // On the client side, above zero while a request awaits its response; listen_for_response
    // relies on this to know whether to read again.
    double sent_at = 0;
  };
  struct state {
    rr_count c;
    asio::io_context server_io{1}, client_io{1};
    asio::ip::tcp::acceptor acceptor{server_io, {asio::ip::make_address("127.0.0.1"), 0}};
    // The handlers keep raw conn pointers, so the connections are held by unique_ptr: a growing
    // vector then moves the pointers and not the objects.
    std::vector<std::unique_ptr<conn>> served, clients;
    int connected = 0;
    char response[kRrSize];
    state(const options& opts, const char* n, int conns) : c(opts, n, conns) { std::memset(response, 'r', kRrSize); }

    // Each call adds the connection the next client will land in, so one spare is always waiting:
    // after 64 clients, served holds 65. Closing the acceptor fails the spare's accept and ends
    // the chain.
    void accept() {
      served.push_back(std::make_unique<conn>(server_io, this));
      conn* k = served.back().get();
      acceptor.async_accept(k->socket, [this, k](const boost::system::error_code& ec) {
        if (ec) return;  // closed at the end
        // Turns off Nagle's algorithm, which could hold a small message back until earlier data is
        // acknowledged and so distort the round trip.
        k->socket.set_option(asio::ip::tcp::no_delay(true));
        serve(k);
        accept();
      });
    }
    static void serve(conn* k) {
      k->socket.async_read_some(asio::buffer(k->in), [k](const boost::system::error_code& ec, std::size_t n) {
        if (ec) return;  // the client is done
        // TCP keeps no message borders, so bytes are gathered into units of kRrSize. A read of 100
        // bytes would give one response and leave 36 pending, and 28 more would complete the next.
        for (k->pending += static_cast<long long>(n); k->pending >= kRrSize; k->pending -= kRrSize) {
          asio::async_write(k->socket, asio::buffer(k->s->response, kRrSize),
                            [](const boost::system::error_code&, std::size_t) {});
        }
        serve(k);
      });
    }
    // The clock is read before the write, so the latency includes sending. A connection asks again
    // only after its response has come, so it has one request outstanding at a time.
    static void ask(conn* k) {
      --k->left;
      k->sent_at = now_s();
      asio::async_write(k->socket, asio::buffer(k->s->c.request, kRrSize),
                        [](const boost::system::error_code& ec, std::size_t) {
                          if (ec) fail("tcp_rr", "a request failed");
                        });
    }
    static void listen_for_response(conn* k) {
      k->socket.async_read_some(asio::buffer(k->in), [k](const boost::system::error_code& ec, std::size_t n) {
        if (ec) fail("tcp_rr", "the server went away");
        bool last = false;
        for (k->pending += static_cast<long long>(n); k->pending >= kRrSize; k->pending -= kRrSize) {
          // answered() stands first because it counts the response and records its latency; with
          // the operands swapped, a true last would skip the call.
          last = k->s->c.answered(k->sent_at) || last;
          if (k->left > 0) {
            ask(k);
          } else {
            k->sent_at = 0;  // this connection's last response came
          }
        }
        // Trace with two requests per connection: after the first response left is 1, so ask()
        // makes it 0 and sets sent_at, and the read is armed again. After the second, sent_at
        // becomes 0 and this connection stops reading, though its socket stays open until the last
        // response of all.
        if (last) {
          for (auto& c : k->s->clients) c->socket.close();  // run() then returns
        } else if (k->left > 0 || k->sent_at > 0) {
          listen_for_response(k);
        }
      });
    }
  } s(o, name, connections);
  s.accept();
  const auto to = s.acceptor.local_endpoint();
  for (int i = 0; i < connections; ++i) {
    s.clients.push_back(std::make_unique<conn>(s.client_io, &s));
    conn* k = s.clients.back().get();
    k->left = s.c.per_connection;
    k->socket.async_connect(to, [&s, k](const boost::system::error_code& ec) {
      if (ec) fail("tcp_rr", "connect failed");
      k->socket.set_option(asio::ip::tcp::no_delay(true));
      state::listen_for_response(k);
      // The first requests wait until every connection is up, so connecting stays out of the rate.
      // The connect handlers all run on the client thread, so connected can be a plain int.
      if (++s.connected < s.c.connections) return;
      s.c.start();
      for (auto& c : s.clients) state::ask(c.get());
    });
  }
  std::thread server([&] { s.server_io.run(); });
  std::thread client([&] { s.client_io.run(); });
  client.join();
  // The server's sockets belong to its thread, so the closing is posted there. The spare accept is
  // still pending, which keeps server_io running to take this task; closing the acceptor then lets
  // run() return.
  asio::post(s.server_io, [&] {
    s.acceptor.close();
    for (auto& k : s.served) k->socket.close();
  });
  server.join();
  s.c.report_result("asio");
}

}  // namespace

// Each key is what the command line selects, and the name given inside a lambda is what the result
// line prints, so the two must match. In the pool rows the last two arguments are submitters and
// nanoseconds of work: pool_1us_8s is 8 and 1000.
int main(int argc, char** argv) {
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
