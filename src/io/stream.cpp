// SPDX-License-Identifier: MIT
// A stream: made, read, watched and served on its loop; its writes and
// shut-down are in stream_write.cpp.
#include "io/stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "io/tcp_options.h"
#include "linux/readiness.h"

namespace gyre {
namespace {

constexpr size_t lent_size = 64 * 1024;
// Reads per readiness: a stream that always has data leaves the loop's other
// work its turn after this many. That relies on the watch being
// level-triggered: what a pass leaves unread is told again by the next wait.
// An edge-triggered watch was tried and measured no cheaper per request (the
// wait is a few percent of the kernel's time on a small request-response),
// while a pass stopped short of EAGAIN would have to serve itself again.
constexpr int reads_per_pass = 16;

// A serve() asked for from outside the loop's thread or queue.
class stream_task final : public gy_task {
 public:
  explicit stream_task(gy_stream* stream) noexcept : stream_(stream) {}
  void run() override { stream_->kick(gy_stream::update); }

 private:
  const stdext::ref_count_ptr<gy_stream> stream_;
};

}  // namespace

auto& gy_stream::peers() {
  static auto* const list = new platform::fork_peers<gy_stream, &gy_stream::mutex_>(platform::fork_rank::streams);
  return *list;
}

// Made as the library loads (fork_guard.h).
const bool gy_stream::peers_made_ = (peers(), true);

gy_stream::gy_stream(gy_loop* loop, int fd, bool socket, state initial) noexcept
    : loop_(loop), fd_(fd), socket_(socket), state_(initial) {
  peers().join(*this);
}

gy_stream::~gy_stream() {
  peers().leave(*this);
  if (timer_fd_ >= 0) ::close(timer_fd_);
  ::close(fd_);
}

stdext::ref_count_ptr<gy_stream> gy_stream::adopt(gy_loop* loop, int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    errno = EBADF;
    return nullptr;
  }
  // Refused here rather than at the first read: a regular file never waits.
  if (const int error = platform::readiness_service::probe(fd)) {
    errno = error;
    return nullptr;
  }
  stdext::ref_count_ptr<gy_stream> stream(new gy_stream(loop, fd, S_ISSOCK(st.st_mode), state::open));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return stream;
}

stdext::ref_count_ptr<gy_stream> gy_stream::accepted(gy_loop* loop, int fd) {
  return stdext::ref_count_ptr<gy_stream>(new gy_stream(loop, fd, true, state::open));
}

stdext::ref_count_ptr<gy_stream> gy_stream::connect(gy_loop* loop, const sockaddr* addr, size_t addrlen,
                                                    unsigned long long timeout, gy_stream_done_cb callback,
                                                    void* data) {
  const int fd = stream_socket(addr, addrlen);
  if (fd < 0) return nullptr;
  int timer = -1;
  if (timeout != 0) {
    timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return nullptr;
    }
    itimerspec deadline{};
    deadline.it_value.tv_sec = static_cast<time_t>(timeout / 1000);
    deadline.it_value.tv_nsec = static_cast<long>(timeout % 1000) * 1000000;
    ::timerfd_settime(timer, 0, &deadline, nullptr);
  }
  gy_stream* raw;
  try {
    raw = new gy_stream(loop, fd, true, state::connecting);
  } catch (const std::bad_alloc&) {
    if (timer >= 0) ::close(timer);
    ::close(fd);
    throw;
  }
  stdext::ref_count_ptr<gy_stream> stream(raw);
  stream->timer_fd_ = timer;
  const int result = ::connect(fd, addr, static_cast<socklen_t>(addrlen));
  const int error = result == 0 ? 0 : errno;
  bool submit = false;
  {
    stdext::lock_guard lock(stream->mutex_);
    stream->connect_callback_ = callback;
    stream->connect_data_ = data;
    // Every result, an immediate one too, reaches the callback on the loop;
    // the watches for the one to come are started there.
    if (error != EINPROGRESS) stream->finish_connect_locked(error);
    stream->request_locked(update, submit);
  }
  if (submit) stream->submit_task();
  return stream;
}

void gy_stream::free() {
  {
    stdext::lock_guard lock(mutex_);
    freed_ = true;
    reading_ = false;
    queue_.clear();
    queued_bytes_.store(0, std::memory_order_relaxed);
    done_.clear();
    wait_not_serving_locked();
  }
  // No other thread serves from now on (a kick sees freed_), so the watches
  // are ours to stop; a stop waits for a watch's callback on another thread.
  for (auto* watch : {&io_watch_, &deadline_watch_}) {
    if (*watch) (*watch)->stop();
  }
  release();
}

bool gy_stream::freed() {
  stdext::lock_guard lock(mutex_);
  return freed_;
}

int gy_stream::read_start(gy_stream_alloc_cb alloc, gy_stream_read_cb callback) {
  if (loop_.expired()) {
    errno = ESHUTDOWN;
    return -1;
  }
  bool submit = false;
  {
    stdext::lock_guard lock(mutex_);
    alloc_ = alloc;
    read_ = callback;
    if (!reading_) {
      reading_ = true;
      request_locked(update, submit);
    }
  }
  if (submit) submit_task();
  return 0;
}

void gy_stream::read_stop() {
  bool submit = false;
  {
    stdext::lock_guard lock(mutex_);
    if (!reading_) return;
    reading_ = false;
    request_locked(update, submit);  // to stop the watch
    wait_not_serving_locked();
  }
  if (submit) submit_task();
}

void gy_stream::finish_connect_locked(int error) {
  state_ = error == 0 ? state::open : state::failed;
  if (connect_callback_ != nullptr) {
    done_.push_back({connect_callback_, connect_data_, error == 0 ? 0 : -1, error, gy_callback_connection});
  }
  connect_callback_ = nullptr;
}

void gy_stream::request_locked(unsigned bits, bool& submit) {
  pending_ |= bits;
  if (busy_ || task_queued_) return;  // the serving thread, or the task, sees pending_
  task_queued_ = true;
  submit = true;
}

void gy_stream::submit_task() {
  if (const auto loop = loop_.lock()) loop->submit(new stream_task(this));
}

void gy_stream::wait_not_serving_locked() {
  const std::thread::id me = std::this_thread::get_id();
  ++idle_waiters_;
  idle_.wait(mutex_, [&]() GYRE_REQUIRES(mutex_) { return !busy_ || busy_thread_ == me; });
  --idle_waiters_;
}

void gy_stream::end_serving_locked() {
  busy_ = false;
  busy_thread_ = {};
  // The condition variable takes a lock of its own to notify: not for
  // every event when nobody waits.
  if (idle_waiters_ != 0) idle_.notify_all();
}

void gy_stream::kick(unsigned bits) {
  if (const auto loop = loop_.lock()) kick(*loop, bits);
}

void gy_stream::kick(gy_loop& loop, unsigned bits) {
  const stdext::ref_count_ptr<gy_stream> self(this);
  unsigned work;
  {
    stdext::lock_guard lock(mutex_);
    if (bits & update) task_queued_ = false;
    pending_ |= bits;
    if (busy_ || freed_) return;
    busy_ = true;
    busy_thread_ = std::this_thread::get_id();
    work = pending_;
    pending_ = 0;
  }
  // A callback that threw leaves the rest of the work to a task.
  const auto leave = [this] {
    bool submit = false;
    {
      stdext::lock_guard lock(mutex_);
      end_serving_locked();
      if (pending_ != 0 && !freed_) request_locked(0, submit);
    }
    if (submit) submit_task();
  };
  for (;;) {
    try {
      serve(&loop, work);
      watch_wants want;
      {
        stdext::lock_guard lock(mutex_);
        if (freed_) {
          end_serving_locked();
          return;
        }
        want = wants_locked();
        // The usual case, the watches as they should be: the work left is
        // taken, or the serving ended, under the lock that found it so.
        if (want.met(io_on_, deadline_on_)) {
          work = pending_;
          pending_ = 0;
          if (work == 0) {
            end_serving_locked();
            return;
          }
          continue;
        }
      }
      update_watches(&loop, want);
    } catch (...) {
      leave();
      throw;
    }
    stdext::lock_guard lock(mutex_);
    work = pending_;
    pending_ = 0;
    if (work == 0 || freed_) {
      end_serving_locked();
      return;
    }
  }
}

void gy_stream::serve(gy_loop* loop, unsigned work) {
  {
    stdext::lock_guard lock(mutex_);
    if (state_ == state::connecting) {
      if (work & writable) {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        finish_connect_locked(error);
      } else if (work & deadline) {
        finish_connect_locked(ETIMEDOUT);
      }
    } else if (state_ == state::open && (work & writable)) {
      flush_locked();
    }
    // Swapped, not moved: both keep their room, so a write's completion
    // costs no allocation once the stream has told one.
    if (!freed_) telling_.swap(done_);
  }
  tell_completions(loop);
  if (work & readable) serve_reads(loop);
}

void gy_stream::serve_reads(gy_loop* loop) {
  gy_stream_opaque* const handle = opaque();
  for (int pass = 0; pass < reads_per_pass; ++pass) {
    gy_stream_alloc_cb alloc;
    gy_stream_read_cb callback;
    {
      stdext::lock_guard lock(mutex_);
      if (freed_ || !reading_ || state_ != state::open) return;
      alloc = alloc_;
      callback = read_;
    }
    gy_buf_t buf{};
    long long n = -1;
    int error = 0;
    const auto read_once = [&] {
      if (buf.size == 0) {
        error = ENOBUFS;
        return;
      }
      // A socket's recv is the shorter way into the kernel: no file-level
      // checks or notifications on the way to the socket's own read.
      do {
        n = socket_ ? ::recv(fd_, buf.base, buf.size, 0) : ::read(fd_, buf.base, buf.size);
      } while (n < 0 && errno == EINTR);
      error = n < 0 ? errno : 0;
    };
    // The end of the stream and an error end the reading: the callback may
    // start it again.
    const auto end_reading = [&] {
      if (n > 0 || error == EAGAIN || error == EWOULDBLOCK) return;
      stdext::lock_guard lock(mutex_);
      reading_ = false;
    };
    if (alloc != nullptr) {
      loop->dispatcher().dispatch(gy_callback_read, handle, untyped(callback), [&] {
        alloc(handle, lent_size, &buf);
        read_once();
        end_reading();
        errno = error;
        callback(handle, n, &buf);
      });
    } else {
      if (!lent_) lent_.reset(new char[lent_size]);
      buf = {lent_.get(), lent_size, nullptr};
      read_once();
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      end_reading();
      loop->dispatcher().dispatch(gy_callback_read, handle, untyped(callback), [&] {
        errno = error;
        callback(handle, n, &buf);
      });
    }
    // A short read emptied the descriptor; the next readiness brings more.
    if (n <= 0 || static_cast<size_t>(n) < buf.size) return;
  }
}

void gy_stream::tell_completions(gy_loop* loop) {
  gy_stream_opaque* const handle = opaque();
  for (size_t i = 0; i < telling_.size(); ++i) {
    // The serve took them under the lock that found the stream not freed;
    // a callback may have freed it since.
    if (i > 0 && freed()) break;
    const completion& c = telling_[i];
    try {
      loop->dispatcher().dispatch(c.kind, handle, untyped(c.callback), [&] {
        errno = c.error;
        c.callback(handle, c.result, c.data);
      });
    } catch (...) {
      // A callback that throws loses none of the others: they are told
      // at the next serve, before any that came since.
      {
        stdext::lock_guard lock(mutex_);
        done_.insert(done_.begin(), telling_.begin() + static_cast<std::ptrdiff_t>(i) + 1, telling_.end());
        pending_ |= update;
      }
      telling_.clear();
      throw;
    }
  }
  telling_.clear();
}

gy_stream::watch_wants gy_stream::wants_locked() const {
  const bool connecting = state_ == state::connecting;
  const bool open = state_ == state::open;
  return {(reading_ && open ? watch_readable : 0) | (connecting || (open && !queue_.empty()) ? watch_writable : 0),
          connecting && timer_fd_ >= 0 ? watch_readable : 0, !connecting && timer_fd_ >= 0};
}

bool gy_stream::watch_wants::met(int io_on, int deadline_on) const {
  return io == io_on && deadline == deadline_on && !drop_deadline;
}

void gy_stream::update_watches(gy_loop* loop, watch_wants want) {
  // What the watch could not take on fails: a side it waited for already
  // goes on.
  const int was = io_on_;
  if (!set_watch(loop, io_watch_, io_on_, want.io, fd_, io_side_)) {
    const int error = errno;
    const int failed = want.io & ~was;
    if (failed & watch_writable) {
      stdext::lock_guard lock(mutex_);
      if (state_ == state::connecting) {
        finish_connect_locked(error);
      } else {
        fail_writes_locked(error);
      }
      pending_ |= update;  // to tell them
    }
    if (failed & watch_readable) {
      gy_stream_read_cb callback;
      {
        stdext::lock_guard lock(mutex_);
        reading_ = false;
        callback = read_;
      }
      gy_stream_opaque* const handle = opaque();
      loop->dispatcher().dispatch(gy_callback_read, handle, untyped(callback), [&] {
        const gy_buf_t none{};
        errno = error;
        callback(handle, -1, &none);
      });
    }
  }
  set_watch(loop, deadline_watch_, deadline_on_, want.deadline, timer_fd_, deadline_side_);
  if (want.drop_deadline) {
    // The connect is over: its deadline's descriptor goes, its watch stopped.
    deadline_watch_.reset();
    ::close(std::exchange(timer_fd_, -1));
  }
}

bool gy_stream::set_watch(gy_loop* loop, stdext::ref_count_ptr<gy_watch>& watch, int& on, int want, int fd,
                          watch_client& client) {
  if (want == on) return true;
  if (want == 0) {
    watch->stop();
    on = 0;
    return true;
  }
  // Running out of memory here is the stream's failure, told to its
  // callbacks, never an exception out of the loop's pass.
  try {
    if (!watch) {
      gy_watch* made = gy_watch::create(loop, fd, want);
      if (made == nullptr) return false;
      watch = stdext::ref_count_ptr<gy_watch>(made);
    } else if (watch->set_events(want) != 0) {
      return false;
    }
    if (on == 0 && watch->start_client(&client) != 0) return false;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return false;
  }
  on = want;
  return true;
}

}  // namespace gyre
