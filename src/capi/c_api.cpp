// SPDX-License-Identifier: MIT
// The C interface: thin wrappers, each calling one operation and taking or
// dropping the host's reference where it creates or frees.
//
// No exception of the library's own crosses into C. A call that has a result
// turns running out of memory into its failure (null or -1 with ENOMEM): the
// operations it wraps leave nothing behind when an allocation throws. A call
// without one (gy_loop_submit, gy_loop_submit_or_drop, gy_async_post,
// gy_timer_start) cannot tell its caller that the work will never run, so it
// logs why and aborts the process.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include "capi/c_api_support.h"
#include "capi/export.h"
#include "core/debug.h"
#include "core/gy_async.h"
#include "core/gy_file.h"
#include "core/gy_loop.h"
#include "core/gy_signal.h"
#include "core/gy_timer.h"
#include "core/gy_watch.h"
#include "davevar.h"

using gyre::gy_async_impl;
using gyre::gy_fiber_loop;
using gyre::gy_file;
using gyre::gy_loop;
using gyre::gy_signal;
using gyre::gy_timer;
using gyre::gy_watch;
using gyre::or_failure;

namespace {

// Says why the work of the call `name` cannot be queued, and aborts. The line
// is built without allocating: when memory has run out, a line that needed
// some would never come.
[[noreturn]] void abort_with(const char* name, const char* why) noexcept {
  // On the stack and of fixed size, as the caller may be here because memory ran out. snprintf
  // cuts a long `why` to fit and still ends the text with a zero.
  char message[256];
  std::snprintf(message, sizeof message, "%s: %s: the work cannot be queued, aborting", name, why);
  // __func__ and __LINE__ give this helper's place, so `name` in the message is what tells which C
  // call failed.
  gyre::gyre_log_unallocated(__FILE__, __func__, __LINE__, message);
  std::abort();
}

// Runs `body` of the call `name`, which has no way to report a failure.
template <class F>
void or_abort(const char* name, F&& body) noexcept {
  // The order of the handlers matters: bad_alloc is itself a std::exception, so the general
  // handler placed first would take it. An exception of a type outside std::exception matches
  // neither and ends the process through noexcept, without the log line.
  try {
    body();
  } catch (const std::bad_alloc&) {
    abort_with(name, "out of memory");
  } catch (const std::exception& e) {
    abort_with(name, e.what());
  }
}

// The end of the last whole field of gy_loop_stats within `size` bytes: a
// field the caller's size ends inside is left as it was. Every field after
// `size` is an unsigned long long, one after another.
size_t whole_fields(size_t size) noexcept {
  constexpr size_t first = offsetof(gy_loop_stats, callbacks), field = sizeof(unsigned long long);
  // The arithmetic below counts in whole fields from `first`, so it holds only while the fields
  // lie back to back. A field added to gy_loop_stats must go at the end, and these offsets must be
  // brought up to date with it.
  static_assert(offsetof(gy_loop_stats, busy_ns) == first + sizeof gy_loop_stats::callbacks &&
                    offsetof(gy_loop_stats, longest_wait_ns) == first + 11 * field &&
                    offsetof(gy_loop_stats, later_callbacks) == first + 12 * field &&
                    sizeof(gy_loop_stats) == first + 12 * field + sizeof gy_loop_stats::later_callbacks,
                "the fields after size are unsigned long longs without padding");
  // A caller whose record is larger than ours gets what we know; the rest of its record is not
  // written.
  if (size >= sizeof(gy_loop_stats)) return sizeof(gy_loop_stats);
  // Too small for the first counter: only the size field itself is filled. gy_loop_get_stats has
  // already refused a size that does not cover that field.
  if (size < first) return sizeof(size_t);
  // The division rounds down to whole fields. With `first` and `field` both 8, a size of 30 gives
  // 8 + 22 / 8 * 8 = 24: two counters are written and the last 6 bytes stay as they were.
  return first + (size - first) / field * field;
}

}  // namespace

// ---- Version ----------------------------------------------------------------

// Both come from the project's version: the number through the generated
// header this library was compiled with, the text from the build.
GY_EXPORT unsigned gy_version(void) { return DAVEVAR_VERSION_HEX; }

GY_EXPORT const char* gy_version_string(void) { return GYRE_VERSION_STRING; }

// ---- Loops ------------------------------------------------------------------

GY_EXPORT gy_loop_opaque* gy_loop_create(int flag) {
  return or_failure<gy_loop_opaque*>(nullptr, [flag]() -> gy_loop_opaque* {
    gy_loop* loop = gy_loop::create_loop(flag);
    if (loop == nullptr) return nullptr;
    // A run-loop loop arrives with a count of 0, named by its thread's slot without being counted.
    // This is the host's reference, which gy_loop_release gives back.
    loop->add_ref();
    return loop->opaque();
  });
}

// Takes no reference: a host that keeps the pointer beyond the life of the current loop must call
// gy_loop_add_ref itself. Null when the thread has no current loop.
GY_EXPORT gy_loop_opaque* gy_loop_current(void) {
  gy_loop* loop = gy_loop::current();
  return loop ? loop->opaque() : nullptr;
}

GY_EXPORT int gy_loop_get_flag(gy_loop_opaque* loop) { return gy_loop::from(loop)->flag(); }

GY_EXPORT long long gy_loop_add_ref(gy_loop_opaque* loop) { return gy_loop::from(loop)->add_ref(); }

GY_EXPORT long long gy_loop_release(gy_loop_opaque* loop) {
  long long count = 0;
  // The count leaves through the captured variable because or_abort returns nothing. If release
  // throws, the process ends here, so the 0 set above is never returned in place of a real count.
  or_abort(__func__, [&] { count = gy_loop::from(loop)->release(); });
  return count;
}

// Not wrapped: an exception thrown by a host's task or timer callback goes on to the caller of the
// run, instead of being turned into a return value that could pass for a stop code.
GY_EXPORT int gy_loop_run(gy_loop_opaque* loop) { return gy_loop::from(loop)->run(); }

GY_EXPORT int gy_loop_run_once(gy_loop_opaque* loop) { return gy_loop::from(loop)->run_once(); }

GY_EXPORT void gy_loop_stop(gy_loop_opaque* loop, int code) { gy_loop::from(loop)->stop(code); }

GY_EXPORT void gy_loop_set_callback_context(gy_loop_opaque* loop, void (*hook)(void (*)(void*), void*)) {
  gy_loop::from(loop)->set_callback_context(hook);
}

GY_EXPORT void gy_loop_submit(gy_loop_opaque* loop, void (*fn)(void*), void* arg) {
  or_abort(__func__, [=] { gy_loop::from(loop)->post(fn, arg); });
}

GY_EXPORT void gy_loop_submit_or_drop(gy_loop_opaque* loop, void (*fn)(void*), void* arg, void (*drop)(void*)) {
  or_abort(__func__, [=] { gy_loop::from(loop)->post_or_drop(fn, arg, drop); });
}

GY_EXPORT gy_observer_handle_opaque* gy_loop_add_observer(gy_loop_opaque* loop, const gy_loop_observer* observer) {
  return or_failure<gy_observer_handle_opaque*>(
      nullptr, [=] { return gy_loop::from(loop)->dispatcher().add_observer(observer); });
}

GY_EXPORT void gy_loop_remove_observer(gy_loop_opaque* loop, gy_observer_handle_opaque* handle) {
  // The handle must come from gy_loop_add_observer on this same loop, since it is given to this
  // loop's own dispatcher.
  gy_loop::from(loop)->dispatcher().remove_observer(handle);
}

GY_EXPORT int gy_loop_get_stats(gy_loop_opaque* loop, gy_loop_stats* stats) {
  // The size is an input: the caller sets it before the call, and it bounds what may be written to
  // the record. It is read only after the null check.
  if (stats == nullptr || stats->size < sizeof stats->size) {
    errno = EINVAL;
    return -1;
  }
  const gyre::loop_totals f = gy_loop::from(loop)->dispatcher().totals();
  namespace trace = gyre::platform::trace;
  // The whole record is filled in locally and only a prefix is copied out, so the code below can
  // set each field without asking whether the caller's record has room for it.
  gy_loop_stats now{};
  // The caller's size is replaced by the number of bytes filled: 30 comes back as 24 where the
  // fields are 8 bytes wide. A record used again without resetting its size keeps the smaller one.
  now.size = whole_fields(stats->size);
  // Here `first` is a number of array elements, not the byte offset of that name in whole_fields.
  constexpr size_t first = sizeof now.callbacks / sizeof now.callbacks[0];
  // The two arrays together have one slot for each kind, which keeps i - first within
  // later_callbacks. A new kind needs a new slot, or this stops compiling.
  static_assert(first + sizeof now.later_callbacks / sizeof now.later_callbacks[0] == gyre::loop_figures::kinds);
  for (size_t i = 0; i < gyre::loop_figures::kinds; ++i) {
    const uint64_t n = f.callbacks[i];
    (i < first ? now.callbacks[i] : now.later_callbacks[i - first]) = n;
  }
  // A record from before the later kinds came counts them in its last slot.
  if (now.size < offsetof(gy_loop_stats, later_callbacks) + sizeof now.later_callbacks) {
    // Done before the copy, so the counts in `callbacks` still add up to all callbacks run: with 5
    // in the last slot and later counts of 3 and 2, it becomes 10.
    for (const unsigned long long n : now.later_callbacks) now.callbacks[first - 1] += n;
  }
  const uint64_t busy = f.busy;
  // In ticks, like the other figures of the snapshot. The clock is read after the totals, so the
  // span reaches at least to the moment `busy` was taken.
  const uint64_t lived = trace::ticks() - f.created;
  now.busy_ns = trace::to_ns(busy);
  // Both are unsigned: with lived at 100 and busy at 103 the difference would wrap to a huge idle
  // time, so it is given as 0.
  now.idle_ns = lived > busy ? trace::to_ns(lived - busy) : 0;
  now.longest_callback_ns = trace::to_ns(f.longest);
  now.longest_wait_ns = trace::to_ns(f.longest_wait);
  std::memcpy(stats, &now, now.size);
  return 0;
}

// ---- Timers -----------------------------------------------------------------

GY_EXPORT gy_timer_opaque* gy_timer_create(gy_loop_opaque* loop) {
  return or_failure<gy_timer_opaque*>(nullptr, [loop] {
    gy_timer* timer = gy_loop::from(loop)->create_timer();
    timer->add_ref();
    return timer->opaque();
  });
}

GY_EXPORT void gy_timer_free(gy_timer_opaque* timer) {
  gy_timer* t = gy_timer::from(timer);
  // Destroy comes first: the embedded timer calls back without holding a reference, so it must be
  // invalidated before the release that may delete its target.
  t->destroy();
  t->release();
}

GY_EXPORT void gy_timer_set_data(gy_timer_opaque* timer, void* data) { gy_timer::from(timer)->set_data(data); }

GY_EXPORT void* gy_timer_get_data(gy_timer_opaque* timer) { return gy_timer::from(timer)->data(); }

GY_EXPORT void gy_timer_start(gy_timer_opaque* timer, void (*callback)(gy_timer_opaque*), unsigned long long timeout,
                              unsigned long long repeat) {
  gy_timer* t = gy_timer::from(timer);
  // The flag is asked of the timer, which keeps its own copy, because the timer holds its loop
  // weakly and may outlive it.
  GYRE_DEBUG_ASSERT(t->loop_flag(), timeout != 0, "timeout cannot be 0");
  // Times are in milliseconds: a timeout of 50 with a repeat of 20 fires after 50, then every 20;
  // a repeat of 0 fires once.
  or_abort(__func__, [=] { t->start(callback, timeout, repeat); });
}

GY_EXPORT void gy_timer_stop(gy_timer_opaque* timer) { gy_timer::from(timer)->stop(); }

// ---- Async handles ----------------------------------------------------------

GY_EXPORT gy_async_opaque* gy_async_create(gy_loop_opaque* loop, void (*callback)(gy_async_opaque*)) {
  return or_failure<gy_async_opaque*>(nullptr, [=] {
    gy_async_impl* async = gy_loop::from(loop)->create_async();
    async->add_ref();
    // Set before the handle is returned, so no post through it can come before its callback is in
    // place.
    async->set_callback(callback);
    return async->opaque();
  });
}

GY_EXPORT void gy_async_free(gy_async_opaque* async) {
  gy_async_impl* a = gy_async_impl::from(async);
  a->free();
  a->release();
}

GY_EXPORT void gy_async_set_data(gy_async_opaque* async, void* data) { gy_async_impl::from(async)->set_data(data); }

GY_EXPORT void* gy_async_get_data(gy_async_opaque* async) { return gy_async_impl::from(async)->data(); }

GY_EXPORT void gy_async_post(gy_async_opaque* async) {
  // A post that finds a run queued ends at one load, without the wrapper.
  gy_async_impl* const a = gy_async_impl::from(async);
  // Posts merge: three made while one run is still queued add no further run, so the callback
  // cannot count posts.
  if (a->run_queued()) return;
  or_abort(__func__, [a] { a->queue_run(); });
}

// ---- Fiber loops ------------------------------------------------------------

GY_EXPORT gy_loop_opaque* gy_fiber_create(int flags) {
  return or_failure<gy_loop_opaque*>(nullptr, [flags]() -> gy_loop_opaque* {
    // create_loop returns an owning pointer here, and detach hands its reference to the host. An
    // add_ref as in gy_loop_create would leave one that nobody drops.
    gy_fiber_loop* loop = gy_fiber_loop::create_loop(flags).detach();
    return loop ? loop->opaque() : nullptr;
  });
}

GY_EXPORT void gy_fiber_wait(gy_loop_opaque* loop, int timeout) {
  // The cast is unchecked: the loop must be one made by gy_fiber_create, as any other kind makes
  // this undefined behaviour.
  static_cast<gy_fiber_loop*>(gy_loop::from(loop))->wait(timeout);
}

// ---- Files ------------------------------------------------------------------

GY_EXPORT gy_file_opaque* gy_file_open(gy_loop_opaque* loop, const char* path, int flags) {
  return or_failure<gy_file_opaque*>(nullptr, [=]() -> gy_file_opaque* {
    gy_file* file = gy_loop::from(loop)->create_file(path, flags);
    if (file == nullptr) return nullptr;
    file->add_ref();
    return file->opaque();
  });
}

GY_EXPORT void gy_file_set_data(gy_file_opaque* file, void* data) { gy_file::from(file)->set_data(data); }

GY_EXPORT void* gy_file_get_data(gy_file_opaque* file) { return gy_file::from(file)->data(); }

GY_EXPORT long long gy_file_size(gy_file_opaque* file) { return gy_file::from(file)->file_size(); }

GY_EXPORT long long gy_file_seek(gy_file_opaque* file, long long offset, gy_file_seek_whence whence) {
  return gy_file::from(file)->file_seek(offset, whence);
}

GY_EXPORT long long gy_file_read(gy_file_opaque* file, void (*callback)(gy_file_opaque*, long long, gy_buf_t*),
                                 gy_buf_t* buf) {
  return or_failure(-1LL, [=] { return gy_file::from(file)->file_read(callback, buf); });
}

GY_EXPORT long long gy_file_write(gy_file_opaque* file, void (*callback)(gy_file_opaque*, long long, gy_buf_t*),
                                  gy_buf_t* buf) {
  return or_failure(-1LL, [=] { return gy_file::from(file)->file_write(callback, buf); });
}

GY_EXPORT long long gy_file_pread(gy_file_opaque* file, void (*callback)(gy_file_opaque*, long long, gy_buf_t*),
                                  gy_buf_t* buf, long long pos) {
  return or_failure(-1LL, [=] { return gy_file::from(file)->file_pread(callback, buf, pos); });
}

GY_EXPORT long long gy_file_pwrite(gy_file_opaque* file, void (*callback)(gy_file_opaque*, long long, gy_buf_t*),
                                   gy_buf_t* buf, long long pos) {
  return or_failure(-1LL, [=] { return gy_file::from(file)->file_pwrite(callback, buf, pos); });
}

GY_EXPORT void gy_file_close(gy_file_opaque* file) {
  gy_file* f = gy_file::from(file);
  // The host's reference keeps the file alive through the close; after the release the pointer may
  // no longer be used.
  f->file_close();
  f->release();
}

// ---- Descriptor watches -----------------------------------------------------

GY_EXPORT gy_watch_opaque* gy_watch_create(gy_loop_opaque* loop, int fd, int events) {
  return or_failure<gy_watch_opaque*>(nullptr, [=]() -> gy_watch_opaque* {
    gy_watch* watch = gy_watch::create(gy_loop::from(loop), fd, events);
    if (watch == nullptr) return nullptr;
    watch->add_ref();
    return watch->opaque();
  });
}

GY_EXPORT int gy_watch_start(gy_watch_opaque* watch, void (*callback)(gy_watch_opaque*, int, void*), void* data) {
  return or_failure(-1, [=] { return gy_watch::from(watch)->start(callback, data); });
}

GY_EXPORT void gy_watch_stop(gy_watch_opaque* watch) { gy_watch::from(watch)->stop(); }

GY_EXPORT void gy_watch_free(gy_watch_opaque* watch) {
  gy_watch* w = gy_watch::from(watch);
  // The release gives back only the host's reference, and another holder could keep the watch
  // alive. The stop is what ends its callbacks.
  w->stop();
  w->release();
}

GY_EXPORT void gy_watch_set_data(gy_watch_opaque* watch, void* data) { gy_watch::from(watch)->set_data(data); }

GY_EXPORT void* gy_watch_get_data(gy_watch_opaque* watch) { return gy_watch::from(watch)->data(); }

// ---- Signal watches ---------------------------------------------------------

GY_EXPORT gy_signal_opaque* gy_signal_create(gy_loop_opaque* loop, int signo) {
  return or_failure<gy_signal_opaque*>(nullptr, [=]() -> gy_signal_opaque* {
    gy_signal* sig = gy_signal::create(gy_loop::from(loop), signo);
    if (sig == nullptr) return nullptr;
    sig->add_ref();
    return sig->opaque();
  });
}

GY_EXPORT int gy_signal_start(gy_signal_opaque* sig, void (*callback)(gy_signal_opaque*, int, void*), void* data) {
  return or_failure(-1, [=] { return gy_signal::from(sig)->start(callback, data); });
}

GY_EXPORT void gy_signal_stop(gy_signal_opaque* sig) { gy_signal::from(sig)->stop(); }

GY_EXPORT void gy_signal_free(gy_signal_opaque* sig) {
  gy_signal* s = gy_signal::from(sig);
  // As with a descriptor watch, stopped while the host's reference still holds the object, since
  // the release may delete it.
  s->stop();
  s->release();
}
