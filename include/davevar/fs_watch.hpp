// SPDX-License-Identifier: MIT
/**
 * @file davevar/fs_watch.hpp
 * @brief davevar::fs_watch: a watch of a path's changes, told to a callable
 * or awaited batch by batch.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_FS_WATCH_HPP
#define DAVEVAR_FS_WATCH_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/watch.hpp>

namespace davevar {

/// One change, as fs_watch::next gives it: the gy_fs_event_change bits and
/// the names of gy_fs_event_start (empty where there is none).
struct fs_change {
  int changes = 0;       // gy_fs_event_change bits
  std::string name;      // the entry's name in a watched directory; empty for the path itself, an overflow
  std::string new_name;  // an entry's new name (fs_event_moved); empty elsewhere
};

namespace detail {

/// The C calls of a change-event watch, for basic_watch.
struct fs_watch_calls {
  using handle = gy_fs_event_opaque;
  static int start(handle* h, void (*f)(handle*, int, const char*, const char*, void*), void* data) {
    return gy_fs_event_start(h, f, data);
  }
  static void stop(handle* h) { gy_fs_event_stop(h); }
  static void free(handle* h) { gy_fs_event_free(h); }
};

struct fs_change_queue;

}  // namespace detail

/**
 * A watch of a path's changes (a file, or a directory and its entries), told
 * in one of two ways. To a callable given to start(), which gets `(int
 * changes, const char* name, const char* new_name)`, the gy_fs_event_change
 * bits and the names of gy_fs_event_start (null where none; valid during the
 * call only). Or to a coroutine, batch by batch: `co_await w.next()` starts
 * the watch (when start() has not) and gives every change told since the
 * last batch, waiting for one when there is none.
 *
 * From the first next() until stop(), start() or the destructor, changes
 * that come while no coroutine awaits are kept for the next batch, at most
 * change_limit of them: the ones after are dropped, and the batch then ends
 * with one entry of fs_event_overflow (no name), as a kernel overflow is
 * told, so that a loss is never silence. stop(), start() and the destructor
 * drop the changes kept and resume a coroutine still awaiting next() with
 * std::errc::operation_canceled, in a task on the loop.
 *
 * Threads: as basic_watch; next() from any thread, one await at a time, not
 * overlapping start() or stop(). The coroutine resumes on the loop's thread
 * (its queue for a fiber loop).
 */
class fs_watch : public basic_watch<detail::fs_watch_calls, int, const char*, const char*> {
 public:
  class next_awaiter;
  /// The most changes kept for the next batch; the next one is told as an overflow.
  static constexpr std::size_t change_limit = 4096;

  fs_watch() noexcept = default;
  /// Takes over other's watch and the changes it keeps, leaving it empty.
  fs_watch(fs_watch&& other) noexcept = default;
  /// Frees the watch held (see the class comment), then takes over other's.
  fs_watch& operator=(fs_watch&& other) noexcept {
    if (this != &other) {
      end_batches();
      basic_watch::operator=(std::move(other));
      loop_ = other.loop_;
      changes_ = std::move(other.changes_);
    }
    return *this;
  }
  ~fs_watch() { end_batches(); }

  /// A stopped watch of `path` on `l`, or an empty one with the error
  /// (ENOENT, ENOTDIR, EACCES, EMFILE, ENOSPC...). Any thread.
  static made_watch<fs_watch> create(const loop& l, const char* path) {
    gy_fs_event_opaque* h = gy_fs_event_create(l.native(), path);
    if (h == nullptr) return {fs_watch(), {errno, std::generic_category()}};
    return {fs_watch(h, l.native()), {}};
  }

  /// Starts calling `f(changes, name, new_name)` (see basic_watch::start),
  /// ending the batches of next().
  template <class F>
  std::error_code start(F&& f) {
    end_batches();
    return basic_watch::start(std::forward<F>(f));
  }
  /// Stops telling changes (see basic_watch::stop), ending the batches of next().
  void stop() {
    basic_watch::stop();
    end_batches();
  }
  /// `co_await w.next()`: the next batch of changes, never empty, in the
  /// order they happened. Throws std::system_error: operation_canceled for a
  /// stop of `token`, or of the watch; the error of the C start.
  [[nodiscard]] next_awaiter next(std::stop_token token = {});

 private:
  fs_watch(gy_fs_event_opaque* h, gy_loop_opaque* l) : basic_watch(h), loop_(l) {}
  inline void end_batches() noexcept;

  gy_loop_opaque* loop_ = nullptr;
  std::shared_ptr<detail::fs_change_queue> changes_;
};

namespace detail {

/// The changes an fs_watch keeps for next(), shared by the watch, its
/// callable (which fills it on the loop) and an awaiter (which empties it).
struct fs_change_queue {
  gy_loop_opaque* loop = nullptr;
  std::mutex mutex;
  std::vector<fs_change> changes;             // under mutex
  bool ended = false;                         // under mutex: stopped, restarted or destroyed
  fs_watch::next_awaiter* waiting = nullptr;  // under mutex

  inline void push(int bits, const char* name, const char* new_name);
  inline void end() noexcept;
};

}  // namespace detail

/// What `co_await w.next()` waits with (see fs_watch).
class fs_watch::next_awaiter {
 public:
  next_awaiter(std::shared_ptr<detail::fs_change_queue> q, std::error_code failed, std::stop_token token) noexcept
      : queue_(std::move(q)), failed_(failed), token_(std::move(token)) {}
  next_awaiter(const next_awaiter&) = delete;
  next_awaiter& operator=(const next_awaiter&) = delete;
  ~next_awaiter() {
    relay_.release();
    if (queue_ == nullptr) return;
    const std::lock_guard lock(queue_->mutex);
    if (queue_->waiting == this) queue_->waiting = nullptr;
  }
  bool await_ready() const noexcept { return failed_ || token_.stop_requested(); }
  bool await_suspend(std::coroutine_handle<> h) {
    {
      const std::lock_guard lock(queue_->mutex);
      if (!queue_->changes.empty() || queue_->ended) return false;
      handle_ = h;
      resume_.prepare(h);  // a stop of the watch resumes it this way too
      queue_->waiting = this;
    }
    relay_.watch(token_);
    relay_.arm();
    return !resumer_.arrive();
  }
  std::vector<fs_change> await_resume() {
    if (failed_) throw std::system_error(failed_);
    relay_.release();
    resume_.resumed();
    // A stop before the await leaves the changes kept for the next one.
    if (stopped_ || (handle_ == nullptr && token_.stop_requested())) detail::throw_cancelled();
    const std::lock_guard lock(queue_->mutex);
    if (queue_->changes.empty()) detail::throw_cancelled();  // the watch was stopped
    return std::exchange(queue_->changes, {});
  }

 private:
  friend struct detail::fs_change_queue;
  /// Takes the awaiter off the queue (under its mutex): true when the caller goes on with it.
  bool claim(bool stopped) noexcept {
    queue_->waiting = nullptr;
    stopped_ = stopped;
    return resumer_.arrive();
  }
  static void stop(void* self) {
    auto* a = static_cast<next_awaiter*>(self);
    bool go;
    {
      const std::lock_guard lock(a->queue_->mutex);
      if (a->queue_->waiting != a) return;  // changes or the watch's end came first
      go = a->claim(true);
    }
    if (go) a->resume_.queue(a->queue_->loop);
  }

  std::shared_ptr<detail::fs_change_queue> queue_;
  std::error_code failed_;
  std::stop_token token_;
  std::coroutine_handle<> handle_;
  detail::handoff resumer_;
  bool stopped_ = false;  // published by resumer_
  detail::stop_resumption resume_;
  detail::stop_relay relay_{&next_awaiter::stop, this};
};

inline void detail::fs_change_queue::push(int bits, const char* name, const char* new_name) {
  std::coroutine_handle<> go;
  {
    const std::lock_guard lock(mutex);
    if (ended) return;
    if (changes.size() < fs_watch::change_limit) {
      changes.push_back({bits, name != nullptr ? name : "", new_name != nullptr ? new_name : ""});
    } else if ((changes.back().changes & fs_event_overflow) == 0) {
      changes.push_back({fs_event_overflow, {}, {}});
    }
    if (waiting != nullptr) {
      fs_watch::next_awaiter* a = waiting;
      if (a->claim(false)) go = a->handle_;
    }
  }
  if (go) go.resume();
}

inline void detail::fs_change_queue::end() noexcept {
  fs_watch::next_awaiter* a = nullptr;
  {
    const std::lock_guard lock(mutex);
    ended = true;
    changes.clear();
    if (fs_watch::next_awaiter* w = waiting; w != nullptr && w->claim(false)) a = w;
  }
  if (a != nullptr) a->resume_.queue(loop);
}

inline void fs_watch::end_batches() noexcept {
  if (changes_ != nullptr) std::exchange(changes_, nullptr)->end();
}

inline fs_watch::next_awaiter fs_watch::next(std::stop_token token) {
  if (changes_ == nullptr) {
    auto q = std::make_shared<detail::fs_change_queue>();
    q->loop = loop_;
    if (const std::error_code e = basic_watch::start(
            [q](int bits, const char* name, const char* new_name) { q->push(bits, name, new_name); })) {
      return {nullptr, e, std::move(token)};
    }
    changes_ = std::move(q);
  }
  return {changes_, {}, std::move(token)};
}

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_FS_WATCH_HPP
