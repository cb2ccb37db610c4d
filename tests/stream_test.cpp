// SPDX-License-Identifier: MIT
// Streams and listeners on every loop kind, through the C interface: TCP on
// 127.0.0.1 and ::1, Unix sockets (a path in a temporary directory and an
// abstract name), pipes; and the faults a peer or the system can cause.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "davevar.h"
#include "test_util.h"

namespace {

using testing_util::eventually;
using testing_util::loop_under_test;
using testing_util::scaled;

// An address to listen on and connect to.
struct address {
  sockaddr_storage storage{};
  size_t size = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

enum class family { tcp4, tcp6, unix_path, unix_abstract };
const char* name_of(family f) {
  switch (f) {
    case family::tcp4:
      return "tcp4";
    case family::tcp6:
      return "tcp6";
    case family::unix_path:
      return "unix_path";
    case family::unix_abstract:
      return "unix_abstract";
  }
  return "?";
}

using testing_util::temp_dir;

// A listening address of `f` (port 0 for TCP: the listener's choice).
address make_address(family f, const temp_dir& dir) {
  static std::atomic<int> serial{0};
  address a;
  if (f == family::tcp4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.size = sizeof *in;
  } else if (f == family::tcp6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    a.size = sizeof *in6;
  } else {
    auto* un = reinterpret_cast<sockaddr_un*>(&a.storage);
    un->sun_family = AF_UNIX;
    const std::string name = f == family::unix_path
                                 ? dir.path() + "/s" + std::to_string(serial++)
                                 : "davevar-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    const size_t at = f == family::unix_path ? 0 : 1;  // an abstract name starts with a 0 byte
    std::memcpy(un->sun_path + at, name.data(), name.size());
    a.size = offsetof(sockaddr_un, sun_path) + at + name.size() + (f == family::unix_path ? 1 : 0);
  }
  return a;
}

// The address a listener is bound to (the port it chose).
address bound(gy_listener_opaque* listener) {
  address a;
  a.size = sizeof a.storage;
  EXPECT_EQ(gy_listener_address(listener, reinterpret_cast<sockaddr*>(&a.storage), &a.size), 0);
  return a;
}

// Checks that one stream's callbacks never run at once: every callback
// enters and leaves the stream's guard, and stays inside a moment so that an
// overlap would be seen.
struct overlap_guard {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  struct scope {
    overlap_guard& g;
    explicit scope(overlap_guard& guard) : g(guard) {
      if (g.inside.fetch_add(1) != 0) g.overlaps.fetch_add(1);
      std::this_thread::yield();
    }
    ~scope() { g.inside.fetch_sub(1); }
  };
};

// ---- An echo server and a client that checks what comes back ---------------

// One connection of the echo server: everything read is written back, and
// the end of the stream is answered with a shutdown once the echo is out.
struct echo_connection {
  overlap_guard guard;
  std::atomic<bool> ended{false};
  address peer;  // as the connection began
};

void echo_written(gy_stream_opaque* stream, long long, void* data) {
  auto* c = static_cast<echo_connection*>(gy_stream_get_data(stream));
  const overlap_guard::scope in(c->guard);
  delete[] static_cast<char*>(data);
}

void echo_shut(gy_stream_opaque* stream, long long, void*) {
  auto* c = static_cast<echo_connection*>(gy_stream_get_data(stream));
  const overlap_guard::scope in(c->guard);
  c->ended = true;
}

void echo_read(gy_stream_opaque* stream, long long n, const gy_buf_t* buf) {
  auto* c = static_cast<echo_connection*>(gy_stream_get_data(stream));
  const overlap_guard::scope in(c->guard);
  if (n > 0) {
    char* copy = new char[n];
    std::memcpy(copy, buf->base, n);
    const gy_buf_t out{copy, static_cast<size_t>(n), nullptr};
    if (gy_stream_write(stream, &out, 1, echo_written, copy) != 0) delete[] copy;
  } else {
    gy_stream_shutdown(stream, echo_shut, nullptr);
  }
}

struct echo_server {
  std::mutex mutex;
  std::vector<std::pair<gy_stream_opaque*, echo_connection*>> connections;
  std::atomic<int> refusals{0};

  ~echo_server() { close_all(); }
  void close_all() {
    std::lock_guard lock(mutex);
    for (auto& [stream, c] : connections) {
      gy_stream_free(stream);
      delete c;
    }
    connections.clear();
  }
  int overlaps() {
    std::lock_guard lock(mutex);
    int n = 0;
    for (auto& entry : connections) n += entry.second->guard.overlaps;
    return n;
  }

  static void on_connection(gy_listener_opaque*, gy_stream_opaque* stream, void* data) {
    auto* self = static_cast<echo_server*>(data);
    if (stream == nullptr) {
      self->refusals++;
      return;
    }
    auto* c = new echo_connection;
    c->peer.size = sizeof c->peer.storage;
    EXPECT_EQ(gy_stream_peer_address(stream, reinterpret_cast<sockaddr*>(&c->peer.storage), &c->peer.size), 0);
    gy_stream_set_data(stream, c);
    {
      std::lock_guard lock(self->mutex);
      self->connections.emplace_back(stream, c);
    }
    gy_stream_read_start(stream, nullptr, echo_read);
  }
};

// A client that sends `payload` in three buffers of one write, shuts down
// its side and collects what comes back until the end of the stream.
struct echo_client {
  std::string payload;
  std::string received;
  std::atomic<int> connected{-2};  // the connect's result (errno on failure)
  std::atomic<bool> eof{false};
  std::atomic<int> wrote{0};
  std::atomic<int> shut{-2};
  overlap_guard guard;
  gy_stream_opaque* stream = nullptr;
  address local;  // as the connection began

  static void on_read(gy_stream_opaque* s, long long n, const gy_buf_t* buf) {
    auto* self = static_cast<echo_client*>(gy_stream_get_data(s));
    const overlap_guard::scope in(self->guard);
    if (n > 0) self->received.append(static_cast<const char*>(buf->base), n);
    if (n <= 0) self->eof = true;
  }
  static void on_written(gy_stream_opaque* s, long long result, void*) {
    auto* self = static_cast<echo_client*>(gy_stream_get_data(s));
    const overlap_guard::scope in(self->guard);
    if (result == static_cast<long long>(self->payload.size())) self->wrote++;
  }
  static void on_shut(gy_stream_opaque* s, long long result, void*) {
    auto* self = static_cast<echo_client*>(gy_stream_get_data(s));
    const overlap_guard::scope in(self->guard);
    self->shut = static_cast<int>(result);
  }
  static void on_connected(gy_stream_opaque* s, long long result, void* data) {
    auto* self = static_cast<echo_client*>(data);
    const overlap_guard::scope in(self->guard);
    self->connected = result == 0 ? 0 : errno;
    if (result != 0) return;
    // The callbacks below find their client through the stream's data: set
    // here, before they can run (the connect's caller sets it only once the
    // call has returned, which an io loop's completions need not wait for).
    gy_stream_set_data(s, self);
    self->local.size = sizeof self->local.storage;
    EXPECT_EQ(gy_stream_local_address(s, reinterpret_cast<sockaddr*>(&self->local.storage), &self->local.size), 0);
    gy_stream_read_start(s, nullptr, on_read);
    const size_t third = self->payload.size() / 3;
    char* p = self->payload.data();
    const gy_buf_t bufs[3] = {
        {p, third, nullptr}, {p + third, third, nullptr}, {p + 2 * third, self->payload.size() - 2 * third, nullptr}};
    EXPECT_EQ(gy_stream_write(s, bufs, 3, on_written, nullptr), 0);
    EXPECT_EQ(gy_stream_shutdown(s, on_shut, nullptr), 0);
  }

  void start(gy_loop_opaque* loop, const address& to, size_t bytes) {
    payload.resize(bytes);
    for (size_t i = 0; i < bytes; ++i) payload[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    stream = gy_stream_connect(loop, to.get(), to.size, 0, on_connected, this);
    ASSERT_NE(stream, nullptr) << std::strerror(errno);
    gy_stream_set_data(stream, this);
  }
  ~echo_client() {
    if (stream != nullptr) gy_stream_free(stream);
  }
};

// Counts what the observers are told, by kind.
struct kind_counter {
  std::atomic<int> seen[9] = {};
  std::atomic<int> null_handles{0};
  static void* before(const gy_callback_info* info, void* data) {
    auto* self = static_cast<kind_counter*>(data);
    if (info->kind <= gy_callback_write) self->seen[info->kind]++;
    if (info->kind >= gy_callback_connection && info->handle == nullptr) self->null_handles++;
    return nullptr;
  }
};

class EchoOnEachLoop : public testing::TestWithParam<std::tuple<int, family>> {};

std::string case_name(const testing::TestParamInfo<std::tuple<int, family>>& info) {
  const int kind = std::get<0>(info.param);
  const char* loop = kind == loop_io ? "io" : kind == loop_ui ? "ui" : kind == loop_serial ? "serial" : "concurrent";
  return std::string(loop) + "_" + name_of(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EchoOnEachLoop,
                         testing::Combine(testing::Values(loop_io, loop_ui, loop_serial, loop_concurrent),
                                          testing::Values(family::tcp4, family::tcp6, family::unix_path,
                                                          family::unix_abstract)),
                         case_name);

// A megabyte each way through an echo server on the same loop, half-closed
// by the client: every byte comes back in order, each stream's callbacks
// never overlap, and observers, the figures and the addresses see it all.
TEST_P(EchoOnEachLoop, AMegabyteComesBackAndHalfCloses) {
  const auto [kind, fam] = GetParam();
  temp_dir dir;
  loop_under_test lt(kind);
  kind_counter kinds;
  const gy_loop_observer observer{&kind_counter::before, nullptr, &kinds};
  gy_loop_add_observer(lt.loop(), &observer);

  const address at = make_address(fam, dir);
  gy_listener_opaque* listener = gy_listener_create(lt.loop(), at.get(), at.size, 16);
  if (listener == nullptr && fam == family::tcp6 && errno == EADDRNOTAVAIL) GTEST_SKIP() << "no ::1 here";
  ASSERT_NE(listener, nullptr) << std::strerror(errno);
  echo_server server;
  ASSERT_EQ(gy_listener_start(listener, &echo_server::on_connection, &server), 0);
  const address to = bound(listener);

  echo_client client;
  client.start(lt.loop(), to, 1 << 20);
  ASSERT_TRUE(lt.wait_for([&] { return client.eof.load(); }));
  EXPECT_EQ(client.connected, 0);
  EXPECT_EQ(client.wrote, 1);
  EXPECT_EQ(client.shut, 0);
  EXPECT_TRUE(client.received == client.payload) << client.received.size() << " bytes came back";
  EXPECT_EQ(client.guard.overlaps, 0);
  EXPECT_EQ(server.overlaps(), 0);
  ASSERT_TRUE(lt.wait_for([&] {
    std::lock_guard lock(server.mutex);
    return server.connections.size() == 1 && server.connections[0].second->ended;
  }));

  // Both ends agree on who is who.
  const address& local = client.local;
  address peer;
  {
    std::lock_guard lock(server.mutex);
    peer = server.connections[0].second->peer;
  }
  if (fam == family::tcp4 || fam == family::tcp6) {
    EXPECT_EQ(local.size, peer.size);
    EXPECT_EQ(std::memcmp(&local.storage, &peer.storage, local.size), 0);
    EXPECT_EQ(gy_stream_set_nodelay(client.stream, 1), 0);
    EXPECT_EQ(gy_stream_set_keepalive(client.stream, 1, 30), 0);
  } else {
    EXPECT_EQ(gy_stream_set_nodelay(client.stream, 1), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
  }

  EXPECT_GE(kinds.seen[gy_callback_connection], 2);  // the server's connection and the client's connect
  EXPECT_GE(kinds.seen[gy_callback_read], 2);
  EXPECT_GE(kinds.seen[gy_callback_write], 3);  // the client's write and shutdown, the echo
  EXPECT_EQ(kinds.seen[gy_callback_watch], 0);  // the streams' own watches stay out of sight
  EXPECT_EQ(kinds.null_handles, 0);
  gy_loop_stats stats{};
  stats.size = sizeof stats;
  ASSERT_EQ(gy_loop_get_stats(lt.loop(), &stats), 0);
  EXPECT_EQ(stats.callbacks[gy_callback_read], static_cast<unsigned long long>(kinds.seen[gy_callback_read]));
  EXPECT_EQ(stats.later_callbacks[0], static_cast<unsigned long long>(kinds.seen[gy_callback_write]));
  // A record of the size before later_callbacks gets the write callbacks in
  // its last slot.
  gy_loop_stats old{};
  old.size = offsetof(gy_loop_stats, later_callbacks);
  ASSERT_EQ(gy_loop_get_stats(lt.loop(), &old), 0);
  EXPECT_EQ(old.callbacks[7], stats.callbacks[7] + stats.later_callbacks[0]);

  server.close_all();
  gy_listener_free(listener);
  gy_stream_free(client.stream);
  client.stream = nullptr;
}

// ---- Pipes: adopted descriptors ----------------------------------------------

struct pipe_reader {
  std::mutex mutex;
  std::string got;
  std::atomic<bool> eof{false};
  static void on_read(gy_stream_opaque* s, long long n, const gy_buf_t* buf) {
    auto* self = static_cast<pipe_reader*>(gy_stream_get_data(s));
    std::lock_guard lock(self->mutex);
    if (n > 0) self->got.append(static_cast<const char*>(buf->base), n);
    if (n == 0) self->eof = true;
  }
};

struct write_results {
  std::mutex mutex;
  std::vector<std::pair<long long, int>> results;  // result, errno
  static void on_done(gy_stream_opaque*, long long result, void* data) {
    auto* self = static_cast<write_results*>(data);
    const int error = errno;
    std::lock_guard lock(self->mutex);
    self->results.emplace_back(result, error);
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return results.size();
  }
};

// Four threads write numbered records into one pipe stream at once: each
// thread's records arrive whole and in the order its calls returned, and the
// reading end, read with a caller's buffers, sees the end of the stream.
class PipeOnEachLoop : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Kinds, PipeOnEachLoop, testing::Values(loop_io, loop_ui, loop_serial, loop_concurrent));

TEST_P(PipeOnEachLoop, WritesFromManyThreadsKeepTheirOrder) {
  loop_under_test lt(GetParam());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  gy_stream_opaque* in = gy_stream_open_fd(lt.loop(), fds[0]);
  gy_stream_opaque* out = gy_stream_open_fd(lt.loop(), fds[1]);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  pipe_reader reader;
  gy_stream_set_data(in, &reader);
  static char buffers[4][8];
  static std::atomic<int> next{0};
  next = 0;
  const auto alloc = [](gy_stream_opaque*, size_t suggested, gy_buf_t* buf) {
    EXPECT_GT(suggested, 0u);
    *buf = {buffers[next++ % 4], sizeof buffers[0], nullptr};  // small: many reads
  };
  ASSERT_EQ(gy_stream_read_start(in, alloc, &pipe_reader::on_read), 0);

  constexpr int threads = 4;
  constexpr int records = 500;
  write_results done;
  static char text[threads][records][16];
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < records; ++i) {
        const int n = std::snprintf(text[t][i], sizeof text[t][i], "%d:%04d;", t, i);
        const gy_buf_t buf{text[t][i], static_cast<size_t>(n), nullptr};
        while (gy_stream_write(out, &buf, 1, &write_results::on_done, &done) != 0) {
          ASSERT_EQ(errno, EAGAIN);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(lt.wait_for([&] { return done.size() == threads * records; }));
  gy_stream_free(out);  // the reader sees the end of the stream
  ASSERT_TRUE(lt.wait_for([&] { return reader.eof.load(); }));
  int last[threads] = {-1, -1, -1, -1};
  int count = 0;
  for (size_t at = 0; at < reader.got.size();) {
    const size_t end = reader.got.find(';', at);
    ASSERT_NE(end, std::string::npos);
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(reader.got.c_str() + at, "%d:%d;", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < threads);
    EXPECT_EQ(i, last[t] + 1) << "thread " << t;
    last[t] = i;
    ++count;
    at = end + 1;
  }
  EXPECT_EQ(count, threads * records);
  for (const auto& [result, error] : done.results) EXPECT_EQ(result, 7) << error;
  gy_stream_free(in);
}

// Writing into a pipe whose reader is gone fails the write with EPIPE, and
// SIGPIPE (left at its default, which would end the process) never comes.
TEST(StreamFaults, PipeWithoutReaderFailsTheWriteWithoutSigpipe) {
  ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL) == SIG_ERR, false);
  loop_under_test lt(loop_io);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  gy_stream_opaque* out = gy_stream_open_fd(lt.loop(), fds[1]);
  ASSERT_NE(out, nullptr);
  write_results done;
  char byte = 'x';
  const gy_buf_t buf{&byte, 1, nullptr};
  ASSERT_EQ(gy_stream_write(out, &buf, 1, &write_results::on_done, &done), 0);
  ASSERT_TRUE(lt.wait_for([&] { return done.size() == 1; }));
  EXPECT_EQ(done.results[0], std::make_pair(-1LL, EPIPE));
  EXPECT_EQ(gy_stream_write(out, &buf, 1, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(gy_stream_shutdown(out, nullptr, nullptr), 0);
  gy_stream_free(out);
}

// What open_fd refuses stays the caller's.
TEST(StreamFaults, OpenFdRefusesARegularFileAndLeavesItOpen) {
  loop_under_test lt(loop_io);
  char path[] = "/tmp/davevar-stream-file-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  EXPECT_EQ(gy_stream_open_fd(lt.loop(), fd), nullptr);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  ::close(fd);
  EXPECT_EQ(gy_stream_open_fd(lt.loop(), fd), nullptr);
  EXPECT_EQ(errno, EBADF);
}

// ---- Faults of peers and of the system ----------------------------------------

address loopback4(unsigned short port = 0) {
  address a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(port);
  a.size = sizeof *in;
  return a;
}

// A listener that keeps the streams it is given, reading nothing.
struct holding_server {
  std::mutex mutex;
  std::vector<gy_stream_opaque*> streams;
  static void on_connection(gy_listener_opaque*, gy_stream_opaque* stream, void* data) {
    auto* self = static_cast<holding_server*>(data);
    std::lock_guard lock(self->mutex);
    if (stream != nullptr) self->streams.push_back(stream);
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return streams.size();
  }
  ~holding_server() {
    for (gy_stream_opaque* s : streams) gy_stream_free(s);
  }
};

struct connect_result {
  std::atomic<int> error{-1};  // -1 until told; then 0 or the errno
  static void on_done(gy_stream_opaque*, long long result, void* data) {
    static_cast<connect_result*>(data)->error = result == 0 ? 0 : errno;
  }
};

// A stream connected to a plain socket of the test's: the peer the test
// controls byte by byte.
struct raw_peer {
  int listening = -1;
  int fd = -1;
  gy_stream_opaque* client = nullptr;
  connect_result connected;

  explicit raw_peer(loop_under_test& lt) {
    listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address at = loopback4();
    EXPECT_EQ(::bind(listening, at.get(), static_cast<socklen_t>(at.size)), 0);
    EXPECT_EQ(::listen(listening, 4), 0);
    socklen_t size = sizeof at.storage;
    ::getsockname(listening, reinterpret_cast<sockaddr*>(&at.storage), &size);
    client = gy_stream_connect(lt.loop(), at.get(), at.size, 0, &connect_result::on_done, &connected);
    EXPECT_NE(client, nullptr);
    fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_TRUE(lt.wait_for([&] { return connected.error == 0; }));
  }
  ~raw_peer() {
    if (client != nullptr) gy_stream_free(client);
    if (fd >= 0) ::close(fd);
    ::close(listening);
  }
};

// A peer that never reads: with a limit the queue stops there (EAGAIN), and
// every write taken completes once the peer reads.
TEST(StreamFaults, PeerThatNeverReadsStopsTheQueueAtItsLimit) {
  loop_under_test lt(loop_io);
  raw_peer peer(lt);
  constexpr size_t limit = 1 << 20;
  constexpr size_t chunk = 64 << 10;
  gy_stream_set_write_limit(peer.client, limit);
  static char bytes[chunk];
  const gy_buf_t buf{bytes, chunk, nullptr};
  write_results done;
  size_t accepted = 0;
  int refused = 0;
  for (int i = 0; i < 10000 && refused == 0; ++i) {
    if (gy_stream_write(peer.client, &buf, 1, &write_results::on_done, &done) == 0) {
      ++accepted;
    } else {
      EXPECT_EQ(errno, EAGAIN);
      ++refused;
    }
  }
  ASSERT_EQ(refused, 1) << "the queue never stopped: " << accepted << " writes taken";
  EXPECT_LE(gy_stream_write_queue_size(peer.client), limit);
  EXPECT_GT(gy_stream_write_queue_size(peer.client), limit - chunk);
  size_t read = 0;
  static char sink[1 << 16];
  while (read < accepted * chunk) {
    const ssize_t n = ::read(peer.fd, sink, sizeof sink);
    ASSERT_GT(n, 0);
    read += static_cast<size_t>(n);
  }
  ASSERT_TRUE(lt.wait_for([&] { return done.size() == accepted; }));
  EXPECT_EQ(gy_stream_write_queue_size(peer.client), 0u);
  for (const auto& [result, error] : done.results) EXPECT_EQ(result, static_cast<long long>(chunk)) << error;
}

// A peer that resets the connection while writes are queued: their
// callbacks get ECONNRESET or EPIPE, later writes fail at the call, and the
// process lives.
TEST(StreamFaults, PeerResetMidWriteFailsTheQueuedWrites) {
  loop_under_test lt(loop_io);
  raw_peer peer(lt);
  static char bytes[1 << 20];
  const gy_buf_t buf{bytes, sizeof bytes, nullptr};
  write_results done;
  for (int i = 0; i < 16; ++i) ASSERT_EQ(gy_stream_write(peer.client, &buf, 1, &write_results::on_done, &done), 0);
  ASSERT_GT(gy_stream_write_queue_size(peer.client), 0u);
  const linger hard{1, 0};
  ASSERT_EQ(::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  ::close(peer.fd);  // with unread data and a zero linger: a reset
  peer.fd = -1;
  ASSERT_TRUE(lt.wait_for([&] { return done.size() == 16; }));
  int failed = 0;
  for (const auto& [result, error] : done.results) {
    if (result == -1) {
      EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << std::strerror(error);
      ++failed;
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_EQ(gy_stream_write(peer.client, &buf, 1, nullptr, nullptr), -1);
  EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << std::strerror(errno);
}

// Connects that fail tell the callback, never the call: a closed port, a
// missing socket path, a listener whose backlog is full and drops the SYN
// until the deadline passes (which is never early).
TEST(StreamFaults, ConnectRefusedMissingAndTimedOut) {
  loop_under_test lt(loop_io);
  temp_dir dir;
  // A port bound but not listening: refused.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address refused = loopback4();
  ASSERT_EQ(::bind(closed, refused.get(), static_cast<socklen_t>(refused.size)), 0);
  socklen_t size = sizeof refused.storage;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&refused.storage), &size);
  // A full backlog: one waiting connection fits, the rest are dropped.
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address busy = loopback4();
  ASSERT_EQ(::bind(full, busy.get(), static_cast<socklen_t>(busy.size)), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  size = sizeof busy.storage;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&busy.storage), &size);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back(), busy.get(), static_cast<socklen_t>(busy.size));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the fillers' handshakes

  const struct {
    const char* what;
    address to;
    unsigned long long timeout;
    int error;
  } cases[] = {
      {"a closed port", refused, 0, ECONNREFUSED},
      {"a missing socket path", make_address(family::unix_path, dir), 0, ENOENT},
      {"a full backlog", busy, 200, ETIMEDOUT},
  };
  for (const auto& c : cases) {
    connect_result result;
    const auto began = std::chrono::steady_clock::now();
    gy_stream_opaque* s =
        gy_stream_connect(lt.loop(), c.to.get(), c.to.size, c.timeout, &connect_result::on_done, &result);
    ASSERT_NE(s, nullptr) << c.what;
    ASSERT_TRUE(lt.wait_for([&] { return result.error != -1; })) << c.what;
    EXPECT_EQ(result.error, c.error) << c.what << ": " << std::strerror(result.error);
    if (c.timeout != 0) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(c.timeout)) << c.what;
    }
    char byte = 0;
    const gy_buf_t buf{&byte, 1, nullptr};
    EXPECT_EQ(gy_stream_write(s, &buf, 1, nullptr, nullptr), -1) << c.what;
    EXPECT_EQ(errno, ENOTCONN) << c.what;
    gy_stream_free(s);
  }
  for (int fd : fillers) ::close(fd);
  ::close(full);
  ::close(closed);
}

// A connect's deadline holds a descriptor only while it may fire: once
// connected the stream holds its socket alone.
TEST(StreamFaults, AConnectedStreamKeepsNoDeadlineDescriptor) {
  loop_under_test lt(loop_io);
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address at = loopback4();
  ASSERT_EQ(::bind(listening, at.get(), static_cast<socklen_t>(at.size)), 0);
  ASSERT_EQ(::listen(listening, 4), 0);  // the handshake completes in the backlog
  socklen_t size = sizeof at.storage;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&at.storage), &size);
  // The first stream of the process opens the readiness service's epoll set
  // for good: made before the count.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  gy_stream_free(gy_stream_open_fd(lt.loop(), p[0]));
  ::close(p[1]);
  const int before = testing_util::open_fds();
  connect_result result;
  gy_stream_opaque* s = gy_stream_connect(lt.loop(), at.get(), at.size, 10000, &connect_result::on_done, &result);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(lt.wait_for([&] { return result.error != -1; }));
  EXPECT_EQ(result.error, 0);
  EXPECT_TRUE(lt.wait_for([&] { return testing_util::open_fds() == before + 1; }))
      << testing_util::open_fds() - before << " descriptors for one stream";
  gy_stream_free(s);
  ::close(listening);
}

// A second listener on an address in use fails at the call.
TEST(StreamFaults, ListenOnAPortInUseFailsAtTheCall) {
  loop_under_test lt(loop_io);
  const address any = loopback4();
  gy_listener_opaque* first = gy_listener_create(lt.loop(), any.get(), any.size, 0);
  ASSERT_NE(first, nullptr);
  const address taken = bound(first);
  errno = 0;
  EXPECT_EQ(gy_listener_create(lt.loop(), taken.get(), taken.size, 0), nullptr);
  EXPECT_EQ(errno, EADDRINUSE);
  gy_listener_free(first);
}

// A write callback that throws: the exception leaves the loop's run as any
// callback's does, and the completions told after it in the same batch come
// at the next run instead of being lost.
TEST(StreamFaults, AThrowingWriteCallbackLosesNoOtherCompletion) {
  std::thread([] {
    gy_loop_opaque* loop = gy_loop_create(loop_io);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    gy_stream_opaque* s = gy_stream_open_fd(loop, fds[0]);
    write_results done;
    char byte = 'x';
    const gy_buf_t buf{&byte, 1, nullptr};
    const auto throws = [](gy_stream_opaque*, long long, void*) { throw std::runtime_error("from a write"); };
    ASSERT_EQ(gy_stream_write(s, &buf, 1, throws, nullptr), 0);
    ASSERT_EQ(gy_stream_write(s, &buf, 1, &write_results::on_done, &done), 0);
    ASSERT_EQ(gy_stream_write(s, &buf, 1, &write_results::on_done, &done), 0);
    int thrown = 0;
    EXPECT_TRUE(eventually([&] {
      try {
        gy_loop_run_once(loop);
      } catch (const std::runtime_error&) {
        ++thrown;
      }
      return done.size() == 2;
    }));
    EXPECT_EQ(thrown, 1);
    gy_stream_free(s);
    ::close(fds[1]);
    gy_loop_release(loop);
  }).join();
}

// ---- Frees ----------------------------------------------------------------------

// A server end that counts its read callbacks and does what the test asks
// inside the first one.
struct freeing_reader {
  std::atomic<int> reads{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> returned{false};
  bool free_itself = false;
  std::chrono::milliseconds stay{0};
  static void on_read(gy_stream_opaque* s, long long, const gy_buf_t*) {
    auto* self = static_cast<freeing_reader*>(gy_stream_get_data(s));
    self->reads++;
    self->inside = true;
    std::this_thread::sleep_for(self->stay);
    if (self->free_itself) gy_stream_free(s);
    self->returned = true;
  }
};

class FreeOnEachLoop : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Kinds, FreeOnEachLoop, testing::Values(loop_io, loop_serial, loop_concurrent));

// Freed from its own read callback: the callback returns normally, the peer
// sees the end of the stream, and no callback comes after.
TEST_P(FreeOnEachLoop, FromItsOwnReadCallback) {
  loop_under_test lt(GetParam());
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  gy_stream_opaque* s = gy_stream_open_fd(lt.loop(), fds[0]);
  ASSERT_NE(s, nullptr);
  freeing_reader reader;
  reader.free_itself = true;
  gy_stream_set_data(s, &reader);
  ASSERT_EQ(gy_stream_read_start(s, nullptr, &freeing_reader::on_read), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ASSERT_TRUE(lt.wait_for([&] { return reader.returned.load(); }));
  char byte;
  EXPECT_EQ(::read(fds[1], &byte, 1), 0);  // the stream closed its end
  lt.settle();
  EXPECT_EQ(reader.reads, 1);
  ::close(fds[1]);
}

// Freed from another thread while one of its callbacks runs (a read, told
// from the descriptor's readiness; a write's completion, told from a task):
// the free waits for the callback to return, and none starts after it.
TEST_P(FreeOnEachLoop, FromAnotherThreadWhileACallbackRuns) {
  for (const bool in_write : {false, true}) {
    SCOPED_TRACE(in_write ? "a write's callback" : "a read callback");
    loop_under_test lt(GetParam());
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    gy_stream_opaque* s = gy_stream_open_fd(lt.loop(), fds[0]);
    freeing_reader reader;
    reader.stay = std::chrono::milliseconds(100);
    gy_stream_set_data(s, &reader);
    ASSERT_EQ(gy_stream_read_start(s, nullptr, &freeing_reader::on_read), 0);
    char byte = 'x';
    const gy_buf_t buf{&byte, 1, nullptr};
    if (in_write) {
      const auto on_written = [](gy_stream_opaque* stream, long long, void*) {
        freeing_reader::on_read(stream, 1, nullptr);
      };
      ASSERT_EQ(gy_stream_write(s, &buf, 1, on_written, nullptr), 0);
    } else {
      ASSERT_EQ(::write(fds[1], "x", 1), 1);
    }
    ASSERT_TRUE(lt.wait_for([&] { return reader.inside.load(); }));
    ASSERT_EQ(::write(fds[1], "y", 1), 1);  // more to read, were the stream alive
    gy_stream_free(s);
    EXPECT_TRUE(reader.returned);
    lt.settle();
    EXPECT_EQ(reader.reads, 1);
    ::close(fds[1]);
  }
}

// Freed with writes queued: their callbacks never run, and their bytes are
// the caller's again at once (freed here; a read of them after the free
// would be caught by the address sanitizer).
TEST_P(FreeOnEachLoop, WithWritesQueuedTellsNoneOfThem) {
  loop_under_test lt(GetParam());
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  gy_stream_opaque* s = gy_stream_open_fd(lt.loop(), fds[0]);
  write_results done;
  std::vector<std::unique_ptr<char[]>> buffers;
  for (int i = 0; i < 8; ++i) {
    buffers.emplace_back(new char[1 << 20]());
    const gy_buf_t buf{buffers.back().get(), 1 << 20, nullptr};
    ASSERT_EQ(gy_stream_write(s, &buf, 1, &write_results::on_done, &done), 0);
  }
  ASSERT_GT(gy_stream_write_queue_size(s), 0u);
  gy_stream_free(s);
  buffers.clear();
  static char sink[1 << 16];
  while (::read(fds[1], sink, sizeof sink) > 0) {
  }
  lt.settle();
  EXPECT_EQ(done.size(), 0u);
  ::close(fds[1]);
}

// ---- The descriptor limit ---------------------------------------------------------

// CPU time of the calling thread.
double thread_cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The client side of the descriptor-limit test, a process of its own with
// descriptors to spare: at each byte from `go` it makes `count` connections
// one after the other, waits for each to be closed by the server, and
// answers how many were (stopping at the first left open).
[[noreturn]] void refused_clients(const address& to, int go, int back) {
  char n;
  while (::read(go, &n, 1) == 1) {
    const int count = n == 'm' ? 1000 : 1;
    int closed = 0;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const timeval wait{static_cast<time_t>(10 * testing_util::time_scale()), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char byte;
      bool was_closed = false;
      if (::connect(fd, to.get(), static_cast<socklen_t>(to.size)) == 0) {
        const ssize_t r = ::read(fd, &byte, 1);
        was_closed = r == 0 || (r < 0 && errno == ECONNRESET);
      }
      ::close(fd);
      if (!was_closed) break;  // left waiting: the rest would wait too
      ++closed;
    }
    ::write(back, &closed, sizeof closed);
  }
  std::_Exit(0);
}

struct limit_server {
  std::atomic<int> accepted{0};
  std::atomic<int> refusals{0};
  std::atomic<int> refusal_error{0};
  static void on_connection(gy_listener_opaque*, gy_stream_opaque* stream, void* data) {
    auto* self = static_cast<limit_server*>(data);
    if (stream == nullptr) {
      self->refusal_error = errno;
      self->refusals++;
      return;
    }
    // Counted once the stream is gone: its client sees the close before the
    // free ends, and the test must not take every descriptor until the
    // free's checked virtual calls are behind it.
    gy_stream_free(stream);
    self->accepted++;
  }
};

// A listener at the descriptor limit while 1,000 connections come: each is
// refused (accepted and closed through the spare descriptor), the refusal
// is told once, the loop's thread stays mostly idle instead of spinning on
// the waiting connection, and once descriptors are back it serves again.
[[noreturn]] void listener_at_the_limit_child() {
  int go[2];
  int back[2];
  if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(back, O_CLOEXEC) != 0) std::_Exit(90);
  const address any = loopback4();
  // The port first, so that the client process can be made before any thread.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  address at = any;
  ::bind(probe, at.get(), static_cast<socklen_t>(at.size));
  socklen_t size = sizeof at.storage;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&at.storage), &size);
  ::close(probe);
  const pid_t clients = ::fork();
  if (clients == 0) {
    ::close(go[1]);
    ::close(back[0]);
    refused_clients(at, go[0], back[1]);
  }
  ::close(go[0]);
  ::close(back[1]);
  int fault = 0;
  const auto check = [&](bool ok, const char* what) {
    if (ok) return;
    ++fault;
    std::fprintf(stderr, "FAULT: %s (errno %d)\n", what, errno);
  };
  {
    loop_under_test lt(loop_io);
    limit_server server;
    gy_listener_opaque* listener = gy_listener_create(lt.loop(), at.get(), at.size, 64);
    if (listener == nullptr) std::_Exit(91);
    gy_listener_start(listener, &limit_server::on_connection, &server);
    std::atomic<clockid_t> loop_clock{0};
    std::atomic<bool> got_clock{false};
    struct clock_ask {
      std::atomic<clockid_t>* clock;
      std::atomic<bool>* got;
    } ask{&loop_clock, &got_clock};
    gy_loop_submit(
        lt.loop(),
        [](void* a) {
          auto* ask = static_cast<clock_ask*>(a);
          clockid_t c;
          ::pthread_getcpuclockid(::pthread_self(), &c);
          ask->clock->store(c);
          ask->got->store(true);
        },
        &ask);
    check(eventually([&] { return got_clock.load(); }), "the loop's thread answers");

    // One connection served first: the undefined-behaviour checks of the
    // virtual calls on this path want a descriptor the first time they see
    // them, and there is none once the limit is reached.
    int closed = 0;
    check(::write(go[1], "1", 1) == 1 && ::read(back[0], &closed, sizeof closed) == sizeof closed,
          "the clients report at first");
    check(eventually([&] { return server.accepted == 1; }), "the listener serves");

    testing_util::descriptor_squeeze squeeze(0);  // every descriptor taken

    const double cpu_before = thread_cpu_seconds(loop_clock);
    const auto wall_before = std::chrono::steady_clock::now();
    check(::write(go[1], "m", 1) == 1 && ::read(back[0], &closed, sizeof closed) == sizeof closed,
          "the clients report");
    check(closed == 1000, "every connection is closed by the listener");
    // A spinning loop would burn this quiet moment too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu = thread_cpu_seconds(loop_clock) - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    std::fprintf(stderr, "loop thread: %.3f s of CPU over %.3f s\n", cpu, wall);
    check(cpu < 0.5 * wall, "the loop's thread stays mostly idle");
    check(server.refusals == 1, "the refusal is told once");
    check(server.refusal_error == EMFILE, "as EMFILE");
    check(server.accepted == 1, "no connection is handed out");

    squeeze.release();
    check(::write(go[1], "1", 1) == 1 && ::read(back[0], &closed, sizeof closed) == sizeof closed,
          "the clients report again");
    check(eventually([&] { return server.accepted == 2; }), "the listener serves again");
    gy_listener_free(listener);
  }
  ::close(go[1]);
  ::waitpid(clients, nullptr, 0);
  std::_Exit(fault);
}

TEST(StreamFaultsDeathTest, ListenerAtTheDescriptorLimitDoesNotSpin) {
  if (DAVEVAR_UNDER_VALGRIND()) GTEST_SKIP() << "valgrind keeps descriptors of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(listener_at_the_limit_child(), testing::ExitedWithCode(0), "");
}

// ---- One descriptor per stream ------------------------------------------------

// What the ends of the pairs read and had written, all told.
struct pair_traffic {
  std::atomic<long long> read{0};
  std::atomic<int> read_errors{0};
  std::atomic<int> writes_done{0};
  std::atomic<int> write_errors{0};
  static void on_read(gy_stream_opaque* s, long long n, const gy_buf_t*) {
    auto* self = static_cast<pair_traffic*>(gy_stream_get_data(s));
    if (n > 0) self->read += n;
    if (n < 0) self->read_errors++;
  }
  static void on_written(gy_stream_opaque*, long long result, void* data) {
    auto* self = static_cast<pair_traffic*>(data);
    if (result < 0) self->write_errors++;
    self->writes_done++;
  }
};

// A stream costs one descriptor, its own, also while it waits to read and to
// write at once: under a limit with room for every socket of 64 pairs and a
// quarter more, both ends of each pair read and write more than the socket
// holds, and every byte arrives.
[[noreturn]] void one_descriptor_per_stream_child(int kind) {
  constexpr int pairs = 64;
  constexpr size_t chunk = 1 << 20;  // more than a socket pair's buffers: the write waits
  int fault = 0;
  const auto check = [&](bool ok, const char* what) {
    if (ok) return;
    ++fault;
    std::fprintf(stderr, "FAULT: %s (errno %d)\n", what, errno);
  };
  static const std::vector<char> bytes(chunk, 'x');
  const gy_buf_t buf{const_cast<char*>(bytes.data()), bytes.size(), nullptr};
  {
    loop_under_test lt(kind);
    pair_traffic traffic;
    std::vector<gy_stream_opaque*> streams;
    const auto open_pair = [&] {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
      for (int fd : sv) {
        gy_stream_opaque* s = gy_stream_open_fd(lt.loop(), fd);
        if (s == nullptr) return false;
        streams.push_back(s);
        gy_stream_set_data(s, &traffic);
        if (gy_stream_read_start(s, nullptr, &pair_traffic::on_read) != 0 ||
            gy_stream_write(s, &buf, 1, &pair_traffic::on_written, &traffic) != 0) {
          return false;
        }
      }
      return true;
    };
    // One pair first, so that the loop's own descriptors (and the readiness
    // service's, on a fiber loop) are open before the limit is set.
    check(open_pair(), "the first pair opens");
    check(lt.wait_for([&] { return traffic.writes_done == 2; }), "the first pair's writes are done");
    // Every descriptor taken but room for each socket and a quarter more.
    testing_util::descriptor_squeeze squeeze(2 * pairs + pairs / 2);
    for (int i = 0; i < pairs; ++i) check(open_pair(), "a pair opens under the limit");
    const long long written = static_cast<long long>(streams.size()) * static_cast<long long>(chunk);
    check(
        lt.wait_for([&] { return traffic.read == written && traffic.writes_done == static_cast<int>(streams.size()); },
                    30000),
        "every byte arrives and every write is done");
    check(traffic.read_errors == 0, "no read fails");
    check(traffic.write_errors == 0, "no write fails");
    for (gy_stream_opaque* s : streams) gy_stream_free(s);
    squeeze.release();
  }
  std::_Exit(fault);
}

class StreamDescriptorsDeathTest : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Kinds, StreamDescriptorsDeathTest, testing::Values(loop_io, loop_concurrent));

TEST_P(StreamDescriptorsDeathTest, OnePerStreamWhileItReadsAndWrites) {
  if (DAVEVAR_UNDER_VALGRIND()) GTEST_SKIP() << "valgrind keeps descriptors of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(one_descriptor_per_stream_child(GetParam()), testing::ExitedWithCode(0), "");
}

}  // namespace
