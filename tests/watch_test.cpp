// SPDX-License-Identifier: MIT
// Descriptor and signal watches on every loop kind, through the C interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "davevar.h"
#include "davevar_platform.h"
#include "linux/run_loop.h"
#include "test_util.h"

namespace {

using testing_util::eventually;
using testing_util::kind_name;
using testing_util::loop_under_test;
using testing_util::scaled;

struct socket_pair {
  int fd[2] = {-1, -1};
  socket_pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0); }
  ~socket_pair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void send(char c = 'x') const { EXPECT_EQ(::write(fd[1], &c, 1), 1); }
};

// What the callbacks saw.
struct seen {
  loop_under_test* loop = nullptr;
  std::atomic<int> calls{0};
  std::atomic<int> revents{0};
  std::atomic<bool> off_loop{false};
  std::atomic<bool> overlap{false};
  std::atomic<bool> inside{false};
  int fd = -1;
  enum action { read_one, stop_watch, free_watch, nothing };
  std::atomic<action> act{read_one};  // the test changes it while the watch runs

  static void on_watch(gy_watch_opaque* w, int revents, void* data) {
    auto* s = static_cast<seen*>(data);
    if (s->inside.exchange(true)) s->overlap = true;
    if (!s->loop->on_loop()) s->off_loop = true;
    s->revents.fetch_or(revents);
    if (s->act == read_one) {
      char c;
      (void)::read(s->fd, &c, 1);
    }
    if (s->act == stop_watch) gy_watch_stop(w);
    if (s->act == free_watch) gy_watch_free(w);
    s->inside = false;
    s->calls.fetch_add(1);
  }

  // A started watch of the pair's first end for reading on `l`, which this
  // record hears; null when it could not be made.
  gy_watch_opaque* watch_reading(loop_under_test& l, int end) {
    loop = &l;
    fd = end;
    gy_watch_opaque* w = gy_watch_create(l.loop(), end, watch_readable);
    if (w != nullptr) {
      EXPECT_EQ(gy_watch_start(w, on_watch, this), 0);
    }
    return w;
  }
};

class WatchOnEachLoop : public testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Kinds, WatchOnEachLoop, testing::Values(loop_io, loop_ui, loop_serial, loop_concurrent),
                         [](const auto& info) { return kind_name(info.param); });

TEST_P(WatchOnEachLoop, ReadableWritableAndHangupArriveOnTheLoop) {
  loop_under_test lt(GetParam());
  socket_pair sp;
  seen r;
  gy_watch_opaque* w = r.watch_reading(lt, sp.fd[0]);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(gy_watch_get_data(w), &r);
  lt.settle();
  EXPECT_EQ(r.calls, 0);  // nothing to read yet
  for (int n = 1; n <= 3; ++n) {
    sp.send();
    EXPECT_TRUE(lt.wait_for([&] { return r.calls == n; })) << n;
  }
  EXPECT_EQ(r.revents, watch_readable);

  // Writable at once, until stopped from its callback.
  seen wr;
  wr.loop = &lt;
  wr.act = seen::stop_watch;
  gy_watch_opaque* ww = gy_watch_create(lt.loop(), sp.fd[0], watch_writable);
  ASSERT_NE(ww, nullptr);
  ASSERT_EQ(gy_watch_start(ww, seen::on_watch, &wr), 0);
  EXPECT_TRUE(lt.wait_for([&] { return wr.calls == 1; }));
  EXPECT_EQ(wr.revents, watch_writable);
  gy_watch_free(ww);

  // The peer's end: readable with hang-up, level-triggered until stopped.
  r.act = seen::stop_watch;
  ::close(sp.fd[1]);
  sp.fd[1] = -1;
  EXPECT_TRUE(lt.wait_for([&] { return r.calls == 4; }));
  EXPECT_EQ(r.revents & (watch_readable | watch_hangup), watch_readable | watch_hangup);
  lt.settle();
  EXPECT_EQ(r.calls, 4);
  gy_watch_free(w);
  EXPECT_FALSE(r.off_loop);
  EXPECT_FALSE(r.overlap);
}

// The end of a stream is readable, with hang-up, on every kind of stream: a
// read there returns 0 at once. A pipe and a FIFO tell only the hang-up to
// epoll, a socket both.
TEST_P(WatchOnEachLoop, EndOfEachKindOfStreamIsReadable) {
  enum class stream { socket, pipe, fifo };
  for (const stream kind : {stream::socket, stream::pipe, stream::fifo}) {
    SCOPED_TRACE(static_cast<int>(kind));
    loop_under_test lt(GetParam());
    int fd[2] = {-1, -1};
    if (kind == stream::socket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
    } else if (kind == stream::pipe) {
      ASSERT_EQ(::pipe2(fd, O_NONBLOCK | O_CLOEXEC), 0);
    } else {
      char dir[] = "/tmp/davevar_fifo_XXXXXX";
      ASSERT_NE(::mkdtemp(dir), nullptr);
      const std::string path = std::string(dir) + "/fifo";
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      fd[0] = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      fd[1] = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ::unlink(path.c_str());
      ::rmdir(dir);
      ASSERT_GE(fd[0], 0);
      ASSERT_GE(fd[1], 0);
    }
    seen r;
    r.act = seen::stop_watch;
    gy_watch_opaque* w = r.watch_reading(lt, fd[0]);
    ASSERT_NE(w, nullptr);
    ::close(fd[1]);
    EXPECT_TRUE(lt.wait_for([&] { return r.calls == 1; }));
    EXPECT_EQ(r.revents, watch_readable | watch_hangup);
    char c;
    EXPECT_EQ(::read(fd[0], &c, 1), 0);
    gy_watch_free(w);
    ::close(fd[0]);
  }
}

// A thread loop that spins before it sleeps watches only its wake state, so
// one with descriptors to watch must not spin: readiness would wait out the
// window (forced here far past any bound of the test).
TEST(Watch, ReadinessReachesAThreadLoopThatWouldSpin) {
  using gyre::platform::run_loop;
  struct forced_spin {
    forced_spin() { run_loop::set_spin_window_for_testing(std::chrono::hours(1)); }
    ~forced_spin() { run_loop::set_spin_window_for_testing(std::chrono::nanoseconds(-1)); }
  } const spin;
  loop_under_test lt(loop_io);
  socket_pair sp;
  seen r;
  gy_watch_opaque* w = r.watch_reading(lt, sp.fd[0]);
  ASSERT_NE(w, nullptr);
  for (int n = 1; n <= 3; ++n) {
    lt.settle();  // the loop is past its pass and waiting again
    sp.send();
    EXPECT_TRUE(lt.wait_for([&] { return r.calls == n; })) << n;
  }
  gy_watch_free(w);
}

TEST_P(WatchOnEachLoop, StopsAndStartsAgain) {
  loop_under_test lt(GetParam());
  socket_pair sp;
  seen r;
  r.act = seen::nothing;  // leaves the byte: level-triggered, it stays ready
  gy_watch_opaque* w = r.watch_reading(lt, sp.fd[0]);
  ASSERT_NE(w, nullptr);
  sp.send();
  EXPECT_TRUE(lt.wait_for([&] { return r.calls >= 3; }));
  gy_watch_stop(w);
  gy_watch_stop(w);  // stopped already: nothing
  const int stopped_at = r.calls;
  lt.settle();
  EXPECT_EQ(r.calls, stopped_at);
  ASSERT_EQ(gy_watch_start(w, seen::on_watch, &r), 0);
  EXPECT_TRUE(lt.wait_for([&] { return r.calls > stopped_at; }));
  gy_watch_free(w);
  EXPECT_FALSE(r.overlap);
}

TEST_P(WatchOnEachLoop, FreeInsideItsCallback) {
  loop_under_test lt(GetParam());
  socket_pair sp;
  seen r;
  r.loop = &lt;
  r.act = seen::free_watch;  // and the byte stays unread
  gy_watch_opaque* w = gy_watch_create(lt.loop(), sp.fd[0], watch_readable);
  ASSERT_EQ(gy_watch_start(w, seen::on_watch, &r), 0);
  sp.send();
  EXPECT_TRUE(lt.wait_for([&] { return r.calls == 1; }));
  lt.settle();
  EXPECT_EQ(r.calls, 1);
}

TEST_P(WatchOnEachLoop, WatchOfAGoneLoopDoesNothing) {
  auto lt = std::make_unique<loop_under_test>(GetParam());
  socket_pair sp;
  seen r;
  r.loop = lt.get();
  gy_watch_opaque* started = gy_watch_create(lt->loop(), sp.fd[0], watch_readable);
  gy_watch_opaque* later = gy_watch_create(lt->loop(), sp.fd[0], watch_readable);
  ASSERT_EQ(gy_watch_start(started, seen::on_watch, &r), 0);
  lt->release();
  sp.send();
  lt->settle();  // the ui loop's thread still serves its run loop
  EXPECT_EQ(r.calls, 0);
  errno = 0;
  EXPECT_EQ(gy_watch_start(later, seen::on_watch, &r), -1);
  EXPECT_EQ(errno, ESHUTDOWN);
  gy_watch_free(started);
  gy_watch_free(later);
}

TEST(Watch, ObserversHearWatchAndSignalKinds) {
  loop_under_test lt(loop_serial);
  struct heard {
    std::mutex mutex;
    std::vector<std::pair<gy_callback_kind, void*>> calls;
    static void* before(const gy_callback_info* info, void* data) {
      auto* h = static_cast<heard*>(data);
      std::lock_guard lock(h->mutex);
      h->calls.emplace_back(info->kind, info->handle);
      return nullptr;
    }
  } h;
  const gy_loop_observer observer{heard::before, nullptr, &h};
  gy_loop_add_observer(lt.loop(), &observer);
  socket_pair sp;
  seen r;
  r.loop = &lt;
  r.act = seen::stop_watch;
  gy_watch_opaque* w = gy_watch_create(lt.loop(), sp.fd[0], watch_writable);
  ASSERT_EQ(gy_watch_start(w, seen::on_watch, &r), 0);
  ASSERT_TRUE(eventually([&] { return r.calls == 1; }));
  std::atomic<int> signals{0};
  gy_signal_opaque* s = gy_signal_create(lt.loop(), SIGUSR2);
  ASSERT_EQ(gy_signal_start(
                s, [](gy_signal_opaque*, int, void* d) { static_cast<std::atomic<int>*>(d)->fetch_add(1); }, &signals),
            0);
  std::thread([] { ::raise(SIGUSR2); }).join();
  ASSERT_TRUE(eventually([&] { return signals == 1; }));
  gy_fiber_wait(lt.loop(), -1);
  std::lock_guard lock(h.mutex);
  ASSERT_EQ(h.calls.size(), 2u);
  EXPECT_EQ(h.calls[0], std::make_pair(gy_callback_watch, static_cast<void*>(w)));
  EXPECT_EQ(h.calls[1], std::make_pair(gy_callback_signal, static_cast<void*>(s)));
  gy_watch_free(w);
  gy_signal_free(s);
}

TEST(Watch, ThrowingCallbackLeavesTheLoopAndTheWatchUsable) {
  loop_under_test lt(loop_ui);
  socket_pair sp;
  std::atomic<int> calls{0};
  gy_watch_opaque* w = gy_watch_create(lt.loop(), sp.fd[0], watch_readable);
  ASSERT_EQ(gy_watch_start(
                w,
                [](gy_watch_opaque*, int, void* d) {
                  if (static_cast<std::atomic<int>*>(d)->fetch_add(1) == 0) throw std::runtime_error("first");
                },
                &calls),
            0);
  sp.send();
  EXPECT_THROW(lt.wait_for([&] { return calls == 1; }), std::runtime_error);
  EXPECT_TRUE(lt.wait_for([&] { return calls >= 2; }));  // level-triggered: the byte is still there
  gy_watch_free(w);                                      // from this thread, no callback running: returns at once
}

int open_count() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

TEST(Watch, BadInputIsRefusedAndRegistersNothing) {
  loop_under_test lt(loop_serial);
  gy_loop_opaque* ui = gy_loop_create(loop_ui);
  socket_pair sp;
  gy_watch_free(gy_watch_create(lt.loop(), sp.fd[0], watch_readable));  // the service's epoll set exists
  char path[] = "/tmp/davevar_watch_XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  int closed = ::dup(sp.fd[0]);
  ::close(closed);
  const struct {
    const char* what;
    int fd;
    int events;
    int error;
  } cases[] = {
      {"minus one", -1, watch_readable, EBADF},
      {"closed", closed, watch_readable, EBADF},
      {"regular file", file, watch_readable | watch_writable, EPERM},
      {"unknown bit", sp.fd[0], watch_readable | 64, EINVAL},
      {"told-only bit", sp.fd[0], watch_hangup, EINVAL},
      {"no event", sp.fd[0], 0, EINVAL},
  };
  const int before = open_count();
  for (const auto& c : cases) {
    for (gy_loop_opaque* loop : {lt.loop(), ui}) {
      errno = 0;
      EXPECT_EQ(gy_watch_create(loop, c.fd, c.events), nullptr) << c.what;
      EXPECT_EQ(errno, c.error) << c.what;
    }
  }
  EXPECT_EQ(open_count(), before);
  gy_loop_release(ui);
  ::close(file);
}

// A host that drives the run loop from its own poll sees gy_run_loop_fd()
// readable for a ready watch, and one pass without waiting runs the callback.
TEST(Watch, EmbeddedRunLoopFdTurnsReadableForAReadyWatch) {
  std::thread([] {
    gy_loop_opaque* loop = gy_loop_create(loop_io);
    socket_pair sp;
    std::atomic<int> calls{0};
    gy_watch_opaque* w = gy_watch_create(loop, sp.fd[0], watch_readable);
    ASSERT_EQ(gy_watch_start(
                  w, [](gy_watch_opaque*, int, void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &calls),
              0);
    gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0);  // nothing ready yet
    pollfd ready{gy_run_loop_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0);
    sp.send();
    EXPECT_EQ(::poll(&ready, 1, static_cast<int>(scaled(10000).count())), 1);
    gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0);
    EXPECT_EQ(calls, 1);
    gy_watch_free(w);
    gy_loop_release(loop);
  }).join();
}

TEST(Watch, LoopDebugLogsRefusalsAndAssertsLateStarts) {
  testing_util::log_capture log;
  testing_util::assert_capture asserts;
  gy_loop_opaque* loop = gy_fiber_create(loop_serial | loop_debug);
  EXPECT_EQ(gy_watch_create(loop, -1, watch_readable), nullptr);
  socket_pair sp;
  gy_watch_opaque* w = gy_watch_create(loop, sp.fd[0], watch_readable);
  gy_signal_opaque* s = gy_signal_create(loop, SIGUSR2);
  gy_loop_release(loop);
  EXPECT_EQ(gy_watch_start(w, seen::on_watch, nullptr), -1);
  EXPECT_EQ(gy_signal_start(
                s, [](gy_signal_opaque*, int, void*) {}, nullptr),
            -1);
  gy_watch_free(w);
  gy_signal_free(s);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot watch fd -1 events 1 errno 9"), std::string::npos) << lines[0];
  EXPECT_EQ(asserts.descriptions(), (std::vector<std::string>{"watch started after its loop is gone",
                                                              "signal watch started after its loop is gone"}));
}

// The readiness service starts over in a forked child: a read on a pipe that
// waits there for readiness completes (on an io loop, the child's pool of
// workers being none of this test's business).
TEST(Watch, ReadinessServiceServesAForkedChild) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded process";
#endif
  // The parent's threads are gone in the child, and memcheck counts what they
  // held as lost there.
  if (DAVEVAR_UNDER_VALGRIND()) GTEST_SKIP() << "memcheck reports the child's copy of the parent's threads";
  loop_under_test parent(loop_serial);
  {
    socket_pair sp;
    seen r;
    r.loop = &parent;
    r.act = seen::stop_watch;
    gy_watch_opaque* w = gy_watch_create(parent.loop(), sp.fd[0], watch_writable);
    ASSERT_EQ(gy_watch_start(w, seen::on_watch, &r), 0);
    ASSERT_TRUE(eventually([&] { return r.calls == 1; }));  // the service serves the parent
    gy_watch_free(w);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(static_cast<unsigned>(scaled(10000).count() / 1000));  // a hang ends the child
    int p[2];
    if (::pipe(p) != 0) ::_exit(2);
    long long result = 0;
    std::thread([&] {
      gy_loop_opaque* loop = gy_loop_create(loop_io);
      const std::string path = "/proc/self/fd/" + std::to_string(p[0]);
      gy_file_opaque* f = gy_file_open(loop, path.c_str(), file_flag_read);
      gy_file_set_data(f, &result);
      char byte;
      gy_buf_t buf{&byte, 1, loop};
      gy_file_read(
          f,
          [](gy_file_opaque* file, long long n, gy_buf_t* b) {
            *static_cast<long long*>(gy_file_get_data(file)) = n;
            gy_loop_stop(static_cast<gy_loop_opaque*>(b->data), 0);
          },
          &buf);
      (void)::write(p[1], "x", 1);
      gy_loop_run(loop);
      gy_file_close(f);
      gy_loop_release(loop);
    }).join();
    ::_exit(result == 1 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- signals ----------------------------------------------------------------

void host_handler(int) {}

struct heard_signal {
  loop_under_test* loop;
  std::atomic<int> count{0};
  std::atomic<bool> off_loop{false};
  static void on_signal(gy_signal_opaque*, int signo, void* data) {
    auto* h = static_cast<heard_signal*>(data);
    if (signo != SIGUSR1 || !h->loop->on_loop()) h->off_loop = true;
    h->count.fetch_add(1);
  }
};

TEST(Signal, EachWatchingLoopHearsItAndTheHostHandlerComesBack) {
  struct sigaction host {};
  host.sa_handler = host_handler;
  sigemptyset(&host.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &host, nullptr), 0);

  loop_under_test io_a(loop_io), io_b(loop_io), fiber(loop_concurrent);
  std::vector<loop_under_test*> loops{&io_a, &io_b, &fiber};
  std::vector<std::unique_ptr<heard_signal>> heard;
  std::vector<gy_signal_opaque*> watches;
  for (auto* lt : loops) {
    heard.push_back(std::make_unique<heard_signal>());
    heard.back()->loop = lt;
    watches.push_back(gy_signal_create(lt->loop(), SIGUSR1));
    ASSERT_EQ(gy_signal_start(watches.back(), heard_signal::on_signal, heard.back().get()), 0);
  }
  for (int round = 1; round <= 3; ++round) {
    std::thread([] { ::raise(SIGUSR1); }).join();
    for (auto& h : heard) EXPECT_TRUE(eventually([&] { return h->count == round; })) << round;
  }
  struct sigaction now {};
  gy_signal_free(watches[0]);
  gy_signal_stop(watches[1]);
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_NE(now.sa_handler, host_handler);  // one watch still started
  std::thread([] { ::raise(SIGUSR1); }).join();
  EXPECT_TRUE(eventually([&] { return heard[2]->count == 4; }));
  gy_signal_free(watches[2]);
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, host_handler);
  EXPECT_EQ(heard[0]->count, 3);
  EXPECT_EQ(heard[1]->count, 3);
  gy_signal_free(watches[1]);
  for (auto& h : heard) EXPECT_FALSE(h->off_loop);
  ::signal(SIGUSR1, SIG_DFL);
}

// A forked child is not heard by its parent's watches: its disposition is the
// host's again, and watches made there hear the child's own signals (its
// readiness service starts over). The parent still hears its own.
TEST(Signal, AForkedChildGetsTheHostHandlerBackAndHearsItsOwnWatches) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded process";
#endif
  if (DAVEVAR_UNDER_VALGRIND()) GTEST_SKIP() << "memcheck reports the child's copy of the parent's threads";
  struct sigaction host {};
  host.sa_handler = host_handler;
  sigemptyset(&host.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &host, nullptr), 0);
  loop_under_test parent(loop_serial);
  heard_signal heard;
  heard.loop = &parent;
  gy_signal_opaque* s = gy_signal_create(parent.loop(), SIGUSR1);
  ASSERT_EQ(gy_signal_start(s, heard_signal::on_signal, &heard), 0);
  // Heard once first: the threads behind the watch are up and idle when the
  // fork copies them (a sanitizer's allocator locked by one that is starting
  // would stay locked in the child).
  std::thread([] { ::raise(SIGUSR1); }).join();
  ASSERT_TRUE(eventually([&] { return heard.count == 1; }));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(static_cast<unsigned>(scaled(10000).count() / 1000));  // a hang ends the child
    struct sigaction now {};
    if (::sigaction(SIGUSR1, nullptr, &now) != 0 || now.sa_handler != host_handler) ::_exit(2);
    int status = 3;
    std::thread([&] {
      gy_loop_opaque* loop = gy_loop_create(loop_io);
      gy_signal_opaque* mine = gy_signal_create(loop, SIGUSR2);
      if (gy_signal_start(
              mine, [](gy_signal_opaque*, int, void* l) { gy_loop_stop(static_cast<gy_loop_opaque*>(l), 0); }, loop) ==
          0) {
        ::raise(SIGUSR2);
        gy_loop_run(loop);
        status = 0;
      }
      gy_signal_free(mine);
      gy_loop_release(loop);
    }).join();
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::thread([] { ::raise(SIGUSR1); }).join();
  EXPECT_TRUE(eventually([&] { return heard.count == 2; }));
  gy_signal_free(s);
  EXPECT_FALSE(heard.off_loop);
  ::signal(SIGUSR1, SIG_DFL);
}

// Refused too: the signals of a fault, whose handler returns into the
// faulting instruction, which faults again.
TEST(Signal, UnwatchableNumbersAreRefused) {
  loop_under_test lt(loop_serial);
  for (int signo : {0, -1, SIGKILL, SIGSTOP, 32, NSIG, 1000, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    errno = 0;
    EXPECT_EQ(gy_signal_create(lt.loop(), signo), nullptr) << signo;
    EXPECT_EQ(errno, EINVAL) << signo;
  }
}

}  // namespace
