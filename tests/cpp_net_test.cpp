// SPDX-License-Identifier: MIT
// The C++ interface's datagrams, names, stop tokens and joined tasks, on io
// loops and both kinds of fiber loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "davevar.hpp"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using testing_util::eventually;
using testing_util::kind_name;
using testing_util::loop_under_test;

// Views the string's characters without copying them, so the string has to outlive every use of
// the span. A temporary passed inside a `co_await` expression does: it is destroyed at the end of
// the full expression, after the await has resumed. The terminating null is not part of the view,
// so "hello there" counts as 11 bytes.
std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Compares against an error condition, not an exact code, so ECANCELED matches in the generic and
// in the system category alike.
bool cancelled(const std::system_error& e) { return e.code() == std::errc::operation_canceled; }

class CppOnEachLoop : public testing::TestWithParam<int> {
 protected:
  // Has to stay declared before `l`, which is initialized from this loop. Members are destroyed in
  // reverse order, so `l` goes first and the loop under test after it.
  loop_under_test under{GetParam()};
  davevar::loop l = davevar::loop::share(under.loop());
};
INSTANTIATE_TEST_SUITE_P(Kinds, CppOnEachLoop, testing::Values(loop_io, loop_serial, loop_concurrent),
                         [](const auto& info) { return kind_name(info.param); });

// Opens a UDP socket on a numeric address and binds it to port 0, which has the kernel pick a free
// port; callers learn it from `local_endpoint()`. A colon in `host` selects IPv6. The parsed
// endpoint is dereferenced unchecked, so `host` must be an address literal, not a name.
davevar::udp_socket bound(const davevar::loop& l, const char* host) {
  auto opened = davevar::udp_socket::open(l, std::string(host).find(':') == std::string::npos ? AF_INET : AF_INET6);
  EXPECT_TRUE(opened) << opened.error.message();
  // `bind` returns an error code, which tests false on success.
  EXPECT_FALSE(opened.socket.bind(*davevar::endpoint::parse(host, 0)));
  return std::move(opened.socket);
}

// Runs the same exchange over IPv4 and IPv6 loopback: one datagram that fits its buffer, then one
// that does not. The checks inside the coroutine run on the loop, and the two received texts come
// back joined as its result.
TEST_P(CppOnEachLoop, DatagramsGoBothWaysAsAwaits) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto a = bound(l, host), b = bound(l, host);
    // The coroutine lambda captures nothing: parameters are kept in the coroutine frame, while
    // captures would stay in the closure object. The sockets are taken by reference, which holds
    // because `sync_wait` blocks until the task has ended.
    auto exchange = [](davevar::loop on, davevar::udp_socket& a, davevar::udp_socket& b) -> davevar::task<std::string> {
      // Moves the rest of the body from the thread that called `sync_wait` onto the loop.
      co_await davevar::resume_on(on);
      const std::size_t sent = co_await a.send_to(bytes_of("hello there"), b.local_endpoint());
      EXPECT_EQ(sent, 11u);
      std::byte buffer[64];
      const auto got = co_await b.receive_from(buffer);
      EXPECT_EQ(got.from.port(), a.local_endpoint().port());
      EXPECT_FALSE(got.truncated);
      // A datagram larger than the buffer comes cut, and says so.
      co_await a.send_to(bytes_of("too long for four"), b.local_endpoint());
      std::byte small[4];
      const auto cut = co_await b.receive_from(small);
      // The text sent is 17 bytes long; the first four, "too " with its space, fit and the rest of
      // the datagram is dropped.
      EXPECT_EQ(cut.size, 4u);
      EXPECT_TRUE(cut.truncated);
      // The buffers carry no terminating null, so the received sizes bound both strings.
      co_return std::string(reinterpret_cast<const char*>(buffer), got.size) +
          std::string(reinterpret_cast<const char*>(small), cut.size);
    };
    // "hello there" followed directly by the cut "too ", whose trailing space is part of the
    // expected value.
    EXPECT_EQ(davevar::sync_wait(exchange(l, a, b)), "hello theretoo ");
  }
}

// The callback forms of the two calls awaited in the test above: one receive handler stays in
// place for all ten datagrams, while each send has a callback of its own.
TEST_P(CppOnEachLoop, ReceiveHandlerAndSendCallbacks) {
  auto a = bound(l, "127.0.0.1"), b = bound(l, "127.0.0.1");
  // Atomic because the callbacks count on the loop's threads while the test thread polls; on a
  // concurrent loop callbacks may also overlap.
  std::atomic<int> received{0}, sent{0};
  ASSERT_FALSE(b.receive([&](std::error_code error, const davevar::udp_socket::datagram& d) {
    EXPECT_FALSE(error);
    EXPECT_EQ(d.bytes.size(), 5u);
    received.fetch_add(1);
  }));
  for (int i = 0; i < 10; ++i) {
    a.send_to(bytes_of("12345"), b.local_endpoint(), [&](std::error_code error, std::size_t n) {
      EXPECT_FALSE(error);
      EXPECT_EQ(n, 5u);
      sent.fetch_add(1);
    });
  }
  // Waits for both counts together, since nothing orders a send's completion against the arrival
  // of its datagram.
  ASSERT_TRUE(eventually([&] { return received == 10 && sent == 10; }));
}

TEST_P(CppOnEachLoop, NamesResolveOrFailWithTheirOwnCodes) {
  auto look_up = [](davevar::loop on, const char* host) -> davevar::task<std::vector<davevar::endpoint>> {
    co_await davevar::resume_on(on);
    co_return co_await davevar::resolve(on, host, "80", AF_INET, SOCK_STREAM);
  };
  const auto found = davevar::sync_wait(look_up(l, "localhost"));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].host(), "127.0.0.1");
  EXPECT_EQ(found[0].port(), 80);
  try {
    // The exception thrown inside the task comes out of `sync_wait` on this thread; the failure on
    // the next line is recorded just when nothing was thrown.
    davevar::sync_wait(look_up(l, "no-such-host.invalid"));
    ADD_FAILURE() << "resolved a name that does not exist";
  } catch (const std::system_error& e) {
    // Error categories are compared by identity, hence the addresses. The category matters because
    // EAI_* values are numbers of their own and would mean something else if read as errno values.
    EXPECT_EQ(&e.code().category(), &davevar::resolve_category());
    EXPECT_EQ(e.code().value(), EAI_NONAME);
  }
}

TEST_P(CppOnEachLoop, AddressesResolveToNamesOrFailWithTheirOwnCodes) {
  auto name = [](davevar::loop on, davevar::endpoint address, int flags,
                 std::stop_token token = {}) -> davevar::task<davevar::host_name> {
    co_await davevar::resume_on(on);
    co_return co_await davevar::resolve_address(on, address, flags, token);
  };
  const auto loopback = *davevar::endpoint::parse("127.0.0.1", 8080);
  auto nonsense = loopback;
  // Turns the copy into an address whose family number belongs to no real family, leaving its
  // other bytes as they were; the lookup then has to answer EAI_FAMILY.
  nonsense.storage.ss_family = AF_UNIX + 100;
  struct row {
    int flags;
    const char* host;  // null: fails with EAI_FAMILY
  };
  // With both flags nothing is looked up and the address comes back as text. Without
  // NI_NUMERICHOST the host goes through the name lookup and becomes "localhost", while the
  // service stays the port number, "8080".
  for (const row& r : {row{NI_NUMERICHOST | NI_NUMERICSERV, "127.0.0.1"}, row{NI_NUMERICSERV, "localhost"}}) {
    const auto found = davevar::sync_wait(name(l, loopback, r.flags));
    EXPECT_EQ(found.host, r.host);
    EXPECT_EQ(found.service, "8080");
  }
  try {
    davevar::sync_wait(name(l, nonsense, 0));
    ADD_FAILURE() << "named an address of no family";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(EAI_FAMILY, davevar::resolve_category()));
  }
  // The stop is requested before the task starts, so this case does not depend on timing.
  std::stop_source early;
  early.request_stop();
  EXPECT_THROW(davevar::sync_wait(name(l, loopback, 0, early.get_token())), std::system_error);
  std::atomic<bool> done{false};
  // The handle is held in a variable until the callback has run, because destroying a resolution
  // early suppresses its callback, as the next test checks.
  auto kept = davevar::resolution::start_address(
      l, loopback,
      [&](std::error_code error, davevar::host_name found) {
        EXPECT_FALSE(error);
        EXPECT_EQ(found.host, "127.0.0.1");
        EXPECT_EQ(found.service, "8080");
        // Set after the checks, so that once the waiting thread sees it, the callback has finished
        // with `found`.
        done = true;
      },
      NI_NUMERICHOST | NI_NUMERICSERV);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST_P(CppOnEachLoop, AResolutionDestroyedFirstCallsNothing) {
  std::atomic<int> calls{0};
  for (int i = 0; i < 20; ++i) {
    // `r` is destroyed at the end of each pass, usually with its lookup still under way.
    auto r = davevar::resolution::start(l, "localhost", nullptr, [&](std::error_code, auto) { calls.fetch_add(1); });
  }
  // Some lookups may have answered before their handle went, so the count need not be zero. What
  // is checked is that it stays the same while the loop settles.
  const int counted = calls;
  under.settle();
  EXPECT_EQ(calls, counted);
  // A resolution that is kept still answers after the twenty abandoned ones, so those did not
  // block the loop or the resolver.
  std::atomic<bool> done{false};
  auto kept = davevar::resolution::start(l, "127.0.0.1", nullptr,
                                         [&](std::error_code error, std::vector<davevar::endpoint> found) {
                                           EXPECT_FALSE(error);
                                           EXPECT_EQ(found.at(0).host(), "127.0.0.1");
                                           done = true;
                                         });
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

// Each awaitable, stopped while it waits, resumes with operation_canceled,
// and what it waited for is undone: the receive took no datagram, the sleep's
// timer never fires.
TEST_P(CppOnEachLoop, StopTokensCancelEveryAwait) {
  auto a = bound(l, "127.0.0.1"), b = bound(l, "127.0.0.1");
  std::atomic<int> timer_callbacks{0};
  // Counts the timer callbacks the loop runs from here on, covering both sleeps below; the check
  // at the end uses it to tell whether a stopped sleep's timer still fired.
  const auto observation = l.observe(
      [&](const davevar::callback_info& info) {
        if (info.kind == gy_callback_timer) timer_callbacks.fetch_add(1);
        return 0;
      },
      [](const davevar::callback_info&, int) {});
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto body = [](davevar::loop on, davevar::udp_socket& a, davevar::udp_socket& b,
                 std::stop_token token) -> davevar::task<int> {
    co_await davevar::resume_on(on);
    // Counts the steps that went as expected, up to four: three cancelled awaits and one datagram
    // received afterwards.
    int count = 0;
    try {
      std::byte buffer[16];
      // Nothing has been sent to `b` yet, so this await can end with a datagram only if something
      // is wrong; the stop after 50 ms is what should end it.
      co_await b.receive_from(buffer, token);
    } catch (const std::system_error& e) {
      count += cancelled(e);
    }
    try {
      co_await davevar::sleep_for(on, 200ms, token);
    } catch (const std::system_error& e) {
      count += cancelled(e);  // stopped before the await
    }
    try {
      // The token is stopped by now, so even the hop onto the loop the coroutine already runs on
      // has to throw.
      co_await davevar::resume_on(on, token);
    } catch (const std::system_error& e) {
      count += cancelled(e);
    }
    // The cancelled receive left the next datagram for the next receive.
    co_await a.send_to(bytes_of("after"), b.local_endpoint());
    std::byte buffer[16];
    // Awaited without a token, since the stopped one would cancel this receive too. "after" is 5
    // bytes, which adds the fourth point.
    const auto got = co_await b.receive_from(buffer);
    count += got.size == 5;
    co_return count;
  };
  EXPECT_EQ(davevar::sync_wait(body(l, a, b, stop.get_token())), 4);
  stopper.join();

  std::stop_source sleeper;
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    sleeper.request_stop();
  });
  // Covers what the first body could not: a stop that arrives while the sleep's timer is running.
  // There the token had been stopped before the sleep began.
  auto nap = [](davevar::loop on, std::stop_token token) -> davevar::task<bool> {
    co_await davevar::resume_on(on);
    try {
      co_await davevar::sleep_for(on, 150ms, token);
    } catch (const std::system_error& e) {
      co_return cancelled(e);
    }
    // Reached when the sleep ran its full length without being cancelled.
    co_return false;
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(davevar::sync_wait(nap(l, sleeper.get_token())));
  // The stop comes at about 20 ms; an await that waited for its timer anyway would take the whole
  // 150 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing_util::scaled(150));
  waker.join();
  // On a loop whose callbacks run one at a time the stop freed the timer;
  // a concurrent loop's firing may be under way, so there it fires unseen.
  std::this_thread::sleep_for(testing_util::scaled(300));
  if (GetParam() != loop_concurrent) {
    EXPECT_EQ(timer_callbacks, 0);
  }
}

// A resolution answers offline in microseconds, so a stop from another
// thread lands before, during or after it: each await then either has the
// endpoints or is cancelled, and none is lost or resumed twice.
TEST_P(CppOnEachLoop, AStoppedResolutionIsCancelledOrDone) {
  // Gives 1 for endpoints found, 0 for a cancelled await and -1 for any other failure or an empty
  // answer, so a result of zero or more is acceptable wherever the stop lands.
  auto look_up = [](davevar::loop on, std::stop_token token) -> davevar::task<int> {
    co_await davevar::resume_on(on);
    try {
      const auto found = co_await davevar::resolve(on, "localhost", nullptr, AF_INET, SOCK_DGRAM, token);
      co_return found.empty() ? -1 : 1;
    } catch (const std::system_error& e) {
      co_return cancelled(e) ? 0 : -1;
    }
  };
  std::stop_source early;
  early.request_stop();
  EXPECT_EQ(davevar::sync_wait(look_up(l, early.get_token())), 0);
  // Many rounds, so that the stop falls at different points of the lookup. A stop source cannot be
  // reset, so each round makes a new one.
  for (int i = 0; i < 50; ++i) {
    std::stop_source stop;
    std::thread stopper([&] { stop.request_stop(); });
    EXPECT_GE(davevar::sync_wait(look_up(l, stop.get_token())), 0);
    // The thread uses `stop` by reference, so it is joined before the source goes out of scope;
    // destroying a thread that is still joinable would also end the process.
    stopper.join();
  }
}

// A listener on 127.0.0.1 that never accepts; with a backlog of 0 and one
// connection made to it, the kernel drops later ones: they wait unanswered.
struct loopback_listener {
  // Members are set up in order: `fd` is opened here, the constructor body binds and fills it, and
  // `filler` stays -1 unless the listener is silent, which is how the destructor knows whether
  // there is one to close.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler = -1;
  std::uint16_t port = 0;
  explicit loopback_listener(bool silent) {
    const auto any = *davevar::endpoint::parse("127.0.0.1", 0);
    EXPECT_EQ(::bind(fd, any.data(), any.size), 0);
    EXPECT_EQ(::listen(fd, silent ? 0 : 8), 0);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    // Port 0 was bound, so the real port has to be read back from the socket before anyone can
    // connect to it.
    port = davevar::endpoint::from(reinterpret_cast<sockaddr*>(&bound), size).port();
    if (silent) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const auto to = *davevar::endpoint::parse("127.0.0.1", port);
      // This connection takes the one place in the backlog and is held open for the listener's
      // lifetime; closing it early is not needed, as nothing accepts it.
      EXPECT_EQ(::connect(filler, to.data(), to.size), 0);
    }
  }
  ~loopback_listener() {
    if (filler >= 0) ::close(filler);
    ::close(fd);
  }
};

TEST_P(CppOnEachLoop, ConnectByNameGivesAStreamOrItsFailuresCode) {
  const loopback_listener open(false);
  // The host is taken by value, so the frame owns the string across the awaits. The result is the
  // port of the connected peer, read from the stream itself.
  auto dial = [](davevar::loop on, std::string host, std::uint16_t port) -> davevar::task<std::uint16_t> {
    co_await davevar::resume_on(on);
    davevar::stream s = co_await davevar::connect(on, host, port);
    sockaddr_storage peer{};
    std::size_t size = sizeof peer;
    EXPECT_EQ(gy_stream_peer_address(s.native(), reinterpret_cast<sockaddr*>(&peer), &size), 0);
    co_return davevar::endpoint::from(reinterpret_cast<sockaddr*>(&peer), static_cast<socklen_t>(size)).port();
  };
  EXPECT_EQ(davevar::sync_wait(dial(l, "localhost", open.port)), open.port);
  std::uint16_t refused;
  {
    // The listener closes at the end of this scope, leaving a port that was valid a moment ago and
    // now refuses. This relies on no other process binding the same port before the connect below.
    const loopback_listener gone(false);
    refused = gone.port;
  }
  struct row {
    const char* host;
    std::uint16_t port;
    std::error_code code;
  };
  // The two failures come in different categories: a refused connect as an errno value in the
  // generic one, an unknown name as a resolver code. Comparing two error codes needs both category
  // and value to match, so a right number in the wrong category fails.
  const row rows[] = {
      {"localhost", refused, std::make_error_code(std::errc::connection_refused)},
      {"no-such-host.invalid", open.port, {EAI_NONAME, davevar::resolve_category()}},
  };
  for (const row& r : rows) {
    try {
      davevar::sync_wait(dial(l, r.host, r.port));
      ADD_FAILURE() << r.host << ": connected";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), r.code) << r.host << ": " << e.what();
    }
  }
}

TEST_P(CppOnEachLoop, AStoppedConnectByNameIsCancelled) {
  // Its backlog is full, so the connect neither succeeds nor is refused while the test waits, and
  // the stop finds it still pending.
  const loopback_listener silent(true);
  auto dial = [](davevar::loop on, std::uint16_t port, std::stop_token token) -> davevar::task<bool> {
    co_await davevar::resume_on(on);
    try {
      co_await davevar::connect(on, "127.0.0.1", port, {}, token);
    } catch (const std::system_error& e) {
      co_return cancelled(e);
    }
    co_return false;
  };
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_TRUE(davevar::sync_wait(dial(l, silent.port, stop.get_token())));
  stopper.join();
}

TEST_P(CppOnEachLoop, AStoppedFileReadResumesAtOnce) {
  char dir[] = "/tmp/davevar-cpp-net-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    // Opened for both directions because, on Linux, opening a FIFO for reading alone waits for a
    // writer. It also makes this descriptor a writer, so the read waits for data instead of
    // reporting the end of the file. The enclosing scope closes the file before the FIFO is
    // removed.
    auto opened = davevar::file::open(l, fifo.c_str(), davevar::open_mode::read | davevar::open_mode::write);
    ASSERT_TRUE(opened) << opened.error.message();
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(30ms);
      stop.request_stop();
    });
    std::byte buffer[8];
    auto read = [](davevar::loop on, davevar::file& f, std::span<std::byte> into,
                   std::stop_token token) -> davevar::task<bool> {
      co_await davevar::resume_on(on);
      try {
        co_await f.read(into, token);  // nobody writes to the FIFO
      } catch (const std::system_error& e) {
        co_return cancelled(e);
      }
      co_return false;
    };
    EXPECT_TRUE(davevar::sync_wait(read(l, opened.file, buffer, stop.get_token())));
    stopper.join();
  }
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

// A burst of file and path operations stopped while they wait for workers:
// each await resumes once, cancelled or with its own result; the ones still
// queued when the stop came never make their system call, and every one that
// reported success took effect. Stopped before the await, nothing starts.
TEST_P(CppOnEachLoop, StoppedFileAndPathOperationsThatHadNotStartedNeverRun) {
  // Operation `i` leaves a mark of its own, byte `i` of the file or a directory named `i`, so each
  // one's effect can be checked alone. The burst uses 0 to 255; 256 is kept for the operation
  // stopped before it starts.
  constexpr int n = 256;
  testing_util::temp_dir dir;
  const std::string path = dir.make("f", std::string(n, 'o'));
  auto opened = davevar::file::open(l, path.c_str(), davevar::open_mode::read | davevar::open_mode::write);
  ASSERT_TRUE(opened) << opened.error.message();
  const std::byte x{'x'};
  const std::span<const std::byte> one(&x, 1);
  struct row {
    const char* what;
    // These lambdas are coroutines that capture by reference, and a running one reads its captures
    // through the closure. The closures sit in `rows`, which outlives every task made from them.
    std::function<davevar::task<void>(int, std::stop_token)> op;
    std::function<bool(int)> took_effect;
    std::function<void()> reset;
  };
  const row rows[] = {
      {"a file's write",
       [&](int i, std::stop_token token) -> davevar::task<void> {
         // The data is passed as a list of buffers, here a list of one span that covers one byte.
         co_await opened.file.write_at(std::span(&one, 1), static_cast<std::uint64_t>(i), token);
       },
       [&](int i) { return testing_util::temp_dir::content(path)[static_cast<std::size_t>(i)] == 'x'; },
       [&] { dir.make("f", std::string(n, 'o')); }},
      {"a path's mkdir",
       [&](int i, std::stop_token token) -> davevar::task<void> {
         co_await davevar::fs::mkdir(l, dir.path(std::to_string(i)), 0700, token);
       },
       [&](int i) { return ::access(dir.path(std::to_string(i)).c_str(), F_OK) == 0; },
       [&] {
         // Directories whose mkdir was cancelled do not exist; `rmdir` fails on those and the
         // result is ignored on purpose.
         for (int i = 0; i < n; ++i) ::rmdir(dir.path(std::to_string(i)).c_str());
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // 1 done, 0 cancelled, -1 anything else.
    auto one_op = [&](int i, std::stop_token token) -> davevar::task<int> {
      try {
        co_await r.op(i, token);
        co_return 1;
      } catch (const std::system_error& e) {
        co_return cancelled(e) ? 0 : -1;
      }
    };
    std::stop_source early;
    early.request_stop();
    EXPECT_EQ(davevar::sync_wait(one_op(n, early.get_token())), 0);
    int never_ran = 0;
    // Whether an operation is still queued when the stop arrives depends on how fast the workers
    // are, so the burst is repeated, at most 20 times, until one round shows an operation that did
    // not run.
    for (int round = 0; round < 20 && never_ran == 0; ++round) {
      std::stop_source stop;
      auto burst = [&](davevar::loop on) -> davevar::task<std::vector<int>> {
        co_await davevar::resume_on(on);
        std::vector<davevar::task<int>> ops;
        for (int i = 0; i < n; ++i) ops.push_back(one_op(i, stop.get_token()));
        on.post([&] { stop.request_stop(); });  // runs once every operation is queued, on a serialized loop
        co_return co_await davevar::when_all(std::move(ops));
      };
      const std::vector<int> outcomes = davevar::sync_wait(burst(l));
      // A cancelled await can resume while its system call is still in progress, so the effects
      // are read after the loop has settled, when they no longer change.
      under.settle();  // the stopped ones that were running finish unseen
      for (int i = 0; i < n; ++i) {
        ASSERT_GE(outcomes[static_cast<std::size_t>(i)], 0) << i;
        // Success must have left its mark. A cancelled operation may have left one too, if its
        // system call was already running when the stop came; those without a mark are the ones
        // that never ran.
        if (outcomes[static_cast<std::size_t>(i)] == 1) {
          EXPECT_TRUE(r.took_effect(i)) << i;
        } else if (!r.took_effect(i)) {
          ++never_ran;
        }
      }
      // Clears the marks, so that the next round does not take an old effect for its own.
      r.reset();
    }
    EXPECT_GT(never_ran, 0) << "no stopped operation was still queued";
    // Index 256 belongs to the operation stopped before its await. For the file that is one past
    // its 256 bytes, where a string reads as a null character, so the check fails if an 'x' was
    // written there.
    EXPECT_FALSE(r.took_effect(n));
  }
}

// Stopping `co_await p.exited()` leaves the child alone: it still runs,
// and its end is heard by the next await.
TEST_P(CppOnEachLoop, AStoppedExitAwaitNeitherKillsNorLosesTheChild) {
  if (!testing_util::pidfds_work()) GTEST_SKIP() << "no pidfd_open here";
  davevar::spawn_options o;
  // Long enough that the child cannot end by itself during the waits below, so an end seen early
  // would have to come from the stop.
  o.args = {"/bin/sleep", "30"};
  auto made = davevar::process::spawn(l, o);
  ASSERT_TRUE(made.proc) << made.error.message();
  davevar::process& p = made.proc;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto wait_end = [](davevar::loop on, davevar::process& p, std::stop_token token) -> davevar::task<int> {
    co_await davevar::resume_on(on);
    try {
      // Gives the signal that ended the child; cancellation and other errors are negative, so they
      // cannot be mistaken for a signal number.
      co_return (co_await p.exited(token)).signo;
    } catch (const std::system_error& e) {
      co_return cancelled(e) ? -1 : -2;
    }
  };
  EXPECT_EQ(davevar::sync_wait(wait_end(l, p, stop.get_token())), -1);
  stopper.join();
  EXPECT_EQ(davevar::sync_wait(wait_end(l, p, stop.get_token())), -1);  // stopped before the await
  // Signal 0 delivers nothing and checks whether the child can still be signalled; no error means
  // it is still there.
  EXPECT_FALSE(p.kill(0)) << "the stop signalled the child";
  EXPECT_FALSE(p.kill(SIGTERM));
  // An empty token cannot be stopped, so this await lasts until the child ends. Getting SIGTERM
  // back shows that the end was not lost to the two cancelled awaits.
  EXPECT_EQ(davevar::sync_wait(wait_end(l, p, {})), SIGTERM);
}

// `co_await w.next()` gives the changes in batches: the ones made before the
// first await and while nobody awaits are kept, past the limit the batch ends
// with one overflow entry, and a stopped await (or watch) resumes cancelled
// without losing what comes after.
TEST_P(CppOnEachLoop, ChangeEventsAreAwaitedInBatchesAndNeverLostSilently) {
  testing_util::temp_dir dir;
  auto made = davevar::fs_watch::create(l, dir.path().c_str());
  ASSERT_FALSE(made.error) << made.error.message();
  davevar::fs_watch& w = made.watch;
  // Opens with O_CREAT and closes at once, which the kernel may report as several changes for one
  // file; `batches` therefore picks out the creations.
  const auto touch = [&](const std::string& name) {
    ::close(::open(dir.path(name).c_str(), O_CREAT | O_WRONLY, 0600));
  };
  // Every name created, batch by batch, until `names` are all in.
  auto batches = [](davevar::loop on, davevar::fs_watch& w, std::size_t names,
                    std::vector<std::string>& seen) -> davevar::task<void> {
    co_await davevar::resume_on(on);
    // Events can be split over any number of batches, so this awaits until enough names are in
    // instead of expecting one batch to hold them all. Names are appended in the order they were
    // told.
    while (seen.size() < names) {
      const std::vector<davevar::fs_change> batch = co_await w.next();
      for (const davevar::fs_change& c : batch) {
        // `changes` is a set of flags, so it is tested for the bit and not for equality.
        if ((c.changes & fs_event_created) != 0) seen.push_back(c.name);
      }
    }
  };
  const auto created = [&](std::size_t names) {
    std::vector<std::string> seen;
    davevar::sync_wait(batches(l, w, names, seen));
    return seen;
  };
  // The watch already exists but nobody has awaited it, so this change has to be kept for the
  // first `next()`.
  touch("before");
  EXPECT_EQ(created(1), std::vector<std::string>{"before"});
  touch("a");
  touch("b");
  std::this_thread::sleep_for(testing_util::scaled(50));  // told while nobody awaits
  EXPECT_EQ(created(2), (std::vector<std::string>{"a", "b"}));

  // Turns a cancelled await into an empty batch and lets any other error through, so the tests
  // below can read "empty" as cancelled.
  auto next_or_cancelled = [](davevar::loop on, davevar::fs_watch& w,
                              std::stop_token token) -> davevar::task<std::vector<davevar::fs_change>> {
    co_await davevar::resume_on(on);
    try {
      co_return co_await w.next(token);
    } catch (const std::system_error& e) {
      if (!cancelled(e)) throw;
      co_return std::vector<davevar::fs_change>{};
    }
  };
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_TRUE(davevar::sync_wait(next_or_cancelled(l, w, stop.get_token())).empty());
  stopper.join();
  touch("after the stop");
  EXPECT_EQ(created(1), std::vector<std::string>{"after the stop"});

  // More than the limit while nobody awaits: the first ones, then the overflow.
  const std::size_t limit = davevar::fs_watch::change_limit;
  // Goes 100 files past the limit with nobody awaiting, so at least 100 changes have no room.
  for (std::size_t i = 0; i < limit + 100; ++i) touch(std::to_string(i));
  std::this_thread::sleep_for(testing_util::scaled(300));  // the loop takes them all from the kernel
  const auto kept = davevar::sync_wait(next_or_cancelled(l, w, {}));
  // The kept changes fill the limit and the overflow entry comes on top of it. The oldest survive,
  // which is why the first entry is still "0".
  ASSERT_EQ(kept.size(), limit + 1);
  EXPECT_EQ(kept.front().name, "0");
  EXPECT_EQ(kept.back().changes, fs_event_overflow);
  EXPECT_TRUE(kept.back().name.empty());

  // Stopping the watch resumes the await cancelled.
  std::thread watch_stopper([&] {
    std::this_thread::sleep_for(50ms);
    // Called from another thread while the loop has an await pending on the watch; the join below
    // comes before `w` is destroyed.
    w.stop();
  });
  EXPECT_TRUE(davevar::sync_wait(next_or_cancelled(l, w, {})).empty());
  watch_stopper.join();
}

TEST_P(CppOnEachLoop, WhenAllAndWhenAny) {
  auto after = [](davevar::loop on, int ms, int value) -> davevar::task<int> {
    co_await davevar::resume_on(on);
    co_await davevar::sleep_for(on, std::chrono::milliseconds(ms));
    co_return value;
  };
  auto failing = [](davevar::loop on) -> davevar::task<int> {
    co_await davevar::resume_on(on);
    throw std::runtime_error("failed");
  };
  auto all = [&]() -> davevar::task<std::vector<int>> {
    std::vector<davevar::task<int>> tasks;
    // The tasks finish in the order 2, 3, 1 because of their delays, while the expected result is
    // {1, 2, 3}: values come in the order of the vector, not of completion.
    tasks.push_back(after(l, 30, 1));
    tasks.push_back(after(l, 1, 2));
    tasks.push_back(after(l, 15, 3));
    co_return co_await davevar::when_all(std::move(tasks));
  };
  EXPECT_EQ(davevar::sync_wait(all()), (std::vector<int>{1, 2, 3}));

  auto all_failing = [&]() -> davevar::task<std::vector<int>> {
    std::vector<davevar::task<int>> tasks;
    tasks.push_back(after(l, 5, 1));
    tasks.push_back(failing(l));
    co_return co_await davevar::when_all(std::move(tasks));
  };
  // The exception of one task passes through `when_all` and then through `sync_wait`, with its
  // type kept.
  EXPECT_THROW(davevar::sync_wait(all_failing()), std::runtime_error);

  // The loser is told to stop once the winner is in, and ends early.
  std::stop_source losers;
  // Ends with -1 whether its sleep was stopped or ran out, so its value cannot be confused with
  // the winner's 42.
  auto slow = [](davevar::loop on, std::stop_token token) -> davevar::task<int> {
    co_await davevar::resume_on(on);
    try {
      co_await davevar::sleep_for(on, 10s, token);
    } catch (const std::system_error&) {
    }
    co_return -1;
  };
  auto any = [&]() -> davevar::task<std::pair<std::size_t, int>> {
    std::vector<davevar::task<int>> tasks;
    tasks.push_back(slow(l, losers.get_token()));
    tasks.push_back(after(l, 10, 42));
    auto first = co_await davevar::when_any(std::move(tasks));
    losers.request_stop();
    co_return first;
  };
  const auto started = std::chrono::steady_clock::now();
  // The pair holds the winner's index in the vector and its value: the second task, index 1,
  // finishes after about 10 ms with 42.
  EXPECT_EQ(davevar::sync_wait(any()), (std::pair<std::size_t, int>{1, 42}));
  // The loser would sleep for 10 s, so finishing within 5 s shows that its sleep was not waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  auto none = []() -> davevar::task<std::size_t> {
    // With no tasks there can be no winner, so this has to throw instead of waiting forever.
    co_return co_await davevar::when_any(std::vector<davevar::task<>>{});
  };
  EXPECT_THROW(davevar::sync_wait(none()), std::invalid_argument);
}

// A child's stdin and stdout as streams: what the coroutine writes comes
// back through the child, the input ends when its stream is closed, and a
// stream can be taken once.
TEST_P(CppOnEachLoop, AChildsStdioAsStreams) {
  if (!testing_util::pidfds_work()) GTEST_SKIP() << "no pidfd_open here";
  // `wc -c` prints the number of bytes it read once its input ends, so the answer depends on both
  // the data and the close arriving.
  davevar::spawn_options o{.args = {"wc", "-c"}, .flags = process_search_path};
  o.stdio[0].kind = process_stdio_stream;
  o.stdio[1].kind = process_stdio_stream;
  auto made = davevar::process::spawn(l, o);
  ASSERT_TRUE(made.proc) << made.error.message();
  auto in = made.proc.take_stream(0);
  auto out = made.proc.take_stream(1);
  ASSERT_TRUE(in) << in.error.message();
  ASSERT_TRUE(out) << out.error.message();
  // A stream already taken and one that was never asked for, stderr here, both give "no such
  // file"; a descriptor number outside the three standard ones is an invalid argument.
  EXPECT_EQ(made.proc.take_stream(1).error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(made.proc.take_stream(2).error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(made.proc.take_stream(3).error, std::errc::invalid_argument);
  // The streams are moved into the frame, so the coroutine owns them and can close the child's
  // input while it goes on reading the output.
  auto talk = [](davevar::loop on, davevar::process& p, davevar::stream in,
                 davevar::stream out) -> davevar::task<std::string> {
    co_await davevar::resume_on(on);
    const std::string big(300000, 'x');
    co_await in.write_all(bytes_of(big));
    // Without this close `wc` would go on waiting for input and print nothing, and the read loop
    // below would not end.
    in.close();  // the child reads the end of its input
    std::string got;
    std::byte buf[256];
    // A read of 0 bytes is the end of the child's output. The text may come in pieces, so they are
    // joined before the exit is awaited.
    for (std::size_t n; (n = co_await out.read_some(buf)) != 0;) got.append(reinterpret_cast<const char*>(buf), n);
    const davevar::exit_status s = co_await p.exited();
    co_return got + (s == davevar::exit_status{0, 0} ? "exited" : "?");
  };
  // The count printed by `wc` with its newline, then the word added for a normal exit with code 0.
  EXPECT_EQ(davevar::sync_wait(talk(l, made.proc, std::move(in.stream), std::move(out.stream))), "300000\nexited");
}

// A task's value is moved out of its frame before the frame goes, whichever
// way the task is run and however often it suspended: a vector of strings
// too long for the small-string buffer comes back whole (a value read from a
// destroyed frame, or freed twice, shows as garbage here and under ASan).
// The branch picks between two awaits with if/else, the form docs/cpp.md
// asks for under g++ 12 (whose `?:` with a co_await destroys the result
// twice).
TEST_P(CppOnEachLoop, AVectorOfStringsComesBackWholeFromATaskThatAwaitsInALoop) {
  auto line = [](int i) { return "entry number " + std::to_string(i) + " of a vector, longer than any small string"; };
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) expected.push_back(line(i));
  auto echo = [](davevar::loop on, std::string s) -> davevar::task<std::string> {
    co_await davevar::resume_on(on);
    co_return s;
  };
  // The helpers are taken by value, so the frame holds its own copies and does not depend on the
  // caller's closures while it is suspended.
  auto gather = [](davevar::loop on, auto line, auto echo) -> davevar::task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 16; ++i) {
      std::string s;
      // Even entries suspend on a timer and then build the string here; odd ones receive it from
      // another task's frame. Eight of each go into the vector, so it grows and moves its strings
      // between suspensions.
      if (i % 2 == 0) {
        co_await davevar::sleep_for(on, 1ms);
        s = line(i);
      } else {
        s = co_await echo(on, line(i));
      }
      out.push_back(std::move(s));
    }
    co_return out;
  };
  EXPECT_EQ(davevar::sync_wait(gather(l, line, echo)), expected) << "through sync_wait";
  auto outer = [](davevar::loop on, auto gather, auto line, auto echo) -> davevar::task<std::vector<std::string>> {
    co_await davevar::resume_on(on);
    co_return co_await gather(on, line, echo);
  };
  EXPECT_EQ(davevar::sync_wait(outer(l, gather, line, echo)), expected) << "awaited by another task";
  std::promise<std::vector<std::string>> spawned;
  // `spawn` hands back no value here, so the result leaves through the promise. The inner task is
  // moved into this frame, which keeps it alive while it is awaited.
  auto root = [](davevar::task<std::vector<std::string>> t,
                 std::promise<std::vector<std::string>>& into) -> davevar::task<> {
    into.set_value(co_await std::move(t));
  };
  davevar::spawn(l, root(gather(l, line, echo), spawned));
  auto got = spawned.get_future();
  // The wait is bounded, so a task that was lost fails the test instead of hanging it.
  ASSERT_EQ(got.wait_for(testing_util::scaled(10000)), std::future_status::ready);
  EXPECT_EQ(got.get(), expected) << "through spawn";
}

}  // namespace
