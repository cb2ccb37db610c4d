// SPDX-License-Identifier: MIT
// What a forked child does to each run loop; the fork guard
// (platform/fork_guard.h) calls it, with every run loop's lock held across
// the fork.
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "linux/run_loop.h"
#include "linux/run_loop_parts.h"
#include "platform/thread_id.h"

namespace gyre::platform {

// ---- fork -------------------------------------------------------------------
//
// Every run loop's lock is held across the fork (fork_guard.h). In the child, the forking thread's run loop gets kernel
// objects of its own under the same descriptor numbers (its timers re-armed on them), so nothing the child does reaches
// the parent's epoll, eventfd or timerfd; the run loops of the threads the child does not have are left as run loops
// whose thread has ended, their descriptors closed.

void run_loop::after_fork_in_child(run_loop& loop) noexcept {
  stdext::lock_guard lock(loop.mutex_);
  if (&loop == this_thread_loop()) {
    loop.renew_kernel_objects();
  } else {
    loop.thread_alive_.store(false, std::memory_order_relaxed);
    loop.close_kernel_objects();
  }
}

void run_loop::renew_kernel_objects() noexcept {
  owner_ = this_thread_id();
  int epoll_fd, wake_fd, timer_fd;
  if (!open_kernel_objects(epoll_fd, wake_fd, timer_fd)) {
    // Without descriptors the child cannot use this run loop; it must not
    // touch the parent's objects either.
    thread_alive_.store(false, std::memory_order_relaxed);
    close_kernel_objects();
    return;
  }
  // Under the old numbers, which a host may have kept (gy_run_loop_fd).
  ::dup3(epoll_fd, epoll_fd_, O_CLOEXEC);
  ::dup3(wake_fd, wake_fd_, O_CLOEXEC);
  ::dup3(timer_fd, timer_fd_, O_CLOEXEC);
  ::close(epoll_fd);
  ::close(wake_fd);
  ::close(timer_fd);
  // The watched descriptors are the child's too (inherited): into the new set.
  fds_.for_each([this](uint64_t id, const fd_slots::slot& watched) {
    epoll_event event{};
    event.events = watched.events;
    event.data.u64 = id;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, watched.fd, &event);
  });
  wake_.store(waiting, std::memory_order_relaxed);
  armed_ = clock::time_point::max();
  rearm_locked();
}

void run_loop::close_kernel_objects() noexcept {
  for (int* fd : {&timer_fd_, &wake_fd_, &epoll_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace gyre::platform
