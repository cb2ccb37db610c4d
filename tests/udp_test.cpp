// SPDX-License-Identifier: MIT
// UDP sockets on every loop kind, through the C interface: datagrams with
// their senders' addresses, batches, truncation, broadcast and multicast, and
// the socket's callbacks never overlapping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "davevar.h"
#include "test_util.h"

namespace {

using testing_util::kind_name;
using testing_util::loop_under_test;

sockaddr_storage address_of(int family, const char* text, unsigned short port = 0) {
  sockaddr_storage a{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, text, &v4->sin_addr), 1);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, text, &v6->sin6_addr), 1);
  }
  return a;
}

unsigned size_of(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

unsigned short port_of(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// A socket of `family` bound to `host` port 0, and its bound address.
struct bound_socket {
  gy_udp_opaque* udp = nullptr;
  sockaddr_storage address{};
  size_t size = sizeof address;
  bound_socket(gy_loop_opaque* loop, int family, const char* host, int flags = 0) {
    udp = gy_udp_create(loop, family);
    EXPECT_NE(udp, nullptr) << std::strerror(errno);
    const sockaddr_storage a = address_of(family, host);
    EXPECT_EQ(gy_udp_bind(udp, reinterpret_cast<const sockaddr*>(&a), size_of(family), flags), 0)
        << std::strerror(errno);
    EXPECT_EQ(gy_udp_get_address(udp, reinterpret_cast<sockaddr*>(&address), &size), 0);
  }
  ~bound_socket() {
    if (udp != nullptr) gy_udp_free(udp);
  }
  void free() { gy_udp_free(std::exchange(udp, nullptr)); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// What a socket's callbacks saw.
struct heard {
  loop_under_test* loop = nullptr;
  std::mutex mutex;
  std::vector<std::string> datagrams;
  std::vector<int> flags;
  std::vector<unsigned short> from_ports;
  std::vector<long long> sent;
  std::vector<int> send_errors;
  std::atomic<int> received{0}, sends{0};
  std::atomic<bool> off_loop{false}, overlap{false}, inside{false};
  std::atomic<bool> free_in_callback{false};

  void enter() {
    if (inside.exchange(true)) overlap = true;
    if (!loop->on_loop()) off_loop = true;
  }
  static void on_datagram(gy_udp_opaque* udp, long long result, const gy_udp_datagram* d, void* data) {
    auto* h = static_cast<heard*>(data);
    h->enter();
    if (result >= 0) {
      std::lock_guard lock(h->mutex);
      EXPECT_EQ(static_cast<size_t>(result), d->size);
      h->datagrams.emplace_back(static_cast<const char*>(d->base), d->size);
      h->flags.push_back(d->flags);
      h->from_ports.push_back(port_of(*reinterpret_cast<const sockaddr_storage*>(d->from)));
    }
    // Long enough that a second callback of the socket would run into it.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    h->inside = false;
    h->received.fetch_add(1);
    if (h->free_in_callback) gy_udp_free(udp);
  }
  static void on_sent(gy_udp_opaque*, long long result, void* data) {
    auto* h = static_cast<heard*>(data);
    h->enter();
    {
      std::lock_guard lock(h->mutex);
      h->sent.push_back(result);
      h->send_errors.push_back(result < 0 ? errno : 0);
    }
    h->inside = false;
    h->sends.fetch_add(1);
  }
};

int send_text(gy_udp_opaque* udp, const std::string& text, const sockaddr* to, unsigned size, heard* h) {
  // Two buffers: the datagram is their bytes one after the other.
  const size_t half = text.size() / 2;
  gy_buf_t bufs[2] = {{const_cast<char*>(text.data()), half, nullptr},
                      {const_cast<char*>(text.data()) + half, text.size() - half, nullptr}};
  return gy_udp_send(udp, bufs, 2, to, size, h != nullptr ? &heard::on_sent : nullptr, h);
}

class UdpOnEachLoop : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Kinds, UdpOnEachLoop, testing::Values(loop_io, loop_ui, loop_serial, loop_concurrent),
                         [](const auto& info) { return kind_name(info.param); });

TEST_P(UdpOnEachLoop, DatagramsArriveInOrderWithTheSendersAddress) {
  for (const auto& [family, host] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
    SCOPED_TRACE(host);
    loop_under_test l(GetParam());
    bound_socket a(l.loop(), family, host), b(l.loop(), family, host);
    heard at_a, at_b;
    at_a.loop = at_b.loop = &l;
    ASSERT_EQ(gy_udp_recv_start(a.udp, 0, &heard::on_datagram, &at_a), 0);
    ASSERT_EQ(gy_udp_recv_start(b.udp, 0, &heard::on_datagram, &at_b), 0);
    // More than a batch, queued from this thread at once: they leave
    // together, and the receiver takes them in batches too. Datagrams the
    // other way meanwhile give `a` receives and sends at once, which must
    // not overlap either.
    constexpr int count = 40;
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(send_text(a.udp, "datagram " + std::to_string(i), b.sa(), b.size, &at_a), 0);
      ASSERT_EQ(send_text(b.udp, "reply", a.sa(), a.size, nullptr), 0);
    }
    ASSERT_TRUE(l.wait_for([&] { return at_b.received == count && at_a.sends == count && at_a.received == count; }));
    std::lock_guard lock(at_b.mutex);
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(at_b.datagrams[i], "datagram " + std::to_string(i));
      EXPECT_EQ(at_b.flags[i], 0);
      EXPECT_EQ(at_b.from_ports[i], port_of(a.address));
      EXPECT_EQ(at_a.sent[i], static_cast<long long>(at_b.datagrams[i].size()));
    }
    EXPECT_FALSE(at_a.off_loop || at_b.off_loop);
    EXPECT_FALSE(at_a.overlap || at_b.overlap);
  }
}

TEST_P(UdpOnEachLoop, ADatagramLargerThanTheBufferIsFlaggedTruncated) {
  loop_under_test l(GetParam());
  bound_socket a(l.loop(), AF_INET, "127.0.0.1"), b(l.loop(), AF_INET, "127.0.0.1");
  heard at_b;
  at_b.loop = &l;
  ASSERT_EQ(gy_udp_recv_start(b.udp, 8, &heard::on_datagram, &at_b), 0);
  ASSERT_EQ(send_text(a.udp, std::string(100, 'x'), b.sa(), b.size, nullptr), 0);
  ASSERT_EQ(send_text(a.udp, "short", b.sa(), b.size, nullptr), 0);
  ASSERT_TRUE(l.wait_for([&] { return at_b.received == 2; }));
  std::lock_guard lock(at_b.mutex);
  EXPECT_EQ(at_b.datagrams[0], std::string(8, 'x'));
  EXPECT_EQ(at_b.flags[0], udp_datagram_truncated);
  EXPECT_EQ(at_b.datagrams[1], "short");
  EXPECT_EQ(at_b.flags[1], 0);
}

TEST_P(UdpOnEachLoop, NothingIsReceivedWhileStopped) {
  loop_under_test l(GetParam());
  bound_socket a(l.loop(), AF_INET, "127.0.0.1"), b(l.loop(), AF_INET, "127.0.0.1");
  heard at_a, at_b;
  at_a.loop = at_b.loop = &l;
  ASSERT_EQ(gy_udp_recv_start(b.udp, 0, &heard::on_datagram, &at_b), 0);
  gy_udp_recv_stop(b.udp);
  ASSERT_EQ(send_text(a.udp, "waits in the kernel", b.sa(), b.size, &at_a), 0);
  ASSERT_TRUE(l.wait_for([&] { return at_a.sends == 1; }));
  l.settle();
  EXPECT_EQ(at_b.received, 0);
  ASSERT_EQ(gy_udp_recv_start(b.udp, 0, &heard::on_datagram, &at_b), 0);
  ASSERT_TRUE(l.wait_for([&] { return at_b.received == 1; }));
  std::lock_guard lock(at_b.mutex);
  EXPECT_EQ(at_b.datagrams[0], "waits in the kernel");
}

TEST_P(UdpOnEachLoop, FreeFromItsOwnCallbackEndsTheBatch) {
  loop_under_test l(GetParam());
  bound_socket a(l.loop(), AF_INET, "127.0.0.1");
  bound_socket b(l.loop(), AF_INET, "127.0.0.1");
  heard at_b;
  at_b.loop = &l;
  at_b.free_in_callback = true;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send_text(a.udp, "one of five", b.sa(), b.size, nullptr), 0);
  // All five wait before the receive starts, so one batch holds them.
  ASSERT_TRUE(l.wait_for([&] {
    int queued = 0;
    return ::ioctl(gy_udp_fd(b.udp), FIONREAD, &queued) == 0 && queued > 0;
  }));
  l.settle();
  ASSERT_EQ(gy_udp_recv_start(b.udp, 0, &heard::on_datagram, &at_b), 0);
  b.udp = nullptr;  // the callback frees it
  ASSERT_TRUE(l.wait_for([&] { return at_b.received >= 1; }));
  l.settle();
  EXPECT_EQ(at_b.received, 1);
}

// The rest of a batch a callback's stop leaves is kept, not lost with the
// batch's buffers: a start delivers it, with no new datagram to wake it.
TEST_P(UdpOnEachLoop, AStopInsideABatchKeepsItsRest) {
  loop_under_test l(GetParam());
  bound_socket a(l.loop(), AF_INET, "127.0.0.1"), b(l.loop(), AF_INET, "127.0.0.1");
  struct stopper {
    heard h;
    std::atomic<bool> stop_now{true};
    static void on_datagram(gy_udp_opaque* udp, long long result, const gy_udp_datagram* d, void* data) {
      auto* s = static_cast<stopper*>(data);
      heard::on_datagram(udp, result, d, &s->h);
      if (s->stop_now.exchange(false)) gy_udp_recv_stop(udp);
    }
  } s;
  s.h.loop = &l;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send_text(a.udp, "datagram " + std::to_string(i), b.sa(), b.size, nullptr), 0);
  ASSERT_TRUE(l.wait_for([&] {
    int queued = 0;
    return ::ioctl(gy_udp_fd(b.udp), FIONREAD, &queued) == 0 && queued > 0;
  }));
  l.settle();  // all five wait, for one batch
  ASSERT_EQ(gy_udp_recv_start(b.udp, 0, &stopper::on_datagram, &s), 0);
  ASSERT_TRUE(l.wait_for([&] { return s.h.received == 1; }));
  l.settle();
  EXPECT_EQ(s.h.received, 1);
  ASSERT_EQ(gy_udp_recv_start(b.udp, 0, &stopper::on_datagram, &s), 0);
  ASSERT_TRUE(l.wait_for([&] { return s.h.received == 5; }));
  std::lock_guard lock(s.h.mutex);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.h.datagrams[i], "datagram " + std::to_string(i));
}

TEST_P(UdpOnEachLoop, FreeDropsQueuedSendsWithoutTheirCallbacks) {
  loop_under_test l(GetParam());
  bound_socket b(l.loop(), AF_INET, "127.0.0.1");
  heard at_a;
  at_a.loop = &l;
  for (int round = 0; round < 20; ++round) {
    gy_udp_opaque* a = gy_udp_create(l.loop(), AF_INET);
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(send_text(a, "dropped", b.sa(), b.size, &at_a), 0);
    gy_udp_free(a);
  }
  // Callbacks that had begun before a free may have finished during it;
  // none may start later. The ui loop, served by this thread only while it
  // waits, had no chance to send any.
  const int counted = at_a.sends;
  l.settle();
  EXPECT_EQ(at_a.sends, counted);
  if (GetParam() == loop_ui) {
    EXPECT_EQ(counted, 0);
  }
  EXPECT_FALSE(at_a.overlap);
}

// The queue fills while the ui loop is not served (its sends leave only from
// the loop) toward a peer that never reads: past the limit a send is refused
// with EAGAIN and queues nothing, the first one on an empty queue is taken
// whatever its size, and once the queue has drained sends are taken again.
TEST(UdpSendLimit, RefusedPastTheLimitUntilTheQueueDrains) {
  loop_under_test l(loop_ui);
  bound_socket peer(l.loop(), AF_INET, "127.0.0.1");
  bound_socket a(l.loop(), AF_INET, "127.0.0.1");
  heard at_a;
  at_a.loop = &l;
  const std::string datagram(1000, 'x');
  gy_udp_set_send_limit(a.udp, 2500);
  ASSERT_EQ(send_text(a.udp, datagram, peer.sa(), peer.size, &at_a), 0);
  ASSERT_EQ(send_text(a.udp, datagram, peer.sa(), peer.size, &at_a), 0);
  EXPECT_EQ(send_text(a.udp, datagram, peer.sa(), peer.size, &at_a), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(gy_udp_send_queue_size(a.udp), 2000u);
  ASSERT_TRUE(l.wait_for([&] { return at_a.sends == 2; }));
  EXPECT_EQ(gy_udp_send_queue_size(a.udp), 0u);
  const std::string large(4000, 'y');
  EXPECT_EQ(send_text(a.udp, large, peer.sa(), peer.size, &at_a), 0) << "an empty queue takes any size";
  EXPECT_EQ(send_text(a.udp, datagram, peer.sa(), peer.size, &at_a), -1);
  EXPECT_EQ(gy_udp_send_queue_size(a.udp), 4000u);
  gy_udp_set_send_limit(a.udp, 0);
  EXPECT_EQ(send_text(a.udp, datagram, peer.sa(), peer.size, &at_a), 0) << "no limit";
  EXPECT_EQ(gy_udp_send_queue_size(a.udp), 5000u);
  ASSERT_TRUE(l.wait_for([&] { return at_a.sends == 4; }));
  EXPECT_EQ(gy_udp_send_queue_size(a.udp), 0u);
}

TEST_P(UdpOnEachLoop, BroadcastNeedsTheOption) {
  loop_under_test l(GetParam());
  bound_socket b(l.loop(), AF_INET, "127.255.255.255");
  bound_socket a(l.loop(), AF_INET, "127.0.0.1");
  heard at_a, at_b;
  at_a.loop = at_b.loop = &l;
  ASSERT_EQ(gy_udp_recv_start(b.udp, 0, &heard::on_datagram, &at_b), 0);
  ASSERT_EQ(send_text(a.udp, "refused", b.sa(), b.size, &at_a), 0);
  ASSERT_TRUE(l.wait_for([&] { return at_a.sends == 1; }));
  ASSERT_EQ(gy_udp_set_broadcast(a.udp, 1), 0);
  ASSERT_EQ(send_text(a.udp, "to everyone", b.sa(), b.size, &at_a), 0);
  ASSERT_TRUE(l.wait_for([&] { return at_a.sends == 2 && at_b.received == 1; }));
  std::lock_guard lock(at_a.mutex);
  EXPECT_EQ(at_a.sent[0], -1);
  EXPECT_EQ(at_a.send_errors[0], EACCES);
  EXPECT_EQ(at_a.sent[1], 11);
  EXPECT_EQ(at_b.datagrams.at(0), "to everyone");
}

TEST_P(UdpOnEachLoop, MulticastReachesTheGroupsMembers) {
  loop_under_test l(GetParam());
  bound_socket member(l.loop(), AF_INET, "239.1.2.3");
  bound_socket sender(l.loop(), AF_INET, "127.0.0.1");
  heard at_member;
  at_member.loop = &l;
  // Only the socket's own memberships count, not those of the other tests
  // running beside this one on the host.
  const int all = 0;
  ASSERT_EQ(::setsockopt(gy_udp_fd(member.udp), IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all), 0);
  ASSERT_EQ(gy_udp_set_membership(member.udp, "239.1.2.3", "127.0.0.1", 1), 0) << std::strerror(errno);
  ASSERT_EQ(gy_udp_set_multicast_interface(sender.udp, "127.0.0.1"), 0);
  ASSERT_EQ(gy_udp_set_multicast_loop(sender.udp, 1), 0);
  ASSERT_EQ(gy_udp_set_multicast_ttl(sender.udp, 1), 0);
  ASSERT_EQ(gy_udp_recv_start(member.udp, 0, &heard::on_datagram, &at_member), 0);
  ASSERT_EQ(send_text(sender.udp, "to the group", member.sa(), member.size, nullptr), 0);
  ASSERT_TRUE(l.wait_for([&] { return at_member.received == 1; }));
  // Once left, the group's datagrams no longer reach the socket.
  ASSERT_EQ(gy_udp_set_membership(member.udp, "239.1.2.3", "127.0.0.1", 0), 0);
  ASSERT_EQ(send_text(sender.udp, "after leaving", member.sa(), member.size, nullptr), 0);
  l.settle();
  EXPECT_EQ(at_member.received, 1);
  std::lock_guard lock(at_member.mutex);
  EXPECT_EQ(at_member.datagrams.at(0), "to the group");
}

TEST_P(UdpOnEachLoop, ObserversAndStatsSeeDatagramCallbacks) {
  loop_under_test l(GetParam());
  bound_socket a(l.loop(), AF_INET, "127.0.0.1"), b(l.loop(), AF_INET, "127.0.0.1");
  struct seen_kinds {
    std::mutex mutex;
    std::vector<std::pair<int, void*>> calls;
  } seen;
  gy_loop_observer o{[](const gy_callback_info* info, void* data) -> void* {
                       auto* s = static_cast<seen_kinds*>(data);
                       std::lock_guard lock(s->mutex);
                       s->calls.emplace_back(info->kind, info->handle);
                       return nullptr;
                     },
                     nullptr, &seen};
  gy_loop_stats before{};
  before.size = sizeof before;
  ASSERT_EQ(gy_loop_get_stats(l.loop(), &before), 0);
  gy_observer_handle_opaque* handle = gy_loop_add_observer(l.loop(), &o);
  heard at_a, at_b;
  at_a.loop = at_b.loop = &l;
  ASSERT_EQ(gy_udp_recv_start(b.udp, 0, &heard::on_datagram, &at_b), 0);
  ASSERT_EQ(send_text(a.udp, "seen", b.sa(), b.size, &at_a), 0);
  ASSERT_TRUE(l.wait_for([&] { return at_a.sends == 1 && at_b.received == 1; }));
  gy_loop_remove_observer(l.loop(), handle);
  // A callback is counted once it has returned: on a concurrent loop the
  // count may come a moment after what the callbacks did is seen.
  gy_loop_stats after{};
  after.size = sizeof after;
  const auto datagrams = [](const gy_loop_stats& s) { return s.later_callbacks[gy_callback_datagram - 8]; };
  EXPECT_TRUE(l.wait_for(
      [&] { return gy_loop_get_stats(l.loop(), &after) == 0 && datagrams(after) - datagrams(before) >= 2; }));
  std::lock_guard lock(seen.mutex);
  int of_a = 0, of_b = 0;
  for (const auto& [kind, h] : seen.calls) {
    if (kind != gy_callback_datagram) continue;
    of_a += h == a.udp;
    of_b += h == b.udp;
  }
  EXPECT_EQ(of_a, 1);
  EXPECT_EQ(of_b, 1);
}

TEST(UdpDebug, FailuresAreLoggedOnADebugLoop) {
  testing_util::log_capture capture;
  loop_under_test l(loop_serial | loop_debug);
  EXPECT_EQ(gy_udp_create(l.loop(), AF_UNIX), nullptr);
  bound_socket a(l.loop(), AF_INET, "127.0.0.1");
  const sockaddr_storage broadcast = address_of(AF_INET, "127.255.255.255", 9);
  heard at_a;
  at_a.loop = &l;
  ASSERT_EQ(send_text(a.udp, "refused", reinterpret_cast<const sockaddr*>(&broadcast), sizeof(sockaddr_in), &at_a), 0);
  ASSERT_TRUE(l.wait_for([&] { return at_a.sends == 1; }));
  int family = 0, send = 0;
  for (const std::string& line : capture.lines()) {
    family += line.find("UDP socket of family") != std::string::npos;
    send += line.find("send failed: errno " + std::to_string(EACCES)) != std::string::npos;
  }
  EXPECT_EQ(family, 1);
  EXPECT_EQ(send, 1);
}

TEST(UdpBadInput, RefusedAtTheCall) {
  loop_under_test l(loop_serial);
  EXPECT_EQ(gy_udp_create(l.loop(), AF_UNIX), nullptr);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  bound_socket a(l.loop(), AF_INET, "127.0.0.1");
  gy_buf_t buf{const_cast<char*>("x"), 1, nullptr};
  EXPECT_EQ(gy_udp_send(a.udp, &buf, 1, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(gy_udp_send(a.udp, &buf, 1, a.sa(), 4, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // A size past any address's, also one that would wrap to a fitting one.
  for (const size_t size : {sizeof(sockaddr_storage) + 1, (size_t{1} << 32) + sizeof(sockaddr_in)}) {
    EXPECT_EQ(gy_udp_send(a.udp, &buf, 1, a.sa(), size, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  // A port in use is refused at the bind.
  gy_udp_opaque* other = gy_udp_create(l.loop(), AF_INET);
  EXPECT_EQ(gy_udp_bind(other, a.sa(), a.size, 0), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  gy_udp_free(other);
  EXPECT_EQ(gy_udp_set_membership(a.udp, "not an address", nullptr, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(gy_udp_set_multicast_ttl(a.udp, 256), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
