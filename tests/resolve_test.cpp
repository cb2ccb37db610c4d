// SPDX-License-Identifier: MIT
// Name resolution on every loop kind, offline: "localhost", numeric hosts and
// names under the reserved .invalid domain, which never exist.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

// Records what a resolve callback delivers, which may happen on a thread other than the test's.
// The callbacks fill the plain fields under the mutex and raise calls last, so a test that has
// waited for calls == 1 finds a complete result. A fresh answer is needed for each request whose
// calls are compared with 1.
struct answer {
  loop_under_test* loop = nullptr;
  std::atomic<int> calls{0};
  std::atomic<bool> off_loop{false};
  std::mutex mutex;
  // 1 and -1 match none of the results the tests expect (0, EAI_NONAME, EAI_FAMILY), so a field
  // the callback never wrote fails its check.
  int status = 1;
  int error = -1;
  std::vector<std::string> addresses;
  std::string host, service;
  bool free_inside = false;

  static void on_host(gy_resolve_opaque* r, int status, const addrinfo* list, void* data) {
    auto* a = static_cast<answer*>(data);
    {
      std::lock_guard lock(a->mutex);
      // Read errno before the conversions and allocations below, which may overwrite it.
      a->error = errno;
      a->status = status;
      // A null list, as for a name that was not found, skips the loop and leaves addresses empty.
      for (const addrinfo* i = list; i != nullptr; i = i->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        // Any family but AF_INET is read as IPv6, so the hints must not let other families in.
        const void* where = i->ai_family == AF_INET
                                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ai_addr)->sin_addr)
                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ai_addr)->sin6_addr);
        ::inet_ntop(i->ai_family, where, text, sizeof text);
        a->addresses.emplace_back(text);
      }
    }
    if (!a->loop->on_loop()) a->off_loop = true;
    // Freeing comes before calls is raised, so once the test sees the count, the free inside the
    // callback has already returned.
    if (a->free_inside) gy_resolve_free(r);
    a->calls.fetch_add(1);
  }
  static void on_address(gy_resolve_opaque*, int status, const char* host, const char* service, void* data) {
    auto* a = static_cast<answer*>(data);
    {
      std::lock_guard lock(a->mutex);
      a->error = errno;
      a->status = status;
      // Assigning to a std::string needs a non-null pointer, so a failure must deliver empty
      // strings rather than null.
      a->host = host;
      a->service = service;
    }
    if (!a->loop->on_loop()) a->off_loop = true;
    a->calls.fetch_add(1);
  }
};

class ResolveOnEachLoop : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Kinds, ResolveOnEachLoop, testing::Values(loop_io, loop_ui, loop_serial, loop_concurrent),
                         [](const auto& info) { return kind_name(info.param); });

// A name that does not exist gives getaddrinfo's own code, which an errno
// must not be taken for: EAI_NONAME (-2) is no errno value, and errno stays 0.
TEST_P(ResolveOnEachLoop, HostsResolveOnTheLoopOrFailWithTheirOwnCode) {
  struct row {
    const char* host;
    int family;
    int flags;
    int status;
    const char* expected;  // the one address, or null for none
  };
  // "localhost" is limited to AF_INET because it may also map to ::1, which would break the check
  // for a single address. AI_NUMERICHOST makes "not-a-number" fail without any lookup.
  for (const row& r :
       {row{"localhost", AF_INET, 0, 0, "127.0.0.1"}, row{"127.0.0.1", AF_UNSPEC, 0, 0, "127.0.0.1"},
        row{"::1", AF_UNSPEC, 0, 0, "::1"}, row{"no-such-host.invalid", AF_UNSPEC, 0, EAI_NONAME, nullptr},
        row{"not-a-number", AF_UNSPEC, AI_NUMERICHOST, EAI_NONAME, nullptr}}) {
    SCOPED_TRACE(r.host);
    loop_under_test l(GetParam());
    answer a;
    a.loop = &l;
    addrinfo hints{};
    hints.ai_family = r.family;
    // Without a socket type, getaddrinfo may list the same address once per type (stream,
    // datagram, raw), and the size check below expects exactly one.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = r.flags;
    // errno belongs to a thread, so this matters where the callback runs on the test's own thread,
    // as on the ui loop.
    errno = 0;
    gy_resolve_opaque* resolve = gy_resolve_host(l.loop(), r.host, "53", &hints, &answer::on_host, &a);
    ASSERT_NE(resolve, nullptr);
    ASSERT_TRUE(l.wait_for([&] { return a.calls == 1; }));
    {
      std::lock_guard lock(a.mutex);
      EXPECT_EQ(a.status, r.status) << gai_strerror(a.status);
      EXPECT_EQ(a.error, 0);
      if (r.expected != nullptr) {
        ASSERT_EQ(a.addresses.size(), 1u);
        EXPECT_EQ(a.addresses[0], r.expected);
      } else {
        EXPECT_TRUE(a.addresses.empty());
      }
    }
    EXPECT_FALSE(a.off_loop);
    gy_resolve_free(resolve);
  }
}

TEST_P(ResolveOnEachLoop, AddressesResolveToNames) {
  loop_under_test l(GetParam());
  answer a;
  a.loop = &l;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The numeric flags keep the result independent of the machine's name and service tables: port
  // 8080 comes back as "8080", not as a service name.
  gy_resolve_opaque* resolve = gy_resolve_address(l.loop(), reinterpret_cast<sockaddr*>(&address), sizeof address,
                                                  NI_NUMERICHOST | NI_NUMERICSERV, &answer::on_address, &a);
  ASSERT_NE(resolve, nullptr);
  ASSERT_TRUE(l.wait_for([&] { return a.calls == 1; }));
  {
    std::lock_guard lock(a.mutex);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.service, "8080");
  }
  gy_resolve_free(resolve);
  // An address of no family getnameinfo knows: its own code again.
  answer bad;
  bad.loop = &l;
  sockaddr_in nonsense = address;
  nonsense.sin_family = AF_UNIX + 100;
  resolve = gy_resolve_address(l.loop(), reinterpret_cast<sockaddr*>(&nonsense), sizeof nonsense, 0,
                               &answer::on_address, &bad);
  ASSERT_NE(resolve, nullptr);
  ASSERT_TRUE(l.wait_for([&] { return bad.calls == 1; }));
  {
    std::lock_guard lock(bad.mutex);
    EXPECT_EQ(bad.status, EAI_FAMILY);
    EXPECT_EQ(bad.host, "");
  }
  gy_resolve_free(resolve);
  // A null address is refused at once, with a null handle and errno set, instead of through the
  // callback.
  EXPECT_EQ(gy_resolve_address(l.loop(), nullptr, 0, 0, &answer::on_address, &bad), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_P(ResolveOnEachLoop, FreedBeforeItCompletesCallsNothing) {
  loop_under_test l(GetParam());
  answer a;
  a.loop = &l;
  for (int i = 0; i < 50; ++i) {
    gy_resolve_free(gy_resolve_host(l.loop(), "localhost", nullptr, nullptr, &answer::on_host, &a));
  }
  // Callbacks that had begun before a free may have finished during it;
  // none starts later. The ui loop, served by this thread only while it
  // waits, had no chance to run one.
  const int counted = a.calls;
  l.settle();
  EXPECT_EQ(a.calls, counted);
  if (GetParam() == loop_ui) {
    EXPECT_EQ(counted, 0);
  }
}

TEST_P(ResolveOnEachLoop, FreeInsideTheCallbackAndObservers) {
  loop_under_test l(GetParam());
  answer a;
  a.loop = &l;
  // The callback frees the handle, so the test must not free it again.
  a.free_inside = true;
  std::atomic<int> seen{0};
  gy_loop_observer o{[](const gy_callback_info* info, void* data) -> void* {
                       if (info->kind == gy_callback_resolve) static_cast<std::atomic<int>*>(data)->fetch_add(1);
                       return nullptr;
                     },
                     nullptr, &seen};
  // Added before the request starts, so that its callback can't be missed.
  gy_observer_handle_opaque* handle = gy_loop_add_observer(l.loop(), &o);
  ASSERT_NE(gy_resolve_host(l.loop(), "localhost", nullptr, nullptr, &answer::on_host, &a), nullptr);
  ASSERT_TRUE(l.wait_for([&] { return a.calls == 1; }));
  // Holds only if the observer has run by the time calls reaches 1.
  EXPECT_EQ(seen, 1);
  // Removed while seen still exists, since the observer writes through a pointer to it and the
  // loop outlives it.
  gy_loop_remove_observer(l.loop(), handle);
}

TEST(ResolveDebug, AFailureIsLoggedOnADebugLoop) {
  // Declared before the loop, so it is destroyed after it and captures during the loop's whole
  // life.
  testing_util::log_capture capture;
  loop_under_test l(loop_serial | loop_debug);
  answer a;
  a.loop = &l;
  gy_resolve_opaque* resolve =
      gy_resolve_host(l.loop(), "no-such-host.invalid", nullptr, nullptr, &answer::on_host, &a);
  ASSERT_TRUE(l.wait_for([&] { return a.calls == 1; }));
  gy_resolve_free(resolve);
  int logged = 0;
  for (const std::string& line : capture.lines()) {
    // Each matching line adds 1, so a failure logged twice would give 2 and fail the check below.
    logged += line.find("resolution of no-such-host.invalid failed") != std::string::npos;
  }
  EXPECT_EQ(logged, 1);
}

}  // namespace
