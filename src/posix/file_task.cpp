#include "posix/file_task.h"

#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "debug.h"
#include "linux/worker_pool.h"
#include "linux/trace.h"
#include "posix/file_posix.h"

namespace gyre {

file_task::file_task(file_posix* file, file_callback callback, const gy_buf_t& buf, void (*step)(void*),
                     bool perform_at_pos, long long pos) noexcept
    : file_(file), callback_(callback), buf_(buf), step_(step), perform_at_pos_(perform_at_pos), pos_(pos) {}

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

}  // namespace

long long file_task::read_file(file_posix* file, gy_buf_t* buf, bool perform_at_pos, long long pos) {
  const long long result =
      perform_at_pos ? ::pread(file->fd(), buf->base, buf->size, pos) : ::read(file->fd(), buf->base, buf->size);
  if (result < 0) report_failure(file, __func__, __LINE__, buf, perform_at_pos, pos);
  return result;
}

long long file_task::write_file(file_posix* file, gy_buf_t* buf, bool perform_at_pos, long long pos) {
  const long long result =
      perform_at_pos ? ::pwrite(file->fd(), buf->base, buf->size, pos) : ::write(file->fd(), buf->base, buf->size);
  if (result < 0) report_failure(file, __func__, __LINE__, buf, perform_at_pos, pos);
  return result;
}

void file_task::on_worker_thread(void* context, long long (*transfer)(file_posix*, gy_buf_t*, bool, long long)) {
  auto* task = static_cast<file_task*>(context);
  auto file = task->file_.lock();
  if (!file) return;
  {
    // Lets the pool run another worker while this one sits in the kernel.
    platform::blocking_scope blocking;
    task->result_ = transfer(file.get(), &task->buf_, task->perform_at_pos_, task->pos_);
    task->error_ = task->result_ < 0 ? errno : 0;
  }
  task->step_ = on_loop_thread_complete;
  file->loop()->submit(task);
}

void file_task::on_worker_thread_read(void* context) { on_worker_thread(context, read_file); }

void file_task::on_worker_thread_write(void* context) { on_worker_thread(context, write_file); }

void file_task::trace_begin(bool write) noexcept {
  auto file = file_.lock();
  if (!file) return;
  const dispatcher& d = file->loop()->dispatcher();
  traced_ = true;
  write_ = write;
  platform::trace::transfer_begin(reinterpret_cast<uintptr_t>(this), write, d.id(), d.trace_kind(), buf_.size);
}

void file_task::on_loop_thread_complete(void* context) {
  auto* task = static_cast<file_task*>(context);
  // The slice ends as its completion comes to the loop, also one dropped
  // with its file.
  if (task->traced_) platform::trace::transfer_end(reinterpret_cast<uintptr_t>(task), task->write_);
  auto file = task->file_.lock();
  if (!file || file->completions().closed()) return;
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

}  // namespace gyre
