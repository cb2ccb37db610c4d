// SPDX-License-Identifier: MIT
/**
 * @file davevar/fs.hpp
 * @brief davevar::fs: the path operations, awaited.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_FS_HPP
#define DAVEVAR_FS_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/file.hpp>

namespace davevar {
// ---- Path operations ----------------------------------------------------------

/// One entry of a directory listing ("." and ".." left out).
struct dir_entry {
  std::string name;  // the bytes the file system holds
  gy_fs_type type;   // what the entry is, as the file system says
};

namespace detail {

/// A path operation's record, awaited as a file's coroutine transfers are.
/// An operation of several steps (a listing) goes on through `more` until it
/// is over, or until nobody waits for it any more.
struct fs_record : gy_fs_req, awaited_record {
  fs_record() noexcept : gy_fs_req{} {}
  std::string text;                    // readlink's target
  std::vector<dir_entry> listing;      // a listing's, batch by batch
  bool (*more)(fs_record&) = nullptr;  // starts the next step; false when the operation is over
  bool opened = false;                 // a listing's directory is open

  static void complete(gy_fs_req* req) {
    auto* self = static_cast<fs_record*>(req);
    if (self->more != nullptr && self->more(*self)) return;
    if (self->completed()) delete self;
  }
  static void cancel(fs_record& r) { gy_fs_cancel(&r); }
  /// A listing's next step: the first batch once the directory is open, the
  /// next after each batch, and at the end (or a failure) the close.
  static bool list_more(fs_record& r) {
    if (!r.opened && r.result < 0) return false;  // the open failed
    for (long long i = 0; r.opened && i < r.result; ++i) r.listing.push_back({r.entries[i].name, r.entries[i].type});
    // A listing stopped or left by its coroutine ends at the step it is at.
    const bool awaited = r.at.load(std::memory_order_acquire) == pending;
    if (awaited && (!r.opened || r.result > 0)) {
      r.opened = true;
      if (gy_fs_readdir(&r, r.dir, &complete) == 0) return true;
      r.result = -1;
      r.error = errno;
    }
    const long long result = r.result;
    const int error = r.error;
    gy_fs_closedir(r.dir);
    r.result = result;
    r.error = error;
    return false;
  }
};

}  // namespace detail

/// Path operations on a loop's workers (gy_fs_*), as awaitables.
namespace fs {

/**
 * What `co_await` on a path operation waits with. The operation starts when
 * the coroutine suspends (its path strings already copied) and the coroutine
 * resumes on the loop's thread (a worker of a fiber loop's queue) with the
 * result; a failure is thrown as std::system_error. A coroutine destroyed
 * while it waits is never resumed; the record it leaves goes with the
 * completion. The loop must be alive when the coroutine suspends; one gone
 * before the operation's system call returns never resumes it.
 *
 * With a std::stop_token: a stop requested while the operation waits for a
 * worker cancels it (its system call is never made, see gy_fs_cancel); one
 * requested once its system call runs lets it run to its end, unseen (a
 * listing ends after the batch it is at). Either way the coroutine resumes
 * on the loop at once with std::errc::operation_canceled thrown, and whether
 * a running operation took effect is not known. A stop requested before the
 * await throws at once, starting nothing.
 */
template <class R>
class awaiter : public davevar::detail::record_awaiter<davevar::detail::fs_record> {
 public:
  using start_fn = std::function<long long(davevar::detail::fs_record*)>;
  awaiter(gy_loop_opaque* l, start_fn start, R (*result)(davevar::detail::fs_record&), std::stop_token token)
      : record_awaiter(std::move(token), &davevar::detail::fs_record::cancel),
        loop_(l),
        start_(std::move(start)),
        result_(result) {}

  bool await_suspend(std::coroutine_handle<> h) {
    return suspend(loop_, std::make_unique<davevar::detail::fs_record>(), h,
                   [this](davevar::detail::fs_record& r) { return start_(&r); });
  }
  R await_resume() {
    const auto record = take();
    if (record->result < 0) {
      throw std::system_error(std::error_code(record->error != 0 ? record->error : EIO, std::generic_category()));
    }
    return result_(*record);
  }

 private:
  gy_loop_opaque* loop_;
  start_fn start_;
  R (*result_)(davevar::detail::fs_record&);
};

}  // namespace fs

namespace detail {
inline void fs_none(fs_record&) noexcept {}
inline file_status fs_status(fs_record& r) noexcept { return r.stat; }
/// A path operation of gy_fs_* that takes (loop, req, path, ..., callback).
template <class Call, class... Args>
fs::awaiter<void> fs_simple(Call call, const loop& l, std::string path, std::stop_token token, Args... args) {
  return {l.native(),
          [call, native = l.native(), path = std::move(path), args...](fs_record* r) {
            return call(native, r, path.c_str(), args..., &fs_record::complete);
          },
          &fs_none, std::move(token)};
}
}  // namespace detail

namespace fs {

/// `co_await fs::stat(l, path)`: what stat(2) says, symlinks followed.
inline awaiter<file_status> stat(const loop& l, std::string path, std::stop_token token = {}) {
  return {l.native(),
          [native = l.native(), path = std::move(path)](detail::fs_record* r) {
            return gy_fs_stat(native, r, path.c_str(), &detail::fs_record::complete);
          },
          &detail::fs_status, std::move(token)};
}
/// `co_await fs::lstat(l, path)`: what lstat(2) says of the path itself.
inline awaiter<file_status> lstat(const loop& l, std::string path, std::stop_token token = {}) {
  return {l.native(),
          [native = l.native(), path = std::move(path)](detail::fs_record* r) {
            return gy_fs_lstat(native, r, path.c_str(), &detail::fs_record::complete);
          },
          &detail::fs_status, std::move(token)};
}
/// `co_await fs::unlink(l, path)`, and the other one-path operations below.
inline awaiter<void> unlink(const loop& l, std::string path, std::stop_token token = {}) {
  return detail::fs_simple(&gy_fs_unlink, l, std::move(path), std::move(token));
}
/// `co_await fs::rmdir(l, path)`.
inline awaiter<void> rmdir(const loop& l, std::string path, std::stop_token token = {}) {
  return detail::fs_simple(&gy_fs_rmdir, l, std::move(path), std::move(token));
}
/// The mode less the umask.
inline awaiter<void> mkdir(const loop& l, std::string path, unsigned mode = 0777, std::stop_token token = {}) {
  return detail::fs_simple(&gy_fs_mkdir, l, std::move(path), std::move(token), mode);
}
/// `co_await fs::chmod(l, path, mode)`.
inline awaiter<void> chmod(const loop& l, std::string path, unsigned mode, std::stop_token token = {}) {
  return detail::fs_simple(&gy_fs_chmod, l, std::move(path), std::move(token), mode);
}
/// `co_await fs::truncate(l, path, size)`.
inline awaiter<void> truncate(const loop& l, std::string path, std::uint64_t size, std::stop_token token = {}) {
  return detail::fs_simple(&gy_fs_truncate, l, std::move(path), std::move(token), static_cast<long long>(size));
}
/// Access and modification times, to the nanosecond.
inline awaiter<void> utimes(const loop& l, std::string path, std::chrono::system_clock::time_point accessed,
                            std::chrono::system_clock::time_point modified, std::stop_token token = {}) {
  const auto ns = [](std::chrono::system_clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  return detail::fs_simple(&gy_fs_utimes, l, std::move(path), std::move(token), ns(accessed), ns(modified));
}
/// `co_await fs::rename(l, from, to)`.
inline awaiter<void> rename(const loop& l, std::string from, std::string to, std::stop_token token = {}) {
  return {l.native(),
          [native = l.native(), from = std::move(from), to = std::move(to)](detail::fs_record* r) {
            return gy_fs_rename(native, r, from.c_str(), to.c_str(), &detail::fs_record::complete);
          },
          &detail::fs_none, std::move(token)};
}
/// `co_await fs::symlink(l, target, path)`: a link at `path` holding `target`.
inline awaiter<void> symlink(const loop& l, std::string target, std::string path, std::stop_token token = {}) {
  return {l.native(),
          [native = l.native(), target = std::move(target), path = std::move(path)](detail::fs_record* r) {
            return gy_fs_symlink(native, r, target.c_str(), path.c_str(), &detail::fs_record::complete);
          },
          &detail::fs_none, std::move(token)};
}
/// `co_await fs::readlink(l, path)`: the link's target (at most PATH_MAX bytes).
inline awaiter<std::string> readlink(const loop& l, std::string path, std::stop_token token = {}) {
  return {l.native(),
          [native = l.native(), path = std::move(path)](detail::fs_record* r) {
            r->text.resize(PATH_MAX);
            gy_buf_t buf{r->text.data(), r->text.size(), nullptr};
            return gy_fs_readlink(native, r, path.c_str(), &buf, &detail::fs_record::complete);
          },
          [](detail::fs_record& r) {
            r.text.resize(static_cast<std::size_t>(r.result));
            return std::move(r.text);
          },
          std::move(token)};
}
/// `co_await fs::list(l, path)`: every entry of the directory, read batch by batch.
inline awaiter<std::vector<dir_entry>> list(const loop& l, std::string path, std::stop_token token = {}) {
  return {l.native(),
          [native = l.native(), path = std::move(path)](detail::fs_record* r) {
            r->more = &detail::fs_record::list_more;
            return gy_fs_opendir(native, r, path.c_str(), &detail::fs_record::complete);
          },
          [](detail::fs_record& r) { return std::move(r.listing); }, std::move(token)};
}

}  // namespace fs

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_FS_HPP
