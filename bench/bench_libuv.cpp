// SPDX-License-Identifier: MIT
// The workloads on libuv, written as its users write them: work posted from
// other threads goes through a mutex-protected queue and uv_async_send, pools
// through uv_queue_work, files through uv_fs_read. The thread pool has one
// thread per core (UV_THREADPOOL_SIZE), as a user tuning it would set.
#include <uv.h>

#include <memory>

#include "bench_common.h"
#include "locked_queue.h"

namespace {

using namespace bench;

// libuv reports errors as negative codes, so zero and positive values pass. That lets the same
// check serve plain return codes, the status given to a callback, and uv_fs_open, whose result is
// a file descriptor on success.
void check_uv(const char* workload, int rc, const char* what) {
  if (rc < 0) fail(workload, std::string(what) + ": " + uv_strerror(rc));
}

// A loop on its own thread that runs tasks posted through a locked queue.
struct queue_loop {
  // The loop and the handle live inside this object and libuv keeps pointers to them, and
  // async.data points back here, so a queue_loop must stay at one address while it is in use.
  uv_loop_t loop;
  uv_async_t async;
  locked_queue queue;

  queue_loop() {
    uv_loop_init(&loop);
    async.data = this;
    // One wakeup may stand for many posts, because libuv merges sends that arrive before the
    // callback runs. The callback therefore runs whatever the queue holds and not one task per
    // wakeup.
    uv_async_init(&loop, &async, [](uv_async_t* a) { static_cast<queue_loop*>(a->data)->queue.run_all(); });
  }
  // uv_loop_close refuses a loop that still has open handles. close() must have been called and
  // uv_run must have returned before this object is destroyed.
  ~queue_loop() { uv_loop_close(&loop); }
  // May be called from other threads: the queue has its own lock, and uv_async_send is the one
  // libuv call made here, which is documented as callable from any thread. The send is skipped
  // when push() returns false.
  void post(void (*fn)(void*), void* arg) {
    if (queue.push({fn, arg})) uv_async_send(&async);
  }
  // Loop's thread: ends the run by closing the only handle.
  void close() { uv_close(reinterpret_cast<uv_handle_t*>(&async), nullptr); }
};

void post(const options& o, const char* name, int producers) {
  const bool many = producers > 4;  // as in bench_davevar: post_14p splits its tasks, in ns per task
  // With many producers the scaled count is shared out, and the division drops the remainder: 100
  // tasks over 14 producers would be 7 each, 98 in all. With 1 or 4 producers each one posts the
  // full count, so 4 producers post four times as much.
  const long long per = many ? scaled(kManyPostTasks, o, producers) / producers : scaled(kPostTasks, o);
  queue_loop q;
  countdown c;
  // Built from the rounded per-producer share, so it equals the number of posts really made. A
  // total taken before the rounding would never be reached, on_done would not fire and the join
  // below would hang.
  c.total = per * producers;
  c.context = &q;
  c.on_done = [](void* ctx) { static_cast<queue_loop*>(ctx)->close(); };
  std::thread consumer([&] { uv_run(&q.loop, UV_RUN_DEFAULT); });
  // t0 comes from run_producers and the end time from the countdown, so the span runs from the
  // start of posting to the last task run and leaves out the thread joins.
  double t0 = run_producers(producers, [&](int) {
    for (long long i = 0; i < per; ++i) q.post(tiny_task, &c);
  });
  // The join must come before the countdown is read, because the loop's thread updates it.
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
    // trips is touched by loop a's thread alone until the join, so it can be a plain integer. over
    // is written by a's thread and read by b's, so it is atomic.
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
    // A trip is counted when the wakeup comes back to a. With a total of 2 the callbacks run b, a
    // (1), b, a (2, over is set), b, and that last one closes b's handle.
    if (++g->trips == g->total) {
      g->finished_at = now_s();
      // Must be set before the send below. b learns of the end only by being woken, and if it saw
      // false here it would send to a handle that is already closing.
      g->over = true;
      uv_close(reinterpret_cast<uv_handle_t*>(h), nullptr);
    }
    // Sent on the final trip too: without it b would stay blocked in its loop and its thread could
    // not be joined.
    uv_async_send(&g->b.async);
  });
  uv_async_init(&g.b.loop, &g.b.async, [](uv_async_t* h) {
    auto* g = static_cast<game*>(h->data);
    // b closes its own handle here, since a's callback runs on another thread and may not close a
    // handle of this loop.
    if (g->over)
      uv_close(reinterpret_cast<uv_handle_t*>(h), nullptr);
    else
      uv_async_send(&g->a.async);
  });
  std::thread ta([&] { uv_run(&g.a.loop, UV_RUN_DEFAULT); });
  std::thread tb([&] { uv_run(&g.b.loop, UV_RUN_DEFAULT); });
  double t0 = now_s();
  // The first wakeup goes to b, so one full trip ends in a's callback. The sends after it are made
  // by the two callbacks in turn, which keeps a single wakeup under way and leaves none to be
  // merged.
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
    // A member pointer lets both sides share one poll callback: side a calls a_ready and side b
    // calls b_ready on the same game.
    bool (socket_game::*ready)();
    socket_game* game;
  } a{{}, {}, &socket_game::a_ready, &g}, b{{}, {}, &socket_game::b_ready, &g};
  for (side* s : {&a, &b}) {
    uv_loop_init(&s->loop);
    // The comparison gives the index: false picks fd[0] for a, true picks fd[1] for b.
    check_uv("socket_pingpong", uv_poll_init(&s->loop, &s->poll, g.fd[s == &b]), "uv_poll_init");
    s->poll.data = s;
    check_uv("socket_pingpong",
             uv_poll_start(&s->poll, UV_READABLE,
                           [](uv_poll_t* h, int, int) {
                             auto* s = static_cast<side*>(h->data);
                             // A false result from the ready method ends this side. Closing the
                             // poll handle, the only one on its loop, lets that side's uv_run
                             // return.
                             if (!(s->game->*(s->ready))()) uv_close(reinterpret_cast<uv_handle_t*>(h), nullptr);
                           }),
             "uv_poll_start");
  }
  std::thread ta([&] { uv_run(&a.loop, UV_RUN_DEFAULT); });
  std::thread tb([&] { uv_run(&b.loop, UV_RUN_DEFAULT); });
  // Called after both watchers are armed and both loop threads are started, so each side is
  // already set up to hear its socket when the game begins.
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
    // Follows the exec convention: the program name comes first and a null pointer ends the list.
    char* argv[2] = {const_cast<char*>(kSpawnProgram), nullptr};
    long long left = 0;
    // One uv_process_t serves every child in turn, so this may be called only when the previous
    // use of the handle has been fully closed.
    void start() { check_uv("spawn", uv_spawn(&loop, &child, &options), "uv_spawn"); }
  } s;
  s.left = scaled(kSpawns, o);
  uv_loop_init(&s.loop);
  s.options.file = kSpawnProgram;
  s.options.args = s.argv;
  s.options.exit_cb = [](uv_process_t* p, int64_t status, int) {
    if (status != 0) fail("spawn", "the child did not exit 0");
    // The next child starts from the close callback and not from the exit callback, because libuv
    // still owns the handle's memory until the close is complete. Children therefore run strictly
    // one after another, and the time per spawn includes the exit and the close.
    uv_close(reinterpret_cast<uv_handle_t*>(p), [](uv_handle_t* h) {
      auto* s = static_cast<state*>(h->data);
      if (--s->left > 0) s->start();
    });
  };
  // Set once for all children: the close callback reads it back after each exit to find the shared
  // state.
  s.child.data = &s;
  double t0 = now_s();
  // left counts down to zero during the run, so the number of spawns is kept apart for the
  // average.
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
    // The number of callback runs says nothing about the number of posts, so progress is judged by
    // the counters. With two producers posting 3 each, counters of 3 and 2 sum to 5 and the handle
    // stays open; a later run that reads 6 closes it.
    long long seen = 0;
    for (auto& c : s->counters) seen += c.posted.load(std::memory_order_acquire);
    if (seen == s->total) uv_close(reinterpret_cast<uv_handle_t*>(h), nullptr);
  });
  std::thread consumer([&] { uv_run(&s.loop, UV_RUN_DEFAULT); });
  double t0 = run_producers(kAsyncProducers, [&](int i) {
    for (long long n = 1; n <= per; ++n) {
      // Each counter has one writer, so storing the running count is enough and no atomic add is
      // needed. The store comes before the send, so the wakeup that follows the last post can find
      // the full total.
      s.counters[i].posted.store(n, std::memory_order_release);
      uv_async_send(&s.async);
    }
  });
  // Read before the join, so the rate covers the producers' posting and not the time the loop
  // needs to catch up afterwards.
  double elapsed = now_s() - t0;
  consumer.join();  // returns only once a run has seen every post
  uv_loop_close(&s.loop);
  // Merging can only lower the count: at least one run is needed to close the handle, and there
  // can be no more runs than sends.
  if (s.runs < 1 || s.runs > s.total) fail("async_coalesce", "callback runs out of range: " + std::to_string(s.runs));
  report("async_coalesce", "libuv", static_cast<double>(s.total) / elapsed / 1e6, "Mposts/s");
}

void timers_arm(const options& o, const char* name, long long full) {
  const long long n = scaled(full, o);
  uv_loop_t loop;
  uv_loop_init(&loop);
  // Sized once and never resized, because libuv links the timers into its own structures by
  // address.
  std::vector<uv_timer_t> timers(n);
  long long fired = 0;
  for (auto& t : timers) {
    uv_timer_init(&loop, &t);
    t.data = &fired;
  }
  auto cb = [](uv_timer_t* t) { ++*static_cast<long long*>(t->data); };
  double t0 = now_s();
  // Timeouts start at ten seconds and grow by one millisecond per timer, so the deadlines differ
  // and lie well beyond the work being timed. The repeat value of 0 makes them one-shot.
  for (long long i = 0; i < n; ++i) uv_timer_start(&timers[i], cb, 10'000 + i, 0);
  for (auto& t : timers) uv_timer_stop(&t);
  double elapsed = now_s() - t0;
  // The checks come after the clock is read, so they cost the result nothing. A non-blocking turn
  // of the loop then confirms that no stopped timer still fires.
  long long active = 0;
  for (auto& t : timers) active += uv_is_active(reinterpret_cast<uv_handle_t*>(&t)) ? 1 : 0;
  uv_run(&loop, UV_RUN_NOWAIT);
  check_count(name, "timers still armed", active, 0);
  check_count(name, "timers fired", fired, 0);
  // A stopped timer is still an open handle. Each must be closed, and the loop run once more to
  // finish the closes, before the loop is closed and the vector frees the memory.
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
    // Due after 1 ms and not repeated. A fired one-shot timer is no longer active, so the loop
    // runs dry by itself once all have fired.
    uv_timer_start(
        &t, [](uv_timer_t* t) { ++*static_cast<long long*>(t->data); }, 1, 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every timer is due
  // Arming and sleeping are outside the measurement; what is timed is the loop working through
  // timers that are already overdue.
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
    // ran is raised by several pool threads at once and must be atomic. after is raised only in
    // completion callbacks, which run on the thread that calls uv_run, so a plain integer will do.
    std::atomic<long long> ran{0};
    long long after = 0;
  } s;
  uv_loop_t loop;
  uv_loop_init(&loop);
  double t0 = now_s();
  for (long long i = 0; i < n; ++i) {
    // The request must outlive this iteration. Its completion callback owns it and deletes it,
    // whatever the status.
    auto* w = new uv_work_t;
    w->data = &s;
    uv_queue_work(
        &loop, w, [](uv_work_t* w) { pool_task(&static_cast<state*>(w->data)->ran); },
        [](uv_work_t* w, int status) {
          if (status == 0) ++static_cast<state*>(w->data)->after;
          delete w;
        });
  }
  // Queued requests keep the loop alive, so this returns when the last completion callback has
  // run. The time covers allocation and queueing as well as the tasks.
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
  // Integer division makes every share equal: 1003 tasks over 8 submitters would give 125 each and
  // 1000 in all. The checks and the average below use per * submitters for that reason.
  const long long per = scaled(kPoolScaleTasks, o, submitters) / submitters;
  struct state {
    pool_work work;
    // Atomic here, unlike in pool_concurrent, because the completions arrive on as many threads as
    // there are submitters. Relaxed order is enough for a bare count that is read after the run.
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
    // Runs inside the producer, so each submitter waits for its own completions before it ends,
    // and its local loop has no request left when it is closed.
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
  // Like post(), the run ends from the loop's own thread: the hook closes the async handle, and
  // the consumer's uv_run returns.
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

// For handles made with new. The memory is released in the close callback, since libuv may use it
// until then. The type field picks the right delete; whatever is not a timer or an async handle is
// taken for a uv_poll_t, so no other kind may be passed. Call it on the loop's thread.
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
  // The pointer array is allocated before the measurement, so it does not count towards the bytes
  // per timer.
  std::vector<uv_timer_t*> timers(n);
  counted fired;
  double per = rss_per_object("mem_timer", n, [&](long long i) {
    timers[i] = new uv_timer_t;
    uv_timer_init(&loop, timers[i]);
    timers[i]->data = &fired;
    // The long, distinct timeouts keep every timer pending while memory is measured. They are then
    // closed without firing, which the check for zero confirms.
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
      // Each handle closes itself on its first wakeup, so it adds exactly one to the count and the
      // loop empties when all have run.
      ++static_cast<counted*>(a->data)->n;
      close_and_delete(reinterpret_cast<uv_handle_t*>(a));
    });
    handles[i]->data = &ran;
  });
  // The loop is not running yet, so no callback can delete a handle while this walk still goes
  // over the pointers.
  for (auto* h : handles) uv_async_send(h);
  uv_run(&loop, UV_RUN_DEFAULT);  // returns once every handle ran and closed
  uv_loop_close(&loop);
  check_count("mem_async", "callbacks", ran.n, n);
  report("mem_async", "libuv", per, "B/handle");
}

void mem_watch(const options& o) {
  readable_fds fds("mem_watch", scaled(kMemoryWatches, o));
  // Taken from the set of descriptors itself and not from the requested count, so the measurement
  // and the check follow what is really there.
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
                             // libuv's poll is level-triggered: a descriptor that stays readable
                             // would be reported on every turn. Closing on the first report makes
                             // each watch count once and lets the loop end.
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
  // One read in flight: the request, its file position and a buffer of its own. A slot carries one
  // read at a time, so its buffer is not overwritten before the block has been checked.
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

  // Starts the slot's next read. A negative position means that nothing is left to hand out; the
  // slot then goes idle, and once all slots are idle uv_run returns. It runs before the loop
  // starts or in its callbacks, on one thread, so the plan needs no lock.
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
    // result holds the bytes read or a negative error code, and the plan gets it together with the
    // data and the position to judge.
    sl->reader->plan.done("file_read", req->result, sl->data.data(), sl->pos);
    // Releases what libuv attached to the request. This has to happen before issue() uses the same
    // request again.
    uv_fs_req_cleanup(req);
    sl->reader->issue(sl);
  }
};

void file_read(const options& o) {
  read_file file(o);
  file_reader r;
  uv_loop_init(&r.loop);
  uv_fs_t req;
  // A null callback makes the call synchronous, so no loop is needed and the descriptor comes back
  // directly. Opening stays outside the timed part.
  r.fd = uv_fs_open(nullptr, &req, file.path().c_str(), O_RDONLY, 0, nullptr);
  check_uv("file_read", r.fd, "open");
  uv_fs_req_cleanup(&req);
  r.plan.size = file.size();
  double t0 = now_s();
  // Fills the window of reads; from then on each completion starts its successor, which holds the
  // number in flight steady until the plan runs out.
  for (auto& sl : r.slots) r.issue(&sl);
  uv_run(&r.loop, UV_RUN_DEFAULT);
  double elapsed = now_s() - t0;
  uv_fs_close(nullptr, &req, r.fd, nullptr);
  uv_fs_req_cleanup(&req);
  uv_loop_close(&r.loop);
  r.plan.verify("file_read");
  // Bytes per second over a million: 500,000,000 bytes in 0.25 s would be reported as 2000 MB/s.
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
    // Each path is handed out once by the rising index. With 10 paths and 4 slots, four requests
    // start at once, six more follow as completions come in, and a slot that finds next at 10
    // stays idle. A tree smaller than the window just leaves slots unused.
    if (next == tree->count()) return;
    sl->walker = this;
    sl->index = next++;
    sl->req.data = sl;
    check_uv("stat_many", uv_fs_stat(&loop, &sl->req, tree->paths()[sl->index].c_str(), on_stat), "stat");
  }
  static void on_stat(uv_fs_t* req) {
    auto* sl = static_cast<slot*>(req->data);
    stat_walker* w = sl->walker;
    // The result and the size are read before the cleanup and before the slot is used again, as
    // the next request overwrites both.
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
  // Nothing runs the loop yet, so all the tasks pile up in the queue and the growth in resident
  // memory is the cost of pending ones: 64,000,000 bytes for 1,000,000 tasks would be 64 B/task.
  for (long long i = 0; i < n; ++i) q.post(tiny_task, &c);
  long long grown = rss_bytes() - before;
  // Drains the queue on this same thread; the countdown's hook closes the async handle after the
  // last task, which ends the call.
  uv_run(&q.loop, UV_RUN_DEFAULT);
  check_count("memory", "tasks run", c.ran, n);
  report("memory", "libuv", static_cast<double>(grown) / static_cast<double>(n), "B/task");
}

// tcp_stream: uv_tcp_t server and client on two loops; the sender keeps
// kStreamInFlight uv_write requests queued, each completion starting the next.
void tcp_stream(const options& o) {
  struct state {
    stream_count c;
    uv_loop_t server_loop, client_loop;
    uv_tcp_t listener, server, client;
    uv_connect_t connect;
    uv_write_t writes[kStreamInFlight];
    std::vector<char> in = std::vector<char>(kStreamChunk);
    long long written = 0;
    explicit state(const options& opts) : c(opts) {}

    // Puts the next piece of the stream on a free write request. Zero means that everything has
    // been handed out, and the request stays idle. All writes send from the same chunk, which must
    // stay alive and unchanged until they complete.
    void write_next(uv_write_t* w) {
      const long long n = c.next_write();
      if (n == 0) return;
      uv_buf_t buf = uv_buf_init(c.chunk.data(), static_cast<unsigned>(n));
      w->data = this;
      check_uv("tcp_stream", uv_write(w, reinterpret_cast<uv_stream_t*>(&client), &buf, 1, on_written), "uv_write");
    }
    static void on_written(uv_write_t* w, int status) {
      auto* self = static_cast<state*>(w->data);
      check_uv("tcp_stream", status, "write");
      // Counting full chunks still ends at the right moment. With chunks of 64 and a total of 150,
      // the writes are 64, 64 and 22: after two completions the count is 128, below 150, and after
      // the third it is 192, so the client closes only when no write is pending.
      self->written += kStreamChunk;  // the last may be shorter: the receiver's count is the check
      if (self->written >= self->c.total) {
        uv_close(reinterpret_cast<uv_handle_t*>(&self->client), nullptr);
      } else {
        self->write_next(w);
      }
    }
  } s(o);
  uv_loop_init(&s.server_loop);
  uv_loop_init(&s.client_loop);
  sockaddr_in at{};
  // Port 0 lets the system choose a free port. The address is read back after the bind and used
  // for the connect.
  uv_ip4_addr("127.0.0.1", 0, &at);
  uv_tcp_init(&s.server_loop, &s.listener);
  s.listener.data = &s;
  check_uv("tcp_stream", uv_tcp_bind(&s.listener, reinterpret_cast<sockaddr*>(&at), 0), "uv_tcp_bind");
  // Listening starts before the connect is issued and before either thread runs, so the connection
  // can wait in the backlog until the server loop accepts it.
  check_uv("tcp_stream",
           uv_listen(reinterpret_cast<uv_stream_t*>(&s.listener), 16,
                     [](uv_stream_t* l, int status) {
                       auto* self = static_cast<state*>(l->data);
                       check_uv("tcp_stream", status, "listen");
                       // The accepted socket must be initialised on the listener's own loop, as
                       // uv_accept requires both to share one.
                       uv_tcp_init(l->loop, &self->server);
                       self->server.data = self;
                       check_uv("tcp_stream", uv_accept(l, reinterpret_cast<uv_stream_t*>(&self->server)), "uv_accept");
                       uv_read_start(
                           reinterpret_cast<uv_stream_t*>(&self->server),
                           [](uv_handle_t* h, size_t, uv_buf_t* buf) {
                             auto* self = static_cast<state*>(h->data);
                             *buf = uv_buf_init(self->in.data(), static_cast<unsigned>(self->in.size()));
                           },
                           [](uv_stream_t* st, ssize_t n, const uv_buf_t*) {
                             auto* self = static_cast<state*>(st->data);
                             // Zero means that there was nothing to read just now, not the end of
                             // the stream. Negative values are errors or the end, and they come
                             // too early here, because the server closes as soon as the full total
                             // has arrived.
                             if (n == 0) return;
                             if (n < 0) fail("tcp_stream", "the stream ended early");
                             if (self->c.got(n)) {
                               uv_close(reinterpret_cast<uv_handle_t*>(st), nullptr);
                               uv_close(reinterpret_cast<uv_handle_t*>(&self->listener), nullptr);
                             }
                           });
                     }),
           "uv_listen");
  int size = sizeof at;
  uv_tcp_getsockname(&s.listener, reinterpret_cast<sockaddr*>(&at), &size);
  uv_tcp_init(&s.client_loop, &s.client);
  s.connect.data = &s;
  check_uv("tcp_stream",
           uv_tcp_connect(&s.connect, &s.client, reinterpret_cast<sockaddr*>(&at),
                          [](uv_connect_t* req, int status) {
                            check_uv("tcp_stream", status, "connect");
                            auto* self = static_cast<state*>(req->data);
                            // Fills the window of writes; on_written() then keeps it full. This
                            // callback runs on the client loop's thread, the only one that writes
                            // to the client socket.
                            for (uv_write_t& w : self->writes) self->write_next(&w);
                          }),
           "uv_tcp_connect");
  std::thread server([&] { uv_run(&s.server_loop, UV_RUN_DEFAULT); });
  std::thread client([&] { uv_run(&s.client_loop, UV_RUN_DEFAULT); });
  server.join();
  client.join();
  uv_loop_close(&s.server_loop);
  uv_loop_close(&s.client_loop);
  s.c.report_result("libuv");
}

// tcp_rr: uv_tcp_t connections on a server loop and a client loop; requests
// and responses are uv_write requests from a static buffer.
void tcp_rr(const options& o, const char* name, int connections) {
  struct state;
  // Serves both ends of a connection. pending holds bytes received that do not yet make a full
  // message; left and sent_at are used on the client side, where one request at a time is
  // outstanding, so one timestamp is enough.
  struct conn {
    uv_tcp_t tcp;
    uv_connect_t connect;
    state* s;
    long long pending = 0, left = 0;
    double sent_at = 0;
  };
  struct state {
    rr_count c;
    uv_loop_t server_loop, client_loop;
    uv_tcp_t listener;
    uv_async_t stop;  // ends the server loop once the clients are done
    // Held by pointer so that each conn keeps its address as the vector grows; libuv and the data
    // fields point into it.
    std::vector<std::unique_ptr<conn>> served, clients;
    int connected = 0;
    char in[65536];
    char response[kRrSize];
    state(const options& opts, const char* n, int conns) : c(opts, n, conns) { std::memset(response, 'r', kRrSize); }

    // All connections hand out the same buffer. The read callbacks use the byte count and never
    // look at the bytes.
    static void alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
      *buf = uv_buf_init(static_cast<conn*>(h->data)->s->in, sizeof in);
    }
    // The write request is deleted by its own callback. The bytes are not owned by it and must
    // outlive the write; both callers pass buffers that live in the shared state.
    static void send(conn* k, char* bytes) {
      auto* w = new uv_write_t;
      uv_buf_t buf = uv_buf_init(bytes, kRrSize);
      check_uv("tcp_rr",
               uv_write(w, reinterpret_cast<uv_stream_t*>(&k->tcp), &buf, 1, [](uv_write_t* req, int) { delete req; }),
               "uv_write");
    }
    // The timestamp is taken just before the send, so the measured time includes the write call
    // itself.
    static void ask(conn* k) {
      --k->left;
      k->sent_at = now_s();
      send(k, k->s->c.request);
    }
  } s(o, name, connections);
  uv_loop_init(&s.server_loop);
  uv_loop_init(&s.client_loop);
  uv_async_init(&s.server_loop, &s.stop, [](uv_async_t* a) {
    auto* self = static_cast<state*>(a->data);
    // Handles may be closed only on their loop's thread, so the main thread asks for it through
    // this async handle. Accepted sockets, listener and the async handle itself all have to go, or
    // the server's uv_run would not return.
    for (auto& k : self->served) uv_close(reinterpret_cast<uv_handle_t*>(&k->tcp), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&self->listener), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(a), nullptr);
  });
  s.stop.data = &s;
  sockaddr_in at{};
  uv_ip4_addr("127.0.0.1", 0, &at);
  uv_tcp_init(&s.server_loop, &s.listener);
  s.listener.data = &s;
  check_uv(name, uv_tcp_bind(&s.listener, reinterpret_cast<sockaddr*>(&at), 0), "uv_tcp_bind");
  // All connects are issued before the server thread starts, so they first wait in the backlog;
  // 128 leaves room for the 64 connections of the largest run.
  check_uv(name,
           uv_listen(reinterpret_cast<uv_stream_t*>(&s.listener), 128,
                     [](uv_stream_t* l, int status) {
                       auto* self = static_cast<state*>(l->data);
                       check_uv("tcp_rr", status, "listen");
                       self->served.push_back(std::make_unique<conn>());
                       conn* k = self->served.back().get();
                       k->s = self;
                       uv_tcp_init(l->loop, &k->tcp);
                       k->tcp.data = k;
                       check_uv("tcp_rr", uv_accept(l, reinterpret_cast<uv_stream_t*>(&k->tcp)), "uv_accept");
                       // Turns off the delay TCP may add to gather small writes, which would
                       // otherwise show up in the round-trip times. The client side does the same.
                       uv_tcp_nodelay(&k->tcp, 1);
                       uv_read_start(reinterpret_cast<uv_stream_t*>(&k->tcp), &state::alloc,
                                     [](uv_stream_t* st, ssize_t n, const uv_buf_t*) {
                                       auto* k = static_cast<conn*>(st->data);
                                       // A client that closes shows up here as the end of the
                                       // stream. It is ignored, since the stop handle closes all
                                       // served sockets together.
                                       if (n <= 0) return;
                                       // TCP keeps no message boundaries, so bytes are added up.
                                       // If a request were 100 bytes, a read of 150 would give one
                                       // response and leave 50 pending, and a further read of 50
                                       // would give the second.
                                       for (k->pending += n; k->pending >= kRrSize; k->pending -= kRrSize)
                                         state::send(k, k->s->response);
                                     });
                     }),
           "uv_listen");
  int size = sizeof at;
  uv_tcp_getsockname(&s.listener, reinterpret_cast<sockaddr*>(&at), &size);
  for (int i = 0; i < connections; ++i) {
    s.clients.push_back(std::make_unique<conn>());
    conn* k = s.clients.back().get();
    k->s = &s;
    k->left = s.c.per_connection;
    uv_tcp_init(&s.client_loop, &k->tcp);
    k->tcp.data = k;
    k->connect.data = k;
    check_uv(name,
             uv_tcp_connect(&k->connect, &k->tcp, reinterpret_cast<sockaddr*>(&at),
                            [](uv_connect_t* req, int status) {
                              check_uv("tcp_rr", status, "connect");
                              auto* k = static_cast<conn*>(req->data);
                              uv_tcp_nodelay(&k->tcp, 1);
                              uv_read_start(reinterpret_cast<uv_stream_t*>(&k->tcp), &state::alloc,
                                            [](uv_stream_t* st, ssize_t n, const uv_buf_t*) {
                                              auto* k = static_cast<conn*>(st->data);
                                              // The server is stopped only after the client thread
                                              // has ended, so an end of stream on this side is a
                                              // failure.
                                              if (n <= 0) fail("tcp_rr", "the server went away");
                                              for (k->pending += n; k->pending >= kRrSize; k->pending -= kRrSize) {
                                                // When this returns true, every client socket is
                                                // closed, which leaves the client loop nothing to
                                                // wait for.
                                                if (k->s->c.answered(k->sent_at)) {
                                                  for (auto& c : k->s->clients)
                                                    uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), nullptr);
                                                }
                                                if (k->left > 0) state::ask(k);
                                              }
                                            });
                              // Requests begin only when the last connection is up, so connection
                              // setup stays out of the timing and all connections start together.
                              if (++k->s->connected < k->s->c.connections) return;
                              k->s->c.start();
                              for (auto& c : k->s->clients) state::ask(c.get());
                            }),
             "uv_tcp_connect");
  }
  std::thread server([&] { uv_run(&s.server_loop, UV_RUN_DEFAULT); });
  std::thread client([&] { uv_run(&s.client_loop, UV_RUN_DEFAULT); });
  // The order matters: the clients must be finished before the server is told to stop, or they
  // would see their connections end in the middle of the run.
  client.join();
  uv_async_send(&s.stop);
  server.join();
  uv_loop_close(&s.server_loop);
  uv_loop_close(&s.client_loop);
  s.c.report_result("libuv");
}

}  // namespace

int main(int argc, char** argv) {
  // libuv reads this variable once, when its pool is first used, so it must be set before any
  // workload runs. The size never goes below 4: 2 cores give 4 threads, 16 cores give 16. The last
  // argument replaces a value already in the environment.
  setenv("UV_THREADPOOL_SIZE", std::to_string(std::max(4, cores())).c_str(), 1);
  // The lambdas bind the parameters that a name stands for: pool_1us_8s passes 8 submitters and
  // 1000 ns of work, and post_14p passes 14 producers, which is what switches post() to its
  // per-task figure.
  return bench::main(argc, argv,
                     {
                         {"post_1p", [](const options& o) { post(o, "post_1p", 1); }},
                         {"post_4p", [](const options& o) { post(o, "post_4p", 4); }},
                         {"post_14p", [](const options& o) { post(o, "post_14p", 14); }},
                         {"pingpong", pingpong},
                         {"socket_pingpong", socket_pingpong},
                         {"async_coalesce", async_coalesce},
                         {"spawn", spawn},
                         {"timers_arm", [](const options& o) { timers_arm(o, "timers_arm", kTimersArm); }},
                         {"timers_arm_1m", [](const options& o) { timers_arm(o, "timers_arm_1m", kTimersArmMany); }},
                         {"timers_fire", timers_fire},
                         {"pool_concurrent", pool_concurrent},
                         {"pool_0us_1s", [](const options& o) { pool_scale(o, "pool_0us_1s", 1, 0); }},
                         {"pool_0us_8s", [](const options& o) { pool_scale(o, "pool_0us_8s", 8, 0); }},
                         {"pool_1us_1s", [](const options& o) { pool_scale(o, "pool_1us_1s", 1, 1000); }},
                         {"pool_1us_8s", [](const options& o) { pool_scale(o, "pool_1us_8s", 8, 1000); }},
                         {"file_read", file_read},
                         {"stat_many", stat_many},
                         {"memory", memory},
                         {"tcp_stream", tcp_stream},
                         {"tcp_rr_1", [](const options& o) { tcp_rr(o, "tcp_rr_1", 1); }},
                         {"tcp_rr_64", [](const options& o) { tcp_rr(o, "tcp_rr_64", 64); }},
                         {"steady_1k", [](const options& o) { steady(o, "steady_1k", 1e3); }},
                         {"steady_100k", [](const options& o) { steady(o, "steady_100k", 1e5); }},
                         {"mem_timer", mem_timer},
                         {"mem_async", mem_async},
                         {"mem_watch", mem_watch},
                     });
}
