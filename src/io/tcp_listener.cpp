// SPDX-License-Identifier: MIT
#include "io/tcp_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "io/stream.h"
#include "io/tcp_options.h"

namespace gyre {
namespace {

// Connections per readiness, so a flood leaves the loop's other work its turn.
constexpr int accepts_per_pass = 64;
// Connections refused per readiness at the descriptor limit.
constexpr int sheds_per_pass = 1024;

int open_spare() { return ::open("/", O_RDONLY | O_CLOEXEC); }

}  // namespace

auto& gy_listener::peers() {
  static auto* const list = new platform::fork_peers<gy_listener, &gy_listener::mutex_>(platform::fork_rank::listeners);
  return *list;
}

// Made as the library loads (fork_guard.h).
const bool gy_listener::peers_made_ = (peers(), true);

gy_listener::gy_listener(gy_loop* loop, int fd, int spare, stdext::ref_count_ptr<gy_watch> watch) noexcept
    : loop_(loop), fd_(fd), spare_(spare), watch_(std::move(watch)) {
  peers().join(*this);
}

gy_listener::~gy_listener() {
  peers().leave(*this);
  // spare_ is -1 here if shed() could not open it again.
  if (spare_ >= 0) ::close(spare_);
  ::close(fd_);
}

stdext::ref_count_ptr<gy_listener> gy_listener::create(gy_loop* loop, const sockaddr* addr, size_t addrlen,
                                                       int backlog) {
  const int fd = stream_socket(addr, addrlen);
  if (fd < 0) return nullptr;
  int spare = -1;
  gy_watch* watch = nullptr;
  // Undoes the descriptors made so far; close() may change errno, so the error the caller is to
  // read is put back last. spare is still -1 until listen() has succeeded.
  const auto fail = [&] {
    const int error = errno;
    if (spare >= 0) ::close(spare);
    ::close(fd);
    errno = error;
  };
  const int on = 1;
  // stream_socket() has already refused a null addr, so the family can be read here.
  if ((addr->sa_family == AF_INET || addr->sa_family == AF_INET6) &&
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    fail();
    return nullptr;
  }
  // Short-circuiting opens the spare only once the socket listens. A backlog of 0 or less becomes
  // SOMAXCONN.
  if (::bind(fd, addr, static_cast<socklen_t>(addrlen)) != 0 || ::listen(fd, backlog > 0 ? backlog : SOMAXCONN) != 0 ||
      (spare = open_spare()) < 0) {
    fail();
    return nullptr;
  }
  try {
    watch = gy_watch::create(loop, fd, watch_readable);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    fail();
    throw;
  }
  if (watch == nullptr) {
    fail();
    return nullptr;
  }
  stdext::ref_count_ptr<gy_watch> owned(watch);
  try {
    return stdext::ref_count_ptr<gy_listener>(new gy_listener(loop, fd, spare, std::move(owned)));
  } catch (...) {
    errno = ENOMEM;
    fail();
    throw;
  }
}

int gy_listener::start(gy_listener_cb callback, void* data) {
  {
    stdext::lock_guard lock(mutex_);
    callback_ = callback;
    data_ = data;
  }
  // Cleared before the watch starts, since its callback may run on another thread at once and
  // would accept nothing while this is true. A failed start sets it back.
  stopped_.store(false, std::memory_order_release);
  if (watch_->start_client(this) != 0) {
    stopped_.store(true, std::memory_order_release);
    return -1;
  }
  return 0;
}

void gy_listener::stop() {
  // Seen by a batch under way on another thread before its next accept; the
  // watch's stop then waits for that batch to end.
  stopped_.store(true, std::memory_order_release);
  watch_->stop();
}

void gy_listener::free() {
  stop();
  release();
}

void gy_listener::accept_ready() {
  const stdext::ref_count_ptr<gy_listener> self(this);  // the callback may free the listener
  // loop_ is weak: one lock holds the loop for the whole batch, and a loop already gone ends the
  // pass before any accept.
  const auto loop = loop_.lock();
  if (!loop) return;
  // Rechecked before each accept, so a stop() made inside the host's callback ends the batch too.
  // Retried errors also count towards the limit.
  for (int i = 0; i < accepts_per_pass && !stopped_.load(std::memory_order_acquire); ++i) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      refusing_ = false;
      stdext::ref_count_ptr<gy_stream> stream;
      try {
        stream = gy_stream::accepted(loop.get(), fd);
      } catch (const std::bad_alloc&) {
        ::close(fd);
        tell(loop.get(), nullptr, ENOMEM);
        return;
      }
      // detach() gives the stream's reference up to the host's callback, so the local pointer does
      // not drop it at the end of this turn.
      tell(loop.get(), stream.detach()->opaque(), 0);
      continue;
    }
    const int error = errno;
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    // With three EMFILE passes in a row, each one sheds but only the first reaches tell(); a later
    // successful accept clears refusing_, and the next EMFILE is told again. error was copied
    // beforehand because shed() overwrites errno.
    if (error == EMFILE || error == ENFILE) {
      shed();
      if (refusing_) return;
      refusing_ = true;
    }
    tell(loop.get(), nullptr, error);
    return;
  }
}

void gy_listener::shed() {
  // Closing the spare frees one descriptor number, which each accept4 below takes and gives back
  // at once. If reopening fails, spare_ stays negative and the next shed() skips this close and
  // tries to open it again.
  if (spare_ >= 0) ::close(spare_);
  spare_ = -1;
  for (int i = 0; i < sheds_per_pass; ++i) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) break;
    ::close(fd);
  }
  spare_ = open_spare();
}

void gy_listener::tell(gy_loop* loop, gy_stream_opaque* stream, int error) {
  gy_listener_cb callback;
  void* data;
  {
    // The pair is copied under the lock, so a concurrent start() cannot mix an old callback with
    // new data. The lock is gone before the host's code runs, which may itself call start().
    stdext::lock_guard lock(mutex_);
    callback = callback_;
    data = data_;
  }
  gy_listener_opaque* const handle = opaque();
  loop->dispatcher().dispatch(gy_callback_connection, handle, untyped(callback), [&] {
    // Set inside the dispatched function, right before the call, so that nothing the dispatcher
    // does can change what the host reads.
    errno = error;
    callback(handle, stream, data);
  });
}

}  // namespace gyre
