// SPDX-License-Identifier: MIT
#include "core/gy_watch.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "core/debug.h"

namespace gyre {
namespace {

constexpr int asked_events = watch_readable | watch_writable;

uint32_t epoll_bits(int events) noexcept {
  uint32_t bits = 0;
  if (events & watch_readable) bits |= EPOLLIN | EPOLLRDHUP;
  if (events & watch_writable) bits |= EPOLLOUT;
  return bits;
}

// A hang-up is the end of the stream for a watch that reads: a read returns
// at once (0 at the end). A pipe or FIFO whose writer closed tells epoll only
// EPOLLHUP, a socket EPOLLIN as well.
int watch_bits(uint32_t events, uint32_t asked) noexcept {
  int bits = 0;
  if ((events & EPOLLIN) || ((asked & EPOLLIN) && (events & (EPOLLHUP | EPOLLRDHUP)))) bits |= watch_readable;
  if (events & EPOLLOUT) bits |= watch_writable;
  if (events & EPOLLERR) bits |= watch_error;
  if (events & (EPOLLHUP | EPOLLRDHUP)) bits |= watch_hangup;
  return bits;
}

// One ready event on its way to a fiber loop's queue.
class watch_delivery final : public gy_task {
 public:
  watch_delivery(gy_watch* watch, int revents) noexcept : watch_(watch), revents_(revents) {}
  void run() override { watch_->deliver(revents_); }

 private:
  const stdext::ref_count_ptr<gy_watch> watch_;
  const int revents_;
};

}  // namespace

auto& gy_watch::peers() {
  static auto* const list = new platform::fork_peers<gy_watch, &gy_watch::mutex_>(platform::fork_rank::watches);
  return *list;
}

// Made as the library loads (fork_guard.h).
const bool gy_watch::peers_made_ = (peers(), true);

gy_watch::gy_watch(gy_loop* loop, int fd, uint32_t events)
    : loop_(loop), port_(loop->watches()), fd_(fd), epoll_events_(events), loop_flags_(loop->flag()) {
  peers().join(*this);
}

gy_watch::~gy_watch() { peers().leave(*this); }

gy_watch* gy_watch::create(gy_loop* loop, int fd, int events) {
  int error = 0;
  if (events == 0 || (events & ~asked_events) != 0) {
    error = EINVAL;
  } else if (fd < 0) {
    error = EBADF;
  } else {
    // The kernel's verdict now, not at the first start: a regular file, a
    // closed descriptor or a full watch table is the caller's to hear here.
    error = platform::readiness_service::probe(fd);
  }
  if (error != 0) {
    GYRE_DEBUG_LOG(loop->flag(), true, "cannot watch fd " << fd << " events " << events << " errno " << error);
    errno = error;
    return nullptr;
  }
  return new gy_watch(loop, fd, epoll_bits(events));
}

int gy_watch::start_client(watch_client* client) { return start_as(nullptr, client); }

int gy_watch::start(callback_type callback, void* data) { return start_as(callback, data); }

int gy_watch::start_as(callback_type callback, void* data) {
  if (!loop_.lock()) {
    GYRE_DEBUG_ASSERT(loop_flags_, false, "watch started after its loop is gone");
    errno = ESHUTDOWN;
    return -1;
  }
  stdext::lock_guard lock(mutex_);
  callback_ = callback;
  data_ = data;
  if (!registered_) {
    // A host's watch registers a descriptor of its own: another watch of the
    // same descriptor has its own, and a number the host closes and reuses
    // is never confused with ours. A client owns its descriptor, keeps it
    // open while watched and watches it once, so it registers it as it is:
    // one descriptor per stream, listener or socket.
    const int fd = callback == nullptr ? fd_ : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    int error = fd < 0 ? errno : 0;
    if (error == 0) {
      error = port_->add(fd, epoll_events_.load(std::memory_order_relaxed), this, id_);
      if (error != 0 && fd != fd_) ::close(fd);
    }
    if (error != 0) {
      active_ = false;
      errno = error;
      return -1;
    }
    registered_fd_ = fd;
    registered_ = true;
  }
  active_ = true;
  return 0;
}

void gy_watch::stop() {
  stdext::lock_guard lock(mutex_);
  active_ = false;
  // Out of the epoll set now, also with a delivery in flight: the caller may
  // close the descriptor as soon as this returns.
  unregister_locked();
  gate_.wait_idle(mutex_);
}

int gy_watch::set_events(int events) {
  stdext::lock_guard lock(mutex_);
  const uint32_t bits = epoll_bits(events);
  if (epoll_events_.exchange(bits, std::memory_order_relaxed) == bits || !registered_) return 0;
  // A one-shot registration waiting for its delivery to return is armed
  // again then, with these events.
  const int error = in_flight_ ? 0 : port_->modify(id_, registered_fd_, bits);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

void gy_watch::unregister_locked() {
  if (!registered_) return;
  registered_ = false;
  port_->remove(id_, registered_fd_);
  if (registered_fd_ != fd_) ::close(registered_fd_);
  registered_fd_ = -1;
}

void gy_watch::set_data(void* data) {
  stdext::lock_guard lock(mutex_);
  data_ = data;
}

void* gy_watch::data() {
  stdext::lock_guard lock(mutex_);
  return data_;
}

void gy_watch::on_ready(uint64_t id, uint32_t events) {
  port_->ready(*this, id, watch_bits(events, epoll_events_.load(std::memory_order_relaxed)));
}

void gy_watch::queue_delivery(uint64_t id, int revents) {
  {
    stdext::lock_guard lock(mutex_);
    if (!active_ || !registered_ || id != id_ || in_flight_) return;
    in_flight_ = true;
  }
  if (const auto loop = loop_.lock()) {
    loop->submit(new watch_delivery(this, revents));
    return;
  }
  stdext::lock_guard lock(mutex_);
  in_flight_ = false;
  unregister_locked();
}

void gy_watch::deliver(int revents) {
  struct rearm {
    gy_watch* self;
    ~rearm() {
      stdext::lock_guard lock(self->mutex_);
      self->in_flight_ = false;
      // The registration may be a newer one, made by a start meanwhile and
      // armed already: arming it again changes nothing.
      const uint32_t events = self->epoll_events_.load(std::memory_order_relaxed);
      if (self->active_ && self->registered_ && self->port_->rearm(self->id_, self->registered_fd_, events) != 0) {
        self->unregister_locked();
      }
    }
  } const after{this};
  call(revents, 0);
}

void gy_watch::call(int revents, uint64_t id) {
  const auto loop = loop_.lock();
  if (!loop) {
    stdext::lock_guard lock(mutex_);
    unregister_locked();
    return;
  }
  callback_type callback;
  void* data;
  {
    stdext::lock_guard lock(mutex_);
    // A pass may tell a registration that a stop and a start have replaced.
    if (!active_ || (id != 0 && id != id_) || !gate_.enter_locked()) return;
    callback = callback_;
    data = data_;
  }
  const gate_scope running(gate_, mutex_);
  if (callback == nullptr) {
    static_cast<watch_client*>(data)->on_watch(*loop, revents);
    return;
  }
  // The callback may free this watch: the delivery or the registration's
  // caller holds the reference that keeps it until here.
  gy_watch_opaque* const handle = opaque();
  loop->dispatcher().dispatch(gy_callback_watch, handle, untyped(callback), [=] { callback(handle, revents, data); });
}

}  // namespace gyre
