// SPDX-License-Identifier: MIT
/**
 * @file davevar/fs_watch.hpp
 * @brief davevar::fs_watch: a watch of a path's changes that owns its callable.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_FS_WATCH_HPP
#define DAVEVAR_FS_WATCH_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/watch.hpp>

namespace davevar {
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

}  // namespace detail

/// A watch of a path's changes (a file, or a directory and its entries): the
/// callable gets `(int changes, const char* name, const char* new_name)`, the
/// gy_fs_event_change bits and the names of gy_fs_event_start (null where
/// none; valid during the call only).
class fs_watch : public basic_watch<detail::fs_watch_calls, int, const char*, const char*> {
 public:
  fs_watch() noexcept = default;
  /// A stopped watch of `path` on `l`, or an empty one with the error
  /// (ENOENT, ENOTDIR, EACCES, EMFILE, ENOSPC...). Any thread.
  static made_watch<fs_watch> create(const loop& l, const char* path) {
    gy_fs_event_opaque* h = gy_fs_event_create(l.native(), path);
    if (h == nullptr) return {fs_watch(), {errno, std::generic_category()}};
    return {fs_watch(h), {}};
  }

 private:
  explicit fs_watch(gy_fs_event_opaque* h) : basic_watch(h) {}
};

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_FS_WATCH_HPP
