// SPDX-License-Identifier: MIT
#include "files/file_task.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <sstream>

#include "core/debug.h"
#include "files/file_posix.h"
#include "platform/trace.h"
#include "platform/worker_pool.h"

namespace gyre {

file_task::file_task(file_posix* file, file_callback callback, const gy_buf_t& buf, bool write, bool perform_at_pos,
                     long long pos) noexcept
    : file_(file), callback_(callback), buf_(buf), write_(write), perform_at_pos_(perform_at_pos), pos_(pos) {}

namespace {

// Logs a failed transfer under loop_debug as coming from `function` (read_file
// or write_file) at `line`. errno is taken before anything else runs and is
// given back, so the synchronous caller still sees the system call's error.
void report_failure(file_posix* file, const char* function, int line, const gy_buf_t* buf, bool perform_at_pos,
                    long long pos) {
  const int error = errno;
  if (file->loop()->flag() & loop_debug) {
    std::ostringstream message;
    message << function << " error errno " << error << " buf->size " << buf->size << " perform_at_pos "
            << perform_at_pos << " pos " << pos;
    gyre_log(__FILE__, function, line, message);
  }
  errno = error;
}

// The system call itself. A signal handler installed without SA_RESTART
// interrupts it; that is never the caller's failure.
long long transfer_once(int fd, const gy_buf_t* buf, bool write, bool perform_at_pos, long long pos) {
  for (;;) {
    const long long result =
        write ? (perform_at_pos ? ::pwrite(fd, buf->base, buf->size, pos) : ::write(fd, buf->base, buf->size))
              : (perform_at_pos ? ::pread(fd, buf->base, buf->size, pos) : ::read(fd, buf->base, buf->size));
    if (result >= 0 || errno != EINTR) return result;
  }
}

// The blocking form on a non-blocking stream: waits for readiness whenever
// the call would block, and, as a blocking write(2) would, writes on until
// every byte is across or the call fails (the bytes across so far are then
// the result).
long long transfer_waiting(file_posix* file, const gy_buf_t* buf, bool write, bool perform_at_pos, long long pos) {
  gy_buf_t rest = *buf;
  long long done = 0;
  for (;;) {
    const long long result = transfer_once(file->fd(), &rest, write, perform_at_pos, pos);
    if (result > 0 && write && file->is_stream() && static_cast<size_t>(result) < rest.size) {
      done += result;
      rest.base = static_cast<char*>(rest.base) + result;
      rest.size -= static_cast<size_t>(result);
      continue;
    }
    if (result >= 0) return done + result;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !file->is_stream()) return done > 0 ? done : result;
    pollfd ready{file->fd(), static_cast<short>(write ? POLLOUT : POLLIN), 0};
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

long long file_task::read_file(file_posix* file, gy_buf_t* buf, bool perform_at_pos, long long pos) {
  const long long result = transfer_waiting(file, buf, false, perform_at_pos, pos);
  if (result < 0) report_failure(file, __func__, __LINE__, buf, perform_at_pos, pos);
  return result;
}

long long file_task::write_file(file_posix* file, gy_buf_t* buf, bool perform_at_pos, long long pos) {
  const long long result = transfer_waiting(file, buf, true, perform_at_pos, pos);
  if (result < 0) report_failure(file, __func__, __LINE__, buf, perform_at_pos, pos);
  return result;
}

namespace {

// RWF_NOWAIT, or 0 while a test has writes taken without waiting.
std::atomic<int> write_try_flags{RWF_NOWAIT};

}  // namespace

void file_task::take_writes_without_waiting_for_testing(bool take) noexcept {
  write_try_flags.store(take ? 0 : RWF_NOWAIT, std::memory_order_relaxed);
}

long long file_task::refuse_offset(file_posix* file, const gy_buf_t* buf, bool write, long long pos) {
  errno = EINVAL;
  report_failure(file, write ? "write_file" : "read_file", __LINE__, buf, true, pos);
  return -1;
}

bool file_task::try_without_waiting(file_posix* file) {
  const bool write = write_;
  if (!file->may_try_without_waiting(write)) return false;
  iovec iov{buf_.base, buf_.size};
  const auto pos = static_cast<off_t>(pos_);
  const ssize_t done = write ? ::pwritev2(file->fd(), &iov, 1, pos, write_try_flags.load(std::memory_order_relaxed))
                             : ::preadv2(file->fd(), &iov, 1, pos, RWF_NOWAIT);
  if (done < 0 && errno == EOPNOTSUPP) file->refuse_without_waiting(write);
  // A read that finds the end (0 bytes, from a position at or past it) is as
  // final as the blocking call's: only a short count may be the cache's.
  const bool at_end = done == 0 && !write;
  if (done < 0 || (static_cast<size_t>(done) != buf_.size && !at_end)) return false;
  result_ = done;
  step_ = on_loop_thread_complete;
  file->loop()->submit(this);
  return true;
}

bool file_task::try_transfer() {
  auto file = file_.lock();
  if (!file) return true;
  const bool write = write_;
  const long long result = transfer_once(file->fd(), &buf_, write, perform_at_pos_, pos_);
  if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (result < 0) {
    report_failure(file.get(), write ? "write_file" : "read_file", __LINE__, &buf_, perform_at_pos_, pos_);
  }
  result_ = result;
  error_ = result < 0 ? errno : 0;
  step_ = on_loop_thread_complete;
  file->loop()->submit(this);
  return true;
}

void file_task::transfer(file_posix* file) {
  result_ = write_ ? write_file(file, &buf_, perform_at_pos_, pos_) : read_file(file, &buf_, perform_at_pos_, pos_);
  error_ = result_ < 0 ? errno : 0;
}

void file_task::on_worker_thread(void* context) {
  auto* task = static_cast<file_task*>(context);
  auto file = task->file_.lock();
  if (!file) return;
  bool goes_on = false;
  std::vector<stdext::ref_count_ptr<file_task>> batch = file->take_waiting(task, goes_on);
  // Empty when taken by another step with its own, or left to the writer.
  while (!batch.empty()) {
    {
      // Lets the pool run another worker while this one sits in the kernel.
      platform::blocking_scope blocking;
      for (const auto& t : batch) t->transfer(file.get());
    }
    // The batch is this step's task alone: the step may turn into its
    // completion. Another task's step may be running its run() now, so only
    // its own step may change its step_; the others complete through
    // file_completions.
    if (batch.size() == 1 && batch.front().get() == task) {
      task->step_ = on_loop_thread_complete;
      file->loop()->submit(task);
    } else {
      file->loop()->submit(new file_completions(std::move(batch)));
    }
    // The transfers listed meanwhile for the step that goes on wait for it.
    if (!goes_on) return;
    batch = file->take_more(task->write_);
  }
}

void file_task::trace_begin() noexcept {
  auto file = file_.lock();
  if (!file) return;
  const dispatcher& d = file->loop()->dispatcher();
  traced_ = true;
  platform::trace::transfer_begin(reinterpret_cast<uintptr_t>(this), write_, d.id(), d.trace_kind(), buf_.size);
}

void file_task::on_loop_thread_complete(void* context) {
  auto* task = static_cast<file_task*>(context);
  // The slice ends as its completion comes to the loop, also one dropped
  // with its file.
  if (task->traced_) platform::trace::transfer_end(reinterpret_cast<uintptr_t>(task), task->write_);
  auto file = task->file_.lock();
  if (!file) return;
  if (task->perform_at_pos_ && !task->write_) file->read_done();
  if (file->completions().closed()) return;
  const file_callback callback = task->callback_;
  gy_file_opaque* handle = file->opaque();
  // A close may come while the observers run, on another thread.
  file->loop()->dispatcher().dispatch(gy_callback_file, handle, untyped(callback), [&] {
    file->completions().call([&] {
      // After the observers' before-calls, which may change it.
      errno = task->error_;
      callback(handle, task->result_, &task->buf_);
    });
  });
}

void file_completions::run() {
  for (size_t i = 0; i < tasks_.size(); ++i) {
    try {
      file_task::on_loop_thread_complete(tasks_[i].get());
    } catch (...) {
      // As the loop does with the tasks behind a throwing one: the rest run
      // in a later pass rather than being lost.
      if (i + 1 < tasks_.size()) {
        if (const auto file = tasks_[i]->file_.lock()) {
          file->loop()->submit(
              new file_completions({std::make_move_iterator(tasks_.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                                    std::make_move_iterator(tasks_.end())}));
        }
      }
      throw;
    }
  }
}

}  // namespace gyre
