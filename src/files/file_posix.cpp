// SPDX-License-Identifier: MIT
#include "files/file_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "core/debug.h"
#include "files/file_task.h"
#include "platform/trace.h"

namespace gyre {

int file_posix::open_flags(int flags) noexcept {
  int result = O_RDONLY;
  if ((flags & (file_flag_read | file_flag_write)) == (file_flag_read | file_flag_write)) {
    result = O_RDWR;
  } else if (flags & file_flag_write) {
    result = O_WRONLY;
  }
  if (flags & file_flag_append) result |= O_APPEND;
  if (flags & file_flag_create) result |= O_CREAT;
  if (flags & file_flag_excl) result |= O_EXCL;
  if (flags & file_flag_trunc) result |= O_TRUNC;
  return result;
}

gy_file* file_posix::create_file(const char* path, int flags, gy_loop* loop) {
  // Handing open(2) a null path is undefined, so it is refused here.
  int fd = -1;
  if (path == nullptr) {
    errno = EFAULT;
  } else {
    fd = ::open(path, open_flags(flags), 0644);
  }
  if (fd == -1) {
    const int error = errno;
    GYRE_DEBUG_LOG(loop->flag(), true, "failed to open " << (path ? path : "(null)") << " errno " << error);
    return nullptr;
  }
  try {
    stdext::ref_count_ptr<file_stream> stream;
    struct stat record = {};
    if (::fstat(fd, &record) == 0 &&
        (S_ISFIFO(record.st_mode) || S_ISSOCK(record.st_mode) || S_ISCHR(record.st_mode)) &&
        platform::readiness_service::probe(fd) == 0) {
      // Our own open file description: the flag is seen by nobody else.
      const int status = ::fcntl(fd, F_GETFL);
      if (status != -1 && ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0) {
        stream = stdext::ref_count_ptr<file_stream>(new file_stream(fd));
      }
    }
    return new file_posix(fd, loop, (flags & file_flag_append) != 0, std::move(stream));
  } catch (...) {
    ::close(fd);  // out of memory: the file that could not be made owns nothing
    throw;
  }
}

file_posix::file_posix(int fd, gy_loop* loop, bool append, stdext::ref_count_ptr<file_stream> stream) noexcept
    : fd_(fd), loop_(loop), append_(append), stream_(std::move(stream)) {}

file_posix::~file_posix() {
  if (fd_ != -1) ::close(fd_);
  if (gy_fiber* fiber = fiber_.load(std::memory_order_acquire)) fiber->release();
}

void file_posix::set_data(void* data) { data_.exchange(data); }

void* file_posix::data() { return data_.load(std::memory_order_acquire); }

long long file_posix::file_size() {
  struct stat record = {};
  if (::fstat(fd_, &record) != 0) {
    const int error = errno;
    GYRE_DEBUG_LOG(loop_->flag(), true, "call fstat error, errno " << error);
    errno = error;
  }
  return record.st_size;
}

long long file_posix::file_seek(long long offset, gy_file_seek_whence whence) {
  static constexpr int origins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  const auto index = static_cast<unsigned>(whence);
  if (index >= 3) {
    errno = EINVAL;
    return -1;
  }
  return ::lseek(fd_, offset, origins[index]);
}

long long file_posix::file_read(file_callback callback, gy_buf_t* buf) {
  if (callback == nullptr) return file_task::read_file(this, buf, false, 0);
  return start_transfer(callback, buf, false, 0, false);
}

long long file_posix::file_write(file_callback callback, gy_buf_t* buf) {
  if (callback == nullptr) return file_task::write_file(this, buf, false, 0);
  return start_transfer(callback, buf, false, 0, true);
}

long long file_posix::file_pread(file_callback callback, gy_buf_t* buf, long long pos) {
  if (pos < 0) return file_task::refuse_offset(this, buf, false, pos);
  if (callback == nullptr) return file_task::read_file(this, buf, true, pos);
  return start_transfer(callback, buf, true, pos, false);
}

long long file_posix::file_pwrite(file_callback callback, gy_buf_t* buf, long long pos) {
  if (pos < 0) return file_task::refuse_offset(this, buf, true, pos);
  if (callback == nullptr) return file_task::write_file(this, buf, true, pos);
  return start_transfer(callback, buf, true, pos, true);
}

int file_posix::file_close() {
  completions_.close();
  if (stream_) stream_->close();
  if (gy_fiber* fiber = fiber_.load(std::memory_order_acquire)) fiber->wait(-1);
  const int result = ::close(fd_);
  fd_ = -1;
  return result;
}

bool file_posix::may_try_without_waiting(bool write) {
  if ((refused_.load(std::memory_order_relaxed) & (write ? 2 : 1)) != 0) return false;
  if (!write) return true;
  // Positioned writes land in the order they were started only if a later
  // one made at once finds every earlier one made.
  stdext::lock_guard lock(waiting_mutex_);
  return !writer_ && writes_waiting_ == 0;
}

gy_fiber* file_posix::worker_fiber() {
  gy_fiber* fiber = fiber_.load(std::memory_order_acquire);
  if (fiber != nullptr) return fiber;
  auto made = gy_fiber::create_fiber(loop_concurrent);
  if (fiber_.compare_exchange_strong(fiber, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return made.detach();
  }
  return fiber;  // another thread's fiber won; ours goes with `made`
}

long long file_posix::start_transfer(file_callback callback, gy_buf_t* buf, bool perform_at_pos, long long pos,
                                     bool write) {
  // A transfer at the file position on a stream waits for readiness; a
  // positioned one fails at once (ESPIPE), and a worker does that. The fiber
  // first: should making it fail, no task is left behind.
  const bool waits = stream_ && !perform_at_pos;
  gy_fiber* fiber = waits ? nullptr : worker_fiber();
  auto* task = new file_task(this, callback, *buf, write, perform_at_pos, pos);
  if (platform::trace::enabled()) [[unlikely]]
    task->trace_begin();
  if (waits && stream_->enqueue(task, write)) return 0;
  const int reads_in_flight =
      perform_at_pos && !write ? reads_in_flight_.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
  // Cached data costs no hop: a positional transfer is tried at once without
  // waiting, which an appending descriptor (where the position is ignored,
  // so a repeat would append twice) never is.
  if (perform_at_pos && !append_) {
    if (!write && share_with_reader(task, reads_in_flight, fiber)) return 0;
    if (task->try_without_waiting(this)) return 0;
  }
  // Held until posted: once listed, a worker step of an earlier transfer may
  // take it, make it and complete it before it is posted.
  const stdext::ref_count_ptr<file_task> hold(task);
  if (fiber == nullptr) fiber = worker_fiber();
  {
    stdext::lock_guard lock(waiting_mutex_);
    waiting_.push_back(hold);
    if (write) ++writes_waiting_;
    // The writer takes it with a later batch: a step of its own would only
    // wake a worker to find that out.
    if (write && writer_) return 0;
  }
  fiber->post(task);
  return 0;
}

namespace {

// Enough to hand several completions back in one submission, few enough that
// a burst of reads still spreads over several workers and that a writer hands
// back its first completions soon.
constexpr size_t batch_limit = 4;
// Reads whose completions have not yet run, from which a worker copies some
// of them beside the starting thread: two cores copying beat one. Above what
// a loop starts in one pass from a worker's batch of completions (a copy that
// waits for its writes), so that a loop with time to spare keeps the try
// without a hop.
constexpr int share_from = 2 * static_cast<int>(batch_limit);

// Moves the oldest `limit` transfers of `waiting` in the direction `write`,
// and `own` wherever it is, into the result, in order. Erased in place, so
// that the array keeps its room and a transfer allocates nothing on the
// starting thread but its task.
std::vector<stdext::ref_count_ptr<file_task>> take(std::vector<stdext::ref_count_ptr<file_task>>& waiting, bool write,
                                                   const file_task* own) {
  std::vector<stdext::ref_count_ptr<file_task>> taken;
  taken.reserve(batch_limit + 1);
  size_t kept = 0;
  for (auto& entry : waiting) {
    if ((entry->is_write() == write && taken.size() < batch_limit) || entry.get() == own) {
      entry->taken = true;
      taken.push_back(std::move(entry));
    } else {
      waiting[kept++] = std::move(entry);
    }
  }
  waiting.resize(kept);
  return taken;
}

}  // namespace

bool file_posix::share_with_reader(file_task* task, int in_flight, gy_fiber* fiber) {
  // Held until posted, as in start_transfer; made only once it is listed, as
  // a task no reference ever held is still the caller's.
  stdext::ref_count_ptr<file_task> hold;
  bool post = false;
  {
    stdext::lock_guard lock(waiting_mutex_);
    if (reader_) {
      // The reader takes it with a later batch; a batch's worth waiting
      // keeps it busy, the rest are the starting thread's.
      if (waiting_.size() >= batch_limit) return false;
    } else if (in_flight < share_from) {
      return false;
    } else {
      post = true;  // its step becomes the reader
    }
    hold = stdext::ref_count_ptr<file_task>(task);
    waiting_.push_back(hold);
  }
  if (post) fiber->post(task);
  return true;
}

std::vector<stdext::ref_count_ptr<file_task>> file_posix::take_waiting(file_task* task, bool& goes_on) {
  stdext::lock_guard lock(waiting_mutex_);
  goes_on = false;
  if (task->taken) return {};
  bool& going_on = task->is_write() ? writer_ : reader_;
  if (task->is_write() && going_on) return {};  // the writer takes it with a later batch
  if (!going_on) going_on = goes_on = true;
  // The writer takes the oldest first, its own in its turn: writes at the
  // file position land in the order they were started.
  if (!task->is_write()) return take(waiting_, false, task);
  auto taken = take(waiting_, true, nullptr);
  writes_waiting_ -= taken.size();
  return taken;
}

std::vector<stdext::ref_count_ptr<file_task>> file_posix::take_more(bool write) {
  stdext::lock_guard lock(waiting_mutex_);
  auto taken = take(waiting_, write, nullptr);
  if (write) writes_waiting_ -= taken.size();
  // Cleared under the lock that listing looks at it under: a transfer listed
  // for the step before this is taken here, one listed after finds it gone.
  if (taken.empty()) (write ? writer_ : reader_) = false;
  return taken;
}

}  // namespace gyre
