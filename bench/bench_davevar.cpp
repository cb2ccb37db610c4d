// SPDX-License-Identifier: MIT
// The workloads on davevar, through its C interface only: io loops on their
// own threads driven by gy_loop_run, gy_loop_submit, async handles, timers,
// fiber loops, files with completions on an io loop, and streams.
#include <davevar.h>
#include <time.h>

#include <latch>
#include <memory>

#include "bench_common.h"

namespace {

using namespace bench;

// An io loop on a thread of its own. `setup` runs on that thread before the
// loop runs, `teardown` after gy_loop_run has returned; the constructor
// returns once `setup` is done, so the loop may be used at once.
class loop_thread {
 public:
  // Runs `before_run` on the loop's thread only after the latch has opened, so it overlaps with
  // whatever the caller does once the constructor returns. A hook may therefore wait for the
  // caller, as in memory, while work in `setup` is finished before the caller goes on. The thread
  // keeps `this`, so the object has to stay where it is until join().
  loop_thread(const char* workload, std::function<void(gy_loop_opaque*)> setup = {},
              std::function<void(gy_loop_opaque*)> teardown = {}, std::function<void()> before_run = {}) {
    std::latch ready(1);
    // The hooks and the name are captured by copy because the thread still uses them after the
    // constructor's parameters are gone. Only `ready` and the members are reached by reference,
    // and `ready` is not touched after its count_down.
    thread_ = std::thread([&, workload, setup, teardown, before_run] {
      loop_ = gy_loop_create(loop_io);
      if (!loop_) fail(workload, "gy_loop_create(loop_io) returned null");
      if (setup) setup(loop_);
      // Opening the latch is also what makes `loop_` visible to the constructing thread: it is
      // written before count_down and read by loop() after wait.
      ready.count_down();
      if (before_run) before_run();
      gy_loop_run(loop_);
      if (teardown) teardown(loop_);
      // The thread gives up the loop before join() can return, so a pointer taken from loop() must
      // not be used after join().
      gy_loop_release(loop_);
    });
    ready.wait();
  }
  gy_loop_opaque* loop() const { return loop_; }
  // Has to be called before the object is destroyed, since destroying a std::thread that is still
  // joinable ends the program through std::terminate.
  void join() { thread_.join(); }

 private:
  gy_loop_opaque* loop_ = nullptr;
  std::thread thread_;
};

// Gives gy_loop_stop the shape of a task, so it can serve as a countdown's `on_done` with the loop
// as context, or be submitted to the loop itself as idle_loop does.
void stop_loop(void* loop) { gy_loop_stop(static_cast<gy_loop_opaque*>(loop), 0); }

// post_1p and post_4p post kPostTasks from each producer and give the time;
// post_14p splits kManyPostTasks among its producers and gives the time per
// task, which shows the growth beside post_1p (1M tasks: its ms read as ns).
void post(const options& o, const char* name, int producers) {
  const bool many = producers > 4;
  // The division drops a remainder, so `c.total` is computed back from `per` rather than taken
  // from the scaled figure. With 1,000,000 tasks and 14 producers, each posts 71,428 and the total
  // is 999,992; counting to 1,000,000 would leave the loop running for good.
  const long long per = many ? scaled(kManyPostTasks, o, producers) / producers : scaled(kPostTasks, o);
  countdown c;
  c.total = per * producers;
  c.on_done = stop_loop;
  loop_thread consumer(name);
  // The loop exists only once `consumer` is built, and the context must be set before the first
  // producer starts, because the tasks work on `c` from the loop's thread.
  c.context = consumer.loop();
  double t0 = run_producers(producers, [&](int) {
    for (long long i = 0; i < per; ++i) gy_loop_submit(consumer.loop(), tiny_task, &c);
  });
  // The tasks hold a pointer to `c` on this stack, and its plain fields are read below, so the
  // loop's thread must be finished first.
  consumer.join();
  check_count(name, "tasks run", c.ran, c.total);
  if (many)
    report(name, "davevar", (c.finished_at - t0) * 1e9 / static_cast<double>(c.total), "ns/task");
  else
    report(name, "davevar", (c.finished_at - t0) * 1e3, "ms");
}

// State of one rally, passed as the argument of every ping and pong. `trips` and `finished_at` are
// written by ping alone, which runs on loop `a`, so they need no atomics; the caller reads them
// after joining both threads.
struct game {
  gy_loop_opaque *a = nullptr, *b = nullptr;
  long long trips = 0, total = 0;
  double finished_at = 0;
};

void pong(void* arg);

// Counts a round trip when the ball is back on loop `a`, then either serves again or ends the
// game. With a total of 2: pong on b, ping makes trips 1 and submits pong, ping makes trips 2 and
// stops both loops.
void ping(void* arg) {
  auto* g = static_cast<game*>(arg);
  if (++g->trips == g->total) {
    g->finished_at = now_s();
    gy_loop_stop(g->a, 0);
    // Loop `b` cannot tell that the pong it ran was the last one, so ping stops it from here as
    // well.
    gy_loop_stop(g->b, 0);
  } else {
    gy_loop_submit(g->b, pong, g);
  }
}

void pong(void* arg) { gy_loop_submit(static_cast<game*>(arg)->a, ping, arg); }

void pingpong(const options& o, const char* name) {
  game g;
  g.total = scaled(kPingpongTrips, o);
  // Both loops must exist before `g` is filled in, and `g` must be complete before the first
  // submit, since pong reads `g.a` as soon as it runs.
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
  // The template parameter picks the end's own step of the game, so one callback body serves both
  // sockets. True means the game goes on and the watch stays in place.
  if ((static_cast<socket_game*>(data)->*ready)()) return;
  gy_watch_free(watch);
  gy_loop_stop(gy_loop_current(), 0);
}

void socket_pingpong(const options& o) {
  socket_game g(scaled(kSocketTrips, o));
  // Builds the `setup` hook for one end. The inner lambda takes `end` and `callback` by value
  // because it runs after this call has returned, and `g` by reference because both ends share one
  // game.
  auto watch = [&g](int end, void (*callback)(gy_watch_opaque*, int, void*)) {
    return [&g, end, callback](gy_loop_opaque* loop) {
      gy_watch_opaque* w = gy_watch_create(loop, g.fd[end], watch_readable);
      if (!w || gy_watch_start(w, callback, &g) != 0) fail("socket_pingpong", "cannot watch the socket");
    };
  };
  loop_thread a("socket_pingpong", watch(0, socket_side<&socket_game::a_ready>));
  loop_thread b("socket_pingpong", watch(1, socket_side<&socket_game::b_ready>));
  // Both loop_thread constructors have returned by now, so both watches are already started when
  // the game begins.
  g.serve();
  a.join();
  b.join();
  g.report_result("davevar");
}

// Runs children strictly one after another: start() spawns one, and ended() starts the next once
// it has exited. Everything after the set-up happens on the loop's thread, so `left` is a plain
// counter.
struct spawn_state {
  gy_process_options options{};
  char* argv[2] = {const_cast<char*>(kSpawnProgram), nullptr};
  long long left = 0;
  gy_loop_opaque* loop = nullptr;
  void start() {
    if (!gy_process_spawn(loop, &options, ended, this)) fail("spawn", "gy_process_spawn failed");
  }
  // Frees the finished process before going on, then counts it. With `left` at 3, the first start
  // comes from the workload and two more from here; the third exit brings `left` to 0 and stops
  // the loop.
  static void ended(gy_process_opaque* p, int exit_code, int, void* data) {
    auto* s = static_cast<spawn_state*>(data);
    if (exit_code != 0) fail("spawn", "the child did not exit 0");
    gy_process_free(p);
    if (--s->left > 0) {
      s->start();
    } else {
      gy_loop_stop(s->loop, 0);
    }
  }
};

void spawn(const options& o) {
  spawn_state s;
  s.options.size = sizeof s.options;
  s.options.file = kSpawnProgram;
  s.options.argv = s.argv;
  s.left = scaled(kSpawns, o);
  // Kept apart because `s.left` has counted down to 0 by the time the average is taken.
  const long long n = s.left;
  double t0 = 0;
  loop_thread l(
      "spawn", [&](gy_loop_opaque* loop) { s.loop = loop; }, {},
      [&] {
        // The clock starts in `before_run`, on the loop's thread, so creating the thread and the
        // loop is not counted. `t0` is read only after join().
        t0 = now_s();
        s.start();
      });
  l.join();
  if (s.left != 0) fail("spawn", "not every child was heard");
  report("spawn", "davevar", (now_s() - t0) / static_cast<double>(n) * 1e6, "us");
}

// Each producer writes its own counter and the callback adds them up, which tells it how far
// posting has come even when several posts are answered by one run.
struct async_state {
  post_counter counters[kAsyncProducers];
  long long total = 0, runs = 0;
  gy_async_opaque* async = nullptr;
};

// One run may stand for many posts, so the end is recognised by the sum of the counters and not by
// the number of runs. With a total of 6, a run that reads 2 + 1 does nothing, and a later one that
// reads 6 stops the loop. The acquire loads pair with the producers' release stores.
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
        // The handle is made in `setup`, so `s.async` is set before the constructor returns and
        // the producers can post to it at once.
        s.async = gy_async_create(loop, async_ran);
        gy_async_set_data(s.async, &s);
      },
      [&](gy_loop_opaque*) { gy_async_free(s.async); });
  double t0 = run_producers(kAsyncProducers, [&](int i) {
    for (long long n = 1; n <= per; ++n) {
      // The count must be stored before the post. The other way round, the run caused by the last
      // post could still read the old count, with no further post to bring another run, and the
      // join below would not return.
      s.counters[i].posted.store(n, std::memory_order_release);
      gy_async_post(s.async);
    }
  });
  // Taken before join(), so the figure is the rate at which producers can post, not the time the
  // loop takes to catch up.
  double elapsed = now_s() - t0;
  consumer.join();  // returns only once a run has seen every post
  if (s.runs < 1 || s.runs > s.total) fail("async_coalesce", "callback runs out of range: " + std::to_string(s.runs));
  report("async_coalesce", "davevar", static_cast<double>(s.total) / elapsed / 1e6, "Mposts/s");
}

// Shared by the timer rows and the mem_* callbacks: a count of calls and the count at which the
// loop should stop. Only the loop's thread changes it while the loop runs.
struct timer_state {
  long long fired = 0, total = 0;
  double finished_at = 0;
};

// Stops the loop at the last expected firing. Where `total` is left at 0, as in timers_arm and
// mem_timer, `fired` goes straight to 1 and cannot match, so a stray firing is merely counted and
// then shown by check_count.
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
    // Only starting and stopping are timed; creating the timers and attaching their data is done
    // before the clock starts, and freeing them after it is read.
    double t0 = now_s();
    // The delays differ from timer to timer (10,000, 10,001, 10,002 and so on), so the loop has to
    // order distinct deadlines rather than file them all under one.
    for (long long i = 0; i < n; ++i) gy_timer_start(timers[i], count_firing, 10'000 + i, 0);
    for (auto* timer : timers) gy_timer_stop(timer);
    elapsed = now_s() - t0;
    gy_loop_run_once(loop);
    for (auto* timer : timers) gy_timer_free(timer);
    // No callback is expected to end this loop, so the stop is requested here, ahead of the
    // gy_loop_run that loop_thread is about to make.
    gy_loop_stop(loop, 0);
  });
  t.join();
  check_count(name, "timers fired", s.fired, 0);
  report(name, "davevar", elapsed * 1e3, "ms");
}

// Measures how fast a loop fires timers that are all overdue. `setup` arms them, `before_run`
// holds the loop's thread back until their delay has passed, and only then does the clock start;
// the last call of count_firing takes the end time.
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
        // count_firing leaves the handles alone, so they are freed here, after the loop has
        // stopped and while it still exists.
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

// Times submission and execution together: the clock starts before the first submit and stops when
// gy_fiber_wait returns. `flag` selects the kind of fiber loop.
void pool(const options& o, const char* name, int flag) {
  const long long n = scaled(kPoolTasks, o);
  gy_loop_opaque* loop = gy_fiber_create(flag);
  if (!loop) fail(name, "gy_fiber_create returned null");
  // Tasks of a concurrent loop may run at the same time, so the count is atomic. It lives on this
  // stack, which is why the wait has to come before the function ends.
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
  // Rounded down to a whole number per submitter, so the check and the average below use `per *
  // submitters`, the number really submitted.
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
  // This is elapsed time over all tasks, not the time inside one task, so parallel work brings it
  // below `work_ns`. Eight tasks of 1,000 ns on four workers would take about 2,000 ns and read as
  // 250 ns/task.
  report(name, "davevar", elapsed * 1e9 / static_cast<double>(per * submitters), "ns/task");
}

// On a serial fiber loop the tasks must never overlap.
struct serial_state {
  // `inside` is true while a task is in its body, and `overlapped` remembers that a second one was
  // seen there. `ran` is a plain integer on purpose: it counts correctly only if the loop keeps
  // its tasks apart.
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  long long ran = 0;
};

void serial_task(void* arg) {
  auto* s = static_cast<serial_state*>(arg);
  // exchange returns the previous value, so true means another task has entered and not yet left.
  // Acquire here and release on leaving hand `ran` from one task to the next, even across threads.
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
  // Checked before the count, because after an overlap the plain `ran` could be wrong and the
  // message would point to the wrong cause.
  if (s.overlapped) fail("pool_serial", "two tasks of the serial loop overlapped");
  check_count("pool_serial", "tasks run", s.ran, n);
  report("pool_serial", "davevar", elapsed * 1e3, "ms");
}

// Reads a file with a fixed set of slots, each owning a buffer and having at most one read in
// flight. issue() starts a read, on_read checks it and calls issue() again for the same slot, so
// the plan is worked through without locks on the loop's thread.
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

  // A negative position means there is nothing left to start, but other slots may still be
  // reading, so the loop stops only when all blocks are done. With 3 blocks and 2 slots, the slot
  // finishing second finds no work and sees 2 of 3 done; the slot with the third block stops the
  // loop.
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
    // The last field carries the slot through the read; on_read gets it back from `buf->data`.
    gy_buf_t buf{sl->data.data(), static_cast<size_t>(plan.length(pos)), sl};
    if (gy_file_pread(file, on_read, &buf, pos) != 0) fail("file_read", "gy_file_pread refused a read");
  }
  static void on_read(gy_file_opaque*, long long result, gy_buf_t* buf) {
    auto* sl = static_cast<slot*>(buf->data);
    if (buf->base != sl->data.data()) fail("file_read", "completion carries another buffer");
    // The block must be checked and counted before issue() runs, which may refill the same buffer,
    // overwrites `pos` and compares the number of blocks done.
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
        // Set after the open, so only reading is timed. The first reads, one per slot, are started
        // here before the loop runs.
        t0 = now_s();
        for (auto& sl : r.slots) r.issue(&sl);
      },
      [&](gy_loop_opaque*) { gy_file_close(r.file); });
  t.join();
  double elapsed = r.finished_at - t0;
  r.plan.verify("file_read");
  report("file_read", "davevar", static_cast<double>(r.plan.size) / elapsed / 1e6, "MB/s");
}

// stat_many: kStatInFlight stats in flight from the loop's thread, each
// completion checking its file and starting the next.
struct stat_walker {
  // Derives from the request so that the pointer handed to on_stat can be cast back to its slot.
  // The vector of slots is not resized after construction, which keeps these addresses valid while
  // stats are in flight.
  struct slot : gy_fs_req {
    stat_walker* walker = nullptr;
    long long index = 0;
  };
  gy_loop_opaque* loop = nullptr;
  stat_tree* tree = nullptr;
  long long next = 0, finished = 0;
  double finished_at = 0;
  std::vector<slot> slots = std::vector<slot>(kStatInFlight);

  // With no path left the slot simply falls idle; the end is detected in on_stat, since other
  // stats may still be pending when the last one has been started.
  void issue(slot* sl) {
    if (next == tree->count()) return;
    sl->walker = this;
    sl->index = next++;
    if (gy_fs_stat(loop, sl, tree->paths()[sl->index].c_str(), on_stat) != 0) fail("stat_many", "gy_fs_stat refused");
  }
  static void on_stat(gy_fs_req* req) {
    auto* sl = static_cast<slot*>(req);
    stat_walker* w = sl->walker;
    w->tree->done(sl->index, req->result, static_cast<long long>(req->stat.size));
    // Counts completions, not starts, so the loop stops when the last answer is in, whichever slot
    // brings it.
    if (++w->finished == w->tree->count()) {
      w->finished_at = now_s();
      gy_loop_stop(w->loop, 0);
      return;
    }
    w->issue(sl);
  }
};

void stat_many(const options& o) {
  stat_tree tree(o);
  stat_walker w;
  w.tree = &tree;
  double t0 = 0;
  loop_thread t("stat_many", [&](gy_loop_opaque* loop) {
    w.loop = loop;
    t0 = now_s();
    for (auto& sl : w.slots) w.issue(&sl);
  });
  t.join();
  tree.verify();
  report("stat_many", "davevar", static_cast<double>(tree.count()) / (w.finished_at - t0) / 1e3, "k/s");
}

// copy, copy_sparse: the copy example of this build (examples/copy, beside
// bench/), quiet.
void copy_tool(const options& o, const char* workload) {
  // readlink adds no terminator, so the buffer is zeroed and one byte is held back to keep the
  // path a valid C string.
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) fail(workload, "cannot find this program");
  std::string tool(self);
  // Replaces the program's own name with a path relative to its directory: /x/bench/prog becomes
  // /x/bench/../examples/copy. The tool is thus found whatever the working directory is.
  tool = tool.substr(0, tool.rfind('/')) + "/../examples/copy";
  if (::access(tool.c_str(), X_OK) != 0) fail(workload, tool + " was not built");
  copy_run(o, workload).run("davevar", {tool, "-q"});
}

// Bytes per pending task: the loop's thread waits while the tasks pile up,
// then runs them all.
void memory(const options& o) {
  const long long n = scaled(kMemoryTasks, o);
  countdown c;
  c.total = n;
  c.on_done = stop_loop;
  std::atomic<bool> go{false};
  // Holding the thread in `before_run` keeps every task queued until `go` is set. Without it the
  // loop would run tasks during posting, and the growth would no longer stand for `n` pending
  // ones.
  loop_thread t("memory", {}, {}, [&] {
    while (!go.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  c.context = t.loop();
  // Read after the thread and loop exist, so their own memory is not charged to the tasks. The
  // second reading must come before `go` is set, while the tasks are all still pending.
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
  // Both readings are taken before the stop is submitted, so waking and ending the loop are not
  // counted. CPU time of 0.002 s over 2 s would be reported as 1 ms_cpu/s.
  const double cpu = cpu_s() - cpu0, elapsed = now_s() - t0;
  gy_loop_submit(t.loop(), stop_loop, t.loop());
  t.join();
  report("idle_loop", "davevar", cpu * 1e3 / elapsed, "ms_cpu/s");
}

void steady(const options& o, const char* name, double rate) {
  steady_run r(o, rate);
  r.on_done = stop_loop;
  loop_thread t(name);
  // The context is set before steady_produce starts, since `on_done` needs the loop to stop.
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

// Nothing here reads the descriptor, so it stays readable; stopping the watch limits it to one
// count. The handle itself is freed in the teardown of mem_watch.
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
    // Each object is created, given its data and armed inside the measured step, so the figure
    // covers an armed timer and not just a bare handle.
    per = rss_per_object("mem_timer", n, [&](long long i) {
      timers[i] = gy_timer_create(loop);
      gy_timer_set_data(timers[i], &s);
      gy_timer_start(timers[i], count_firing, 10'000 + i, 0);
    });
    // The timers are freed while still armed. The single pass after it gives a freed timer the
    // chance to show up in `s.fired`, which must remain 0.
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
        // Posted only after the measurement, so the figure holds nothing for pending posts. The
        // callbacks come once the loop runs, and the last of them stops it.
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
  // The number is taken from the set itself, not from the figure asked for, so vector, total and
  // check all match the descriptors that exist. `fds` is declared before the thread and so
  // outlives the watches.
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

// Takes a pair of readings in the first task and another in the last. They must be made inside
// tasks because CLOCK_THREAD_CPUTIME_ID gives the time of the calling thread, here the loop's. If
// the total is 1, the same task takes both pairs.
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
    // Each deadline is counted from the one before, not from the moment of waking, so delays do
    // not add up. A wake-up at 1.2 ms still aims for 2 ms next, and after a long delay the overdue
    // tasks are posted at once.
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    gy_loop_submit(t.loop(), paced_task, &s);
  }
  t.join();
  check_count("task_per_ms", "tasks run", s.ran, s.total);
  // The floor of 1e-9 avoids a division by zero when both times coincide. CPU time of 0.03 s over
  // 3 s gives 1 %core.
  const double share = (seconds_of(s.cpu1) - seconds_of(s.cpu0)) / std::max(s.t1 - s.t0, 1e-9);
  report("task_per_ms", "davevar", share * 100, "%core");
}

// tcp_stream: a listener and a connected stream on two io loops; the sender
// keeps kStreamInFlight writes queued, each completion starting the next.
void tcp_stream(const options& o) {
  // Shared by both loops but split between them: the listener, `server` and `server_loop` belong
  // to the server's callbacks, `client` and `written` to the client's. `c` is used by both, got()
  // on the reading side and next_write() on the writing side.
  struct state {
    stream_count c;
    gy_listener_opaque* listener = nullptr;
    gy_stream_opaque* server = nullptr;
    gy_stream_opaque* client = nullptr;
    gy_loop_opaque* server_loop = nullptr;
    long long written = 0;
    explicit state(const options& opts) : c(opts) {}

    static void on_read(gy_stream_opaque* s, long long n, const gy_buf_t*) {
      auto* self = static_cast<state*>(gy_stream_get_data(s));
      if (n <= 0) fail("tcp_stream", "the stream ended early");
      if (!self->c.got(n)) return;
      gy_stream_read_stop(s);  // the client's end comes next
      gy_loop_stop(self->server_loop, 0);
    }
    static void on_connection(gy_listener_opaque*, gy_stream_opaque* s, void* data) {
      auto* self = static_cast<state*>(data);
      if (s == nullptr) fail("tcp_stream", "accept failed");
      self->server = s;
      // The data must be attached before reading starts, because on_read finds the state through
      // it.
      gy_stream_set_data(s, self);
      gy_stream_read_start(s, nullptr, on_read);
    }
    // Queues one more write unless next_write() has nothing left to give. The bytes come from
    // `c.chunk`, which lives in the state and so outlasts the writes.
    void write_next() {
      const long long n = c.next_write();
      if (n == 0) return;
      const gy_buf_t buf{c.chunk.data(), static_cast<size_t>(n), nullptr};
      if (gy_stream_write(client, &buf, 1, on_written, this) != 0) fail("tcp_stream", "write failed");
    }
    static void on_written(gy_stream_opaque*, long long result, void* data) {
      auto* self = static_cast<state*>(data);
      if (result < 0) fail("tcp_stream", "a write failed");
      self->written += result;
      // Stops on bytes completed, not on bytes queued. With 3 chunks and 2 in flight, the first
      // completion queues the third chunk, the second finds nothing to queue, and the third
      // reaches the total and stops the client's loop.
      if (self->written == self->c.total) {
        gy_loop_stop(gy_loop_current(), 0);
      } else {
        self->write_next();
      }
    }
    static void on_connected(gy_stream_opaque*, long long result, void* data) {
      if (result != 0) fail("tcp_stream", "connect failed");
      auto* self = static_cast<state*>(data);
      for (int i = 0; i < kStreamInFlight; ++i) self->write_next();
    }
  } s(o);
  // The port is left at 0, so the system picks a free one. gy_listener_address then writes the
  // real address back into `at`, which is why the server's thread must be constructed before the
  // client's: its set-up is complete by the time the client connects.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  loop_thread server(
      "tcp_stream",
      [&](gy_loop_opaque* l) {
        s.server_loop = l;
        s.listener = gy_listener_create(l, reinterpret_cast<sockaddr*>(&at), sizeof at, 16);
        size_t size = sizeof at;
        if (!s.listener || gy_listener_start(s.listener, state::on_connection, &s) != 0 ||
            gy_listener_address(s.listener, reinterpret_cast<sockaddr*>(&at), &size) != 0)
          fail("tcp_stream", "cannot listen");
      },
      [&](gy_loop_opaque*) {
        gy_stream_free(s.server);
        gy_listener_free(s.listener);
      });
  loop_thread client(
      "tcp_stream",
      [&](gy_loop_opaque* l) {
        s.client = gy_stream_connect(l, reinterpret_cast<sockaddr*>(&at), sizeof at, 0, state::on_connected, &s);
        if (!s.client) fail("tcp_stream", "cannot connect");
      },
      [&](gy_loop_opaque*) { gy_stream_free(s.client); });
  server.join();
  client.join();
  s.c.report_result("davevar");
}

// tcp_rr: a listener and streams on a server loop, the clients' streams on
// another; requests and responses are writes without a callback.
void tcp_rr(const options& o, const char* name, int connections) {
  // Declared ahead because conn points to its state while state owns the conns.
  struct state;
  struct conn {
    state* s;
    gy_stream_opaque* stream = nullptr;
    long long pending = 0;  // bytes read towards the next request or response
    long long left = 0;     // client: requests still to send
    double sent_at = 0;
  };
  struct state {
    rr_count c;
    gy_loop_opaque* client_loop = nullptr;
    gy_listener_opaque* listener = nullptr;
    // Held through unique_ptr so that a conn keeps its address when the vector grows; the streams
    // carry raw pointers to them.
    std::vector<std::unique_ptr<conn>> served, clients;
    int connected = 0;
    char response[kRrSize];
    state(const options& opts, const char* n, int conns) : c(opts, n, conns) { std::memset(response, 'r', kRrSize); }

    // No callback tells when the bytes have been sent, so they must stay valid and unchanged. Both
    // buffers, `response` and `c.request`, live in the state, which outlives the two loops.
    static void send(gy_stream_opaque* s, char* bytes) {
      const gy_buf_t buf{bytes, kRrSize, nullptr};
      if (gy_stream_write(s, &buf, 1, nullptr, nullptr) != 0) fail("tcp_rr", "write failed");
    }
    static void on_request(gy_stream_opaque* s, long long n, const gy_buf_t*) {
      auto* k = static_cast<conn*>(gy_stream_get_data(s));
      if (n <= 0) return;  // the client is done
      // TCP keeps no message boundaries, so bytes are collected until a whole request is there. If
      // kRrSize were 64, reads of 40 and 88 bytes would send nothing after the first and two
      // responses after the second, leaving `pending` at 0.
      for (k->pending += n; k->pending >= kRrSize; k->pending -= kRrSize) send(s, k->s->response);
    }
    static void on_connection(gy_listener_opaque*, gy_stream_opaque* s, void* data) {
      auto* self = static_cast<state*>(data);
      if (s == nullptr) fail("tcp_rr", "accept failed");
      self->served.push_back(std::make_unique<conn>(conn{self, s}));
      gy_stream_set_data(s, self->served.back().get());
      // Turns off the delay TCP may put on small writes, which would otherwise become part of the
      // round trips being measured.
      gy_stream_set_nodelay(s, 1);
      gy_stream_read_start(s, nullptr, on_request);
    }
    // Each connection has one request outstanding at a time, because the next is sent only from
    // on_response. That is why a single `sent_at` per conn is enough.
    static void ask(conn* k) {
      --k->left;
      k->sent_at = now_s();
      send(k->stream, k->s->c.request);
    }
    static void on_response(gy_stream_opaque* s, long long n, const gy_buf_t*) {
      auto* k = static_cast<conn*>(gy_stream_get_data(s));
      if (n <= 0) fail("tcp_rr", "the server went away");
      for (k->pending += n; k->pending >= kRrSize; k->pending -= kRrSize) {
        if (k->s->c.answered(k->sent_at)) gy_loop_stop(k->s->client_loop, 0);
        if (k->left > 0) ask(k);
      }
    }
    static void on_connected(gy_stream_opaque* s, long long result, void* data) {
      auto* self = static_cast<state*>(data);
      if (result != 0) fail("tcp_rr", "connect failed");
      gy_stream_set_nodelay(s, 1);
      gy_stream_read_start(s, nullptr, on_response);
      // Nobody sends until all connections are up, so connecting stays out of the timing. With 64
      // connections the first 63 calls return here and the last one starts the clock and sends the
      // first request on each.
      if (++self->connected < self->c.connections) return;
      self->c.start();
      for (auto& k : self->clients) ask(k.get());
    }
  } s(o, name, connections);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  loop_thread server(
      name,
      [&](gy_loop_opaque* l) {
        s.listener = gy_listener_create(l, reinterpret_cast<sockaddr*>(&at), sizeof at, 128);
        size_t size = sizeof at;
        if (!s.listener || gy_listener_start(s.listener, state::on_connection, &s) != 0 ||
            gy_listener_address(s.listener, reinterpret_cast<sockaddr*>(&at), &size) != 0)
          fail(name, "cannot listen");
      },
      [&](gy_loop_opaque*) {
        for (auto& k : s.served) gy_stream_free(k->stream);
        gy_listener_free(s.listener);
      });
  loop_thread client(
      name,
      [&](gy_loop_opaque* l) {
        s.client_loop = l;
        for (int i = 0; i < connections; ++i) {
          s.clients.push_back(std::make_unique<conn>(conn{&s}));
          conn* k = s.clients.back().get();
          k->left = s.c.per_connection;
          k->stream = gy_stream_connect(l, reinterpret_cast<sockaddr*>(&at), sizeof at, 0, state::on_connected, &s);
          if (!k->stream) fail(name, "cannot connect");
          // The connect call carries the state for on_connected, while the stream's own data is
          // the conn that on_response needs.
          gy_stream_set_data(k->stream, k);
        }
      },
      [&](gy_loop_opaque*) {
        for (auto& k : s.clients) gy_stream_free(k->stream);
      });
  client.join();
  // The server's callbacks do not stop their loop, since they cannot tell when the last request
  // has come. The client is joined first, and then the server is stopped from here while its loop
  // still exists.
  gy_loop_stop(server.loop(), 0);
  server.join();
  s.c.report_result("davevar");
}

}  // namespace

// Hands bench::main a table of row names and functions. Workloads that take more than the options
// are wrapped in lambdas that fix the other arguments, so one function can serve several rows.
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
                         {"spawn", spawn},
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
                         {"stat_many", stat_many},
                         {"copy", [](const options& o) { copy_tool(o, "copy"); }},
                         {"copy_sparse", [](const options& o) { copy_tool(o, "copy_sparse"); }},
                         {"memory", memory},
                         {"idle_loop", idle_loop},
                         {"task_per_ms", task_per_ms},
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
