// SPDX-License-Identifier: MIT
// The C++ interface (davevar.hpp) over the public C functions: reference
// counting of loops, tasks of every callable shape, timers, async handles,
// observers, files, streams and listeners, and coroutines, their threads, their lifetimes (handles
// outliving their loop, coroutines destroyed while suspended) and exceptions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <davevar.hpp>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "test_util.h"

namespace {

using testing_util::allocations;
using namespace std::chrono_literals;
using testing_util::eventually;
using testing_util::gate;
using testing_util::scaled;

long long count_of(const davevar::loop& l) {
  gy_loop_add_ref(l.native());
  return gy_loop_release(l.native());
}

// An io loop running on a thread of its own until stop() (or the object's
// end, which stops it and joins).
class loop_thread {
 public:
  loop_thread() {
    std::latch ready(1);
    thread_ = std::thread([&] {
      loop_ = davevar::loop::create(davevar::loop_kind::io);
      id_ = std::this_thread::get_id();
      ready.count_down();
      code_ = loop_.run();
      loop_ = {};
    });
    ready.wait();
  }
  ~loop_thread() { join(0); }
  // Stops the loop once what this thread posted before has run, waits for
  // its thread and returns run()'s code.
  int join(int code) {
    if (thread_.joinable()) {
      loop_.post([this, code] { loop_.stop(code); });
      thread_.join();
    }
    return code_;
  }
  const davevar::loop& loop() const { return loop_; }
  std::thread::id id() const { return id_; }

 private:
  davevar::loop loop_;
  std::thread::id id_;
  int code_ = -1;
  std::thread thread_;
};

// A coroutine that starts at once and is destroyed by its owner, so a test can
// destroy it while it waits on one of the library's awaitables.
struct probe {
  struct promise_type {
    probe get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

TEST(CppLoop, CopiesCountMovesHandOver) {
  std::thread([] {
    auto a = davevar::loop::create(davevar::loop_kind::io);
    EXPECT_EQ(count_of(a), 1);
    EXPECT_EQ(davevar::loop::current(), a);
    EXPECT_EQ(count_of(a), 1);  // current()'s reference is gone with its temporary
    {
      davevar::loop b = a;
      EXPECT_EQ(count_of(a), 2);
      davevar::loop c = std::move(b);
      EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move): a moved-from loop is empty
      EXPECT_EQ(count_of(a), 2);
      c = a;  // a reference to the same loop replaces one
      EXPECT_EQ(count_of(a), 2);
    }
    EXPECT_EQ(count_of(a), 1);
    EXPECT_EQ(a.flags() & (loop_io | loop_debug), loop_io);
    EXPECT_TRUE(davevar::loop::create(davevar::loop_kind::ui) == a);  // the thread's loop, whatever is asked
    a = {};
    EXPECT_FALSE(davevar::loop::current());  // the last reference ended the loop
    const auto fiber = davevar::fiber_loop::create(davevar::fiber_kind::concurrent);
    EXPECT_EQ(fiber.run(), -1);  // a fiber loop has no thread to run on
    EXPECT_EQ(fiber.flags() & loop_concurrent, loop_concurrent);
  }).join();
}

// Every shape of callable runs once, in order, on the loop's thread; one that
// fits in a pointer and copies trivially costs no allocation, any other one.
TEST(CppLoop, PostRunsEveryCallableInOrder) {
  loop_thread t;
  std::vector<int> order;
  std::thread::id ran_on;
  auto* seen = &order;
  struct {
    const char* name;
    long allocations;
  } const expected[] = {{"no capture", 0}, {"one pointer", 0}, {"three words", 1}, {"move-only", 1}};
  long made[4];

  allocations = 0;
  t.loop().post([] {});
  made[0] = allocations;
  allocations = 0;
  t.loop().post([seen] { seen->push_back(1); });
  made[1] = allocations;
  allocations = 0;
  std::thread::id* where = &ran_on;
  t.loop().post([seen, where, two = 2] {
    seen->push_back(two);
    *where = std::this_thread::get_id();
  });
  made[2] = allocations;
  auto owned = std::make_unique<int>(3);
  allocations = 0;
  t.loop().post([seen, owned = std::move(owned)] { seen->push_back(*owned); });
  made[3] = allocations;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(made[i], expected[i].allocations) << expected[i].name;

  EXPECT_EQ(t.join(0), 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ran_on, t.id());
}

// Counts its destructions, so a test sees whether what a callable captured
// was let go.
struct counted {
  std::atomic<int>* destroyed;
  explicit counted(std::atomic<int>* d) noexcept : destroyed(d) {}
  counted(counted&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)) {}
  counted& operator=(counted&&) = delete;
  ~counted() {
    if (destroyed != nullptr) destroyed->fetch_add(1);
  }
};

davevar::task<> holding(counted) { co_return; }

// A callable whose task is dropped unrun, because its loop went first, is
// destroyed with the task (so is a spawned coroutine that never started),
// wherever the loop goes: on its own thread, on the thread releasing it, at
// its thread's end or after it. A fiber loop runs its tasks first.
TEST(CppLoop, WhatATaskCapturedGoesWithItsLoop) {
  struct way {
    const char* name;
    bool runs;
    // Posts through `post` (which takes the loop) and lets the loop go.
    void (*exercise)(const std::function<void(const davevar::loop&)>& post);
  };
  const way ways[] = {
      {"io loop released on its thread", false,
       [](const auto& post) {
         std::thread([&] {
           const auto l = davevar::loop::create(davevar::loop_kind::io);
           post(l);
         }).join();
       }},
      {"ui loop released on its thread", false,
       [](const auto& post) {
         const auto l = davevar::loop::create(davevar::loop_kind::ui);  // the test's main thread
         post(l);
       }},
      {"idle io loop released elsewhere", false,
       [](const auto& post) {
         davevar::loop out;
         gate made, released;
         std::thread owner([&] {
           auto l = davevar::loop::create(davevar::loop_kind::io);
           post(l);
           out = std::move(l);
           made.open();
           EXPECT_TRUE(released.pass());
         });
         EXPECT_TRUE(made.pass());
         out = davevar::loop();  // clang 14 leaves `out = {}` unreleased in this generic lambda
         released.open();
         owner.join();
       }},
      {"io loop whose thread ended", false,
       [](const auto& post) {
         davevar::loop out;
         std::thread([&] { out = davevar::loop::create(davevar::loop_kind::io); }).join();
         post(out);
       }},
      {"serial fiber loop", true,
       [](const auto& post) { post(davevar::fiber_loop::create(davevar::fiber_kind::serial)); }},
      {"concurrent fiber loop", true,
       [](const auto& post) { post(davevar::fiber_loop::create(davevar::fiber_kind::concurrent)); }},
  };
  for (const way& w : ways) {
    SCOPED_TRACE(w.name);
    std::atomic<int> destroyed{0};
    std::atomic<int> ran{0};
    w.exercise([&](const davevar::loop& l) {
      l.post([c = counted(&destroyed), &ran] { ran.fetch_add(1); });
      davevar::spawn(l, holding(counted(&destroyed)));
    });
    EXPECT_TRUE(eventually([&] { return destroyed.load() == 2; })) << destroyed.load() << " of 2 destroyed";
    EXPECT_EQ(ran.load(), w.runs ? 1 : 0);
  }
}

// Memory running out while a handle is made throws std::bad_alloc and keeps
// nothing, whichever allocation fails: the wrapper's own or the C object's.
TEST(CppLoop, OutOfMemoryWhileMakingThrowsBadAlloc) {
  loop_thread t;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct maker {
    const char* name;
    void (*make)(const davevar::loop& l, int fd);
  };
  const maker makers[] = {
      {"make_timer", [](const davevar::loop& l, int) { static_cast<void>(l.make_timer()); }},
      {"make_async", [](const davevar::loop& l, int) { static_cast<void>(l.make_async([] {})); }},
      {"observe",
       [](const davevar::loop& l, int) {
         static_cast<void>(l.observe([](const davevar::callback_info&) {}, [](const davevar::callback_info&) {}));
       }},
      {"fiber_loop::create",
       [](const davevar::loop&, int) { static_cast<void>(davevar::fiber_loop::create(davevar::fiber_kind::serial)); }},
      {"watch::create",
       [](const davevar::loop& l, int fd) {
         // The C watch reports its own failure as an error.
         if (davevar::watch::create(l, fd, watch_readable).error == std::errc::not_enough_memory) {
           throw std::bad_alloc();
         }
       }},
  };
  for (const maker& m : makers) {
    SCOPED_TRACE(m.name);
    long granted = 0;
    for (;; ++granted) {
      ASSERT_LT(granted, 1000) << "never made";
      bool refused = false;
      testing_util::allocations_left = granted;
      try {
        m.make(t.loop(), fds[0]);
      } catch (const std::bad_alloc&) {
        refused = true;
      }
      testing_util::allocations_left = -1;
      if (!refused) break;
    }
    EXPECT_GE(granted, 2) << "the wrapper's and the C object's allocations";
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// A throwing task leaves run(), frees what it captured, and the tasks behind
// it run in the next run(); a throwing timer callback stays armed.
TEST(CppLoop, ExceptionsFromCallablesLeaveRun) {
  std::thread([] {
    auto l = davevar::loop::create(davevar::loop_kind::io);
    std::vector<int> ran;
    l.post([owned = std::make_unique<int>(1)] { throw std::runtime_error("task"); });
    l.post([&] { ran.push_back(1); });
    l.post([&] { l.stop(5); });
    EXPECT_THROW(l.run_once(), std::runtime_error);
    EXPECT_EQ(l.run(), 5);
    EXPECT_EQ(ran, std::vector<int>{1});

    auto tick = l.make_timer();
    int firings = 0;
    tick.start(
        1ms,
        [&] {
          if (++firings == 1) throw std::logic_error("timer");
          l.stop(6);
        },
        davevar::repeat);
    EXPECT_THROW(l.run(), std::logic_error);
    EXPECT_EQ(l.run(), 6);
    EXPECT_EQ(firings, 2);
  }).join();
}

TEST(CppTimer, OneShotRepeatingStopAndReplace) {
  std::thread([] {
    auto l = davevar::loop::create(davevar::loop_kind::io);
    auto once = l.make_timer();
    auto every = l.make_timer();
    auto never = l.make_timer();
    int once_fired = 0, every_fired = 0;
    auto held = std::make_shared<int>(0);
    once.start(1ms, [&, held, owned = std::make_unique<int>(1)] { once_fired += *owned; });  // move-only
    EXPECT_EQ(held.use_count(), 2);
    never.start(1ms, [] { ADD_FAILURE() << "a stopped timer fired"; });
    never.stop();
    every.start(
        2ms,
        [&] {
          if (++every_fired == 3) {
            // Replaced from inside itself: the running callable lives until it returns.
            every.start(1ms, [&] { l.stop(1); });
            EXPECT_EQ(every_fired, 3);
          }
        },
        davevar::repeat);
    EXPECT_EQ(l.run(), 1);
    EXPECT_EQ(once_fired, 1);
    EXPECT_EQ(every_fired, 3);
    EXPECT_EQ(held.use_count(), 1);  // a one-shot timer lets go of its callable once called
  }).join();
}

// Timers and async handles destroyed from inside their own callbacks, and
// handles that outlive their loop: posting does nothing, destroying still works.
TEST(CppHandles, DestroyedInsideTheirCallbacksAndAfterTheirLoop) {
  davevar::timer outliving_timer;
  davevar::async outliving_async;
  std::thread([&] {
    auto l = davevar::loop::create(davevar::loop_kind::io);
    auto self_timer = std::make_unique<davevar::timer>(l.make_timer());
    self_timer->start(
        1ms,
        [&, guard = std::make_shared<int>(1)] {
          self_timer.reset();
          EXPECT_EQ(*guard, 1);  // the callable is still alive
          l.stop(2);
        },
        davevar::repeat);
    auto self_async = std::make_unique<davevar::async>();
    int async_runs = 0;
    *self_async = l.make_async([&] {
      ++async_runs;
      self_async.reset();
    });
    self_async->post();
    EXPECT_EQ(l.run(), 2);
    EXPECT_FALSE(self_timer);
    EXPECT_EQ(async_runs, 1);

    outliving_timer = l.make_timer();
    outliving_timer.start(1h, [] { ADD_FAILURE(); });
    outliving_async = l.make_async([] { ADD_FAILURE(); });
  }).join();
  outliving_async.post();  // the loop is gone: nothing happens
  outliving_timer.stop();
  outliving_timer = {};
  outliving_async = {};
}

TEST(CppWatch, DescriptorAndSignalWatchesCallTheirCallablesAndDieInsideThem) {
  std::thread([] {
    auto l = davevar::loop::create(davevar::loop_kind::io);
    int fd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0);
    auto bad = davevar::watch::create(l, -1, watch_readable);
    EXPECT_FALSE(bad.watch);
    EXPECT_EQ(bad.error, std::errc::bad_file_descriptor);

    auto readable = std::make_unique<davevar::watch>(davevar::watch::create(l, fd[0], watch_readable).watch);
    int seen = 0;
    EXPECT_FALSE(readable->start([&, guard = std::make_shared<int>(1)](int revents) {
      seen = revents;
      readable.reset();      // leaves the byte unread: only the destruction ends the calls
      EXPECT_EQ(*guard, 1);  // the callable is still alive
      std::thread([] { ::raise(SIGUSR2); }).join();
    }));
    auto [sig, sig_error] = davevar::signal_watch::create(l, SIGUSR2);
    ASSERT_FALSE(sig_error);
    int heard = 0;
    EXPECT_FALSE(sig.start([&](int signo) {
      heard = signo;
      l.stop(3);
    }));
    ASSERT_EQ(::write(fd[1], "x", 1), 1);
    EXPECT_EQ(l.run(), 3);
    EXPECT_EQ(seen, watch_readable);
    EXPECT_FALSE(readable);
    EXPECT_EQ(heard, SIGUSR2);
    sig.stop();
    ::close(fd[0]);
    ::close(fd[1]);
  }).join();
}

TEST(CppAsync, PostsFromManyThreadsCoalesceAndNoneIsLost) {
  loop_thread t;
  constexpr int posters = 4, posts = 2000;
  std::atomic<int> posted{0};
  std::atomic<int> runs{0};
  std::atomic<bool> saw_all{false};
  davevar::async a = t.loop().make_async([&] {
    ++runs;
    if (posted.load() == posters * posts) saw_all = true;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < posters; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < posts; ++n) {
        posted.fetch_add(1);
        a.post();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(eventually([&] { return saw_all.load(); }));
  EXPECT_LE(runs.load(), posters * posts);
  t.join(0);
  a = {};
}

// before's result reaches after; dropping the token removes the observer, also
// from inside a callback it observes, whose after still runs.
TEST(CppObserver, ContextReachesAfterAndTheTokenRemoves) {
  std::thread([] {
    auto l = davevar::loop::create(davevar::loop_kind::io);
    std::vector<std::string> seen;
    int next = 0;
    davevar::observation token = l.observe(
        [&](const davevar::callback_info& info) {
          seen.push_back("before " + std::to_string(info.kind));
          return ++next;
        },
        [&](const davevar::callback_info&, int context) { seen.push_back("after " + std::to_string(context)); });
    auto plain = l.observe([&](const davevar::callback_info&) { seen.push_back("plain before"); },
                           [&](const davevar::callback_info&) { seen.push_back("plain after"); });
    EXPECT_TRUE(token);
    l.post([&] { seen.push_back("task"); });
    l.post([&] {
      token = {};
      plain = {};
      seen.push_back("removed");
    });
    l.post([&] {
      seen.push_back("unobserved");
      l.stop();
    });
    l.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"before 0", "plain before", "task", "plain after", "after 1", "before 0",
                                              "plain before", "removed", "plain after", "after 2", "unobserved"}));
  }).join();
}

using testing_util::temp_dir;

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(CppFile, OpenFailsWithAnErrorCode) {
  temp_dir dir;
  loop_thread t;
  struct {
    std::string path;
    davevar::open_mode mode;
    std::errc error;
  } const rows[] = {
      {dir.path("missing"), davevar::open_mode::read, std::errc::no_such_file_or_directory},
      {dir.path("none/deeper"), davevar::open_mode::write | davevar::open_mode::create,
       std::errc::no_such_file_or_directory},
      {dir.path(""), davevar::open_mode::write, std::errc::is_a_directory},
  };
  for (const auto& row : rows) {
    auto [f, error] = davevar::file::open(t.loop(), row.path.c_str(), row.mode);
    EXPECT_FALSE(f) << row.path;
    EXPECT_EQ(error, std::make_error_code(row.error)) << row.path;
  }
}

// Callback transfers: positioned and sequential, results on the loop's thread,
// a failure as an error code, and transfers whose completion a close drops
// completing as cancelled.
TEST(CppFile, CallbackTransfers) {
  temp_dir dir;
  loop_thread t;
  const std::string path = dir.path("data");
  auto [f, error] = davevar::file::open(
      t.loop(), path.c_str(), davevar::open_mode::read | davevar::open_mode::write | davevar::open_mode::create);
  ASSERT_FALSE(error);
  const std::string text = "hello, file";
  std::atomic<int> done{0};
  std::thread::id where;
  f.write_at(bytes_of(text), 0, [&](std::error_code e, std::size_t n) {
    EXPECT_FALSE(e);
    EXPECT_EQ(n, text.size());
    where = std::this_thread::get_id();
    ++done;
  });
  ASSERT_TRUE(eventually([&] { return done == 1; }));
  EXPECT_EQ(where, t.id());
  EXPECT_EQ(f.size(), text.size());

  std::vector<std::byte> back(64);
  f.read_at(back, 7, [&](std::error_code e, std::size_t n) {
    EXPECT_FALSE(e);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), n), "file");
    ++done;
  });
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  f.read(back, [&](std::error_code e, std::size_t n) {  // the file position is still at 0
    EXPECT_FALSE(e);
    EXPECT_EQ(n, text.size());
    ++done;
  });
  ASSERT_TRUE(eventually([&] { return done == 3; }));

  auto [write_only, open_error] = davevar::file::open(t.loop(), path.c_str(), davevar::open_mode::write);
  ASSERT_FALSE(open_error);
  write_only.read_at(back, 0, [&](std::error_code e, std::size_t n) {
    EXPECT_EQ(e, std::errc::bad_file_descriptor);  // the transfer's errno
    EXPECT_EQ(n, 0u);
    ++done;
  });
  ASSERT_TRUE(eventually([&] { return done == 4; }));

  // Closed on the loop's thread before the completions run: each completes once, as cancelled.
  std::atomic<int> cancelled{0};
  std::vector<std::vector<std::byte>> buffers(8, std::vector<std::byte>(64));
  t.loop().post([&, file = &f] {
    for (auto& buffer : buffers) {
      file->read_at(buffer, 0, [&](std::error_code e, std::size_t) {
        if (e == std::errc::operation_canceled) ++cancelled;
        ++done;
      });
    }
    file->close();
  });
  ASSERT_TRUE(eventually([&] { return done == 12; }));
  EXPECT_EQ(cancelled.load(), 8);
  t.join(0);
}

// ---- Coroutines --------------------------------------------------------------

davevar::task<std::thread::id> hop(const davevar::loop& to) {
  co_await davevar::resume_on(to);
  co_return std::this_thread::get_id();
}

// Allocations a coroutine's hops to its own loop make on the loop's thread.
davevar::task<long> hop_allocations(const davevar::loop& l) {
  co_await davevar::resume_on(l);
  const long before = allocations;
  for (int i = 0; i < 8; ++i) co_await davevar::resume_on(l);
  co_return allocations - before;
}

// resume_on continues on the loop's own thread, and on a serial fiber loop
// inside its queue, where the steps never overlap; a task's hop allocates
// nothing.
TEST(CppCoroutine, ResumeOnRunsOnTheLoop) {
  loop_thread a, b;
  EXPECT_EQ(davevar::sync_wait(hop(a.loop())), a.id());
  EXPECT_EQ(davevar::sync_wait(hop(b.loop())), b.id());
  EXPECT_EQ(davevar::sync_wait(hop_allocations(a.loop())), 0);

  auto fiber = davevar::fiber_loop::create(davevar::fiber_kind::serial);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> finished{0};
  constexpr int walkers = 8;
  auto walk = [&](davevar::fiber_loop on, davevar::loop other) -> davevar::task<> {
    for (int step = 0; step < 20; ++step) {
      co_await davevar::resume_on(on);
      if (inside.fetch_add(1) != 0) overlapped = true;
      EXPECT_EQ(davevar::loop::current(), on);
      inside.fetch_sub(1);
      co_await davevar::resume_on(other);
      EXPECT_EQ(davevar::loop::current(), other);
    }
    ++finished;
  };
  for (int i = 0; i < walkers; ++i) davevar::spawn(a.loop(), walk(fiber, a.loop()));
  EXPECT_TRUE(eventually([&] { return finished == walkers; }));
  EXPECT_FALSE(overlapped);
  fiber.wait();
}

davevar::task<int> nap_then(const davevar::loop& l, int value) {
  co_await davevar::sleep_for(l, 2ms);
  co_return value;
}

davevar::task<int> add_naps(const davevar::loop& l) {
  const auto start = std::chrono::steady_clock::now();
  const int sum = co_await nap_then(l, 1) + co_await nap_then(l, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4ms);  // never early
  co_await davevar::sleep_for(l, 0ms);
  co_return sum;
}

davevar::task<> fail_after(const davevar::loop& l) {
  co_await davevar::resume_on(l);
  throw std::runtime_error("from a coroutine");
}

davevar::task<int> catch_inner(const davevar::loop& l) {
  try {
    co_await fail_after(l);
  } catch (const std::runtime_error&) {
    co_return 7;
  }
  co_return 0;
}

TEST(CppCoroutine, TasksNestAndCarryExceptions) {
  loop_thread t;
  EXPECT_EQ(davevar::sync_wait(add_naps(t.loop())), 3);
  EXPECT_EQ(davevar::sync_wait(catch_inner(t.loop())), 7);
  EXPECT_THROW(davevar::sync_wait(fail_after(t.loop())), std::runtime_error);
}

// An exception that escapes a spawned task leaves the loop's run(), as a
// throwing callback's does; the loop goes on.
TEST(CppCoroutine, SpawnedExceptionsLeaveRun) {
  std::thread([] {
    auto l = davevar::loop::create(davevar::loop_kind::io);
    davevar::spawn(l, fail_after(l));
    EXPECT_THROW(l.run(), std::runtime_error);
    davevar::spawn(l, [](davevar::loop on) -> davevar::task<> {
      co_await davevar::sleep_for(on, 1ms);
      on.stop(4);
    }(l));
    EXPECT_EQ(l.run(), 4);
  }).join();
}

// On a fiber loop nobody drives the loop to receive it: the process ends.
TEST(CppCoroutineDeathTest, EscapingOnAFiberLoopEndsTheProcess) {
  EXPECT_DEATH(
      {
        auto fiber = davevar::fiber_loop::create(davevar::fiber_kind::serial);
        davevar::spawn(fiber, fail_after(fiber));
        fiber.wait(scaled(10000));
      },
      "from a coroutine");
}

// Coroutines destroyed while they wait on each awaitable: never resumed, and
// (under the sanitizers) nothing leaks and nothing is touched after, on a
// thread loop and on a serial fiber loop.
TEST(CppCoroutine, DestroyedWhileSuspendedNeverResumes) {
  temp_dir dir;
  std::thread([&] {
    auto l = davevar::loop::create(davevar::loop_kind::io);
    std::vector<std::byte> bytes(4096);
    auto opened =
        davevar::file::open(l, dir.path("file").c_str(), davevar::open_mode::write | davevar::open_mode::create);
    ASSERT_TRUE(opened);
    davevar::file& f = opened.file;
    std::atomic<int> resumed{0};
    auto waiting_on_resume = [&]() -> probe {
      co_await davevar::resume_on(l);
      ++resumed;
    };
    auto waiting_on_sleep = [&]() -> probe {
      co_await davevar::sleep_for(l, 1ms);
      ++resumed;
    };
    auto waiting_on_child = [&]() -> probe {
      co_await nap_then(l, 1);
      ++resumed;
    };
    auto waiting_on_child_hop = [&]() -> probe {  // a task's frame carries its hop
      co_await hop(l);
      ++resumed;
    };
    auto waiting_on_write = [&]() -> probe {
      co_await f.write_at(bytes, 0);
      ++resumed;
    };
    auto waiting_on_sync = [&]() -> probe {
      co_await f.sync();
      ++resumed;
    };
    auto waiting_on_stat = [&]() -> probe {
      co_await davevar::fs::stat(l, dir.path("file"));
      ++resumed;
    };
    auto waiting_on_list = [&]() -> probe {  // an operation of several steps
      co_await davevar::fs::list(l, dir.path(""));
      ++resumed;
    };
    std::vector<probe> probes{waiting_on_resume(), waiting_on_sleep(), waiting_on_child(), waiting_on_child_hop(),
                              waiting_on_write(),  waiting_on_sync(),  waiting_on_stat(),  waiting_on_list()};
    for (auto& p : probes) {
      EXPECT_FALSE(p.handle.done());
      p.handle.destroy();
    }
    // The same from another thread than the loop's (the sleep's timer then
    // frees itself when it comes due).
    probe elsewhere[] = {waiting_on_resume(), waiting_on_sleep(), waiting_on_child_hop()};
    std::thread([&] {
      for (auto& p : elsewhere) p.handle.destroy();
    }).join();
    // The loop goes on until every operation left behind has completed: their
    // records go with the completions, which a loop gone first never makes.
    // The sleeps' timers (freeing themselves when due) come before the first
    // look; the path operations and the sync are three completions of file
    // operations, however busy the workers are. Closing only then lets the
    // sync complete rather than be cancelled, so that all three are counted.
    const auto operations_completed = [&] {
      gy_loop_stats stats{};
      stats.size = sizeof stats;
      gy_loop_get_stats(l.native(), &stats);
      return stats.later_callbacks[gy_callback_fs - 8];
    };
    const auto give_up = std::chrono::steady_clock::now() + scaled(10000);
    davevar::timer end = l.make_timer();
    end.start(
        20ms,
        [&] {
          if (operations_completed() < 3 && std::chrono::steady_clock::now() < give_up) return;
          EXPECT_EQ(operations_completed(), 3u);
          f.close();
          l.stop();
        },
        davevar::repeat);
    l.run();
    EXPECT_EQ(resumed.load(), 0);
  }).join();

  // On a serial fiber loop, from inside its queue before the hop queued there runs.
  auto fiber = davevar::fiber_loop::create(davevar::fiber_kind::serial);
  std::atomic<int> resumed{0};
  auto waiting_on_fiber_hop = [&]() -> probe {
    co_await hop(fiber);
    ++resumed;
  };
  fiber.post([&] { waiting_on_fiber_hop().handle.destroy(); });
  fiber.wait();
  EXPECT_EQ(resumed.load(), 0);
}

// Coroutines suspended on a hop that their loop dropped stay suspended, and
// destroying them afterwards frees everything the hop held (a record, or a
// task's frame), which LeakSanitizer checks.
TEST(CppCoroutine, DestroyedAfterTheirHopWasDropped) {
  std::atomic<int> resumed{0};
  std::vector<probe> probes;
  std::thread([&] {
    auto l = davevar::loop::create(davevar::loop_kind::io);
    auto waiting_on_resume = [&]() -> probe {
      co_await davevar::resume_on(l);
      ++resumed;
    };
    auto waiting_on_child_hop = [&]() -> probe {
      co_await hop(l);
      ++resumed;
    };
    probes.push_back(waiting_on_resume());
    probes.push_back(waiting_on_child_hop());
  }).join();  // the loop goes with its last reference, dropping both hops
  for (auto& p : probes) {
    EXPECT_FALSE(p.handle.done());
    p.handle.destroy();
  }
  EXPECT_EQ(resumed.load(), 0);
}

// Coroutine transfers: the byte count, positioned and sequential, and a
// failure as std::system_error.
TEST(CppCoroutine, FileTransfers) {
  temp_dir dir;
  loop_thread t;
  const std::string path = dir.path("data");
  auto body = [&]() -> davevar::task<std::string> {
    co_await davevar::resume_on(t.loop());
    auto [f, error] = davevar::file::open(
        t.loop(), path.c_str(),
        davevar::open_mode::read | davevar::open_mode::write | davevar::open_mode::create | davevar::open_mode::trunc);
    if (error) throw std::system_error(error);
    const std::string text = "coroutine bytes";
    EXPECT_EQ(co_await f.write_at(bytes_of(text), 0), text.size());
    EXPECT_EQ(co_await f.write(bytes_of(text.substr(0, 9))), 9u);
    std::string back(text.size(), '\0');
    const std::size_t n = co_await f.read_at(std::as_writable_bytes(std::span(back)), 0);
    back.resize(n);

    auto [write_only, e2] = davevar::file::open(t.loop(), path.c_str(), davevar::open_mode::write);
    EXPECT_FALSE(e2);
    bool threw = false;
    try {
      co_await write_only.read_at(std::as_writable_bytes(std::span(back)), 0);
    } catch (const std::system_error& e) {
      threw = e.code() == std::errc::bad_file_descriptor;
    }
    EXPECT_TRUE(threw);
    co_return back;
  };
  EXPECT_EQ(davevar::sync_wait(body()), "coroutine bytes");
}

// File and path operations as awaitables: what each gives back, failures
// as std::system_error, and a close that completes an operation still in
// flight as cancelled.
TEST(CppCoroutine, FileOperations) {
  temp_dir dir;
  loop_thread t;
  namespace fs = davevar::fs;
  const std::string d = dir.path("sub\n\xff");
  auto body = [&]() -> davevar::task<std::string> {
    co_await davevar::resume_on(t.loop());
    const davevar::loop& l = t.loop();
    co_await fs::mkdir(l, d, 0700);
    EXPECT_TRUE(S_ISDIR((co_await fs::stat(l, d)).mode));
    auto [f, error] = davevar::file::open(
        l, (d + "/f").c_str(), davevar::open_mode::read | davevar::open_mode::write | davevar::open_mode::create);
    if (error) throw std::system_error(error);
    const std::string a = "vectored ", b = "bytes";
    const std::span<const std::byte> out[] = {bytes_of(a), bytes_of(b)};
    EXPECT_EQ(co_await f.write_at(out, 1), 14u);
    co_await f.sync(true);
    EXPECT_EQ((co_await f.stat()).size, 15u);
    std::string x(3, '\0'), y(20, '\0');
    const std::span<std::byte> in[] = {std::as_writable_bytes(std::span(x)), std::as_writable_bytes(std::span(y))};
    EXPECT_EQ(co_await f.read_at(in, 1), 14u);
    EXPECT_EQ(x + y.substr(0, 11), "vectored bytes");
    co_await f.truncate(9);
    auto [g, e2] = davevar::file::open(l, (d + "/g").c_str(), davevar::open_mode::write | davevar::open_mode::create);
    EXPECT_EQ(co_await f.copy_to(g, 1, 0, 100), 8u);
    co_await fs::rename(l, d + "/g", d + "/h");
    co_await fs::symlink(l, "h", d + "/link");
    EXPECT_EQ(co_await fs::readlink(l, d + "/link"), "h");
    EXPECT_EQ((co_await fs::lstat(l, d + "/link")).mode & S_IFMT, static_cast<unsigned>(S_IFLNK));
    co_await fs::chmod(l, d + "/h", 0600);
    co_await fs::truncate(l, d + "/h", 3);
    co_await fs::utimes(l, d + "/h", std::chrono::system_clock::time_point(std::chrono::seconds(7)),
                        std::chrono::system_clock::time_point(std::chrono::nanoseconds(9000000001)));
    const davevar::file_status h = co_await fs::stat(l, d + "/h");
    EXPECT_EQ(h.mode & 07777, 0600u);
    EXPECT_EQ(h.size, 3u);
    EXPECT_EQ(h.atime_ns, 7000000000LL);
    EXPECT_EQ(h.mtime_ns, 9000000001LL);
    for (int i = 0; i < 100; ++i) co_await fs::mkdir(l, d + "/" + std::to_string(i));
    std::vector<std::string> names;
    for (const davevar::dir_entry& e : co_await fs::list(l, d)) {
      names.push_back(e.name);
      if (e.name == "link") {
        EXPECT_EQ(e.type, fs_type_link);
      } else if (e.name == "7") {
        EXPECT_EQ(e.type, fs_type_dir);
      }
    }
    EXPECT_EQ(names.size(), 103u);
    for (const std::string& name : names) {
      bool file = false;
      try {
        co_await fs::rmdir(l, d + "/" + name);
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::not_a_directory) << name;
        file = true;
      }
      if (file) co_await fs::unlink(l, d + "/" + name);
    }
    co_await fs::rmdir(l, d);
    std::string failures;
    try {
      co_await fs::stat(l, d);
    } catch (const std::system_error& e) {
      failures += e.code() == std::errc::no_such_file_or_directory ? "stat " : "?";
    }
    try {
      co_await fs::list(l, d);
    } catch (const std::system_error& e) {
      failures += e.code() == std::errc::no_such_file_or_directory ? "list " : "?";
    }
    // Closed before its completion runs (the close is queued first):
    // cancelled, not lost.
    try {
      davevar::file* closing = &f;  // a structured binding, which clang 14 cannot capture
      l.post([closing] { closing->close(); });
      co_await f.sync();
    } catch (const std::system_error& e) {
      failures += e.code() == std::errc::operation_canceled ? "closed" : "?";
    }
    co_return failures;
  };
  const std::string failures = davevar::sync_wait(body());
  EXPECT_EQ(failures, "stat list closed");
}

TEST(CppProcess, SpawnCallsBackAwaitsAndFailsWithAnErrorCode) {
  if (!testing_util::pidfds_work()) GTEST_SKIP() << "no pidfd_open here";
  loop_thread t;
  auto missing = davevar::process::spawn(t.loop(), {.args = {"/nonexistent/program"}});
  EXPECT_FALSE(missing.proc);
  EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);

  // The callable, move-only, hears the end on the loop's thread.
  std::atomic<bool> called{false};
  davevar::exit_status told;
  std::thread::id where;
  auto [p, error, pipes] = davevar::process::spawn(t.loop(), {.args = {"/bin/sh", "-c", "exit 6"}},
                                                   [&, guard = std::make_unique<int>(1)](davevar::exit_status s) {
                                                     told = s;
                                                     where = std::this_thread::get_id();
                                                     called = *guard == 1;
                                                   });
  ASSERT_FALSE(error);
  EXPECT_TRUE(eventually([&] { return called.load(); }));
  EXPECT_EQ(told, (davevar::exit_status{6, 0}));
  EXPECT_EQ(where, t.id());
  EXPECT_EQ(p.kill(SIGTERM), std::errc::no_such_process);

  // A coroutine awaits the end of a child it reads from, and one already
  // heard does not suspend.
  auto body = [&]() -> davevar::task<std::string> {
    co_await davevar::resume_on(t.loop());
    davevar::spawn_options o{.args = {"echo", "from the child"}, .flags = process_search_path};
    o.stdio[1].kind = process_stdio_pipe;
    auto child = davevar::process::spawn(t.loop(), o);
    if (child.error) throw std::system_error(child.error);
    const davevar::exit_status s = co_await child.proc.exited();
    EXPECT_EQ(s, (davevar::exit_status{0, 0}));
    EXPECT_EQ(std::this_thread::get_id(), t.id());
    EXPECT_EQ(co_await child.proc.exited(), s);
    char buf[64];
    const ssize_t n = ::read(child.pipes[1], buf, sizeof buf);
    ::close(child.pipes[1]);
    co_return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  EXPECT_EQ(davevar::sync_wait(body()), "from the child\n");

  // Destroyed while a coroutine waits: the child goes on, nothing resumes.
  auto sleeper = davevar::process::spawn(t.loop(), {.args = {"sleep", "0.1"}, .flags = process_search_path});
  ASSERT_FALSE(sleeper.error);
  std::atomic<bool> resumed{false};
  auto waits = [&]() -> probe {
    co_await sleeper.proc.exited();
    resumed = true;
  };
  probe w = waits();
  w.handle.destroy();
  sleeper.proc = {};
  std::this_thread::sleep_for(scaled(200));
  EXPECT_FALSE(resumed);
}

TEST(CppFsWatch, TellsChangesWithNamesAndFailsWithAnErrorCode) {
  temp_dir dir;
  loop_thread t;
  auto bad = davevar::fs_watch::create(t.loop(), "/nonexistent/dir");
  EXPECT_FALSE(bad.watch);
  EXPECT_EQ(bad.error, std::errc::no_such_file_or_directory);
  auto [w, error] = davevar::fs_watch::create(t.loop(), dir.path("").c_str());
  ASSERT_FALSE(error);
  std::mutex mutex;
  std::vector<std::string> told;
  EXPECT_FALSE(w.start([&](int changes, const char* name, const char* new_name) {
    const std::lock_guard lock(mutex);
    told.push_back(std::to_string(changes) + " " + (name ? name : "-") + " " + (new_name ? new_name : "-"));
  }));
  ASSERT_EQ(::mkdir(dir.path("d").c_str(), 0755), 0);
  ASSERT_EQ(::rename(dir.path("d").c_str(), dir.path("e").c_str()), 0);
  EXPECT_TRUE(eventually([&] {
    const std::lock_guard lock(mutex);
    return told.size() == 2;
  }));
  w.stop();
  const std::lock_guard lock(mutex);
  EXPECT_EQ(told, (std::vector<std::string>{std::to_string(fs_event_created | fs_event_directory) + " d -",
                                            std::to_string(fs_event_moved | fs_event_directory) + " d e"}));
}

// ---- Streams and listeners -----------------------------------------------------

sockaddr_in loopback_any() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::span<const std::byte> bytes_view(const std::string& s) { return std::as_bytes(std::span(s)); }

// Echoes one connection of `l` until its end, then half-closes.
davevar::task<void> echo_one(davevar::tcp_listener& l) {
  davevar::stream s = co_await l.accept();
  std::byte buf[4096];
  for (std::size_t n; (n = co_await s.read_some(buf)) != 0;) co_await s.write_all(std::span(buf, n));
  EXPECT_FALSE(s.shutdown());
}

// A coroutine server and client on an io loop and on a concurrent fiber
// loop: three buffers written as one, half-closed, and every byte back.
TEST(CppStreams, EchoThroughAListenerOnEachLoopKind) {
  loop_thread io;
  const auto fiber = davevar::fiber_loop::create(davevar::fiber_kind::concurrent);
  for (const davevar::loop* l : {&io.loop(), static_cast<const davevar::loop*>(&fiber)}) {
    sockaddr_in at = loopback_any();
    auto made = davevar::tcp_listener::listen(*l, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ASSERT_FALSE(made.error) << made.error.message();
    davevar::tcp_listener& listener = made.listener;
    std::size_t size = sizeof at;
    ASSERT_FALSE(listener.address(reinterpret_cast<sockaddr*>(&at), &size));
    davevar::spawn(*l, echo_one(listener));
    const std::string parts[3] = {"hello ", std::string(100000, 'x'), " world"};
    auto client = [&]() -> davevar::task<std::string> {
      co_await davevar::resume_on(*l);
      davevar::stream s = co_await davevar::stream::connect(*l, reinterpret_cast<sockaddr*>(&at), sizeof at);
      EXPECT_FALSE(s.set_nodelay(true));
      const std::span<const std::byte> bufs[3] = {bytes_view(parts[0]), bytes_view(parts[1]), bytes_view(parts[2])};
      EXPECT_EQ(co_await s.write_all(bufs), parts[0].size() + parts[1].size() + parts[2].size());
      EXPECT_FALSE(s.shutdown());
      std::string back;
      std::byte buf[65536];
      for (std::size_t n; (n = co_await s.read_some(buf)) != 0;) {
        back.append(reinterpret_cast<const char*>(buf), n);
      }
      co_return back;
    };
    EXPECT_EQ(davevar::sync_wait(client()), parts[0] + parts[1] + parts[2]);
    davevar::sync_wait([&]() -> davevar::task<void> {
      co_await davevar::resume_on(*l);
      listener.close();
    }());
  }
}

// A stop request resumes each kind of await with operation_canceled after
// undoing it: a read takes nothing (the bytes go to the next read), an
// accept leaves the next connection to the next accept, a connect frees its
// socket, a write that cannot be taken back closes its stream.
TEST(CppStreams, StopTokensCancelAndUndo) {
  loop_thread t;
  const auto cancelled = [](auto&& await_it) -> davevar::task<bool> {
    try {
      co_await await_it();
    } catch (const std::system_error& e) {
      co_return e.code() == std::errc::operation_canceled;
    }
    co_return false;
  };
  sockaddr_in at = loopback_any();
  auto made = davevar::tcp_listener::listen(t.loop(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  ASSERT_FALSE(made.error);
  davevar::tcp_listener& listener = made.listener;
  std::size_t size = sizeof at;
  listener.address(reinterpret_cast<sockaddr*>(&at), &size);

  // An accept stopped before any connection came.
  std::stop_source accept_stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    accept_stop.request_stop();
  });
  EXPECT_TRUE(davevar::sync_wait([&]() -> davevar::task<bool> {
    co_await davevar::resume_on(t.loop());
    co_return co_await cancelled([&] { return listener.accept(accept_stop.get_token()); });
  }()));
  stopper.join();

  // A connection for a read that is stopped, then fed.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto opened = davevar::stream::open_fd(t.loop(), fds[0]);
  ASSERT_FALSE(opened.error);
  davevar::stream& s = opened.stream;
  std::stop_source read_stop;
  stopper = std::thread([&] {
    std::this_thread::sleep_for(50ms);
    read_stop.request_stop();
  });
  std::byte buf[16];
  EXPECT_TRUE(davevar::sync_wait([&]() -> davevar::task<bool> {
    co_await davevar::resume_on(t.loop());
    co_return co_await cancelled([&] { return s.read_some(buf, read_stop.get_token()); });
  }()));
  stopper.join();
  ASSERT_EQ(::write(fds[1], "late", 4), 4);
  EXPECT_EQ(davevar::sync_wait([&]() -> davevar::task<std::size_t> {
              co_await davevar::resume_on(t.loop());
              co_return co_await s.read_some(buf);
            }()),
            4u);

  // A write the peer never takes: stopping it closes the stream.
  std::stop_source write_stop;
  const std::string big(32 << 20, 'b');
  stopper = std::thread([&] {
    std::this_thread::sleep_for(50ms);
    write_stop.request_stop();
  });
  EXPECT_TRUE(davevar::sync_wait([&]() -> davevar::task<bool> {
    co_await davevar::resume_on(t.loop());
    co_return co_await cancelled([&] { return s.write_all(bytes_view(big), write_stop.get_token()); });
  }()));
  stopper.join();
  EXPECT_FALSE(s);
  ::close(fds[1]);

  // The accept after the stopped one gets the next connection; a connect
  // stopped at once never connects.
  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  EXPECT_TRUE(davevar::sync_wait([&]() -> davevar::task<bool> {
    co_await davevar::resume_on(t.loop());
    davevar::stream next = co_await listener.accept();
    co_return static_cast<bool>(next);
  }()));
  ::close(raw);
  std::stop_source connect_stop;
  connect_stop.request_stop();
  EXPECT_TRUE(davevar::sync_wait([&]() -> davevar::task<bool> {
    co_await davevar::resume_on(t.loop());
    co_return co_await cancelled([&] {
      return davevar::stream::connect(t.loop(), reinterpret_cast<sockaddr*>(&at), sizeof at, {},
                                      connect_stop.get_token());
    });
  }()));
  davevar::sync_wait([&]() -> davevar::task<void> {
    co_await davevar::resume_on(t.loop());
    listener.close();
  }());
}

}  // namespace
