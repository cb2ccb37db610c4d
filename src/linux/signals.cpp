// SPDX-License-Identifier: MIT
#include "linux/signals.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <vector>

#include "linux/readiness.h"
#include "platform/fork_guard.h"
#include "stdext/thread_safety.h"

namespace gyre::platform {
namespace {

constexpr int signal_count = NSIG;

// Written by the handler: plain lock-free atomics only.
std::atomic<bool> pending[signal_count];
std::atomic<int> wake_fd{-1};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void on_host_signal(int signo) {
  const int saved = errno;
  pending[signo].store(true, std::memory_order_release);
  const uint64_t one = 1;
  const int fd = wake_fd.load(std::memory_order_relaxed);
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  errno = saved;
}

// Reads the eventfd on the readiness service's thread and tells listeners.
class hub final : public fd_target {
 public:
  static hub& instance() {
    static hub* const self = [] {
      auto* h = new hub();  // lives as long as the process
      h->add_ref();
      fork_guard::enrol_mutex(fork_rank::signal_hub, h->mutex_, &after_fork_in_child);
      return h;
    }();
    return *self;
  }

  int listen(int signo, signal_target* target) {
    stdext::lock_guard lock(mutex_);
    if (int error = ensure_fd_locked()) return error;
    auto& list = listeners_[signo];
    if (list.empty()) {
      struct sigaction action {};
      action.sa_handler = &on_host_signal;
      sigemptyset(&action.sa_mask);
      // Restarted, so that the host's blocking calls do not see our handler.
      action.sa_flags = SA_RESTART;
      if (::sigaction(signo, &action, &saved_[signo]) != 0) return errno;
    }
    list.emplace_back(target);
    return 0;
  }

  void unlisten(int signo, signal_target* target) {
    stdext::ref_count_ptr<signal_target> gone;  // dropped after the lock
    stdext::lock_guard lock(mutex_);
    auto& list = listeners_[signo];
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == target; });
    if (it == list.end()) return;
    gone = std::move(*it);
    list.erase(it);
    if (list.empty()) ::sigaction(signo, &saved_[signo], nullptr);
  }

  // A fork copies the listeners whole, never halfway through a change. The
  // child hears nothing of its parent's watches (their loops' threads are
  // not there): it gets the earlier dispositions back, so that a signal is
  // not swallowed by a handler nobody listens to, and an eventfd and a
  // registration of its own at its first listen, as the readiness service
  // starts over there. The inherited listeners are kept unreleased, as their
  // owners' locks may be in any state.
  static void after_fork_in_child() {
    hub& self = instance();
    stdext::lock_guard lock(self.mutex_);
    for (int signo = 1; signo < signal_count; ++signo) {
      pending[signo].store(false, std::memory_order_relaxed);
      auto& list = self.listeners_[signo];
      if (list.empty()) continue;
      ::sigaction(signo, &self.saved_[signo], nullptr);
      for (auto& target : list) self.inherited_.push_back(target.detach());
      list.clear();
    }
    const int fd = wake_fd.exchange(-1, std::memory_order_relaxed);
    if (fd >= 0) ::close(fd);
    self.id_ = 0;
  }

  void on_ready(uint64_t, uint32_t) override {
    uint64_t count;
    while (::read(wake_fd.load(std::memory_order_relaxed), &count, sizeof count) < 0 && errno == EINTR) {
    }
    for (int signo = 1; signo < signal_count; ++signo) {
      if (!pending[signo].exchange(false, std::memory_order_acq_rel)) continue;
      std::vector<stdext::ref_count_ptr<signal_target>> told;
      {
        stdext::lock_guard lock(mutex_);
        told = listeners_[signo];
      }
      for (const auto& target : told) target->on_signal(signo);
    }
    readiness_service::rearm(id_, wake_fd.load(std::memory_order_relaxed), EPOLLIN);
  }

 private:
  int ensure_fd_locked() GYRE_REQUIRES(mutex_) {
    if (wake_fd.load(std::memory_order_relaxed) >= 0) return 0;
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return errno;
    if (int error = readiness_service::add(fd, EPOLLIN, this, id_)) {
      ::close(fd);
      return error;
    }
    wake_fd.store(fd, std::memory_order_release);
    return 0;
  }

  stdext::mutex mutex_;
  uint64_t id_ = 0;  // set once, under the mutex, before the first event can come
  std::vector<stdext::ref_count_ptr<signal_target>> listeners_[signal_count] GYRE_GUARDED_BY(mutex_);
  struct sigaction saved_[signal_count] GYRE_GUARDED_BY(mutex_) {};
  // A forked child's copies of its parent's listeners (see after_fork_in_child).
  std::vector<signal_target*> inherited_ GYRE_GUARDED_BY(mutex_);
};

// Made as the library loads (fork_guard.h).
[[maybe_unused]] const hub& hub_made = hub::instance();

}  // namespace

bool signal_watchable(int signo) noexcept {
  if (signo <= 0 || signo >= signal_count) return false;
  for (const int refused : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    if (signo == refused) return false;
  }
  return signo < 32 || signo >= SIGRTMIN;
}

int signal_listen(int signo, signal_target* target) { return hub::instance().listen(signo, target); }

void signal_unlisten(int signo, signal_target* target) { hub::instance().unlisten(signo, target); }

}  // namespace gyre::platform
