// SPDX-License-Identifier: MIT
#include "linux/readiness.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "linux/fd_slots.h"
#include "platform/fork_guard.h"
#include "stdext/thread_safety.h"

namespace gyre::platform {
namespace {

// The service's state, all under `mutex`. The thread gets its epoll
// descriptor when started and compares it with `epoll_fd` under the mutex.
struct service {
  stdext::mutex mutex;
  int epoll_fd GYRE_GUARDED_BY(mutex) = -1;
  bool thread_started GYRE_GUARDED_BY(mutex) = false;
  fd_slots* targets GYRE_PT_GUARDED_BY(mutex) = new fd_slots();
  // The tables a forked child inherited, kept unreleased (see after_fork_in_child).
  std::vector<fd_slots*> inherited GYRE_GUARDED_BY(mutex);

  // A fork copies the state whole, never halfway through a change.
  service() { fork_guard::enrol_mutex(fork_rank::readiness, mutex, &after_fork_in_child); }

  static void after_fork_in_child() {
    service& self = instance();
    stdext::lock_guard lock(self.mutex);
    // The parent's epoll set stays the parent's; its thread does not exist
    // here. The inherited targets' owners may hold locks that no thread of
    // the child will release, so they are left alone.
    if (self.epoll_fd >= 0) ::close(self.epoll_fd);
    self.epoll_fd = -1;
    self.thread_started = false;
    self.inherited.push_back(self.targets);
    self.targets = new fd_slots();
  }

  static service& instance() {
    static service* const self = new service();  // lives as long as the process
    return *self;
  }

  // 0 or the error.
  int ensure_epoll_locked() GYRE_REQUIRES(mutex) {
    if (epoll_fd >= 0) return 0;
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    return epoll_fd >= 0 ? 0 : errno;
  }

  int ensure_thread_locked() GYRE_REQUIRES(mutex) {
    if (thread_started) return 0;
    try {
      std::thread([fd = epoll_fd] { serve(fd); }).detach();
    } catch (const std::system_error&) {
      return EAGAIN;
    }
    thread_started = true;
    return 0;
  }

  static void serve(int epoll_fd) {
    constexpr int batch = 64;
    epoll_event events[batch];
    struct ready_target {
      stdext::ref_count_ptr<fd_target> target;
      uint64_t id;
      uint32_t events;
    };
    // On the stack, never on the heap: a forked child has no copy of this
    // thread, and what the thread held on the heap would be lost there.
    ready_target ready[batch];
    for (;;) {
      const int n = ::epoll_wait(epoll_fd, events, batch, -1);
      if (n <= 0) continue;  // EINTR
      service& self = instance();
      size_t count = 0;
      {
        stdext::lock_guard lock(self.mutex);
        if (self.epoll_fd != epoll_fd) return;  // a forked child's stale copy
        for (int i = 0; i < n; ++i) {
          const uint64_t id = events[i].data.u64;  // epoll_event is packed: copied out, not bound
          if (const fd_slots::slot* s = self.targets->find(id)) ready[count++] = {s->target, id, events[i].events};
        }
      }
      for (size_t i = 0; i < count; ++i) {
        ready[i].target->on_ready(ready[i].id, ready[i].events);
        ready[i].target.reset();
      }
    }
  }
};

// Made as the library loads (fork_guard.h).
[[maybe_unused]] const service& service_made = service::instance();

int ctl(int epoll_fd, int op, int fd, uint32_t events, uint64_t id) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = id;
  return ::epoll_ctl(epoll_fd, op, fd, &event) == 0 ? 0 : errno;
}

}  // namespace

int readiness_service::add(int fd, uint32_t events, fd_target* target, uint64_t& id) {
  service& self = service::instance();
  stdext::lock_guard lock(self.mutex);
  if (int error = self.ensure_epoll_locked()) return error;
  if (int error = self.ensure_thread_locked()) return error;
  // In the table first: the thread may see the event before epoll_ctl returns.
  const uint64_t made = self.targets->add(target, fd, events);
  if (int error = ctl(self.epoll_fd, EPOLL_CTL_ADD, fd, events, made)) {
    self.targets->remove(made);  // the caller's reference remains
    return error;
  }
  id = made;
  return 0;
}

int readiness_service::rearm(uint64_t id, int fd, uint32_t events) {
  service& self = service::instance();
  stdext::lock_guard lock(self.mutex);
  if (self.targets->find(id) == nullptr) return ENOENT;
  return ctl(self.epoll_fd, EPOLL_CTL_MOD, fd, events, id);
}

void readiness_service::remove(uint64_t id, int fd) {
  service& self = service::instance();
  stdext::ref_count_ptr<fd_target> target;  // dropped after the lock
  stdext::lock_guard lock(self.mutex);
  target = self.targets->remove(id);
  if (!target) return;
  ::epoll_ctl(self.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

int readiness_service::probe(int fd) {
  service& self = service::instance();
  stdext::lock_guard lock(self.mutex);
  if (int error = self.ensure_epoll_locked()) return error;
  // Id 0 is never a registration's: an event for it finds no target.
  if (int error = ctl(self.epoll_fd, EPOLL_CTL_ADD, fd, 0, 0)) {
    // Registered here already (a fiber loop's stream watches its own
    // descriptor): epoll takes it, and that registration stays.
    return error == EEXIST ? 0 : error;
  }
  ::epoll_ctl(self.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  return 0;
}

}  // namespace gyre::platform
