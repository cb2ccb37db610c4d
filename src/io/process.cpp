// SPDX-License-Identifier: MIT
#include "io/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <new>
#include <utility>

#include "core/debug.h"
#include "linux/readiness.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace gyre {
namespace {

int pidfd_open(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reaps the child of `pidfd` if it has ended. True when it is gone (reaped
// here, or by someone else), with its status in `info` when reaped here.
bool reap(int pidfd, siginfo_t& info) noexcept {
  info = {};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
  } while (r != 0 && errno == EINTR);
  return r != 0 || info.si_pid != 0;
}

void close_quietly(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

// Waits on the readiness service for a freed process's child to end, then
// reaps it and closes its pidfd. Owned by its registration.
class reaper final : public platform::fd_target {
 public:
  // Takes `pidfd`: reaps the child now if it has ended, else in the
  // background. A free has no way to fail, so a reaper that cannot be had
  // says so and leaves the child to the host.
  static void take(int pidfd) noexcept {
    siginfo_t info;
    if (reap(pidfd, info)) {
      ::close(pidfd);
      return;
    }
    stdext::ref_count_ptr<reaper> r;  // owns the pidfd once made
    int error = 0;
    try {
      r = stdext::ref_count_ptr<reaper>(new reaper(pidfd));
      uint64_t id = 0;
      error = platform::readiness_service::add(pidfd, EPOLLIN, r.get(), id);
    } catch (const std::bad_alloc&) {
      if (!r) ::close(pidfd);
      error = ENOMEM;
    }
    if (error == 0) return;
    try {
      GYRE_LOG("a freed child process cannot be waited for (errno " << error << "): it is left to the host");
    } catch (...) {  // nothing left to say it with
    }
  }

  void on_ready(uint64_t id, uint32_t) override {
    siginfo_t info;
    if (!reap(fd_, info)) {
      platform::readiness_service::rearm(id, fd_, EPOLLIN);
      return;
    }
    platform::readiness_service::remove(id, fd_);
  }

  ~reaper() override { ::close(fd_); }

 private:
  explicit reaper(int pidfd) noexcept : fd_(pidfd) {}
  const int fd_;
};

// The descriptors of one spawn: what each of the child's 0, 1, 2 becomes
// (-1: inherited), the parent's pipe ends, and what this spawn opened for
// the child, closed when the spawn is over.
struct stdio_plan {
  int source[3] = {-1, -1, -1};
  int parent_end[3] = {-1, -1, -1};
  int opened[6] = {-1, -1, -1, -1, -1, -1};
  int opened_count = 0;

  stdio_plan() = default;
  stdio_plan(const stdio_plan&) = delete;
  stdio_plan& operator=(const stdio_plan&) = delete;
  ~stdio_plan() {
    for (int i = 0; i < opened_count; ++i) close_quietly(opened[i]);
    for (int fd : parent_end) close_quietly(fd);
  }
  void own(int fd) noexcept { opened[opened_count++] = fd; }

  // 0 or the error.
  int prepare(const gy_process_stdio (&stdio)[3]) {
    for (int i = 0; i < 3; ++i) {
      switch (stdio[i].kind) {
        case process_stdio_inherit:
          break;
        case process_stdio_null: {
          const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          if (fd < 0) return errno;
          own(fd);
          source[i] = fd;
          break;
        }
        case process_stdio_fd:
          if (stdio[i].fd < 0 || ::fcntl(stdio[i].fd, F_GETFD) < 0) return EBADF;
          source[i] = stdio[i].fd;
          break;
        case process_stdio_pipe:
        case process_stdio_stream: {
          int p[2];
          if (::pipe2(p, O_CLOEXEC) != 0) return errno;
          const int child = i == 0 ? p[0] : p[1];
          const int parent = i == 0 ? p[1] : p[0];
          own(child);
          parent_end[i] = parent;
          if (::fcntl(parent, F_SETFL, ::fcntl(parent, F_GETFL) | O_NONBLOCK) != 0) return errno;
          source[i] = child;
          break;
        }
        default:
          return EINVAL;
      }
    }
    // The dup2s into 0, 1 and 2 run in order: a source below 3 that is not
    // its own slot's would be overwritten by an earlier one, so it moves up.
    for (int i = 0; i < 3; ++i) {
      if (source[i] < 0 || source[i] >= 3 || source[i] == i) continue;
      const int fd = ::fcntl(source[i], F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return errno;
      own(fd);
      source[i] = fd;
    }
    return 0;
  }
};

// posix_spawn's two records, destroyed with the scope.
struct spawn_records {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool have_actions = false;
  bool have_attributes = false;
  spawn_records() = default;
  spawn_records(const spawn_records&) = delete;
  spawn_records& operator=(const spawn_records&) = delete;
  ~spawn_records() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attributes) posix_spawnattr_destroy(&attributes);
  }

  // 0 or the error.
  int prepare(const gy_process_options& options, const stdio_plan& plan) {
    if (int error = posix_spawn_file_actions_init(&actions)) return error;
    have_actions = true;
    if (int error = posix_spawnattr_init(&attributes)) return error;
    have_attributes = true;
    // The working directory first: a relative file is found from it.
    if (options.cwd != nullptr) {
      if (int error = posix_spawn_file_actions_addchdir_np(&actions, options.cwd)) return error;
    }
    for (int i = 0; i < 3; ++i) {
      if (plan.source[i] < 0) continue;
      if (int error = posix_spawn_file_actions_adddup2(&actions, plan.source[i], i)) return error;
    }
    // The host's handlers and ignored signals are its own: the child starts
    // with every signal at its default and none blocked.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    if (options.flags & process_new_session) {
      flags |= POSIX_SPAWN_SETSID;
    } else if (options.flags & process_new_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    return posix_spawnattr_setflags(&attributes, flags);
  }
};

}  // namespace

gy_process_opaque* gy_process::spawn(gy_loop* loop, gy_process_options* options, callback_type callback, void* data) {
  if (options == nullptr || options->size < sizeof(gy_process_options) || options->file == nullptr ||
      options->argv == nullptr || options->argv[0] == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // Made before the child, so that no allocation can fail once it runs.
  stdext::ref_count_ptr<gy_process> process(new gy_process(callback, data));
  int error;
  gy_process_opaque* handle = nullptr;
  {
    const stdext::lock_guard hold(process->spawning_);
    error = process->start(loop, *options);
    if (error == 0) handle = process.detach()->opaque();
  }
  // Untouched from here on: the exit callback may free it at once.
  if (error == 0) return handle;
  process.reset();
  GYRE_DEBUG_LOG(loop->flag(), true, "cannot spawn " << options->file << " errno " << error);
  errno = error;
  return nullptr;
}

int gy_process::start(gy_loop* loop, gy_process_options& options) {
  stdio_plan plan;
  spawn_records records;
  int error = plan.prepare(options.stdio);
  if (error == 0) error = records.prepare(options, plan);
  if (error == 0) error = make_streams(loop, options.stdio, plan.parent_end);
  if (error == 0) {
    char* const* env = options.env != nullptr ? options.env : environ;
    error = (options.flags & process_search_path)
                ? posix_spawnp(&pid_, options.file, &records.actions, &records.attributes, options.argv, env)
                : posix_spawn(&pid_, options.file, &records.actions, &records.attributes, options.argv, env);
  }
  if (error != 0) {
    free_streams();
    return error;
  }
  // The child is ours and unreaped unless the host reaped it meanwhile; its
  // id is not given to another process within these microseconds (ids are
  // handed out in turn through the whole range).
  fd_ = pidfd_open(pid_);
  is_pidfd_ = fd_ >= 0;
  if (fd_ < 0 && errno == ESRCH) {
    // Reaped already by a host that waits for any child or ignores SIGCHLD:
    // its end is still told, without its status.
    fd_ = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
      error = errno;
      free_streams();
      return error;
    }
  }
  if (fd_ < 0) error = errno;
  if (error == 0) {
    try {
      watch_ = stdext::ref_count_ptr<gy_watch>(gy_watch::create(loop, fd_, watch_readable));
      error = watch_ ? watch_->start_client(this) : errno;
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
    }
  }
  if (error != 0) {
    abandon();
    free_streams();
    return error;
  }
  for (int i = 0; i < 3; ++i) {
    if (plan.parent_end[i] >= 0) options.stdio[i].fd = std::exchange(plan.parent_end[i], -1);
  }
  return 0;
}

int gy_process::make_streams(gy_loop* loop, const gy_process_stdio (&stdio)[3], int (&parent_end)[3]) {
  for (int i = 0; i < 3; ++i) {
    if (stdio[i].kind != process_stdio_stream) continue;
    stdext::ref_count_ptr<gy_stream> stream;
    try {
      stream = gy_stream::adopt(loop, parent_end[i]);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
    }
    if (!stream) {
      const int error = errno;
      free_streams();
      return error;
    }
    parent_end[i] = -1;  // the stream's now
    stdext::lock_guard lock(mutex_);
    streams_[i] = std::move(stream);
  }
  return 0;
}

void gy_process::free_streams() {
  stdext::ref_count_ptr<gy_stream> streams[3];
  {
    stdext::lock_guard lock(mutex_);
    for (int i = 0; i < 3; ++i) streams[i] = std::move(streams_[i]);
  }
  for (auto& stream : streams) {
    if (stream) stream.detach()->free();
  }
}

gy_stream_opaque* gy_process::take_stream(int index) {
  if (index < 0 || index > 2) {
    errno = EINVAL;
    return nullptr;
  }
  stdext::ref_count_ptr<gy_stream> stream;
  {
    stdext::lock_guard lock(mutex_);
    stream = std::move(streams_[index]);
  }
  if (!stream) {
    errno = ENOENT;
    return nullptr;
  }
  return stream.detach()->opaque();
}

void gy_process::abandon() noexcept {
  if (is_pidfd_) {
    ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
    siginfo_t info;
    while (!reap(fd_, info)) {
      ::usleep(100);  // a killed child ends within moments
    }
  } else if (fd_ < 0) {
    // No pidfd: the id is still this unreaped child's own.
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close_quietly(std::exchange(fd_, -1));
}

int gy_process::kill(int signo) {
  if (!is_pidfd_) {
    errno = ESRCH;
    return -1;
  }
  return ::syscall(SYS_pidfd_send_signal, fd_, signo, nullptr, 0) == 0 ? 0 : -1;
}

void gy_process::on_watch(gy_loop& loop, int) {
  { const stdext::lock_guard spawned(spawning_); }
  int exit_code = -1;
  int signo = 0;
  if (is_pidfd_) {
    siginfo_t info;
    if (!reap(fd_, info)) return;  // not reapable yet: told again
    if (info.si_pid != 0) {
      if (info.si_code == CLD_EXITED) {
        exit_code = info.si_status;
      } else {
        signo = info.si_status;
      }
    }
  }
  watch_->stop();  // from its own call: returns at once
  void* data;
  {
    stdext::lock_guard lock(mutex_);
    reaped_ = true;
    data = data_;
  }
  if (callback_ == nullptr) return;
  // The callback may free the process: it lives until the call returns.
  const stdext::ref_count_ptr<gy_process> keep(this);
  gy_process_opaque* const handle = opaque();
  const callback_type callback = callback_;
  loop.dispatcher().dispatch(gy_callback_process, handle, untyped(callback),
                             [=] { callback(handle, exit_code, signo, data); });
}

void gy_process::stop() {
  watch_->stop();
  bool reaped;
  {
    stdext::lock_guard lock(mutex_);
    reaped = reaped_;
  }
  free_streams();
  const int fd = std::exchange(fd_, -1);
  if (reaped || !is_pidfd_) {
    ::close(fd);
  } else {
    reaper::take(fd);
  }
}

void gy_process::set_data(void* data) {
  stdext::lock_guard lock(mutex_);
  data_ = data;
}

void* gy_process::data() {
  stdext::lock_guard lock(mutex_);
  return data_;
}

}  // namespace gyre
