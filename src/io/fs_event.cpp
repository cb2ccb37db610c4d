// SPDX-License-Identifier: MIT
#include "io/fs_event.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace gyre {
namespace {

constexpr uint32_t watched =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

int change_bits(uint32_t mask) noexcept {
  int bits = 0;
  if (mask & IN_CREATE) bits |= fs_event_created;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) bits |= fs_event_deleted;
  if (mask & IN_MODIFY) bits |= fs_event_modified;
  if (mask & IN_ATTRIB) bits |= fs_event_attrib;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) bits |= fs_event_moved;
  if (mask & IN_Q_OVERFLOW) bits |= fs_event_overflow;
  if (bits != 0 && (mask & IN_ISDIR)) bits |= fs_event_directory;
  return bits;
}

// The record at `at` of a read batch; its name is NUL-padded.
const inotify_event* event_at(const char* at) noexcept { return reinterpret_cast<const inotify_event*>(at); }

}  // namespace

stdext::ref_count_ptr<gy_fs_event> gy_fs_event::create(gy_loop* loop, const char* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return {};
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return {};
  stdext::ref_count_ptr<gy_fs_event> self;
  try {
    self = stdext::ref_count_ptr<gy_fs_event>(new gy_fs_event(fd));
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::inotify_add_watch(fd, path, watched) >= 0) {
    self->watch_ = stdext::ref_count_ptr<gy_watch>(gy_watch::create(loop, fd, watch_readable));
    if (self->watch_) return self;
  }
  const int error = errno;
  self.reset();  // closes the instance
  errno = error;
  return {};
}

gy_fs_event::~gy_fs_event() { ::close(fd_); }

int gy_fs_event::start(callback_type callback, void* data) {
  {
    stdext::lock_guard lock(mutex_);
    callback_ = callback;
    data_ = data;
    active_ = true;
  }
  if (watch_->start_client(this) == 0) return 0;
  const int error = errno;
  stdext::lock_guard lock(mutex_);
  active_ = false;
  errno = error;
  return -1;
}

void gy_fs_event::stop() {
  {
    stdext::lock_guard lock(mutex_);
    active_ = false;  // a batch under way on another thread ends at its next change
  }
  watch_->stop();
}

void gy_fs_event::set_data(void* data) {
  stdext::lock_guard lock(mutex_);
  data_ = data;
}

void* gy_fs_event::data() {
  stdext::lock_guard lock(mutex_);
  return data_;
}

void gy_fs_event::on_watch(gy_loop& loop, int) {
  // Room for dozens of records of the longest names; more wait for the next
  // call, as the descriptor stays ready.
  alignas(inotify_event) char batch[16 * 1024];
  const ssize_t n = ::read(fd_, batch, sizeof batch);
  if (n <= 0) return;
  // A callback may free the watch: it lives until the batch is told.
  const stdext::ref_count_ptr<gy_fs_event> keep(this);
  const char* end = batch + n;
  for (const char* at = batch; at < end;) {
    const inotify_event* e = event_at(at);
    at += sizeof(inotify_event) + e->len;
    const int changes = change_bits(e->mask);
    if (changes == 0) continue;  // IN_IGNORED: the watch is gone with its path
    if ((e->mask & IN_MOVED_FROM) && at == end) {
      // A rename's second half is queued right behind its first: when the
      // first ends the batch, the record moves to the front and the rest of
      // the queue is read behind it.
      const size_t length = sizeof(inotify_event) + e->len;
      std::memmove(batch, e, length);
      const ssize_t more = ::read(fd_, batch + length, sizeof batch - length);
      e = event_at(batch);
      at = batch + length;
      end = at + (more > 0 ? more : 0);
    }
    const char* name = e->len != 0 ? e->name : nullptr;
    const char* new_name = nullptr;
    if (e->mask & IN_MOVED_FROM) {
      if (at < end) {
        const inotify_event* next = event_at(at);
        if ((next->mask & IN_MOVED_TO) && next->cookie == e->cookie) {
          new_name = next->len != 0 ? next->name : nullptr;
          at += sizeof(inotify_event) + next->len;
        }
      }
    } else if (e->mask & IN_MOVED_TO) {
      new_name = name;  // moved in from outside the watch
      name = nullptr;
    }
    if (!tell(loop, changes, name, new_name)) return;
  }
}

bool gy_fs_event::tell(gy_loop& loop, int changes, const char* name, const char* new_name) {
  callback_type callback;
  void* data;
  {
    stdext::lock_guard lock(mutex_);
    if (!active_) return false;
    callback = callback_;
    data = data_;
  }
  gy_fs_event_opaque* const handle = opaque();
  loop.dispatcher().dispatch(gy_callback_fs_event, handle, untyped(callback),
                             [=] { callback(handle, changes, name, new_name, data); });
  return true;
}

}  // namespace gyre
