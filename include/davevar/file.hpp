// SPDX-License-Identifier: MIT
/**
 * @file davevar/file.hpp
 * @brief davevar::file: a file on a loop, its transfers by callable or co_await.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_FILE_HPP
#define DAVEVAR_FILE_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/loop.hpp>
#include <davevar/transfer.hpp>

namespace davevar {
/// How file::open opens: read, write (both: read and write), append, create
/// (mode 0644 less the umask), excl, trunc; combine with |.
enum class open_mode : int {
  read = file_flag_read,
  write = file_flag_write,
  append = file_flag_append,
  create = file_flag_create,
  excl = file_flag_excl,
  trunc = file_flag_trunc
};
/// Both modes' flags.
constexpr open_mode operator|(open_mode a, open_mode b) noexcept {
  return static_cast<open_mode>(static_cast<int>(a) | static_cast<int>(b));
}

class file;

/// What stat(2) says of a file: size, blocks, inode, device, links, mode, owner, times in ns.
using file_status = gy_fs_stat_t;

/**
 * A file opened on a loop. Transfers run their system call on a worker
 * thread, directly on the caller's bytes, and complete on the loop's thread
 * (its queue for a fiber loop): with a callback `f(std::error_code, std::size_t)`,
 * or as a coroutine's co_await. One system call per transfer: a short read or
 * write is delivered as it is.
 *
 * The bytes of a transfer must stay valid (and, for a read, untouched) until
 * it completes or close() has returned, also when the coroutine waiting on it
 * is destroyed. The file holds no reference on its loop: keep the loop alive
 * until close() (or the destructor) has returned.
 *
 * Threads: opening, size() and starting transfers from any thread. close()
 * and the destructor once at a time, from any thread on a thread loop or a
 * serial fiber loop (inside one of the file's completions too); on a
 * concurrent fiber loop only while none of the file's completions runs.
 * Closing waits for the system calls under way; a transfer whose completion
 * had not run then completes with std::errc::operation_canceled in a task on
 * the loop, so every transfer completes exactly once.
 */
class file {
 public:
  struct opened;

  file() noexcept = default;
  /// Takes over other's file, leaving it empty.
  file(file&& other) noexcept
      : file_(std::exchange(other.file_, nullptr)), state_(std::exchange(other.state_, nullptr)) {}
  /// Closes the file held, then takes over other's.
  file& operator=(file&& other) noexcept {
    if (this != &other) {
      close();
      file_ = std::exchange(other.file_, nullptr);
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~file() { close(); }

  /// Opens `path` on `l`; the file, or the error open(2) gave. Never throws
  /// for a file that cannot be opened. Any thread.
  [[nodiscard]] static opened open(const loop& l, const char* path, open_mode mode);

  /// The size in bytes (0 when fstat(2) fails). Any thread.
  std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(gy_file_size(file_)); }

  /// Reads into `buffer` at `offset`; `f(error, bytes)` runs on the loop's thread. Any thread.
  template <class F>
  void read_at(std::span<std::byte> buffer, std::uint64_t offset, F&& f) {
    start(detail::direction::read, buffer.data(), buffer.size(), static_cast<long long>(offset),
          make_transfer(std::forward<F>(f)));
  }
  /// Writes `buffer` at `offset`; `f(error, bytes)` runs on the loop's thread. Any thread.
  template <class F>
  void write_at(std::span<const std::byte> buffer, std::uint64_t offset, F&& f) {
    start(detail::direction::write, const_cast<std::byte*>(buffer.data()), buffer.size(),
          static_cast<long long>(offset), make_transfer(std::forward<F>(f)));
  }
  /// Reads at the file position (which it moves); the position is shared by
  /// every such transfer in no particular order. Any thread.
  template <class F>
  void read(std::span<std::byte> buffer, F&& f) {
    start(detail::direction::read, buffer.data(), buffer.size(), -1, make_transfer(std::forward<F>(f)));
  }
  /// Writes at the file position (which it moves). Any thread.
  template <class F>
  void write(std::span<const std::byte> buffer, F&& f) {
    start(detail::direction::write, const_cast<std::byte*>(buffer.data()), buffer.size(), -1,
          make_transfer(std::forward<F>(f)));
  }

  class transfer_awaiter;
  /// `co_await f.read_at(buffer, offset)`: the byte count; throws std::system_error on failure.
  [[nodiscard]] transfer_awaiter read_at(std::span<std::byte> buffer, std::uint64_t offset, std::stop_token token = {});
  /// `co_await f.write_at(buffer, offset)`: the byte count; throws std::system_error on failure.
  [[nodiscard]] transfer_awaiter write_at(std::span<const std::byte> buffer, std::uint64_t offset,
                                          std::stop_token token = {});
  /// `co_await f.read(buffer)` at the file position.
  [[nodiscard]] transfer_awaiter read(std::span<std::byte> buffer, std::stop_token token = {});
  /// `co_await f.write(buffer)` at the file position.
  [[nodiscard]] transfer_awaiter write(std::span<const std::byte> buffer, std::stop_token token = {});

  template <class R>
  class operation;
  /// `co_await f.stat()`: what fstat(2) says of the file.
  operation<file_status> stat(std::stop_token token = {});
  /// `co_await f.sync()`: fsync(2), or fdatasync(2) with `data_only`.
  operation<void> sync(bool data_only = false, std::stop_token token = {});
  /// `co_await f.truncate(size)`: ftruncate(2).
  operation<void> truncate(std::uint64_t size, std::stop_token token = {});
  /// `co_await f.read_at(buffers, offset)`: preadv(2) over the buffers, the byte count.
  operation<std::size_t> read_at(std::span<const std::span<std::byte>> buffers, std::uint64_t offset,
                                 std::stop_token token = {});
  /// `co_await f.write_at(buffers, offset)`: pwritev(2) of the buffers, the byte count.
  operation<std::size_t> write_at(std::span<const std::span<const std::byte>> buffers, std::uint64_t offset,
                                  std::stop_token token = {});
  /// `co_await f.copy_to(to, offset, to_offset, size)`: copies inside the kernel where it can (see
  /// gy_file_copy_range) until `size` bytes are across or the file ends; the count. `to` must stay
  /// open until it completes.
  operation<std::size_t> copy_to(const file& to, std::uint64_t offset, std::uint64_t to_offset, std::uint64_t size,
                                 std::stop_token token = {});
  /// `co_await f.send_to(fd, offset, size)`: sendfile(2) to a socket or pipe; the count.
  operation<std::size_t> send_to(int fd, std::uint64_t offset, std::uint64_t size, std::stop_token token = {});

  /// Closes the file (see the class comment); does nothing on an empty or closed file.
  void close() noexcept {
    if (file_ == nullptr) return;
    gy_file_close(std::exchange(file_, nullptr));
    state_->cancel_all();
    std::exchange(state_, nullptr)->release();
  }
  /// Whether this holds an open file.
  explicit operator bool() const noexcept { return file_ != nullptr; }
  /// The C handle, uncounted. Its data slot belongs to this wrapper.
  gy_file_opaque* native() const noexcept { return file_; }

 private:
  file(gy_file_opaque* f, gy_loop_opaque* l) : file_(f), state_(own(f)) {
    state_->loop = l;
    gy_file_set_data(f, state_);
  }

  // The wrapper's state for a new C file, which is closed when the state cannot be had.
  static detail::file_state* own(gy_file_opaque* f) {
    try {
      return new detail::file_state;
    } catch (...) {
      gy_file_close(f);
      throw;
    }
  }

  template <class F>
  detail::transfer* make_transfer(F&& f) {
    static_assert(std::is_invocable_v<std::decay_t<F>&, std::error_code, std::size_t>,
                  "a transfer's callback takes (std::error_code, std::size_t)");
    return new detail::callback_transfer<std::decay_t<F>>(state_, std::forward<F>(f));
  }

  /// Starts one asynchronous transfer (at the file position when `at` < 0).
  void start(detail::direction d, std::byte* bytes, std::size_t size, long long at, detail::transfer* t) {
    state_->link(t);
    gy_buf_t buf{bytes, size, t};
    if (d == detail::direction::read) {
      if (at < 0) {
        gy_file_read(file_, &detail::file_state::complete, &buf);
      } else {
        gy_file_pread(file_, &detail::file_state::complete, &buf, at);
      }
    } else if (at < 0) {
      gy_file_write(file_, &detail::file_state::complete, &buf);
    } else {
      gy_file_pwrite(file_, &detail::file_state::complete, &buf, at);
    }
  }

  gy_file_opaque* file_ = nullptr;
  detail::file_state* state_ = nullptr;
};

/// The result of file::open: the file, or the error when `file` is empty.
struct file::opened {
  davevar::file file;     // the file, empty when it did not open
  std::error_code error;  // why it did not open
  /// Whether the file opened.
  explicit operator bool() const noexcept { return static_cast<bool>(file); }
};

inline file::opened file::open(const loop& l, const char* path, open_mode mode) {
  gy_file_opaque* f = gy_file_open(l.native(), path, static_cast<int>(mode));
  if (f == nullptr) return {davevar::file(), std::error_code(errno, std::generic_category())};
  return {davevar::file(f, l.native()), {}};
}

/**
 * What `co_await` on a file transfer waits with. The transfer starts when the
 * coroutine suspends and resumes it on the loop's thread with the byte count;
 * a failure (std::errc::operation_canceled when the file was closed first)
 * is thrown as std::system_error. A coroutine destroyed while it waits is
 * never resumed; the record it leaves goes with the completion.
 *
 * With a std::stop_token: a stop requested while the transfer is under way
 * resumes the coroutine on the loop at once with std::errc::operation_canceled
 * thrown; the system call already handed to a worker cannot be taken back, so
 * its bytes stay in use (as for a destroyed coroutine) until it completes,
 * unseen, or close() has returned. A stop requested before the await throws
 * at once, on the calling thread, starting nothing.
 */
class file::transfer_awaiter : public detail::transfer_awaiter_base {
 public:
  transfer_awaiter(file* f, detail::direction d, std::byte* bytes, std::size_t size, long long at,
                   std::stop_token token) noexcept
      : transfer_awaiter_base(f->state_, std::move(token)),
        file_(f),
        direction_(d),
        bytes_(bytes),
        size_(size),
        at_(at) {}
  bool await_suspend(std::coroutine_handle<> h) {
    return suspend(h, [this](detail::transfer* t) { file_->start(direction_, bytes_, size_, at_, t); });
  }

 private:
  file* file_;
  detail::direction direction_;
  std::byte* bytes_;
  std::size_t size_;
  long long at_;
};

inline file::transfer_awaiter file::read_at(std::span<std::byte> buffer, std::uint64_t offset, std::stop_token token) {
  return {this,          detail::direction::read,        buffer.data(),
          buffer.size(), static_cast<long long>(offset), std::move(token)};
}
inline file::transfer_awaiter file::write_at(std::span<const std::byte> buffer, std::uint64_t offset,
                                             std::stop_token token) {
  return {this,          detail::direction::write,       const_cast<std::byte*>(buffer.data()),
          buffer.size(), static_cast<long long>(offset), std::move(token)};
}
inline file::transfer_awaiter file::read(std::span<std::byte> buffer, std::stop_token token) {
  return {this, detail::direction::read, buffer.data(), buffer.size(), -1, std::move(token)};
}
inline file::transfer_awaiter file::write(std::span<const std::byte> buffer, std::stop_token token) {
  return {this, detail::direction::write, const_cast<std::byte*>(buffer.data()), buffer.size(), -1, std::move(token)};
}

/**
 * What `co_await` on a file operation (stat, sync, truncate, vectored
 * transfers, copies) waits with, as transfer_awaiter does for transfers: the
 * operation starts when the coroutine suspends, the coroutine resumes on the
 * loop's thread, and a failure (std::errc::operation_canceled when the file
 * was closed first) is thrown as std::system_error. A coroutine destroyed
 * while it waits is never resumed. The buffers of a vectored transfer and
 * the file `to` of a copy must stay valid until it completes.
 *
 * With a std::stop_token: a stop requested while the operation waits for a
 * worker cancels it (its system call is never made, see gy_fs_cancel); one
 * requested once its system call runs lets it run to its end, unseen, with
 * its buffers and `to` still in use until then. Either way the coroutine
 * resumes on the loop at once with std::errc::operation_canceled thrown. A
 * stop requested before the await throws at once, starting nothing.
 */
template <class R>
class file::operation : public detail::record_awaiter<detail::coroutine_transfer> {
 public:
  using start_fn = std::function<long long(gy_file_opaque*, gy_fs_req*, gy_fs_callback)>;
  operation(file* f, start_fn start, R (*result)(const detail::coroutine_transfer&), std::stop_token token)
      : record_awaiter(std::move(token), &cancel), file_(f), start_(std::move(start)), result_(result) {}

  bool await_suspend(std::coroutine_handle<> h) {
    return suspend(file_->state_->loop, std::make_unique<detail::coroutine_transfer>(file_->state_), h,
                   [this](detail::coroutine_transfer& r) {
                     file_->state_->link(&r);
                     const long long started =
                         start_(file_->file_, &r.request, &detail::file_state::complete_operation);
                     if (started != 0) file_->state_->claim(&r);
                     return started;
                   });
  }
  R await_resume() {
    const auto record = take();
    if (record->error) throw std::system_error(record->error);
    return result_(*record);
  }

 private:
  static void cancel(detail::coroutine_transfer& r) { gy_fs_cancel(&r.request); }

  file* file_;
  start_fn start_;
  R (*result_)(const detail::coroutine_transfer&);
};

namespace detail {
inline void no_result(const coroutine_transfer&) noexcept {}
inline std::size_t byte_count(const coroutine_transfer& t) noexcept { return t.bytes; }
inline file_status status_of(const coroutine_transfer& t) noexcept { return t.request.stat; }
template <class Buffer>
std::vector<gy_buf_t> buf_records(std::span<const std::span<Buffer>> buffers) {
  std::vector<gy_buf_t> records;
  records.reserve(buffers.size());
  for (const auto& b : buffers) records.push_back({const_cast<std::byte*>(b.data()), b.size(), nullptr});
  return records;
}
}  // namespace detail

inline file::operation<file_status> file::stat(std::stop_token token) {
  return {this, [](gy_file_opaque* f, gy_fs_req* r, gy_fs_callback cb) { return gy_file_stat(f, r, cb); },
          &detail::status_of, std::move(token)};
}
inline file::operation<void> file::sync(bool data_only, std::stop_token token) {
  return {this,
          [data_only](gy_file_opaque* f, gy_fs_req* r, gy_fs_callback cb) {
            return gy_file_sync(f, r, data_only ? 1 : 0, cb);
          },
          &detail::no_result, std::move(token)};
}
inline file::operation<void> file::truncate(std::uint64_t size, std::stop_token token) {
  return {this,
          [size](gy_file_opaque* f, gy_fs_req* r, gy_fs_callback cb) {
            return gy_file_truncate(f, r, static_cast<long long>(size), cb);
          },
          &detail::no_result, std::move(token)};
}
inline file::operation<std::size_t> file::read_at(std::span<const std::span<std::byte>> buffers, std::uint64_t offset,
                                                  std::stop_token token) {
  return {this,
          [records = detail::buf_records(buffers), offset](gy_file_opaque* f, gy_fs_req* r, gy_fs_callback cb) {
            return gy_file_preadv(f, r, records.data(), static_cast<int>(records.size()),
                                  static_cast<long long>(offset), cb);
          },
          &detail::byte_count, std::move(token)};
}
inline file::operation<std::size_t> file::write_at(std::span<const std::span<const std::byte>> buffers,
                                                   std::uint64_t offset, std::stop_token token) {
  return {this,
          [records = detail::buf_records(buffers), offset](gy_file_opaque* f, gy_fs_req* r, gy_fs_callback cb) {
            return gy_file_pwritev(f, r, records.data(), static_cast<int>(records.size()),
                                   static_cast<long long>(offset), cb);
          },
          &detail::byte_count, std::move(token)};
}
inline file::operation<std::size_t> file::copy_to(const file& to, std::uint64_t offset, std::uint64_t to_offset,
                                                  std::uint64_t size, std::stop_token token) {
  return {this,
          [to = to.native(), offset, to_offset, size](gy_file_opaque* f, gy_fs_req* r, gy_fs_callback cb) {
            return gy_file_copy_range(f, r, static_cast<long long>(offset), to, static_cast<long long>(to_offset),
                                      static_cast<long long>(size), cb);
          },
          &detail::byte_count, std::move(token)};
}
inline file::operation<std::size_t> file::send_to(int fd, std::uint64_t offset, std::uint64_t size,
                                                  std::stop_token token) {
  return {this,
          [fd, offset, size](gy_file_opaque* f, gy_fs_req* r, gy_fs_callback cb) {
            return gy_file_sendfile(f, r, static_cast<long long>(offset), fd, static_cast<long long>(size), cb);
          },
          &detail::byte_count, std::move(token)};
}

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_FILE_HPP
