// SPDX-License-Identifier: MIT
#include "io/udp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/debug.h"
#include "core/dispatcher.h"

namespace gyre::io {
namespace {

// Datagrams taken by one recvmmsg and sent by one sendmmsg. Readiness is
// served for a few batches at a time, so one busy socket does not hold its
// loop's pass: a socket with more waiting is ready again at the next one.
constexpr unsigned batch_size = 16;
constexpr int batches_per_pass = 4;
constexpr size_t largest_datagram = 65536;

socklen_t family_size(int family) noexcept { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// A numeric address of `family` into `out`; false when the text is none.
bool parse(int family, const char* text, void* out) noexcept {
  return text != nullptr && ::inet_pton(family, text, out) == 1;
}

}  // namespace

struct udp::batch {
  explicit batch(size_t size) : buffer_size(size), bytes(new char[size * batch_size]) {}
  const size_t buffer_size;
  std::unique_ptr<char[]> bytes;
  mmsghdr messages[batch_size] = {};
  iovec vectors[batch_size] = {};
  sockaddr_storage from[batch_size] = {};
  unsigned next = 0, count = 0;  // the datagrams not yet delivered
};

auto& udp::peers() {
  static auto* const list = new platform::fork_peers<udp, &udp::mutex_>(platform::fork_rank::datagrams);
  return *list;
}

// Made as the library loads (fork_guard.h).
const bool udp::peers_made_ = (peers(), true);

udp::udp(gy_loop* loop, int family, int fd, gy_watch* watch) noexcept
    : loop_(loop), family_(family), loop_flags_(loop->flag()), fd_(fd), watch_(watch) {
  peers().join(*this);
}

udp::~udp() { peers().leave(*this); }

void udp::log_failure(const char* what, int error) const {
  GYRE_DEBUG_LOG(loop_flags_, true, "UDP socket fd " << fd_ << ": " << what << " failed: errno " << error);
}

stdext::ref_count_ptr<udp> udp::create(gy_loop* loop, int family) {
  if (family != AF_INET && family != AF_INET6) {
    GYRE_DEBUG_LOG(loop->flag(), true, "cannot make a UDP socket of family " << family);
    errno = EAFNOSUPPORT;
    return {};
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    GYRE_DEBUG_LOG(loop->flag(), true, "cannot make a UDP socket: errno " << errno);
    return {};
  }
  // Closed on every way out but the one that hands it to the socket (a
  // successful close leaves errno as it was).
  struct closer {
    int fd;
    ~closer() {
      if (fd >= 0) ::close(fd);
    }
  } owned{fd};
  gy_watch* const watch = gy_watch::create(loop, fd, watch_readable);
  if (watch == nullptr) return {};
  const stdext::ref_count_ptr<gy_watch> held(watch);
  stdext::ref_count_ptr<udp> made(new udp(loop, family, fd, watch));
  owned.fd = -1;
  return made;
}

int udp::bind(const sockaddr* address, socklen_t size, int flags) {
  if (address == nullptr || size < family_size(family_)) {
    errno = EINVAL;
    return -1;
  }
  if ((flags & udp_bind_reuseaddr) && set_option(SOL_SOCKET, SO_REUSEADDR, 1) != 0) return -1;
  if ((flags & udp_bind_ipv6only) && family_ == AF_INET6 && set_option(IPPROTO_IPV6, IPV6_V6ONLY, 1) != 0) {
    return -1;
  }
  return ::bind(fd_, address, size);
}

int udp::local_address(sockaddr* address, socklen_t* size) { return ::getsockname(fd_, address, size); }

int udp::set_option(int level, int name, int value) { return ::setsockopt(fd_, level, name, &value, sizeof value); }

int udp::set_multicast_option(int v4_name, int v6_name, int value) {
  if (family_ == AF_INET) {
    // IPv4 takes these as one byte; a value out of range is refused, not cut.
    if (value < 0 || value > 255) {
      errno = EINVAL;
      return -1;
    }
    const unsigned char byte = static_cast<unsigned char>(value);
    return ::setsockopt(fd_, IPPROTO_IP, v4_name, &byte, sizeof byte);
  }
  return set_option(IPPROTO_IPV6, v6_name, value);
}

int udp::set_membership(const char* group, const char* interface_address, bool join) {
  if (family_ == AF_INET) {
    ip_mreq request{};
    if (!parse(AF_INET, group, &request.imr_multiaddr) ||
        (interface_address != nullptr && !parse(AF_INET, interface_address, &request.imr_interface))) {
      errno = EINVAL;
      return -1;
    }
    if (interface_address == nullptr) request.imr_interface.s_addr = htonl(INADDR_ANY);
    return ::setsockopt(fd_, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request, sizeof request);
  }
  ipv6_mreq request{};
  if (!parse(AF_INET6, group, &request.ipv6mr_multiaddr)) {
    errno = EINVAL;
    return -1;
  }
  if (interface_address != nullptr) {
    request.ipv6mr_interface = ::if_nametoindex(interface_address);
    if (request.ipv6mr_interface == 0) {
      errno = ENODEV;
      return -1;
    }
  }
  return ::setsockopt(fd_, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request, sizeof request);
}

int udp::set_multicast_interface(const char* interface_address) {
  if (family_ == AF_INET) {
    in_addr address{};
    address.s_addr = htonl(INADDR_ANY);
    if (interface_address != nullptr && !parse(AF_INET, interface_address, &address)) {
      errno = EINVAL;
      return -1;
    }
    return ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address);
  }
  unsigned index = 0;
  if (interface_address != nullptr) {
    index = ::if_nametoindex(interface_address);
    if (index == 0) {
      errno = ENODEV;
      return -1;
    }
  }
  return ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
}

int udp::send(const gy_buf_t* bufs, size_t count, const sockaddr* address, socklen_t size, send_callback callback,
              void* data) {
  if (address == nullptr || size < family_size(address->sa_family) || size > sizeof(sockaddr_storage)) {
    errno = EINVAL;
    return -1;
  }
  outgoing out{};
  std::memcpy(&out.address, address, size);
  out.address_size = size;
  out.size = 0;
  for (size_t i = 0; i < count; ++i) out.size += bufs[i].size;
  out.bytes.reset(new char[std::max<size_t>(out.size, 1)]);
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    if (bufs[i].size != 0) std::memcpy(out.bytes.get() + at, bufs[i].base, bufs[i].size);
    at += bufs[i].size;
  }
  out.callback = callback;
  out.data = data;
  stdext::lock_guard lock(mutex_);
  if (closed_) {
    errno = EBADF;
    return -1;
  }
  const size_t queued = queued_bytes_.load(std::memory_order_relaxed);
  if (const size_t limit = limit_.load(std::memory_order_relaxed);
      limit != 0 && queued != 0 && queued + out.size > limit) {
    errno = EAGAIN;
    return -1;
  }
  queued_bytes_.store(queued + out.size, std::memory_order_relaxed);
  queue_.push_back(std::move(out));
  if (queue_.size() == 1) update_events_locked();
  return 0;
}

int udp::recv_start(size_t buffer_size, recv_callback callback, void* data) {
  if (!loop_.lock()) {
    GYRE_DEBUG_ASSERT(loop_flags_, false, "UDP receive started after its loop is gone");
    errno = ESHUTDOWN;
    return -1;
  }
  stdext::lock_guard lock(mutex_);
  recv_callback_ = callback;
  recv_data_ = data;
  buffer_size_ = buffer_size == 0 ? largest_datagram : buffer_size;
  receiving_ = true;
  update_events_locked();
  return 0;
}

void udp::recv_stop() {
  stdext::lock_guard lock(mutex_);
  receiving_ = false;
  update_events_locked();
}

void udp::update_events_locked() {
  if (closed_) return;
  const int events =
      (receiving_ ? watch_readable : 0) | (queue_.empty() && !(receiving_ && leftovers_) ? 0 : watch_writable);
  if (events == events_) return;
  // The watch is started with the first event asked for and then only told
  // what changes; a start fails only for a loop that is gone, when nothing
  // would be served anyway.
  if (events_ == 0 && watch_->set_events(events) == 0 && watch_->start_client(this) == 0) {
    events_ = events;
  } else if (events_ != 0 && watch_->set_events(events) == 0) {
    events_ = events;
  }
}

void udp::set_data(void* data) {
  stdext::lock_guard lock(mutex_);
  data_ = data;
}

void* udp::data() {
  stdext::lock_guard lock(mutex_);
  return data_;
}

void udp::close() {
  std::deque<outgoing> dropped;  // freed after the lock
  {
    stdext::lock_guard lock(mutex_);
    closed_ = true;
    receiving_ = false;
    dropped.swap(queue_);
    queued_bytes_.store(0, std::memory_order_relaxed);
  }
  // Waits for a callback running on another thread; from inside one it
  // returns at once, and the callback sees `closed_` before it touches the
  // descriptor again.
  watch_->stop();
  ::close(fd_);
}

void udp::on_watch(gy_loop& loop, int revents) {
  // The host may free the socket from one of its callbacks: this reference
  // keeps it until the watch's call returns.
  const stdext::ref_count_ptr<udp> self(this);
  if (revents & watch_error) {
    // An error the kernel keeps for the socket (an ICMP report) is taken
    // here, so a level-triggered watch does not tell it again and again.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
  }
  if ((revents & watch_writable) && !flush(&loop)) return;
  if ((revents & (watch_readable | watch_writable)) && !receive(&loop)) return;
  stdext::lock_guard lock(mutex_);
  update_events_locked();
}

bool udp::flush(gy_loop* loop) {
  for (int round = 0; round < batches_per_pass; ++round) {
    std::vector<outgoing> sending;
    {
      stdext::lock_guard lock(mutex_);
      if (closed_) return false;
      const size_t n = std::min<size_t>(queue_.size(), batch_size);
      for (size_t i = 0; i < n; ++i) {
        sending.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (sending.empty()) return true;
    mmsghdr messages[batch_size] = {};
    iovec vectors[batch_size] = {};
    for (size_t i = 0; i < sending.size(); ++i) {
      vectors[i] = {sending[i].bytes.get(), sending[i].size};
      messages[i].msg_hdr.msg_name = &sending[i].address;
      messages[i].msg_hdr.msg_namelen = sending[i].address_size;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int sent;
    do {
      sent = ::sendmmsg(fd_, messages, static_cast<unsigned>(sending.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    const int error = sent < 0 ? errno : 0;
    if (sent < 0 && error != EAGAIN && error != ENOBUFS) log_failure("send", error);
    // A failure is the first datagram's; sendmmsg tells it only when it sent
    // none, so the ones after a short batch are tried again in the next one.
    const size_t done = sent > 0 ? static_cast<size_t>(sent) : (error == EAGAIN || error == ENOBUFS ? 0 : 1);
    {
      stdext::lock_guard lock(mutex_);
      if (closed_) return false;
      size_t left = queued_bytes_.load(std::memory_order_relaxed);
      for (size_t i = 0; i < done; ++i) left -= sending[i].size;
      queued_bytes_.store(left, std::memory_order_relaxed);
      for (size_t i = sending.size(); i > done; --i) queue_.push_front(std::move(sending[i - 1]));
    }
    for (size_t i = 0; i < done; ++i) {
      const outgoing& out = sending[i];
      if (out.callback == nullptr) continue;
      {
        stdext::lock_guard lock(mutex_);
        if (closed_) return false;
      }
      gy_udp_opaque* const handle = opaque();
      const long long result = sent > 0 ? static_cast<long long>(messages[i].msg_len) : -1;
      const send_callback callback = out.callback;
      void* const data = out.data;
      loop->dispatcher().dispatch(gy_callback_datagram, handle, untyped(callback), [=] {
        errno = result < 0 ? error : 0;
        callback(handle, result, data);
      });
    }
    if (done == 0) return true;  // the kernel has no room: wait for writability
  }
  return true;
}

bool udp::receive(gy_loop* loop) {
  gy_udp_opaque* const handle = opaque();
  for (int round = 0; round < batches_per_pass; ++round) {
    size_t buffer_size;
    {
      stdext::lock_guard lock(mutex_);
      if (closed_) return false;
      if (!receiving_) return true;
      buffer_size = buffer_size_;
    }
    if (!batch_ || batch_->next == batch_->count) {
      // Nothing left over: a new batch, in buffers of the size asked for now.
      if (!batch_ || batch_->buffer_size != buffer_size) batch_ = std::make_unique<batch>(buffer_size);
      if (!take_batch(loop)) return false;
      if (batch_->count == 0) return true;  // nothing waits
    }
    batch& b = *batch_;
    while (b.next < b.count) {
      recv_callback callback;
      void* data;
      {
        stdext::lock_guard lock(mutex_);
        if (closed_) return false;
        leftovers_ = true;
        if (!receiving_) return true;
        callback = recv_callback_;
        data = recv_data_;
      }
      const unsigned i = b.next++;
      const msghdr& h = b.messages[i].msg_hdr;
      const size_t size = std::min<size_t>(b.messages[i].msg_len, b.buffer_size);
      const gy_udp_datagram datagram{b.vectors[i].iov_base, size, static_cast<const sockaddr*>(h.msg_name),
                                     h.msg_namelen, (h.msg_flags & MSG_TRUNC) ? udp_datagram_truncated : 0};
      loop->dispatcher().dispatch(gy_callback_datagram, handle, untyped(callback), [=, &datagram] {
        errno = 0;
        callback(handle, static_cast<long long>(size), &datagram, data);
      });
    }
    {
      stdext::lock_guard lock(mutex_);
      leftovers_ = false;
    }
    if (b.count < batch_size) return true;  // the kernel had no more
  }
  return true;
}

bool udp::take_batch(gy_loop* loop) {
  batch& b = *batch_;
  b.next = b.count = 0;
  for (unsigned i = 0; i < batch_size; ++i) {
    b.vectors[i] = {b.bytes.get() + i * b.buffer_size, b.buffer_size};
    b.messages[i].msg_hdr = {};
    b.messages[i].msg_hdr.msg_name = &b.from[i];
    b.messages[i].msg_hdr.msg_namelen = sizeof b.from[i];
    b.messages[i].msg_hdr.msg_iov = &b.vectors[i];
    b.messages[i].msg_hdr.msg_iovlen = 1;
    b.messages[i].msg_len = 0;
  }
  int got;
  do {
    got = ::recvmmsg(fd_, b.messages, batch_size, MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got >= 0) {
    b.count = static_cast<unsigned>(got);
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
  const int error = errno;
  log_failure("receive", error);
  recv_callback callback;
  void* data;
  {
    stdext::lock_guard lock(mutex_);
    if (closed_) return false;
    if (!receiving_) return true;
    callback = recv_callback_;
    data = recv_data_;
  }
  gy_udp_opaque* const handle = opaque();
  loop->dispatcher().dispatch(gy_callback_datagram, handle, untyped(callback), [=] {
    errno = error;
    callback(handle, -1, nullptr, data);
  });
  return true;
}

}  // namespace gyre::io
