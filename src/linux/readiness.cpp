#include "linux/readiness.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gyre::platform {
namespace {

// The service's state. The mutex guards everything but `epoll_fd`, which is
// written under it and read by the thread it started.
struct service {
  std::mutex mutex;
  int epoll_fd = -1;
  bool thread_started = false;
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, stdext::ref_count_ptr<fd_target>>* targets =
      new std::unordered_map<uint64_t, stdext::ref_count_ptr<fd_target>>();

  service() {
    ::pthread_atfork([] { instance().mutex.lock(); }, [] { instance().mutex.unlock(); },
                     [] {
                       service& self = instance();
                       // The parent's epoll set stays the parent's; its thread
                       // does not exist here.
                       if (self.epoll_fd >= 0) ::close(self.epoll_fd);
                       self.epoll_fd = -1;
                       self.thread_started = false;
                       self.targets = new std::unordered_map<uint64_t, stdext::ref_count_ptr<fd_target>>();
                       self.mutex.unlock();
                     });
  }

  static service& instance() {
    static service* const self = new service();  // lives as long as the process
    return *self;
  }

  // Under the mutex. 0 or the error.
  int ensure_epoll_locked() {
    if (epoll_fd >= 0) return 0;
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    return epoll_fd >= 0 ? 0 : errno;
  }

  int ensure_thread_locked() {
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
    epoll_event events[64];
    struct ready_target {
      stdext::ref_count_ptr<fd_target> target;
      uint64_t id;
      uint32_t events;
    };
    std::vector<ready_target> ready;
    for (;;) {
      const int n = ::epoll_wait(epoll_fd, events, 64, -1);
      if (n <= 0) continue;  // EINTR
      service& self = instance();
      {
        std::lock_guard lock(self.mutex);
        if (self.epoll_fd != epoll_fd) return;  // a forked child's stale copy
        for (int i = 0; i < n; ++i) {
          const uint64_t id = events[i].data.u64;  // epoll_event is packed: copied out, not bound
          auto it = self.targets->find(id);
          if (it != self.targets->end()) ready.push_back({it->second, it->first, events[i].events});
        }
      }
      for (const ready_target& r : ready) r.target->on_ready(r.id, r.events);
      ready.clear();
    }
  }
};

int ctl(int epoll_fd, int op, int fd, uint32_t events, uint64_t id) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = id;
  return ::epoll_ctl(epoll_fd, op, fd, &event) == 0 ? 0 : errno;
}

}  // namespace

int readiness_service::add(int fd, uint32_t events, fd_target* target, uint64_t& id) {
  service& self = service::instance();
  std::lock_guard lock(self.mutex);
  if (int error = self.ensure_epoll_locked()) return error;
  if (int error = self.ensure_thread_locked()) return error;
  id = self.next_id++;
  // In the map first: the thread may see the event before epoll_ctl returns.
  self.targets->emplace(id, stdext::ref_count_ptr<fd_target>(target));
  if (int error = ctl(self.epoll_fd, EPOLL_CTL_ADD, fd, events, id)) {
    self.targets->erase(id);
    return error;
  }
  return 0;
}

int readiness_service::rearm(uint64_t id, int fd, uint32_t events) {
  service& self = service::instance();
  std::lock_guard lock(self.mutex);
  if (self.targets->find(id) == self.targets->end()) return ENOENT;
  return ctl(self.epoll_fd, EPOLL_CTL_MOD, fd, events, id);
}

void readiness_service::remove(uint64_t id, int fd) {
  service& self = service::instance();
  stdext::ref_count_ptr<fd_target> target;  // dropped after the lock
  std::lock_guard lock(self.mutex);
  auto it = self.targets->find(id);
  if (it == self.targets->end()) return;
  target = std::move(it->second);
  self.targets->erase(it);
  ::epoll_ctl(self.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

int readiness_service::probe(int fd) {
  service& self = service::instance();
  std::lock_guard lock(self.mutex);
  if (int error = self.ensure_epoll_locked()) return error;
  // Id 0 is never a registration's: an event for it finds no target.
  if (int error = ctl(self.epoll_fd, EPOLL_CTL_ADD, fd, 0, 0)) return error;
  ::epoll_ctl(self.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  return 0;
}

}  // namespace gyre::platform
