// SPDX-License-Identifier: MIT
/**
 * @file davevar/stream.hpp
 * @brief davevar::stream: a connected byte stream, its reads and writes awaited.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_STREAM_HPP
#define DAVEVAR_STREAM_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/loop.hpp>

namespace davevar {
// ---- Streams and listeners --------------------------------------------------

class stream;
class tcp_listener;
class process;

namespace detail {

/**
 * One awaited stream operation (read_some, write_all, accept, connect), apart
 * from the coroutine frame. Three references: the awaiter's, given back once
 * it resumed (or when it is destroyed); the C side's, given back by whichever
 * of the C callback and the undoing claims the operation first through `at`;
 * and the suspending call's, given back once it has registered the stop
 * callback (which lives here, so that a coroutine resumed on another thread
 * meanwhile never races with the registration). The undoing (a stop request, or the awaiter destroyed while
 * suspended) takes the operation back in the C interface first, so that
 * nothing of the library touches the caller's bytes once the coroutine goes
 * on with std::errc::operation_canceled.
 */
struct stream_op {
  enum state : int { pending, cancelled, done };
  std::atomic<int> at{pending};
  std::atomic<int> refs{3};
  std::coroutine_handle<> handle;
  gy_loop_opaque* loop = nullptr;
  std::error_code error;
  std::size_t bytes = 0;
  void* made = nullptr;  // an accepted or connected gy_stream_opaque*
  std::span<std::byte> buffer;
  void (*undo)(stream_op*) = nullptr;
  void* owner = nullptr;  // the stream_state or listener_state of the operation

  void release() noexcept {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  /// From the C callback: true when the outcome is the callback's to tell.
  bool claim() noexcept { return at.exchange(done, std::memory_order_acq_rel) == pending; }
  void fail(int error_number) noexcept { error = std::error_code(error_number, std::generic_category()); }
  static void resume_cancelled(void* self) {
    auto* op = static_cast<stream_op*>(self);
    op->error = std::make_error_code(std::errc::operation_canceled);
    op->handle.resume();
  }
  /// Takes the operation back; with `resume`, the coroutine then goes on with
  /// operation_canceled in a task on the loop. Any thread.
  void cancel(bool resume) {
    if (at.exchange(cancelled, std::memory_order_acq_rel) != pending) return;
    undo(this);
    if (resume) {
      gy_loop_submit(loop, &resume_cancelled, this);
    } else {
      release();  // the awaiter's, which goes without resuming
    }
  }
  static void cancel_on_stop(void* self) { static_cast<stream_op*>(self)->cancel(true); }
  stop_relay stop{&cancel_on_stop, this};
};

/**
 * What a stream wrapper shares with its operations: the C stream (null once
 * closed), the read in flight, the writes whose callbacks have not come, and
 * the bytes a read took after its await was stopped (handed to the next
 * read_some, so that stopping a read loses nothing). `mutex` guards them and
 * is never held across a C call that may wait for a callback.
 */
struct stream_state {
  gy_loop_opaque* loop = nullptr;
  std::mutex mutex;
  gy_stream_opaque* c = nullptr;
  stream_op* reading = nullptr;
  std::vector<stream_op*> writing;
  std::vector<std::byte> carry;

  /// Frees the C stream (no callback comes after) and ends every operation
  /// still waiting as cancelled. Any thread, also inside a callback.
  void close() {
    gy_stream_opaque* c_stream;
    {
      const std::lock_guard lock(mutex);
      c_stream = std::exchange(c, nullptr);
    }
    if (c_stream == nullptr) return;
    gy_stream_free(c_stream);
    std::vector<stream_op*> left;
    {
      const std::lock_guard lock(mutex);
      left.swap(writing);
      if (reading != nullptr) left.push_back(std::exchange(reading, nullptr));
    }
    for (stream_op* op : left) {
      if (op->at.exchange(stream_op::cancelled, std::memory_order_acq_rel) == stream_op::pending) {
        gy_loop_submit(loop, &stream_op::resume_cancelled, op);  // the awaiter's reference keeps it
      }
      op->release();  // the C side's
    }
  }

  static void alloc(gy_stream_opaque* s, std::size_t, gy_buf_t* buf) {
    auto* self = static_cast<stream_state*>(gy_stream_get_data(s));
    const std::lock_guard lock(self->mutex);
    stream_op* op = self->reading;
    if (op == nullptr || op->at.load(std::memory_order_acquire) != stream_op::pending) {
      *buf = {nullptr, 0, nullptr};
    } else {
      *buf = {op->buffer.data(), op->buffer.size(), nullptr};
    }
  }
  static void read(gy_stream_opaque* s, long long n, const gy_buf_t* buf) {
    const int error = errno;
    if (n < 0 && (error == EAGAIN || error == ENOBUFS)) return;  // nothing read: the read goes on, or was undone
    auto* self = static_cast<stream_state*>(gy_stream_get_data(s));
    gy_stream_read_stop(s);  // from its own callback: at once
    stream_op* op;
    {
      const std::lock_guard lock(self->mutex);
      op = std::exchange(self->reading, nullptr);
      if (op == nullptr) return;
      if (!op->claim()) {
        // Stopped while the bytes came: kept for the next read_some.
        if (n > 0) {
          const auto* bytes = static_cast<const std::byte*>(buf->base);
          self->carry.insert(self->carry.end(), bytes, bytes + n);
        }
        op->release();
        return;
      }
    }
    if (n < 0) {
      op->fail(error);
    } else {
      op->bytes = static_cast<std::size_t>(n);
    }
    op->release();  // the awaiter's reference keeps it until it resumed
    op->handle.resume();
  }
  static void undo_read(stream_op* op) {
    auto* self = static_cast<stream_state*>(op->owner);
    gy_stream_opaque* c_stream;
    {
      const std::lock_guard lock(self->mutex);
      c_stream = self->c;
    }
    if (c_stream != nullptr) gy_stream_read_stop(c_stream);  // waits for a read callback under way
    bool ours;
    {
      const std::lock_guard lock(self->mutex);
      ours = self->reading == op;
      if (ours) self->reading = nullptr;
    }
    if (ours) op->release();  // the C side's: no read callback comes for it now
  }
  static void written(gy_stream_opaque* s, long long result, void* data) {
    const int error = errno;
    auto* self = static_cast<stream_state*>(gy_stream_get_data(s));
    auto* op = static_cast<stream_op*>(data);
    {
      const std::lock_guard lock(self->mutex);
      self->writing.erase(std::find(self->writing.begin(), self->writing.end(), op));
    }
    if (!op->claim()) {
      op->release();
      return;
    }
    if (result < 0) {
      op->fail(error);
    } else {
      op->bytes = static_cast<std::size_t>(result);
    }
    op->release();
    op->handle.resume();
  }
  // A write cannot be taken back once bytes of it may be in the kernel: the
  // stream is closed, which gives every buffer back.
  static void undo_write(stream_op* op) { static_cast<stream_state*>(op->owner)->close(); }
};

/// Shared by the awaiters of stream and tcp_listener: suspends with `op`
/// registered for `token`, or resumes at once when `start` failed.
class stream_awaiter_base {
 public:
  stream_awaiter_base(const stream_awaiter_base&) = delete;
  stream_awaiter_base& operator=(const stream_awaiter_base&) = delete;

 protected:
  explicit stream_awaiter_base(std::stop_token token) noexcept : token_(std::move(token)) {}
  ~stream_awaiter_base() {
    if (op_ != nullptr) op_->cancel(false);  // destroyed while suspended: taken back, never resumed
  }
  /// Makes the operation for `h`, registered for the token already: once it
  /// is started the coroutine may be resumed and gone, the token with it.
  /// The caller fills and starts it.
  stream_op* make(std::coroutine_handle<> h, gy_loop_opaque* loop, void* owner, void (*undo)(stream_op*)) {
    op_ = new stream_op;
    op_->handle = h;
    op_->loop = loop;
    op_->owner = owner;
    op_->undo = undo;
    op_->stop.watch(token_);
    return op_;
  }
  /// After a successful start: from now on a stop request undoes it. The
  /// coroutine may run on another thread already: only `op` is touched.
  static void watch_stop(stream_op* op) {
    op->stop.arm();
    op->release();  // the suspending call's
  }
  /// A start that failed with `error`: the coroutine goes on at once.
  static bool failed_start(stream_op* op, int error) {
    op->at.store(stream_op::done, std::memory_order_relaxed);
    op->fail(error);
    op->release();  // the C side's
    op->release();  // the suspending call's
    return false;
  }
  stream_op* finish() const noexcept { return op_; }
  void drop() noexcept { std::exchange(op_, nullptr)->release(); }
  /// A finished connect's or accept's stream, on `loop`; its error is thrown.
  davevar::stream take_stream(gy_loop_opaque* loop);
  /// A finished read's or write's byte count; its error is thrown.
  std::size_t take_bytes() {
    const std::error_code error = op_->error;
    const std::size_t bytes = op_->bytes;
    drop();
    if (error) throw std::system_error(error);
    return bytes;
  }

  std::stop_token token_;
  stream_op* op_ = nullptr;
};

}  // namespace detail

/**
 * A connected byte stream (see gy_stream_* in davevar.h): TCP, Unix-domain,
 * a pipe, FIFO or terminal. Move-only owner of its C stream; it holds no
 * reference on the loop (keep the loop alive until close()).
 *
 * Coroutines: `co_await s.read_some(buffer)` gives the bytes read (0 at the
 * end of the stream), `co_await s.write_all(buffers)` the bytes written once
 * all of them went to the kernel; failures are thrown as std::system_error.
 * The buffers must stay valid until the await resumes. Each takes an
 * optional std::stop_token: a stop request resumes the await (on the loop,
 * in a task) with std::errc::operation_canceled after undoing it: a read is
 * stopped (bytes it took meanwhile go to the next read_some), a write, which
 * cannot be taken back halfway, closes the stream. One read_some at a time;
 * writes from any thread and coroutine, in the order their calls were made.
 * close() and the destructor from any thread, not overlapping other calls;
 * every await still waiting then resumes with operation_canceled.
 */
class stream {
 public:
  struct made;
  class read_awaiter;
  class write_awaiter;
  class connect_awaiter;

  stream() noexcept = default;
  /// Takes over other's stream, leaving it empty.
  stream(stream&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  /// Closes the stream held, then takes over other's.
  stream& operator=(stream&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~stream() { close(); }

  /// Adopts a connected descriptor (see gy_stream_open_fd). Any thread.
  static made open_fd(const loop& l, int fd);
  /// `co_await stream::connect(l, addr, size)`: the connected stream; throws
  /// std::system_error (ECONNREFUSED, ETIMEDOUT after `timeout` unless 0, ...).
  static connect_awaiter connect(const loop& l, const sockaddr* addr, std::size_t size,
                                 std::chrono::milliseconds timeout = {}, std::stop_token token = {});

  /// `co_await s.read_some(buffer)`: the bytes one read gave, 0 at the end of the stream.
  read_awaiter read_some(std::span<std::byte> buffer, std::stop_token token = {});
  /// `co_await s.write_all(buffers)`: the buffers written as one write, once all are in the kernel.
  write_awaiter write_all(std::span<const std::span<const std::byte>> buffers, std::stop_token token = {});
  /// `co_await s.write_all(buffer)`: one buffer, as above.
  write_awaiter write_all(std::span<const std::byte> buffer, std::stop_token token = {});

  /// Half-closes once the queued writes are out (see gy_stream_shutdown).
  std::error_code shutdown() {
    if (gy_stream_shutdown(native(), nullptr, nullptr) == 0) return {};
    return {errno, std::generic_category()};
  }
  /// TCP_NODELAY of a TCP stream (see gy_stream_set_nodelay).
  std::error_code set_nodelay(bool on) { return result(gy_stream_set_nodelay(native(), on ? 1 : 0)); }
  /// Keep-alive of a TCP stream (see gy_stream_set_keepalive).
  std::error_code set_keepalive(bool on, unsigned delay_seconds = 0) {
    return result(gy_stream_set_keepalive(native(), on ? 1 : 0, delay_seconds));
  }
  /// Limits the bytes queued (see gy_stream_set_write_limit).
  void set_write_limit(std::size_t limit) { gy_stream_set_write_limit(native(), limit); }
  /// The bytes queued (see gy_stream_write_queue_size).
  std::size_t write_queue_size() const { return gy_stream_write_queue_size(native()); }

  /// Frees the C stream; every await still waiting resumes with operation_canceled.
  void close() {
    if (state_ == nullptr) return;
    state_->close();
    delete std::exchange(state_, nullptr);
  }
  /// Whether the stream is open.
  explicit operator bool() const noexcept { return state_ != nullptr && native() != nullptr; }
  /// The C handle, uncounted (null once closed). Its data slot belongs to this wrapper.
  gy_stream_opaque* native() const noexcept {
    if (state_ == nullptr) return nullptr;
    const std::lock_guard lock(state_->mutex);
    return state_->c;
  }

 private:
  friend class tcp_listener;
  friend class process;
  friend class detail::stream_awaiter_base;
  stream(gy_stream_opaque* c, gy_loop_opaque* l) : state_(new detail::stream_state) {
    state_->c = c;
    state_->loop = l;
    gy_stream_set_data(c, state_);
  }
  static std::error_code result(int r) {
    return r == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
  }

  detail::stream_state* state_ = nullptr;
};

/// The result of stream::open_fd: the stream, or the error when it is empty.
struct stream::made {
  davevar::stream stream;  // the stream, empty when it could not be made
  std::error_code error;   // why it could not
  /// Whether the stream was made.
  explicit operator bool() const noexcept { return static_cast<bool>(stream); }
};

inline stream::made stream::open_fd(const loop& l, int fd) {
  gy_stream_opaque* c = gy_stream_open_fd(l.native(), fd);
  if (c == nullptr) return {davevar::stream(), std::error_code(errno, std::generic_category())};
  return {davevar::stream(c, l.native()), {}};
}

/// What `co_await s.read_some(buffer)` waits with (see stream).
class stream::read_awaiter : detail::stream_awaiter_base {
 public:
  read_awaiter(detail::stream_state* s, std::span<std::byte> buffer, std::stop_token token) noexcept
      : stream_awaiter_base(std::move(token)), state_(s), buffer_(buffer) {}

  bool await_ready() {
    if (token_.stop_requested()) return true;
    const std::lock_guard lock(state_->mutex);
    if (state_->carry.empty() && state_->c != nullptr) return false;
    ready_ = std::min(state_->carry.size(), buffer_.size());
    std::copy_n(state_->carry.begin(), ready_, buffer_.begin());
    state_->carry.erase(state_->carry.begin(), state_->carry.begin() + static_cast<std::ptrdiff_t>(ready_));
    return true;
  }
  bool await_suspend(std::coroutine_handle<> h) {
    detail::stream_op* op = make(h, state_->loop, state_, &detail::stream_state::undo_read);
    op->buffer = buffer_;
    gy_stream_opaque* c;
    {
      const std::lock_guard lock(state_->mutex);
      state_->reading = op;
      c = state_->c;
    }
    if (gy_stream_read_start(c, &detail::stream_state::alloc, &detail::stream_state::read) != 0) {
      const int error = errno;
      {
        const std::lock_guard lock(state_->mutex);
        state_->reading = nullptr;
      }
      return failed_start(op, error);
    }
    watch_stop(op);
    return true;
  }
  std::size_t await_resume() {
    if (op_ == nullptr) {
      if (ready_ == 0 && token_.stop_requested())
        throw std::system_error(std::make_error_code(std::errc::operation_canceled));
      if (ready_ == 0 && native_closed()) throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor));
      return ready_;
    }
    return take_bytes();
  }

 private:
  bool native_closed() {
    const std::lock_guard lock(state_->mutex);
    return state_->c == nullptr;
  }
  detail::stream_state* state_;
  std::span<std::byte> buffer_;
  std::size_t ready_ = 0;
};

/// What `co_await s.write_all(buffers)` waits with (see stream).
class stream::write_awaiter : detail::stream_awaiter_base {
 public:
  write_awaiter(detail::stream_state* s, std::span<const std::span<const std::byte>> buffers, std::stop_token token)
      : stream_awaiter_base(std::move(token)), state_(s) {
    for (const auto& b : buffers) bufs_.push_back({const_cast<std::byte*>(b.data()), b.size(), nullptr});
  }

  bool await_ready() const noexcept { return token_.stop_requested(); }
  bool await_suspend(std::coroutine_handle<> h) {
    detail::stream_op* op = make(h, state_->loop, state_, &detail::stream_state::undo_write);
    gy_stream_opaque* c;
    {
      const std::lock_guard lock(state_->mutex);
      state_->writing.push_back(op);
      c = state_->c;
    }
    if (c == nullptr || gy_stream_write(c, bufs_.data(), bufs_.size(), &detail::stream_state::written, op) != 0) {
      const int error = c == nullptr ? EBADF : errno;
      {
        const std::lock_guard lock(state_->mutex);
        auto& w = state_->writing;
        if (const auto it = std::find(w.begin(), w.end(), op); it != w.end()) w.erase(it);
      }
      return failed_start(op, error);
    }
    watch_stop(op);
    return true;
  }
  std::size_t await_resume() {
    if (op_ == nullptr) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    return take_bytes();
  }

 private:
  detail::stream_state* state_;
  std::vector<gy_buf_t> bufs_;
};

inline stream::read_awaiter stream::read_some(std::span<std::byte> buffer, std::stop_token token) {
  return {state_, buffer, std::move(token)};
}
inline stream::write_awaiter stream::write_all(std::span<const std::span<const std::byte>> buffers,
                                               std::stop_token token) {
  return {state_, buffers, std::move(token)};
}
inline stream::write_awaiter stream::write_all(std::span<const std::byte> buffer, std::stop_token token) {
  const std::span<const std::byte> one[1] = {buffer};
  return {state_, one, std::move(token)};
}

/// What `co_await stream::connect(...)` waits with: a stop request frees the
/// connecting stream and resumes with operation_canceled.
class stream::connect_awaiter : detail::stream_awaiter_base {
 public:
  connect_awaiter(gy_loop_opaque* l, const sockaddr* addr, std::size_t size, std::chrono::milliseconds timeout,
                  std::stop_token token) noexcept
      : stream_awaiter_base(std::move(token)), loop_(l), addr_(addr), size_(size), timeout_(timeout) {}

  bool await_ready() const noexcept { return token_.stop_requested(); }
  bool await_suspend(std::coroutine_handle<> h) {
    detail::stream_op* op = make(h, loop_, nullptr, &undo);
    const auto ms = timeout_.count() <= 0 ? 0ULL : static_cast<unsigned long long>(timeout_.count());
    op->made = gy_stream_connect(loop_, addr_, size_, ms, &connected, op);
    if (op->made == nullptr) return failed_start(op, errno);
    watch_stop(op);
    return true;
  }
  davevar::stream await_resume() {
    if (op_ == nullptr) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    return take_stream(loop_);
  }

 private:
  static void connected(gy_stream_opaque*, long long result, void* data) {
    const int error = errno;
    auto* op = static_cast<detail::stream_op*>(data);
    if (!op->claim()) return;  // stopped: the undoing frees the stream
    if (result != 0) op->fail(error);
    op->release();
    op->handle.resume();
  }
  static void undo(detail::stream_op* op) {
    gy_stream_free(static_cast<gy_stream_opaque*>(std::exchange(op->made, nullptr)));
    op->release();  // the C side's: no callback comes now
  }
  gy_loop_opaque* loop_;
  const sockaddr* addr_;
  std::size_t size_;
  std::chrono::milliseconds timeout_;
};

namespace detail {
inline davevar::stream stream_awaiter_base::take_stream(gy_loop_opaque* loop) {
  const std::error_code error = op_->error;
  auto* c = static_cast<gy_stream_opaque*>(op_->made);
  drop();
  if (error) {
    if (c != nullptr) gy_stream_free(c);
    throw std::system_error(error);
  }
  return davevar::stream(c, loop);
}
}  // namespace detail

inline stream::connect_awaiter stream::connect(const loop& l, const sockaddr* addr, std::size_t size,
                                               std::chrono::milliseconds timeout, std::stop_token token) {
  return {l.native(), addr, size, timeout, std::move(token)};
}

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_STREAM_HPP
