// SPDX-License-Identifier: MIT
/**
 * @file davevar/signal.hpp
 * @brief davevar::signal_watch: a signal watch that owns its callable.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_SIGNAL_HPP
#define DAVEVAR_SIGNAL_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/watch.hpp>

namespace davevar {
namespace detail {

/// The C calls of a signal watch, for basic_watch.
struct signal_watch_calls {
  using handle = gy_signal_opaque;
  static int start(handle* h, void (*f)(handle*, int, void*), void* data) { return gy_signal_start(h, f, data); }
  static void stop(handle* h) { gy_signal_stop(h); }
  static void free(handle* h) { gy_signal_free(h); }
};

}  // namespace detail

/// A watch of a signal: the callable gets the signal's number each time it
/// arrives (arrivals before a call fold into it); see gy_signal_start.
class signal_watch : public basic_watch<detail::signal_watch_calls, int> {
 public:
  signal_watch() noexcept = default;
  /// A stopped watch of `signo` on `l`, or an empty one with EINVAL. Any thread.
  [[nodiscard]] static made_watch<signal_watch> create(const loop& l, int signo) {
    gy_signal_opaque* h = gy_signal_create(l.native(), signo);
    if (h == nullptr) return {signal_watch(), {errno, std::generic_category()}};
    return {signal_watch(h), {}};
  }

 private:
  explicit signal_watch(gy_signal_opaque* h) : basic_watch(h) {}
};

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_SIGNAL_HPP
