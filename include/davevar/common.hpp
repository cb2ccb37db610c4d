// SPDX-License-Identifier: MIT
/**
 * @file davevar/common.hpp
 * @brief The parts the C++ headers share: the kinds of loop, the callables, the
 * coroutine frames that hop between loops.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_COMMON_HPP
#define DAVEVAR_COMMON_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <arpa/inet.h>
#include <davevar.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <semaphore>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace davevar {
class loop;
class timer;
class async;
class observation;

/// The kind of a thread's loop: io for any thread but the main one, ui for the main thread.
enum class loop_kind : int { io = loop_io, ui = loop_ui };

/// The queue of a fiber loop: serial (one callback at a time, in order) or concurrent.
enum class fiber_kind : int { serial = loop_serial, concurrent = loop_concurrent };

/// Tag for timer::start: fire after the duration, then every duration.
struct repeat_t {
  explicit repeat_t() = default;
};
/// @copydoc davevar::repeat_t
inline constexpr repeat_t repeat{};

/// What an observer is told about one dispatched callback (see davevar.h).
using callback_info = gy_callback_info;

namespace detail {

/// Milliseconds for the C interface, rounded up; negative durations count as 0.
template <class Rep, class Period>
unsigned long long to_ms(std::chrono::duration<Rep, Period> d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<unsigned long long>(ms) : 0;
}

/// A callable travels in the C task's argument word when it is that small and
/// trivially copyable (a lambda capturing one pointer or nothing); anything
/// else takes one allocation.
template <class F>
inline constexpr bool fits_in_word =
    sizeof(F) <= sizeof(void*) &&
    alignof(F) <= alignof(void*) && std::is_trivially_copyable_v<F>&& std::is_trivially_destructible_v<F>;

template <class F>
void* pack_word(const F& f) noexcept {
  void* word = nullptr;
  std::memcpy(static_cast<void*>(&word), static_cast<const void*>(&f), sizeof(F));
  return word;
}

template <class F>
void run_word(void* word) {
  alignas(F) unsigned char bytes[sizeof(F)];
  std::memcpy(bytes, static_cast<const void*>(&word), sizeof(F));
  std::invoke(std::move(*std::launder(reinterpret_cast<F*>(bytes))));
}

template <class F>
void run_boxed(void* box) {
  const std::unique_ptr<F> f(static_cast<F*>(box));  // freed also when the call throws
  std::invoke(std::move(*f));
}

/// The task of a boxed callable was dropped unrun (its loop went first).
template <class F>
void drop_boxed(void* box) noexcept {
  delete static_cast<F*>(box);
}

/// Queues `f` on `l` as one C task: no allocation when it fits in a word
/// (and then nothing to free when it is dropped).
template <class F>
void submit(gy_loop_opaque* l, F&& f) {
  using fn = std::decay_t<F>;
  if constexpr (fits_in_word<fn>) {
    gy_loop_submit(l, &run_word<fn>, pack_word<fn>(f));
  } else {
    auto box = std::make_unique<fn>(std::forward<F>(f));
    gy_loop_submit_or_drop(l, &run_boxed<fn>, box.get(), &drop_boxed<fn>);
    box.release();  // the task owns it now
  }
}

/// A type-erased, move-only, repeatedly callable void() (for timers and
/// async handles, whose callable outlives one call).
class callable {
 public:
  callable() = default;
  template <class F>
  explicit callable(F&& f) : impl_(std::make_unique<model<std::decay_t<F>>>(std::forward<F>(f))) {}
  void operator()() const { impl_->call(); }
  explicit operator bool() const noexcept { return impl_ != nullptr; }

 private:
  struct concept_ {
    virtual ~concept_() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct model final : concept_ {
    explicit model(F&& from) : f(std::move(from)) {}
    explicit model(const F& from) : f(from) {}
    void call() override { std::invoke(f); }
    F f;
  };
  std::unique_ptr<concept_> impl_;
};

/// One resumption queued on a loop for a coroutine whose frame has no
/// frame_header (see hop_frame): a record apart from the frame, so that a
/// frame destroyed before the task runs leaves nothing behind to resume.
struct resumption {
  enum state : int { pending, cancelled, taken, dropped };
  std::coroutine_handle<> handle;
  std::atomic<int> at{pending};

  static void run(void* self) {
    auto* r = static_cast<resumption*>(self);
    const std::coroutine_handle<> h = r->handle;
    const bool go = r->at.exchange(taken, std::memory_order_acq_rel) == pending;
    delete r;
    if (go) h.resume();
  }
  /// The task was dropped unrun: the coroutine stays suspended, and whichever
  /// of this and the awaiter's destruction comes last frees the record.
  static void drop(void* self) noexcept {
    auto* r = static_cast<resumption*>(self);
    if (r->at.exchange(dropped, std::memory_order_acq_rel) == cancelled) delete r;
  }
  /// The awaiter is destroyed with its suspended frame.
  void cancel() noexcept {
    if (at.exchange(cancelled, std::memory_order_acq_rel) == dropped) delete this;
  }
};

/**
 * The resumption a stopped await queues on its loop, made when the await
 * suspends (with a token that can be stopped) so that the stop itself
 * allocates nothing. Owned by the awaiter; prepare() and the destructor on
 * the awaiting coroutine's side, queue() from the stop, once.
 */
class stop_resumption {
 public:
  stop_resumption() noexcept = default;
  stop_resumption(const stop_resumption&) = delete;
  stop_resumption& operator=(const stop_resumption&) = delete;
  /// Destroyed with a suspended frame whose resumption is still queued: the task must not resume it.
  ~stop_resumption() {
    if (queued_ != nullptr) queued_->cancel();
    delete spare_;
  }
  void prepare(std::coroutine_handle<> h, const std::stop_token& token) {
    if (token.stop_possible()) prepare(h);
  }
  /// For an await that something other than a stop may also end this way.
  void prepare(std::coroutine_handle<> h) { spare_ = new resumption{h}; }
  void queue(gy_loop_opaque* l) {
    queued_ = std::exchange(spare_, nullptr);
    gy_loop_submit_or_drop(l, &resumption::run, queued_, &resumption::drop);
  }
  /// The coroutine was resumed: a resumption queued has run and freed itself.
  void resumed() noexcept { queued_ = nullptr; }

 private:
  resumption* spare_ = nullptr;
  resumption* queued_ = nullptr;
};

/**
 * Hands a stop request to the awaiter or operation record that cancels its
 * operation, once the operation is under way (every awaitable that takes a
 * std::stop_token registers it through one of these): a request made while
 * await_suspend still starts it (a std::stop_callback registered on a stopped
 * token runs at once, inside its registration) is held until arm(), the last
 * thing await_suspend does.
 * `act` runs at most once per request and must be safe to run twice: the
 * operation's own state decides who wins.
 */
class stop_relay {
 public:
  stop_relay(void (*act)(void*), void* arg) noexcept : act_(act), arg_(arg) {}
  stop_relay(const stop_relay&) = delete;
  stop_relay& operator=(const stop_relay&) = delete;

  void watch(const std::stop_token& token) {
    if (token.stop_possible()) callback_.emplace(token, on_stop{this});
  }
  void arm() {
    armed_.store(true);
    if (requested_.load()) act_(arg_);
  }
  /// No request reaches the awaiter after this returns (one under way on
  /// another thread is waited for).
  void release() noexcept { callback_.reset(); }

 private:
  struct on_stop {
    stop_relay* relay;
    void operator()() const {
      relay->requested_.store(true);
      if (relay->armed_.load()) relay->act_(relay->arg_);
    }
  };
  void (*const act_)(void*);
  void* const arg_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> armed_{false};
  std::optional<std::stop_callback<on_stop>> callback_;
};

/// Who goes on with an awaiting coroutine: the operation's end (its
/// completion or its stop) and the end of await_suspend each arrive once,
/// and the second to arrive acts. So a completion on another thread never
/// resumes the frame while await_suspend still runs in it.
struct handoff {
  std::atomic<int> count{2};
  bool arrive() noexcept { return count.fetch_sub(1, std::memory_order_acq_rel) == 1; }
};

[[noreturn]] inline void throw_cancelled() {
  throw std::system_error(std::make_error_code(std::errc::operation_canceled));
}

/**
 * What sits in front of each frame of davevar's own coroutine types, so that
 * resume_on can queue the frame itself: the queued task looks here to tell
 * whether the frame is still there to resume. A hop only reads it; it is
 * written when a frame is destroyed while a hop of it is queued, and then
 * whichever of the frame's deallocation and the task comes last frees the
 * memory. (A hop that wrote here would move this cache line, which the
 * frame's resume pointer shares, between the two threads on every hop.)
 */
struct frame_header {
  enum : unsigned {
    cancelled = 1,  // the frame is destroyed while a hop of it is queued
    frame_gone = 2,
    task_done = 4,  // the hop's task has run or was dropped
    root = 8,       // a spawned coroutine's own frame, which nobody else destroys
  };
  static constexpr std::size_t size =
      (sizeof(unsigned) * 2 + __STDCPP_DEFAULT_NEW_ALIGNMENT__ - 1) / __STDCPP_DEFAULT_NEW_ALIGNMENT__ *
      __STDCPP_DEFAULT_NEW_ALIGNMENT__;  // keeps the frame aligned as operator new would

  std::atomic<unsigned> state{0};
  unsigned shift;  // from the start of the allocation to the header

  explicit frame_header(unsigned from_start) noexcept : shift(from_start) {}

  static frame_header* of(void* frame) noexcept {
    return std::launder(reinterpret_cast<frame_header*>(static_cast<char*>(frame) - size));
  }
  void* frame() noexcept { return reinterpret_cast<char*>(this) + size; }

  /// The task of a hop: resumes the frame, or frees what a destroyed one left.
  static void run(void* self) {
    auto* h = static_cast<frame_header*>(self);
    if ((h->state.load(std::memory_order_acquire) & cancelled) == 0) {
      std::coroutine_handle<>::from_address(h->frame()).resume();
    } else if ((h->state.fetch_or(task_done, std::memory_order_acq_rel) & frame_gone) != 0) {
      h->free();
    }
  }
  /// The hop's task was dropped unrun (its loop went first). A spawned
  /// coroutine's root frame is destroyed here, as nobody else will; any other
  /// frame stays suspended for its owner to destroy.
  static void drop(void* self) noexcept {
    auto* h = static_cast<frame_header*>(self);
    if ((h->state.load(std::memory_order_acquire) & (cancelled | root)) == root) {
      std::coroutine_handle<>::from_address(h->frame()).destroy();  // cancels the hop, keeps the memory
    }
    if ((h->state.fetch_or(task_done, std::memory_order_acq_rel) & frame_gone) != 0) h->free();
  }
  /// The awaiter of a queued hop is destroyed with its frame: the task must not resume it.
  void cancel() noexcept { state.fetch_or(cancelled, std::memory_order_acq_rel); }
  /// The frame is deallocated: its memory goes now, unless a cancelled hop's task is still to come.
  void frame_deallocated() noexcept {
    const unsigned was = state.fetch_or(frame_gone, std::memory_order_acq_rel);
    if ((was & cancelled) == 0 || (was & task_done) != 0) free();
  }

 private:
  void free() noexcept { ::operator delete(reinterpret_cast<char*>(this) - shift); }
};
static_assert(std::is_trivially_destructible_v<frame_header>);

/**
 * The base of davevar's promise types: each frame is allocated with a
 * frame_header in front of it, so resume_on allocates nothing. A promise
 * takes its header once, when its return object is made (adopt()), and only
 * when the frame is the one this operator new has just made: a frame whose
 * allocation the compiler elided has none, and hops as other coroutines do.
 */
class hop_frame {
 public:
  // Out of line, so that g++ does not pair the global allocation inside with
  // this class's operator delete and warn of a mismatch.
  [[gnu::noinline]] static void* operator new(std::size_t size) {
    char* const block = static_cast<char*>(::operator new(size + 2 * frame_header::size));
    // The header shares a cache line with the frame's first bytes (its
    // resume pointer), which the task reads anyway when it resumes.
    const unsigned shift =
        reinterpret_cast<std::uintptr_t>(block) % line == line - frame_header::size ? frame_header::size : 0;
    void* const frame = (::new (block + shift) frame_header(shift))->frame();
    just_made() = frame;
    return frame;
  }
  static void operator delete(void* frame) noexcept {
    if (just_made() == frame) just_made() = nullptr;  // made, but the coroutine failed to start
    frame_header::of(frame)->frame_deallocated();
  }

  /// The frame's header, or null when its allocation was elided.
  frame_header* header() const noexcept { return header_; }

 protected:
  /// Called from get_return_object, on the thread that made the frame, before it runs.
  void adopt(void* frame) noexcept {
    if (std::exchange(just_made(), nullptr) == frame) header_ = frame_header::of(frame);
  }

 private:
  static constexpr std::size_t line = 64;  // a cache line on the machines we run on
  static_assert(frame_header::size < line);
  static void*& just_made() noexcept {
    thread_local void* frame = nullptr;
    return frame;
  }
  frame_header* header_ = nullptr;
};

/// Lets a detached coroutine's exception surface on the loop it escaped on.
inline void rethrow_on_current_loop(std::exception_ptr e) {
  gy_loop_opaque* here = gy_loop_current();
  if (here == nullptr) std::terminate();  // no loop to carry it
  submit(here, [e = std::move(e)] { std::rethrow_exception(e); });
}

}  // namespace detail

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_COMMON_HPP
