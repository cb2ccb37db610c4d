// SPDX-License-Identifier: MIT
#include "files/fs_request.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "core/debug.h"
#include "core/gy_fiber.h"
#include "files/file_posix.h"
#include "platform/worker_pool.h"

namespace gyre {

namespace {

// The states of a request's `state` word.
enum : int { queued = 0, started = 1, cancelled = 2 };

std::atomic_ref<int> state_of(gy_fs_req* req) noexcept { return std::atomic_ref<int>(req->state); }

// Retries `call` while a signal interrupts it.
template <class Call>
long long again(Call&& call) {
  for (;;) {
    const long long result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

long long to_ns(const timespec& t) noexcept { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

void fill(gy_fs_stat_t& out, const struct stat& s) noexcept {
  out.size = static_cast<unsigned long long>(s.st_size);
  out.blocks = static_cast<unsigned long long>(s.st_blocks);
  out.ino = s.st_ino;
  out.dev = s.st_dev;
  out.rdev = s.st_rdev;
  out.nlink = s.st_nlink;
  out.mode = s.st_mode;
  out.uid = s.st_uid;
  out.gid = s.st_gid;
  out.atime_ns = to_ns(s.st_atim);
  out.mtime_ns = to_ns(s.st_mtim);
  out.ctime_ns = to_ns(s.st_ctim);
}

long long stat_into(gy_fs_req* out, int result, const struct stat& s) noexcept {
  if (result == 0 && out != nullptr) fill(out->stat, s);
  return result;
}

timespec from_ns(long long ns) noexcept {
  long long sec = ns / 1000000000LL, rest = ns % 1000000000LL;
  if (rest < 0) {
    rest += 1000000000LL;
    --sec;
  }
  return {static_cast<time_t>(sec), static_cast<long>(rest)};
}

// The file systems refuse the kernel's copy: the bytes go through memory.
bool refused(int error) noexcept {
  return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS || error == EBADF ||
         error == ETXTBSY;
}

// Waits until `fd` takes more, when it is non-blocking and full.
bool wait_writable(int fd) {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  pollfd ready{fd, POLLOUT, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
  return true;
}

// Moves up to `size` bytes from `in` at `pos` to `out` (at `out_pos`, or at
// its position when negative) with `kernel(pos, out_pos, n)`, and through a
// buffer once the kernel refuses; on until `size` or the end of `in`. The
// count, or -1 with errno when nothing went across.
template <class Kernel>
long long move_bytes(int in, long long pos, int out, long long out_pos, long long size, Kernel&& kernel) {
  long long done = 0;
  bool by_kernel = true;
  std::unique_ptr<char[]> buffer;
  constexpr size_t buffer_size = 256 << 10;
  while (done < size) {
    const auto want = static_cast<size_t>(std::min<long long>(size - done, 1LL << 30));
    long long n;
    if (by_kernel) {
      n = kernel(pos + done, out_pos < 0 ? -1 : out_pos + done, want);
      if (n < 0 && refused(errno) && done == 0) {
        by_kernel = false;
        continue;
      }
    } else {
      if (!buffer) buffer.reset(new char[buffer_size]);
      n = again([&] { return ::pread(in, buffer.get(), std::min(want, buffer_size), pos + done); });
      for (long long written = 0; n > 0 && written < n;) {
        const char* from = buffer.get() + written;
        const auto rest = static_cast<size_t>(n - written);
        const long long w = again([&] {
          return out_pos < 0 ? ::write(out, from, rest) : ::pwrite(out, from, rest, out_pos + done + written);
        });
        if (w < 0 && wait_writable(out)) continue;
        if (w <= 0) {
          n = written > 0 ? written : w;
          break;
        }
        written += w;
      }
    }
    if (n < 0 && by_kernel && wait_writable(out)) continue;
    if (n <= 0) return done > 0 || n == 0 ? done : n;
    done += n;
  }
  return done;
}

const char* op_name(fs_op op) noexcept {
  static const char* const names[] = {"stat",    "lstat",      "rename",  "unlink",    "mkdir",     "rmdir",
                                      "chmod",   "truncate",   "symlink", "utimes",    "readlink",  "opendir",
                                      "readdir", "fstat",      "fsync",   "fdatasync", "ftruncate", "preadv",
                                      "pwritev", "copy_range", "sendfile"};
  return names[static_cast<int>(op)];
}

long long perform(const fs_args& a, gy_fs_req* out) {
  struct stat s = {};
  const auto mode = static_cast<mode_t>(a.n1);
  switch (a.op) {
    case fs_op::stat:
      return stat_into(out, ::stat(a.path, &s), s);
    case fs_op::lstat:
      return stat_into(out, ::lstat(a.path, &s), s);
    case fs_op::rename:
      return ::rename(a.path, a.path2);
    case fs_op::unlink:
      return ::unlink(a.path);
    case fs_op::mkdir:
      return ::mkdir(a.path, mode);
    case fs_op::rmdir:
      return ::rmdir(a.path);
    case fs_op::chmod:
      return ::chmod(a.path, mode);
    case fs_op::truncate:
      return again([&] { return ::truncate(a.path, a.n1); });
    case fs_op::symlink:
      return ::symlink(a.path2, a.path);
    case fs_op::utimes: {
      const timespec times[2] = {from_ns(a.n1), from_ns(a.n2)};
      return ::utimensat(AT_FDCWD, a.path, times, 0);
    }
    case fs_op::readlink: {
      const ssize_t n = ::readlink(a.path, static_cast<char*>(a.buf.base), a.buf.size);
      if (n >= 0 && static_cast<size_t>(n) < a.buf.size) static_cast<char*>(a.buf.base)[n] = '\0';
      return n;
    }
    case fs_op::opendir: {
      DIR* dir = ::opendir(a.path);
      if (dir == nullptr) return -1;
      auto* made = new (std::nothrow) fs_dir(dir, a.loop);
      if (made == nullptr) {
        ::closedir(dir);
        errno = ENOMEM;
        return -1;
      }
      made->add_ref();
      out->dir = made->opaque();
      return 0;
    }
    case fs_op::readdir:
      return a.dir->read(out);
    case fs_op::fstat:
      return stat_into(out, ::fstat(a.file->fd(), &s), s);
    case fs_op::fsync:
      return again([&] { return ::fsync(a.file->fd()); });
    case fs_op::fdatasync:
      return again([&] { return ::fdatasync(a.file->fd()); });
    case fs_op::ftruncate:
      return again([&] { return ::ftruncate(a.file->fd(), a.n1); });
    case fs_op::preadv:
      return again([&] { return ::preadv(a.file->fd(), a.iov, a.iov_count, a.n1); });
    case fs_op::pwritev:
      return again([&] { return ::pwritev(a.file->fd(), a.iov, a.iov_count, a.n1); });
    case fs_op::copy_range: {
      const int in = a.file->fd(), to = a.to->fd();
      return move_bytes(in, a.n1, to, a.n2, a.n3, [&](long long from, long long at, size_t n) {
        loff_t in_pos = from, out_pos = at;
        return again([&] { return ::copy_file_range(in, &in_pos, to, &out_pos, n, 0); });
      });
    }
    case fs_op::sendfile: {
      const int in = a.file->fd();
      return move_bytes(in, a.n1, a.fd, -1, a.n3, [&](long long from, long long, size_t n) {
        off_t in_pos = from;
        return again([&] { return ::sendfile(a.fd, in, &in_pos, n); });
      });
    }
  }
  errno = EINVAL;
  return -1;
}

// Whether the pool is told that the call blocks (platform::blocking_scope),
// so that it may run another worker meanwhile: for the calls that move or
// sync data or free a file's blocks, which may wait for the disk. The rest
// look up or change an inode, mostly in memory within microseconds; telling
// the pool of each woke a sleeping worker for every call while others
// waited, which cost more than the calls. When one of them does hang (a
// file system that stopped answering), the pool finds it by progress.
bool may_block_long(fs_op op) noexcept {
  switch (op) {
    case fs_op::unlink:
    case fs_op::truncate:
    case fs_op::fsync:
    case fs_op::fdatasync:
    case fs_op::ftruncate:
    case fs_op::preadv:
    case fs_op::pwritev:
    case fs_op::copy_range:
    case fs_op::sendfile:
      return true;
    default:
      return false;
  }
}

// Path operations of every loop share one concurrent fiber: they run side by
// side on the pool's workers. Made on first use and kept for the process.
gy_fiber* path_fiber() {
  static gy_fiber* const fiber = gy_fiber::create_fiber(loop_concurrent).detach();
  return fiber;
}

}  // namespace

// The completions of path operations on one loop, from every worker, handed
// to the loop as one task for all that came while it was busy: a worker then
// neither takes the loop's queue lock nor touches the loop's counts for each
// request, and the loop runs one task per batch.
//
// Owned by counted references: every request in flight holds one, so do the
// cache of the thread that starts requests (one port per thread and loop)
// and a queued drain task. Workers push onto a lock-free list; the push that
// finds it empty submits a drain task to the loop, which takes the whole list
// and completes it in push order. A request is never held back by another's
// system call. With the loop gone, that pusher drops the list instead, as
// does a drain task the loop releases unrun; so does a drain whose callback
// destroyed the loop, with the rest. The push's release and the take's
// acquire publish the worker step's stores to the loop.
class fs_port final : public stdext::ref_counter<> {
 public:
  explicit fs_port(gy_loop* loop) : loop_(loop), weak_(loop), flags_(loop->flag()) {}
  fs_port(const fs_port&) = delete;
  fs_port& operator=(const fs_port&) = delete;

  // The port a request for `loop` started on this thread goes to.
  static fs_port* of(gy_loop& on) {
    gy_loop* const loop = &on;
    struct cache {
      gy_loop* loop = nullptr;
      unsigned forks = 0;
      stdext::ref_count_ptr<fs_port> port;
    };
    static thread_local cache mine;
    // A loop made where a dead one was has a control block of its own: the
    // dead loop's port stays expired. A forked child starts a port of its
    // own: a worker of the parent may have left the list filled with no
    // drain to come, which would hold back every later push.
    const unsigned forks = platform::fork_guard::forks();
    if (mine.loop != loop || mine.forks != forks || mine.port->expired()) {
      mine.port = stdext::ref_count_ptr<fs_port>(new fs_port(loop));
      mine.loop = loop;
      mine.forks = forks;
    }
    return mine.port.get();
  }

  bool expired() const noexcept { return weak_.expired(); }
  stdext::ref_count_ptr<gy_loop> lock() const noexcept { return weak_.lock(); }
  int flags() const noexcept { return flags_; }
  // Only while the loop lives (a completion runs on it).
  gy_loop* loop() const noexcept { return loop_; }

  // A worker step is over: the request completes on the loop.
  void push(fs_request* r) {
    r->add_ref();  // the list's, given back once its completion has run
    if (link(r)) hand_over();
  }

 private:
  // Run by the loop once for each push that found the list empty.
  class drain final : public gy_task {
   public:
    explicit drain(fs_port* port) noexcept : port_(port) {}
    ~drain() override {
      if (!ran_) port_->drop(port_->take());
    }
    void run() override {
      ran_ = true;
      port_->complete(port_->take());
    }

   private:
    const stdext::ref_count_ptr<fs_port> port_;
    bool ran_ = false;
  };

  // Adds `r` (with the list's reference); whether the list was empty.
  bool link(fs_request* r) noexcept {
    fs_request* head = head_.load(std::memory_order_relaxed);
    do {
      r->next_ = head;
    } while (!head_.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
    return head == nullptr;
  }

  // The whole list, oldest first.
  fs_request* take() noexcept {
    fs_request* r = head_.exchange(nullptr, std::memory_order_acquire);
    fs_request* oldest = nullptr;
    while (r != nullptr) {
      // The worker wrote the host's record too: fetched while the walk
      // waits for the next request, not one after another in the callbacks.
      __builtin_prefetch(r->req_);
      fs_request* const next = r->next_;
      r->next_ = oldest;
      oldest = r;
      r = next;
    }
    return oldest;
  }

  static void drop(fs_request* r) noexcept {
    while (r != nullptr) {
      fs_request* const next = r->next_;
      r->release();
      r = next;
    }
  }

  // On the loop. A callback that throws leaves the rest to a later drain.
  void complete(fs_request* r) {
    while (r != nullptr) {
      fs_request* next = r->next_;
      try {
        r->run();
      } catch (...) {
        r->release();
        while (next != nullptr) {
          fs_request* const after = next->next_;
          if (link(next)) hand_over();
          next = after;
        }
        throw;
      }
      r->release();
      if (expired()) {  // a callback destroyed the loop
        drop(next);
        return;
      }
      r = next;
    }
  }

  // For the push that found the list empty: a drain for the loop, or with
  // the loop gone the list dropped.
  void hand_over() {
    auto loop = weak_.lock();
    if (!loop) {
      drop(take());
      return;
    }
    gy_loop* target = loop.get();
    target->submit_and_release(std::move(loop), new drain(this));
  }

  // Three lines: the count (before these), which the starting thread
  // changes for every request; what workers read; and the list, which they
  // change. Sharing one, each change would take the others' line away.
  alignas(64) gy_loop* const loop_;
  const stdext::ref_weak_ptr<gy_loop> weak_;
  const int flags_;
  alignas(64) std::atomic<fs_request*> head_{nullptr};
};

fs_dir::~fs_dir() { close(); }

int fs_dir::close() noexcept {
  if (dir_ == nullptr) return 0;
  const int result = ::closedir(std::exchange(dir_, nullptr));
  return result;
}

long long fs_dir::read(gy_fs_req* out) {
  constexpr size_t batch = 64;
  names_.clear();
  entries_.clear();
  std::vector<size_t> starts;
  starts.reserve(batch);
  if (dir_ == nullptr) {
    errno = EBADF;
    return -1;
  }
  while (entries_.size() < batch) {
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0 && entries_.empty()) return -1;
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    static constexpr gy_fs_type types[] = {fs_type_unknown, fs_type_fifo,    fs_type_char,  fs_type_unknown,
                                           fs_type_dir,     fs_type_unknown, fs_type_block, fs_type_unknown,
                                           fs_type_file,    fs_type_unknown, fs_type_link,  fs_type_unknown,
                                           fs_type_socket};
    starts.push_back(names_.size());
    names_.append(name).push_back('\0');
    entries_.push_back({nullptr, entry->d_type < std::size(types) ? types[entry->d_type] : fs_type_unknown});
  }
  // The names are in place only now that the string no longer grows.
  for (size_t i = 0; i < entries_.size(); ++i) entries_[i].name = names_.data() + starts[i];
  out->entries = entries_.data();
  return static_cast<long long>(entries_.size());
}

long long fs_perform(const fs_args& args, gy_fs_req* out, int flags) {
  const long long result = perform(args, out);
  const int error = result < 0 ? errno : 0;
  if (out != nullptr) {
    out->result = result;
    out->error = error;
  }
  if (result < 0) {
    GYRE_DEBUG_LOG(flags, true, op_name(args.op) << " failed, errno " << error);
    errno = error;
  }
  return result;
}

fs_request::tail fs_request::tail_of(const fs_args& args) noexcept {
  size_t bytes = args.iov != nullptr ? sizeof(iovec) * static_cast<size_t>(args.iov_count) : 0;
  for (const char* path : {args.path, args.path2}) {
    if (path != nullptr) bytes += std::strlen(path) + 1;
  }
  return {bytes};
}

fs_request::fs_request(fs_port* port, gy_fs_req* req, const fs_args& args, gy_fs_callback callback)
    : req_(req), callback_(callback), port_(port), file_(args.file), dir_(args.dir), args_(args) {
  // The vector first, where the request's own alignment leaves it aligned.
  static_assert(sizeof(fs_request) % alignof(iovec) == 0);
  char* spare = reinterpret_cast<char*>(this + 1);
  if (args.iov != nullptr) {
    auto* iov = reinterpret_cast<iovec*>(spare);
    std::uninitialized_copy_n(args.iov, args.iov_count, iov);
    args_.iov = iov;
    spare += sizeof(iovec) * static_cast<size_t>(args.iov_count);
  }
  for (const char** path : {&args_.path, &args_.path2}) {
    if (*path == nullptr) continue;
    const size_t size = std::strlen(*path) + 1;
    *path = static_cast<const char*>(std::memcpy(spare, *path, size));
    spare += size;
  }
}

long long fs_request::start(gy_loop* loop, gy_fs_req* req, const fs_args& args, gy_fs_callback callback) {
  if (req == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The fiber first: should making it fail, no task is left behind.
  gy_fiber* fiber = args.file != nullptr ? args.file->worker_fiber() : path_fiber();
  auto* request =
      new (tail_of(args)) fs_request(args.file != nullptr ? nullptr : fs_port::of(*loop), req, args, callback);
  state_of(req).store(queued, std::memory_order_relaxed);
  fiber->post(request);
  return 0;
}

void fs_request::on_worker(void* context) {
  auto* r = static_cast<fs_request*>(context);
  gy_fs_req* req = r->req_;
  // Whom to complete on first: with nobody to call, the request is left
  // alone, and not even the system call is made. Held across the call, so
  // that the loop (or file) is still there to submit to.
  // A path operation's loop is only looked at here; a listing, whose
  // directory is bound to the loop, holds it across the call.
  stdext::ref_count_ptr<file_posix> file;
  stdext::ref_count_ptr<gy_loop> loop;
  fs_port* const port = r->port_.get();
  if (r->args_.file != nullptr) {
    file = r->file_.lock();
    if (!file || file->completions().closed()) return;
  } else if (r->args_.op == fs_op::opendir) {
    loop = port->lock();
    if (!loop) return;
    r->args_.loop = loop.get();
  } else if (port->expired()) {
    return;
  }
  r->step_ = on_loop;
  int expected = queued;
  if (state_of(req).compare_exchange_strong(expected, started, std::memory_order_acq_rel)) {
    std::optional<platform::blocking_scope> blocking;
    if (may_block_long(r->args_.op)) blocking.emplace();
    fs_perform(r->args_, req, file ? file->loop()->flag() : port->flags());
  } else {
    req->result = -1;
    req->error = ECANCELED;
  }
  if (file) {
    file->loop()->submit(r);
    return;
  }
  // Given back first, as a submit would: once the callback has run, the
  // host's last release finds none of ours.
  loop = nullptr;
  port->push(r);
}

void fs_request::on_loop(void* context) {
  auto* r = static_cast<fs_request*>(context);
  gy_fs_req* req = r->req_;
  const gy_fs_callback callback = r->callback_;
  auto call = [&] {
    errno = req->error;  // after the observers' before-calls, which may change it
    callback(req);
  };
  if (r->args_.file != nullptr) {
    auto file = r->file_.lock();
    if (!file || file->completions().closed()) return;
    file->loop()->dispatcher().dispatch(gy_callback_fs, req, untyped(callback),
                                        [&] { file->completions().call(call); });
    return;
  }
  // Run by the port's drain on the loop: it is alive.
  r->port_->loop()->dispatcher().dispatch(gy_callback_fs, req, untyped(callback), call);
}

fs_request::~fs_request() = default;

int fs_cancel(gy_fs_req* req) noexcept {
  int expected = queued;
  if (state_of(req).compare_exchange_strong(expected, cancelled, std::memory_order_acq_rel)) return 0;
  errno = EBUSY;
  return -1;
}

}  // namespace gyre
