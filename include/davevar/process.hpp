// SPDX-License-Identifier: MIT
/**
 * @file davevar/process.hpp
 * @brief davevar::process: a child process, its end told by callable or co_await.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_PROCESS_HPP
#define DAVEVAR_PROCESS_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/loop.hpp>

namespace davevar {
/// How a child ended: `exit_code` its exit status and `signo` 0, or
/// `exit_code` -1 and `signo` the signal that ended it (both -1 and 0 when
/// the host took the status; see gy_process_spawn).
struct exit_status {
  int exit_code = -1;  // the exit status, or -1
  int signo = 0;       // the signal that ended the child, or 0
  /// Both fields equal.
  bool operator==(const exit_status&) const = default;
};

/// What process::spawn starts: `args` is the argv (args[0] included), `file`
/// the program (args[0] when empty), `env` the environment (the caller's when
/// empty), `cwd` the working directory (the caller's when empty), `flags`
/// gy_process_flag bits, `stdio` each of 0, 1, 2 as gy_process_stdio says.
struct spawn_options {
  std::vector<std::string> args{};                // the argv, args[0] included
  std::string file{};                             // the program; args[0] when empty
  std::optional<std::vector<std::string>> env{};  // "NAME=value" strings; the caller's when empty
  std::string cwd{};                              // the working directory; the caller's when empty
  int flags = 0;                                  // gy_process_flag bits
  gy_process_stdio stdio[3] = {};                 // the child's 0, 1 and 2
};

/**
 * A child process, the move-only owner of its C process. Made by spawn(),
 * with the parent's ends of the pipes it asked for (each the caller's to
 * close, non-blocking; adopt one into a stream with its open_fd, or watch it
 * with a davevar::watch). Its end is told once, on the loop's thread (its
 * queue for a fiber loop): to the callable given to spawn, and to a
 * coroutine's `co_await p.exited()`, which resumes there (at once when the
 * end was heard already).
 *
 * Threads: kill(), pid() and exited() from any thread; the destructor once,
 * from any thread or from the callable. Once the destructor has returned the
 * callable is not called and no awaiter is resumed; a child still running is
 * neither killed nor left a zombie. A coroutine waiting on exited() while the
 * process is destroyed stays suspended.
 */
class process {
 public:
  struct spawned;
  class exit_awaiter;

  process() noexcept = default;
  /// Takes over other's child, leaving it empty.
  process(process&& other) noexcept : state_(std::move(other.state_)) {}
  /// Frees the child held (see the destructor), then takes over other's.
  process& operator=(process&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~process() { reset(); }

  /// Starts `o` on `l`; `on_exit(exit_status)` (optional) runs at its end.
  /// The process, empty with the spawn's error (ENOENT, EACCES, EBADF,
  /// EINVAL...) when nothing was started. Any thread.
  template <class F = std::nullptr_t>
  static spawned spawn(const loop& l, spawn_options o, F&& on_exit = nullptr);

  /// Sends `signo` to the child; ESRCH once it has ended.
  std::error_code kill(int signo) const {
    if (gy_process_kill(state_->handle, signo) != 0) return {errno, std::generic_category()};
    return {};
  }
  /// The child's process id (see gy_process_pid).
  int pid() const { return gy_process_pid(state_->handle); }
  /// True when it holds a child.
  explicit operator bool() const noexcept { return state_ != nullptr; }
  /// The C handle, uncounted.
  gy_process_opaque* native() const noexcept { return state_ ? state_->handle : nullptr; }
  /// `co_await p.exited()`: the exit_status, on the loop's thread or queue.
  exit_awaiter exited(std::stop_token token = {}) const noexcept;

 private:
  struct state {
    gy_process_opaque* handle = nullptr;
    gy_loop_opaque* loop = nullptr;
    std::mutex mutex;
    bool ended = false;  // under mutex, with status
    exit_status status;
    exit_awaiter* waiting = nullptr;  // a coroutine in exited(), resumed at the end
    std::shared_ptr<void> on_exit;    // the spawn's callable, called once
    void (*call)(void*, exit_status) = nullptr;

    static void ended_callback(gy_process_opaque*, int exit_code, int signo, void* data);
  };

  void reset() noexcept {
    if (!state_) return;
    gy_process_free(state_->handle);  // no callback starts after this, none runs elsewhere
    state_.reset();
  }

  std::shared_ptr<state> state_;
};

/// What process::spawn gives: the process (empty with the error when nothing
/// was started) and the parent's end of each pipe asked for (-1 elsewhere).
struct process::spawned {
  process proc;                 // the child, empty when it could not be started
  std::error_code error;        // why it could not be started
  int pipes[3] = {-1, -1, -1};  // the parent's ends of the pipes asked for
};

/**
 * What `co_await p.exited()` waits with: resumes on the loop's thread or
 * queue when the child's end is heard, or does not suspend when it was heard
 * already. A coroutine destroyed while it waits is never resumed.
 *
 * With a std::stop_token: a stop requested while it waits resumes the
 * coroutine on the loop at once with std::errc::operation_canceled thrown;
 * the child is left as it is (neither signalled nor left a zombie), and its
 * end is still told to the spawn's callable and to a later exited(). A stop
 * requested before the await throws at once.
 */
class process::exit_awaiter {
 public:
  exit_awaiter(std::shared_ptr<state> s, std::stop_token token) noexcept
      : state_(std::move(s)), token_(std::move(token)) {}
  exit_awaiter(const exit_awaiter&) = delete;
  exit_awaiter& operator=(const exit_awaiter&) = delete;
  ~exit_awaiter() {
    relay_.release();
    const std::lock_guard lock(state_->mutex);
    if (state_->waiting == this) state_->waiting = nullptr;
  }
  bool await_ready() const noexcept { return token_.stop_requested(); }
  bool await_suspend(std::coroutine_handle<> h) {
    {
      const std::lock_guard lock(state_->mutex);
      if (state_->ended) {
        ended_first_ = true;
        return false;
      }
      handle_ = h;
      state_->waiting = this;
    }
    resume_.prepare(h, token_);
    relay_.watch(token_);
    relay_.arm();
    return !resumer_.arrive();
  }
  exit_status await_resume() {
    relay_.release();
    resume_.resumed();
    if (stopped_ || (handle_ == nullptr && !ended_first_)) detail::throw_cancelled();  // a stop, maybe before the await
    const std::lock_guard lock(state_->mutex);
    return state_->status;
  }

 private:
  friend struct process::state;
  static void stop(void* self) {
    auto* a = static_cast<exit_awaiter*>(self);
    {
      const std::lock_guard lock(a->state_->mutex);
      if (a->state_->waiting != a) return;  // the end came first, or a request came already
      a->state_->waiting = nullptr;
      a->stopped_ = true;
    }
    if (a->resumer_.arrive()) a->resume_.queue(a->state_->loop);
  }

  std::shared_ptr<state> state_;
  std::stop_token token_;
  std::coroutine_handle<> handle_;
  detail::handoff resumer_;
  bool stopped_ = false;      // published by resumer_
  bool ended_first_ = false;  // heard before the await suspended
  detail::stop_resumption resume_;
  detail::stop_relay relay_{&exit_awaiter::stop, this};
};

inline process::exit_awaiter process::exited(std::stop_token token) const noexcept {
  return exit_awaiter(state_, std::move(token));
}

inline void process::state::ended_callback(gy_process_opaque*, int exit_code, int signo, void* data) {
  auto* s = static_cast<state*>(data);
  std::coroutine_handle<> waiting;
  {
    const std::lock_guard lock(s->mutex);
    s->ended = true;
    s->status = {exit_code, signo};
    if (exit_awaiter* a = std::exchange(s->waiting, nullptr); a != nullptr && a->resumer_.arrive()) {
      waiting = a->handle_;
    }
  }
  // Both may destroy the process: the state lives on in the awaiter's
  // reference, or this call returns without touching it.
  const std::shared_ptr<void> on_exit = std::move(s->on_exit);
  void (*const call)(void*, exit_status) = s->call;
  if (waiting) waiting.resume();
  if (on_exit) call(on_exit.get(), exit_status{exit_code, signo});
}

template <class F>
process::spawned process::spawn(const loop& l, spawn_options o, F&& on_exit) {
  spawned out;
  if (o.args.empty()) {
    out.error = std::make_error_code(std::errc::invalid_argument);
    return out;
  }
  std::vector<char*> argv;
  for (std::string& a : o.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env) {
    for (std::string& e : *o.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  gy_process_options c{};
  c.size = sizeof c;
  c.file = o.file.empty() ? argv[0] : o.file.c_str();
  c.argv = argv.data();
  c.env = o.env ? envp.data() : nullptr;
  c.cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
  c.flags = o.flags;
  std::copy(std::begin(o.stdio), std::end(o.stdio), std::begin(c.stdio));
  auto s = std::make_shared<state>();
  if constexpr (!std::is_null_pointer_v<std::decay_t<F>>) {
    using fn = std::decay_t<F>;
    static_assert(std::is_invocable_v<fn&, exit_status>, "the callable takes an exit_status");
    s->on_exit = std::make_shared<fn>(std::forward<F>(on_exit));
    s->call = [](void* boxed, exit_status status) { std::invoke(*static_cast<fn*>(boxed), status); };
  }
  // The state is complete before the spawn; the end is told once this has
  // returned the process, which the callable may then destroy.
  const std::lock_guard lock(s->mutex);
  s->loop = l.native();
  s->handle = gy_process_spawn(l.native(), &c, &state::ended_callback, s.get());
  if (s->handle == nullptr) {
    out.error = {errno, std::generic_category()};
    return out;
  }
  for (int i = 0; i < 3; ++i) {
    if (c.stdio[i].kind == process_stdio_pipe) out.pipes[i] = c.stdio[i].fd;
  }
  out.proc.state_ = std::move(s);
  return out;
}

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_PROCESS_HPP
