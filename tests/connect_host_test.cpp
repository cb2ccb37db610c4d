// SPDX-License-Identifier: MIT
// Connects by name on every loop kind, on loopback only: the order the
// addresses are tried in, the race over a given list (a first address that
// never answers is a listener whose backlog is full and that never accepts),
// names that resolve or do not, and cancels. Every case ends with the
// process's descriptors back to what they were: a loser or a timer left open
// shows there.
#include "io/connect_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "davevar.h"
#include "test_util.h"

namespace {

using gyre::io::connect_host;
using gyre::io::connect_order;
using gyre::io::endpoint;
using testing_util::kind_name;
using testing_util::loop_under_test;
using testing_util::scaled;
using clock_type = std::chrono::steady_clock;

endpoint v4(uint16_t port, const char* text = "127.0.0.1") {
  endpoint e;
  auto* in = reinterpret_cast<sockaddr_in*>(&e.address);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  ::inet_pton(AF_INET, text, &in->sin_addr);
  e.size = sizeof(sockaddr_in);
  return e;
}

endpoint v6(uint16_t port, const char* text = "::1") {
  endpoint e;
  auto* in = reinterpret_cast<sockaddr_in6*>(&e.address);
  in->sin6_family = AF_INET6;
  in->sin6_port = htons(port);
  ::inet_pton(AF_INET6, text, &in->sin6_addr);
  e.size = sizeof(sockaddr_in6);
  return e;
}

uint16_t port_of(int fd) {
  sockaddr_in in{};
  socklen_t size = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size);
  return ntohs(in.sin_port);
}

// A TCP socket on 127.0.0.1 listening with `backlog`, never accepting.
int listening_socket(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const endpoint any = v4(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any.address), any.size) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port of 127.0.0.1 that refuses: bound, then closed.
uint16_t refusing_port() {
  const int fd = listening_socket(1);
  const uint16_t port = port_of(fd);
  ::close(fd);
  return port;
}

// A listener whose backlog holds one connection, filled: the kernel drops
// later connection requests, so a connect to it waits unanswered.
struct silent_listener {
  int fd = listening_socket(0);
  uint16_t port = port_of(fd);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  silent_listener() {
    const endpoint to = v4(port);
    EXPECT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&to.address), to.size), 0);
  }
  ~silent_listener() {
    ::close(filler);
    ::close(fd);
  }
};

// The process's descriptors but epoll sets: the readiness service makes its
// one at first use, whichever case that is.
int open_fds() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    n += std::filesystem::read_symlink(entry.path(), ignored).string() != "anon_inode:[eventpoll]";
  }
  return n;
}

struct outcome {
  loop_under_test* loop = nullptr;
  bool free_inside = false;
  std::atomic<int> calls{0};
  std::atomic<bool> off_loop{false};
  int status = 1;
  int error = 0;
  gy_stream_opaque* stream = nullptr;
  clock_type::time_point at{};

  static void on_done(gy_connect_opaque* c, int status, gy_stream_opaque* stream, void* data) {
    auto* o = static_cast<outcome*>(data);
    o->error = errno;
    o->status = status;
    o->stream = stream;
    o->at = clock_type::now();
    if (!o->loop->on_loop()) o->off_loop = true;
    if (o->free_inside) gy_connect_free(c);
    o->calls.fetch_add(1);
  }
  // The connected stream's peer port, 0 for none.
  uint16_t peer_port() const {
    if (stream == nullptr) return 0;
    sockaddr_storage peer{};
    size_t size = sizeof peer;
    if (gy_stream_peer_address(stream, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return 0;
    return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  }
};

// Counts what the observers are told of connects, resolutions and watches.
struct told {
  std::atomic<int> connections{0}, others{0};
  std::atomic<void*> handle{nullptr};
  static void* before(const gy_callback_info* info, void* data) {
    auto* t = static_cast<told*>(data);
    if (info->kind == gy_callback_connection) {
      t->connections.fetch_add(1);
      t->handle = info->handle;
    } else if (info->kind == gy_callback_resolve || info->kind == gy_callback_watch) {
      t->others.fetch_add(1);
    }
    return nullptr;
  }
};

TEST(ConnectOrder, FamiliesTakeTurnsIPv6First) {
  struct row {
    const char* what;
    std::vector<endpoint> resolved;
    std::vector<uint16_t> tried;  // the ports, in the order tried
  };
  const row rows[] = {
      {"IPv4 first from the resolver", {v4(1), v4(2), v6(3), v6(4)}, {3, 1, 4, 2}},
      {"more of one family", {v6(1), v6(2), v6(3), v4(4)}, {1, 4, 2, 3}},
      {"one family alone keeps its order", {v4(2), v4(1)}, {2, 1}},
      {"nothing", {}, {}},
  };
  for (const row& r : rows) {
    std::vector<addrinfo> list(r.resolved.size());
    for (size_t i = 0; i < list.size(); ++i) {
      list[i].ai_family = r.resolved[i].address.ss_family;
      list[i].ai_addrlen = r.resolved[i].size;
      list[i].ai_addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&r.resolved[i].address));
      list[i].ai_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    }
    std::vector<uint16_t> tried;
    for (const endpoint& e : connect_order(list.empty() ? nullptr : list.data())) {
      tried.push_back(ntohs(e.address.ss_family == AF_INET
                                ? reinterpret_cast<const sockaddr_in&>(e.address).sin_port
                                : reinterpret_cast<const sockaddr_in6&>(e.address).sin6_port));
    }
    EXPECT_EQ(tried, r.tried) << r.what;
  }
}

class ConnectOnEachLoop : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Kinds, ConnectOnEachLoop, testing::Values(loop_io, loop_ui, loop_serial, loop_concurrent),
                         [](const testing::TestParamInfo<int>& info) { return kind_name(info.param); });

TEST_P(ConnectOnEachLoop, TheRaceOverAList) {
  loop_under_test l(GetParam());
  silent_listener silent, silent_too;
  const int open = listening_socket(8);
  const uint16_t open_port = port_of(open), refused = refusing_port();
  constexpr auto delay = connect_host::attempt_delay;
  struct row {
    const char* what;
    std::vector<endpoint> endpoints;
    unsigned long long timeout;
    int status, error;
    uint16_t winner;
    clock_type::duration at_least, less_than;
  };
  const auto never = clock_type::duration::max();
  const row rows[] = {
      {"a first address that never answers: the next starts after the delay",
       {v4(silent.port), v4(open_port)},
       0,
       0,
       0,
       open_port,
       delay,
       never},
      {"a first address that refuses: the next starts at once",
       {v4(refused), v4(open_port)},
       0,
       0,
       0,
       open_port,
       {},
       delay},
      {"a failure while another waits: the next starts at once",
       {v4(silent.port), v4(refused), v4(open_port)},
       0,
       0,
       0,
       open_port,
       delay,
       2 * delay},
      {"every address refuses: the last error",
       {v4(refused), v4(refusing_port())},
       0,
       EAI_SYSTEM,
       ECONNREFUSED,
       0,
       {},
       never},
      {"the deadline passes first",
       {v4(silent.port), v4(silent_too.port)},
       400,
       EAI_SYSTEM,
       ETIMEDOUT,
       0,
       std::chrono::milliseconds(400),
       never},
  };
  for (const row& r : rows) {
    const int fds = open_fds();
    outcome o;
    o.loop = &l;
    const auto start = clock_type::now();
    connect_host* c =
        connect_host::start_race(gyre::gy_loop::from(l.loop()), r.endpoints, r.timeout, &outcome::on_done, &o).detach();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(l.wait_for([&] { return o.calls == 1; })) << r.what;
    EXPECT_EQ(o.status, r.status) << r.what;
    if (r.status == EAI_SYSTEM) {
      EXPECT_EQ(o.error, r.error) << r.what;
    }
    EXPECT_EQ(o.peer_port(), r.winner) << r.what;
    EXPECT_EQ(o.stream != nullptr, r.status == 0) << r.what;
    EXPECT_GE(o.at - start, r.at_least) << r.what;
    if (r.less_than != never && !DAVEVAR_UNDER_VALGRIND()) {  // memcheck's first runs of a path are slow
      EXPECT_LT(o.at - start, r.less_than) << r.what;
    }
    EXPECT_FALSE(o.off_loop) << r.what;
    EXPECT_EQ(open_fds(), fds + (o.stream != nullptr ? 1 : 0)) << r.what << ": a loser or the timer left open";
    gy_connect_free(c->opaque());
    if (o.stream != nullptr) gy_stream_free(o.stream);
    EXPECT_EQ(open_fds(), fds) << r.what;
    l.settle();
    EXPECT_EQ(o.calls, 1) << r.what;
  }
  ::close(open);
}

TEST_P(ConnectOnEachLoop, ByName) {
  loop_under_test l(GetParam());
  told t;
  const gy_loop_observer observer{&told::before, nullptr, &t};
  gy_observer_handle_opaque* handle = gy_loop_add_observer(l.loop(), &observer);
  const int open = listening_socket(8);
  const std::string open_port = std::to_string(port_of(open)), refused = std::to_string(refusing_port());
  struct row {
    const char* host;
    const std::string& service;
    int status, error;
  };
  // "localhost" may also name ::1, where nothing listens: refused (or
  // unreachable) at once, then 127.0.0.1 answers, and is tried last.
  const row rows[] = {
      {"localhost", open_port, 0, 0},
      {"localhost", refused, EAI_SYSTEM, ECONNREFUSED},
      {"no-such-host.invalid", open_port, EAI_NONAME, 0},
  };
  for (const row& r : rows) {
    const int fds = open_fds();
    outcome o;
    o.loop = &l;
    o.free_inside = true;
    t.connections = 0;
    t.others = 0;
    gy_connect_opaque* c = gy_stream_connect_host(l.loop(), r.host, r.service.c_str(), 0, &outcome::on_done, &o);
    ASSERT_NE(c, nullptr);
    const std::string what = std::string(r.host) + ":" + r.service;
    ASSERT_TRUE(l.wait_for([&] { return o.calls == 1; })) << what;
    EXPECT_EQ(o.status, r.status) << what << ": " << ::gai_strerror(o.status);
    if (r.status == EAI_SYSTEM) {
      EXPECT_EQ(o.error, r.error) << what;
    }
    EXPECT_EQ(o.stream != nullptr, r.status == 0) << what;
    if (o.stream != nullptr) {
      EXPECT_EQ(std::to_string(o.peer_port()), open_port) << what;
    }
    EXPECT_EQ(t.connections, 1) << what << ": the connect's one callback";
    EXPECT_EQ(t.handle, static_cast<void*>(c)) << what;
    EXPECT_EQ(t.others, 0) << what << ": its resolution and watches stay out of sight";
    if (o.stream != nullptr) gy_stream_free(o.stream);
    EXPECT_EQ(open_fds(), fds) << what;
  }
  EXPECT_EQ(gy_stream_connect_host(l.loop(), nullptr, "80", 0, &outcome::on_done, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  gy_loop_remove_observer(l.loop(), handle);
  ::close(open);
}

TEST_P(ConnectOnEachLoop, AFreeCancelsWithNoCallbackAndNothingLeftOpen) {
  loop_under_test l(GetParam());
  silent_listener silent, silent_too;
  const int fds = open_fds();
  outcome o;
  o.loop = &l;
  // Mid-race: both connects under way once the delay has passed.
  connect_host* c = connect_host::start_race(gyre::gy_loop::from(l.loop()), {v4(silent.port), v4(silent_too.port)}, 0,
                                             &outcome::on_done, &o)
                        .detach();
  const auto end = clock_type::now() + connect_host::attempt_delay + scaled(100);
  l.wait_for([&] { return clock_type::now() >= end; });
  gy_connect_free(c->opaque());
  EXPECT_EQ(open_fds(), fds) << "mid-race";
  // While the name is resolved.
  for (int i = 0; i < 50; ++i) {
    gy_connect_free(gy_stream_connect_host(l.loop(), "localhost", "1", 0, &outcome::on_done, &o));
  }
  // A callback that had begun before a free may have finished during it;
  // none starts later. The ui loop, served by this thread only while it
  // waits, had no chance to run one.
  const int counted = o.calls;
  l.settle();
  EXPECT_EQ(o.calls, counted);
  if (GetParam() == loop_ui) {
    EXPECT_EQ(counted, 0);
  }
  EXPECT_EQ(open_fds(), fds) << "while resolving";
}

}  // namespace
