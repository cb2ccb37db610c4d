// SPDX-License-Identifier: MIT
// A stream's writes: the queue, the system calls that drain it, and the
// shut-down that follows the last of them.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <csignal>
#include <new>

#include "io/stream.h"

namespace gyre {
namespace {

// Buffers per system call, taken from one write or several queued ones.
constexpr int max_iov = 64;

// A writev that raises no SIGPIPE on a pipe, FIFO or terminal: SIGPIPE is
// blocked on this thread for the call, and one that the call raised here is
// taken back before the mask is restored. One already pending on the thread
// (the host's, blocked by the host) is left alone.
long long writev_without_sigpipe(int fd, const iovec* iov, int count) {
  sigset_t pipe_only;
  sigset_t old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const long long n = ::writev(fd, iov, count);
  const int error = errno;
  if (n < 0 && error == EPIPE && !was_pending) {
    const timespec now{};
    ::sigtimedwait(&pipe_only, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return n;
}

}  // namespace

int gy_stream::write(const gy_buf_t* bufs, size_t count, gy_stream_done_cb callback, void* data) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += bufs[i].size;
  bool submit = false;
  {
    stdext::lock_guard lock(mutex_);
    int refusal = 0;
    if (state_ != state::open) {
      refusal = ENOTCONN;
    } else if (shutdown_asked_) {
      refusal = EPIPE;
    } else if (write_error_ != 0) {
      refusal = write_error_;
    } else if (const size_t limit = limit_.load(std::memory_order_relaxed);
               !queue_.empty() && limit != 0 && queued_bytes_.load(std::memory_order_relaxed) + total > limit) {
      refusal = EAGAIN;
    }
    if (refusal != 0) {
      errno = refusal;
      return -1;
    }
    size_t taken = 0;
    if (queue_.empty() && count <= static_cast<size_t>(max_iov)) {
      // The common small write: straight to the kernel, no queue, no copy.
      iovec iov[max_iov];
      for (size_t i = 0; i < count; ++i) iov[i] = {bufs[i].base, bufs[i].size};
      long long n = 0;
      if (total != 0) {
        do {
          n = write_some(iov, static_cast<int>(count));
        } while (n < 0 && errno == EINTR);
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        const int error = errno;
        fail_writes_locked(error);
        if (callback != nullptr) done_.push_back({callback, data, -1, error, gy_callback_write});
        request_locked(update, submit);
      } else {
        taken = n < 0 ? 0 : static_cast<size_t>(n);
        if (taken == total && callback != nullptr) {
          done_.push_back({callback, data, static_cast<long long>(total), 0, gy_callback_write});
          request_locked(update, submit);
        }
      }
      if (n < 0 && write_error_ != 0) taken = total;  // ended with the error above
      if (taken == total) count = 0;                  // nothing left to queue
    }
    if (count != 0) {
      queued_write q;
      q.iov.reserve(count);
      for (size_t i = 0; i < count; ++i) q.iov.push_back({bufs[i].base, bufs[i].size});
      q.total = total;
      q.callback = callback;
      q.data = data;
      size_t left = taken;
      while (q.next < q.iov.size() && left >= q.iov[q.next].iov_len) left -= q.iov[q.next++].iov_len;
      q.skip = left;
      const bool was_empty = queue_.empty();
      queue_.push_back(std::move(q));
      queued_bytes_.fetch_add(total - taken, std::memory_order_relaxed);
      if (was_empty) {
        if (taken == 0) flush_locked();  // more buffers than one call takes: its first try
        request_locked(update, submit);  // the write watch, or the completions of the flush
      }
    }
  }
  if (submit) submit_task();
  return 0;
}

int gy_stream::shutdown(gy_stream_done_cb callback, void* data) {
  bool submit = false;
  {
    stdext::lock_guard lock(mutex_);
    if (shutdown_asked_) {
      errno = EPIPE;
      return -1;
    }
    if (state_ != state::open) {
      errno = ENOTCONN;
      return -1;
    }
    shutdown_asked_ = true;
    shutdown_callback_ = callback;
    shutdown_data_ = data;
    if (write_error_ != 0) {
      shut_ = true;
      if (callback != nullptr) done_.push_back({callback, data, -1, write_error_, gy_callback_write});
    } else {
      finish_shutdown_locked();
    }
    request_locked(update, submit);
  }
  if (submit) submit_task();
  return 0;
}

long long gy_stream::write_some(const iovec* iov, int count) {
  if (!socket_) return writev_without_sigpipe(fd_, iov, count);
  // One buffer needs no message header copied in from us.
  if (count == 1) return ::send(fd_, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT);
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  return ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void gy_stream::flush_locked() {
  while (!queue_.empty()) {
    iovec iov[max_iov];
    int n = 0;
    size_t offered = 0;
    for (auto it = queue_.begin(); it != queue_.end() && n < max_iov; ++it) {
      for (size_t i = it->next; i < it->iov.size() && n < max_iov; ++i) {
        iov[n] = it->iov[i];
        if (i == it->next) {
          iov[n].iov_base = static_cast<char*>(iov[n].iov_base) + it->skip;
          iov[n].iov_len -= it->skip;
        }
        offered += iov[n].iov_len;
        ++n;
      }
    }
    long long taken = offered == 0 ? 0 : write_some(iov, n);
    if (taken < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) fail_writes_locked(errno);
      return;
    }
    queued_bytes_.fetch_sub(static_cast<size_t>(taken), std::memory_order_relaxed);
    auto left = static_cast<size_t>(taken);
    while (!queue_.empty()) {
      queued_write& q = queue_.front();
      while (q.next < q.iov.size()) {
        const size_t rest = q.iov[q.next].iov_len - q.skip;
        if (left < rest) {
          q.skip += left;
          left = 0;
          break;
        }
        left -= rest;
        q.skip = 0;
        ++q.next;
      }
      if (q.next < q.iov.size()) break;
      if (q.callback != nullptr) {
        done_.push_back({q.callback, q.data, static_cast<long long>(q.total), 0, gy_callback_write});
      }
      queue_.pop_front();
    }
    if (static_cast<size_t>(taken) < offered) return;  // the descriptor is full
  }
  finish_shutdown_locked();
}

void gy_stream::fail_writes_locked(int error) {
  write_error_ = error;
  for (const queued_write& q : queue_) {
    if (q.callback != nullptr) done_.push_back({q.callback, q.data, -1, error, gy_callback_write});
  }
  queue_.clear();
  queued_bytes_.store(0, std::memory_order_relaxed);
  if (shutdown_asked_ && !shut_) {
    shut_ = true;
    if (shutdown_callback_ != nullptr) {
      done_.push_back({shutdown_callback_, shutdown_data_, -1, error, gy_callback_write});
    }
  }
}

void gy_stream::finish_shutdown_locked() {
  if (!shutdown_asked_ || shut_ || !queue_.empty()) return;
  shut_ = true;
  const int result = socket_ ? ::shutdown(fd_, SHUT_WR) : -1;
  const int error = socket_ ? (result == 0 ? 0 : errno) : ENOTSOCK;
  if (shutdown_callback_ != nullptr) {
    done_.push_back({shutdown_callback_, shutdown_data_, error == 0 ? 0 : -1, error, gy_callback_write});
  }
}

}  // namespace gyre
