// SPDX-License-Identifier: MIT
/**
 * @file davevar.hpp
 * @brief The C++20 interface of davevar: owning handles, callables, std::chrono
 * durations and coroutines over the C interface of davevar.h.
 *
 * Header-only; it calls nothing but the functions of davevar.h, so every
 * guarantee of the C interface holds here too: which thread runs what, the
 * observers around every callback, the weak loop references of timers, async
 * handles and files. Each class says which thread may call what. The rules in
 * short (docs/cpp.md has them in full):
 *  - davevar::loop is a counted reference: a copy adds one, destruction gives
 *    it back, a move hands it over. Timers, async handles and files are
 *    move-only owners of their C object and hold no strong loop reference.
 *  - Callables (tasks, timer and async callbacks, transfer completions,
 *    observers) run on the loop's thread, or on a worker of a fiber loop's
 *    queue. An exception they throw goes where the C interface sends it: out
 *    of run() / run_once() (or the host's run loop call), std::terminate on a
 *    fiber loop.
 *  - Expected failures (a file that does not open, a transfer that fails) are
 *    std::error_code values; a coroutine transfer that fails throws
 *    std::system_error from its co_await.
 *  - Durations are rounded up to whole milliseconds, so nothing happens early.
 */
#ifndef DAVEVAR_HPP
#define DAVEVAR_HPP

// Below C++20 or without coroutines, the #error at the end is the one error.
#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar.h>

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
#include <string>
#include <stop_token>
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
/// @copydoc repeat_t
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

/**
 * A counted reference to a loop: a thread's io or ui loop, or a fiber loop.
 *
 * Copying adds a reference, destruction gives it back, moving hands it over
 * (the source becomes empty). The loop lives while any reference does; see
 * gy_loop_release for where and when it is destroyed. run() and run_once()
 * belong to the loop's own thread; every other member may be called from any
 * thread on a non-empty loop.
 */
class loop {
 public:
  /// An empty reference.
  loop() noexcept = default;
  /// Another reference to the same loop. Any thread.
  loop(const loop& other) noexcept : loop_(other.loop_) {
    if (loop_ != nullptr) gy_loop_add_ref(loop_);
  }
  /// Takes over other's reference, leaving it empty.
  loop(loop&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
  /// Gives back the reference held, then holds other's.
  loop& operator=(loop other) noexcept {
    std::swap(loop_, other.loop_);
    return *this;
  }
  ~loop() {
    if (loop_ != nullptr) gy_loop_release(loop_);
  }

  /// The calling thread's loop, made and bound to the thread when it has none
  /// (an existing loop is returned whatever `kind` asks for). `debug` turns
  /// on the library's diagnostics for a new loop. An empty loop, with errno,
  /// when a new loop's descriptors or memory cannot be had (see
  /// gy_loop_create). Calling thread only.
  [[nodiscard]] static loop create(loop_kind kind, bool debug = false) {
    return adopt(gy_loop_create(static_cast<int>(kind) | (debug ? loop_debug : 0)));
  }
  /// The calling thread's current loop (inside a fiber loop's callback, that
  /// fiber loop), or an empty reference. Any thread.
  [[nodiscard]] static loop current() { return share(gy_loop_current()); }
  /// Takes over one counted reference the caller holds (null gives an empty loop). Any thread.
  static loop adopt(gy_loop_opaque* l) noexcept { return loop(l); }
  /// Adds a reference to a C loop (null gives an empty loop). Any thread.
  static loop share(gy_loop_opaque* l) noexcept {
    if (l != nullptr) gy_loop_add_ref(l);
    return loop(l);
  }

  /// The C handle, uncounted. Any thread.
  gy_loop_opaque* native() const noexcept { return loop_; }
  /// Gives up the reference without releasing it, for the C interface. Any thread.
  gy_loop_opaque* release() noexcept { return std::exchange(loop_, nullptr); }
  /// Whether this holds a loop.
  explicit operator bool() const noexcept { return loop_ != nullptr; }
  /// Whether both name the same loop.
  friend bool operator==(const loop& a, const loop& b) noexcept { return a.loop_ == b.loop_; }

  /// Runs until stop(); returns the stop's code. The loop's own thread only
  /// (a fiber loop returns -1).
  int run() const { return gy_loop_run(loop_); }
  /// Performs what is ready without waiting; 0 (-1 on a fiber loop). The loop's own thread only.
  int run_once() const { return gy_loop_run_once(loop_); }
  /// Makes the running run() return `code`. Any thread.
  void stop(int code = 0) const noexcept { gy_loop_stop(loop_, code); }
  /// The gy_loop_flag bits the loop was created with. Any thread.
  int flags() const noexcept { return gy_loop_get_flag(loop_); }

  /**
   * Queues `f()` to run once on the loop's thread (a worker of a fiber loop's
   * queue), after what this thread queued before. Any callable, move-only
   * ones too. A callable no bigger than a pointer and trivially copyable
   * travels in the task record itself; any other takes one allocation. If the
   * loop is destroyed before the task runs, `f` is destroyed uncalled, on the
   * thread that drops the task (see gy_loop_submit_or_drop). Any thread.
   */
  template <class F>
  void post(F&& f) const {
    static_assert(std::is_invocable_v<std::decay_t<F>>, "post takes a callable with no arguments");
    detail::submit(loop_, std::forward<F>(f));
  }

  /// A new, unarmed timer on this loop. Any thread.
  [[nodiscard]] timer make_timer() const;
  /// A new async handle that runs `f()` on this loop's thread when posted. Any thread.
  template <class F>
  [[nodiscard]] async make_async(F&& f) const;
  /**
   * Registers an observer: `before(const callback_info&)` runs before every
   * callback the loop dispatches and `after` after it, on the dispatching
   * thread. When `before` returns a value (trivially copyable, at most a
   * pointer's size: a time point, a pointer, a count), `after` receives it:
   * `after(const callback_info&, value)`; otherwise `after(const callback_info&)`.
   * The returned token removes the observer when destroyed. Any thread.
   */
  template <class Before, class After>
  [[nodiscard]] observation observe(Before&& before, After&& after) const;

 protected:
  /// Takes over the C reference `l` (none when null).
  explicit loop(gy_loop_opaque* l) noexcept : loop_(l) {}

 private:
  gy_loop_opaque* loop_ = nullptr;
};

/**
 * A loop on a serial or concurrent dispatch queue of the library's worker
 * pool. It is a loop (tasks, timers, async handles, files and observers work
 * alike) without a thread of its own: run(), run_once() and stop() are
 * refused, and wait() takes their place. Any thread.
 */
class fiber_loop : public loop {
 public:
  fiber_loop() noexcept = default;
  /// A new fiber loop; it lives until the last reference is gone and every task posted to it has run.
  /// Throws std::bad_alloc when memory runs out.
  [[nodiscard]] static fiber_loop create(fiber_kind kind) {
    gy_loop_opaque* l = gy_fiber_create(static_cast<int>(kind));
    if (l == nullptr) throw std::bad_alloc();  // the kind is always valid: only memory is missing
    return fiber_loop(l);
  }
  /**
   * Blocks until every task posted so far (and those posted meanwhile) has
   * returned, or `timeout` has passed (rounded up to a millisecond; zero or
   * less returns at once). Any thread.
   */
  template <class Rep, class Period>
  void wait(std::chrono::duration<Rep, Period> timeout) const {
    const unsigned long long ms = detail::to_ms(timeout);
    gy_fiber_wait(native(), ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  }
  /// Blocks until every task posted so far has returned, without limit (at
  /// once from inside one of the loop's own callbacks). Any thread.
  void wait() const { gy_fiber_wait(native(), -1); }

 private:
  explicit fiber_loop(gy_loop_opaque* l) noexcept : loop(l) {}
};

/**
 * A timer of a loop; owns its C timer and the callable it runs.
 *
 * Threads: as for the C timer, one call at a time, and from another thread
 * than the loop's only while the timer is not firing; on the loop's thread
 * (inside the timer's own callback too) every member is safe. The timer holds
 * no reference on its loop: when the loop goes first, the timer never fires
 * again and can still be stopped and destroyed anywhere. Destruction frees
 * the C timer at once (it never fires after the destructor returns); it
 * follows the same thread rule, so a timer that may be firing is destroyed on
 * its loop's thread, e.g. by moving it into a task posted there.
 */
class timer {
 public:
  timer() noexcept = default;
  /// Takes over other's timer, leaving it empty.
  timer(timer&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  /// Frees the timer held, then takes over other's.
  timer& operator=(timer&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~timer() { reset(); }

  /// Runs `f()` once, `timeout` from now; replaces any earlier schedule and callable.
  template <class Rep, class Period, class F>
  void start(std::chrono::duration<Rep, Period> timeout, F&& f) {
    arm(detail::to_ms(timeout), 0, detail::callable(std::forward<F>(f)));
  }
  /// Runs `f()` `period` from now and then every `period` (an absolute
  /// schedule: no drift, missed firings skipped). Periods under 1 ms count as 1 ms.
  template <class Rep, class Period, class F>
  void start(std::chrono::duration<Rep, Period> period, F&& f, repeat_t) {
    const unsigned long long ms = std::max(1ull, detail::to_ms(period));
    arm(ms, ms, detail::callable(std::forward<F>(f)));
  }
  /// Disarms the timer and lets go of its callable (after the call, when the
  /// callable itself stops the timer).
  void stop() {
    gy_timer_stop(state_->timer);
    state_->replace({});
  }
  /// Whether this holds one.
  explicit operator bool() const noexcept { return state_ != nullptr; }
  /// The C handle, uncounted.
  gy_timer_opaque* native() const noexcept { return state_ != nullptr ? state_->timer : nullptr; }

 private:
  friend class loop;
  struct state {
    gy_timer_opaque* timer = nullptr;
    detail::callable fn;
    detail::callable retired;  // the running callable, replaced from inside itself
    bool repeating = false;
    bool running = false;
    bool dead = false;  // destroyed from inside its own callback

    void replace(detail::callable next) {
      if (running && !retired) retired = std::move(fn);
      fn = std::move(next);
    }
  };
  explicit timer(gy_loop_opaque* l) {
    auto s = std::make_unique<state>();
    s->timer = gy_timer_create(l);
    if (s->timer == nullptr) throw std::bad_alloc();  // the one way it fails
    gy_timer_set_data(s->timer, s.get());
    state_ = s.release();
  }

  void arm(unsigned long long timeout, unsigned long long period, detail::callable f) {
    state_->replace(std::move(f));
    state_->repeating = period != 0;
    gy_timer_start(state_->timer, &fire, timeout, period);
  }

  static void fire(gy_timer_opaque* t) {
    auto* s = static_cast<state*>(gy_timer_get_data(t));
    // Runs when the call returns or throws: frees what the call left behind.
    struct after_call {
      state* s;
      detail::callable once;
      ~after_call() {
        s->running = false;
        s->retired = {};
        if (s->dead) delete s;
      }
    } guard{s, {}};
    s->running = true;
    if (s->repeating) {
      s->fn();
    } else {
      guard.once = std::move(s->fn);  // a one-shot timer lets go of its callable once called
      guard.once();
    }
  }

  void reset() noexcept {
    if (state_ == nullptr) return;
    gy_timer_free(state_->timer);
    if (state_->running) {
      state_->dead = true;  // the firing in progress frees it
    } else {
      delete state_;
    }
    state_ = nullptr;
  }

  state* state_ = nullptr;
};

inline timer loop::make_timer() const { return timer(loop_); }

/**
 * An async handle: post() from any thread queues one run of its callable on
 * the loop's thread; posts made before a run starts coalesce into it, and a
 * post made once the run began (from the callable itself too) queues one
 * more, so no post is lost. The handle holds only a weak reference on its
 * loop: after the loop is gone, post() does nothing.
 *
 * Threads: post() from any thread. Destruction from any thread that is not
 * posting the same handle at the time; the callable is not called after the
 * destructor returns. From another thread than the loop's, the callable must
 * not be running then (the C handle does not wait for a run in progress);
 * destroying it on the loop's thread, inside its own callable too, is always
 * safe.
 */
class async {
 public:
  async() noexcept = default;
  /// Takes over other's async handle, leaving it empty.
  async(async&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  /// Frees the async handle held, then takes over other's.
  async& operator=(async&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~async() { reset(); }

  /// Queues one run unless one is queued already. Any thread; lock-free when one is.
  void post() const noexcept { gy_async_post(state_->async); }
  /// Whether this holds one.
  explicit operator bool() const noexcept { return state_ != nullptr; }
  /// The C handle, uncounted.
  gy_async_opaque* native() const noexcept { return state_ != nullptr ? state_->async : nullptr; }

 private:
  friend class loop;
  struct state {
    gy_async_opaque* async = nullptr;
    detail::callable fn;
    std::atomic<int> running{0};  // runs under way: on a concurrent fiber loop they may overlap
    std::atomic<bool> dead{false};
  };
  async(gy_loop_opaque* l, detail::callable fn) {
    auto s = std::make_unique<state>();
    s->fn = std::move(fn);
    s->async = gy_async_create(l, &run);
    if (s->async == nullptr) throw std::bad_alloc();  // the one way it fails
    gy_async_set_data(s->async, s.get());
    state_ = s.release();
  }

  static void run(gy_async_opaque* a) {
    auto* s = static_cast<state*>(gy_async_get_data(a));
    struct after_call {
      state* s;
      ~after_call() {
        if (s->running.fetch_sub(1, std::memory_order_acq_rel) == 1 && s->dead.load(std::memory_order_acquire)) {
          delete s;
        }
      }
    } guard{s};
    s->running.fetch_add(1, std::memory_order_acq_rel);
    s->fn();
  }

  void reset() noexcept {
    if (state_ == nullptr) return;
    gy_async_free(state_->async);
    // Destroyed from inside a run: the last run under way frees it.
    state_->dead.store(true, std::memory_order_release);
    if (state_->running.load(std::memory_order_acquire) == 0) delete state_;
    state_ = nullptr;
  }

  state* state_ = nullptr;
};

template <class F>
async loop::make_async(F&& f) const {
  static_assert(std::is_invocable_v<std::decay_t<F>&>, "make_async takes a callable with no arguments");
  return async(loop_, detail::callable(std::forward<F>(f)));
}

/**
 * The token of an observer registered with loop::observe. It holds a
 * reference on the loop, so removing is always possible; destroying it
 * removes the observer: no dispatch that begins afterwards calls it.
 *
 * Threads: destroy it on the loop's thread (inside any callback or the
 * observer's own before/after too: a dispatch under way still finishes with
 * the observer's after, and the callables go with the last of them), or
 * anywhere while the loop dispatches nothing (a fiber loop after wait()).
 * When a callback throws while the observer is being removed, its after is
 * skipped and the callables are never freed.
 */
class observation {
 public:
  observation() noexcept = default;
  /// Takes over other's registration, leaving it empty.
  observation(observation&& other) noexcept
      : loop_(std::move(other.loop_)),
        handle_(std::exchange(other.handle_, nullptr)),
        state_(std::exchange(other.state_, nullptr)) {}
  /// Removes the registration held, then takes over other's.
  observation& operator=(observation&& other) noexcept {
    if (this != &other) {
      reset();
      loop_ = std::move(other.loop_);
      handle_ = std::exchange(other.handle_, nullptr);
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~observation() { reset(); }
  /// Whether this holds a registration.
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  friend class loop;
  struct state_base {
    std::atomic<long> in_flight{0};
    std::atomic<bool> removed{false};
    virtual ~state_base() = default;
    // Frees the state once removed and no dispatch still holds it.
    void leave() {
      if (in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1 && removed.load(std::memory_order_acquire)) {
        delete this;
      }
    }
  };

  template <class Before, class After>
  struct state final : state_base {
    using context = std::invoke_result_t<Before&, const callback_info&>;
    static constexpr bool has_context = !std::is_void_v<context>;
    static constexpr bool context_fits() {
      if constexpr (has_context) {
        return detail::fits_in_word<context>;
      } else {
        return true;
      }
    }
    static_assert(context_fits(),
                  "an observer's before may return a trivially copyable value no bigger than a pointer");

    state(Before b, After a) : before(std::move(b)), after(std::move(a)) {}
    Before before;
    After after;

    static void* on_before(const gy_callback_info* info, void* data) {
      auto* s = static_cast<state*>(data);
      s->in_flight.fetch_add(1, std::memory_order_relaxed);
      if constexpr (has_context) {
        return detail::pack_word(std::invoke(s->before, *info));
      } else {
        std::invoke(s->before, *info);
        return nullptr;
      }
    }
    static void on_after(const gy_callback_info* info, void* ctx, void* data) {
      auto* s = static_cast<state*>(data);
      struct leave_at_end {
        state* s;
        ~leave_at_end() { s->leave(); }
      } guard{s};
      if constexpr (has_context) {
        alignas(context) unsigned char bytes[sizeof(context)];
        std::memcpy(bytes, static_cast<const void*>(&ctx), sizeof(context));
        std::invoke(s->after, *info, *std::launder(reinterpret_cast<context*>(bytes)));
      } else {
        std::invoke(s->after, *info);
      }
    }
  };

  template <class S>
  observation(const loop& l, std::unique_ptr<S> s) : loop_(l) {
    const gy_loop_observer record{&S::on_before, &S::on_after, s.get()};
    handle_ = gy_loop_add_observer(l.native(), &record);
    if (handle_ == nullptr) throw std::bad_alloc();  // the one way it fails
    state_ = s.release();
  }

  void reset() noexcept {
    if (handle_ == nullptr) return;
    gy_loop_remove_observer(loop_.native(), handle_);
    handle_ = nullptr;
    state_->removed.store(true, std::memory_order_release);
    if (state_->in_flight.load(std::memory_order_acquire) == 0) delete state_;
    state_ = nullptr;
    loop_ = {};
  }

  loop loop_;
  gy_observer_handle_opaque* handle_ = nullptr;
  state_base* state_ = nullptr;
};

template <class Before, class After>
observation loop::observe(Before&& before, After&& after) const {
  using S = observation::state<std::decay_t<Before>, std::decay_t<After>>;
  return observation(*this, std::make_unique<S>(std::forward<Before>(before), std::forward<After>(after)));
}

namespace detail {

/// The C calls of a descriptor watch, a signal watch and a change-event watch,
/// for basic_watch.
struct fd_watch_calls {
  using handle = gy_watch_opaque;
  static int start(handle* h, void (*f)(handle*, int, void*), void* data) { return gy_watch_start(h, f, data); }
  static void stop(handle* h) { gy_watch_stop(h); }
  static void free(handle* h) { gy_watch_free(h); }
};
struct signal_watch_calls {
  using handle = gy_signal_opaque;
  static int start(handle* h, void (*f)(handle*, int, void*), void* data) { return gy_signal_start(h, f, data); }
  static void stop(handle* h) { gy_signal_stop(h); }
  static void free(handle* h) { gy_signal_free(h); }
};
struct fs_watch_calls {
  using handle = gy_fs_event_opaque;
  static int start(handle* h, void (*f)(handle*, int, const char*, const char*, void*), void* data) {
    return gy_fs_event_start(h, f, data);
  }
  static void stop(handle* h) { gy_fs_event_stop(h); }
  static void free(handle* h) { gy_fs_event_free(h); }
};

}  // namespace detail

/**
 * A watch that owns its C watch and the callable it runs with `Args`: a
 * descriptor watch (davevar::watch, whose callable gets the ready
 * gy_watch_event bits), a signal watch (davevar::signal_watch, whose callable
 * gets the signal's number) or a change-event watch (davevar::fs_watch, whose
 * callable gets the gy_fs_event_change bits and the names). The callable runs
 * on the loop's thread, or on its queue for a fiber loop, never twice at once
 * for one watch.
 *
 * Threads: start(), stop() and destruction from any thread, one at a time,
 * and from inside the callable itself. Once stop() or the destructor has
 * returned the callable is not called again; called on another thread while
 * it runs, they wait for it to return. The watch holds no reference on its
 * loop: once the loop is gone it calls nothing.
 */
template <class Calls, class... Args>
class basic_watch {
 public:
  /// The C handle of the watch.
  using handle_type = typename Calls::handle;

  basic_watch() noexcept = default;
  /// Takes over other's watch, leaving it empty.
  basic_watch(basic_watch&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  /// Frees the watch held, then takes over other's.
  basic_watch& operator=(basic_watch&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~basic_watch() { reset(); }

  /// Starts calling `f(Args...)`, replacing an earlier callable; the error of
  /// the C start on failure.
  template <class F>
  std::error_code start(F&& f) {
    using fn = std::decay_t<F>;
    static_assert(std::is_invocable_v<fn&, Args...>, "the callable does not take the watch's arguments");
    auto box = std::make_shared<fn>(std::forward<F>(f));
    {
      const std::lock_guard lock(state_->mutex);
      state_->fn = box;
      state_->call = [](void* boxed, Args... values) { std::invoke(*static_cast<fn*>(boxed), values...); };
    }
    if (Calls::start(state_->handle, &trampoline, state_) != 0) return {errno, std::generic_category()};
    return {};
  }
  /// Stops calling; the callable is let go (after the call, from inside it).
  void stop() {
    Calls::stop(state_->handle);
    const std::lock_guard lock(state_->mutex);
    state_->fn.reset();
  }
  /// Whether this holds one.
  explicit operator bool() const noexcept { return state_ != nullptr; }
  /// The C handle, uncounted.
  handle_type* native() const noexcept { return state_ != nullptr ? state_->handle : nullptr; }

 protected:
  /// Owns `h` (none when null).
  explicit basic_watch(handle_type* h) : state_(own(h)) {}

 private:
  struct state {
    explicit state(handle_type* h) noexcept : handle(h) {}
    handle_type* const handle;
    std::mutex mutex;          // fn and call: start() may replace them while a call begins
    std::shared_ptr<void> fn;  // shared with a call under way
    void (*call)(void*, Args...) = nullptr;
  };

  // The wrapper's state for a new C watch, which is freed when the state cannot be had.
  static state* own(handle_type* h) {
    try {
      return new state(h);
    } catch (...) {
      Calls::free(h);
      throw;
    }
  }

  static void trampoline(handle_type*, Args... values, void* data) {
    auto* s = static_cast<state*>(data);
    std::shared_ptr<void> fn;
    void (*call)(void*, Args...);
    {
      const std::lock_guard lock(s->mutex);
      fn = s->fn;
      call = s->call;
    }
    // From here on the watch may be destroyed by its own callable: only the
    // callable's own reference is used.
    if (fn) call(fn.get(), values...);
  }

  void reset() noexcept {
    if (state_ == nullptr) return;
    Calls::free(state_->handle);  // no call starts after this, none runs elsewhere
    delete std::exchange(state_, nullptr);
  }

  state* state_ = nullptr;
};

/// What watch::create and signal_watch::create give: the watch, empty with
/// the error when it could not be made.
template <class W>
struct made_watch {
  W watch;                // the watch, empty when it could not be made
  std::error_code error;  // why it could not be made
};

/// A watch of a descriptor the caller owns: the callable gets the ready
/// gy_watch_event bits, level-triggered. Stop it before closing the descriptor.
class watch : public basic_watch<detail::fd_watch_calls, int> {
 public:
  watch() noexcept = default;
  /// A stopped watch of `fd` for `events` (watch_readable, watch_writable) on
  /// `l`, or an empty one with the error (EBADF, EPERM, EINVAL, ENOMEM...). Any thread.
  [[nodiscard]] static made_watch<watch> create(const loop& l, int fd, int events) {
    gy_watch_opaque* h = gy_watch_create(l.native(), fd, events);
    if (h == nullptr) return {watch(), {errno, std::generic_category()}};
    return {watch(h), {}};
  }

 private:
  explicit watch(gy_watch_opaque* h) : basic_watch(h) {}
};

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
  exit_awaiter exited() const noexcept;

 private:
  struct state {
    gy_process_opaque* handle = nullptr;
    std::mutex mutex;
    bool ended = false;  // under mutex, with status
    exit_status status;
    std::coroutine_handle<> waiting;  // a coroutine in exited(), resumed at the end
    std::shared_ptr<void> on_exit;    // the spawn's callable, called once
    void (*call)(void*, exit_status) = nullptr;

    static void ended_callback(gy_process_opaque*, int exit_code, int signo, void* data) {
      auto* s = static_cast<state*>(data);
      std::coroutine_handle<> waiting;
      {
        const std::lock_guard lock(s->mutex);
        s->ended = true;
        s->status = {exit_code, signo};
        waiting = std::exchange(s->waiting, nullptr);
      }
      // Both may destroy the process: the state lives on in the awaiter's
      // reference, or this call returns without touching it.
      const std::shared_ptr<void> on_exit = std::move(s->on_exit);
      void (*const call)(void*, exit_status) = s->call;
      if (waiting) waiting.resume();
      if (on_exit) call(on_exit.get(), exit_status{exit_code, signo});
    }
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
 */
class process::exit_awaiter {
 public:
  explicit exit_awaiter(std::shared_ptr<state> s) noexcept : state_(std::move(s)) {}
  exit_awaiter(const exit_awaiter&) = delete;
  exit_awaiter& operator=(const exit_awaiter&) = delete;
  ~exit_awaiter() {
    const std::lock_guard lock(state_->mutex);
    if (state_->waiting == handle_) state_->waiting = nullptr;
  }
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    const std::lock_guard lock(state_->mutex);
    if (state_->ended) return false;
    handle_ = h;
    state_->waiting = h;
    return true;
  }
  exit_status await_resume() {
    const std::lock_guard lock(state_->mutex);
    return state_->status;
  }

 private:
  std::shared_ptr<state> state_;
  std::coroutine_handle<> handle_;
};

inline process::exit_awaiter process::exited() const noexcept { return exit_awaiter(state_); }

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

namespace detail {

struct file_state;

/// One asynchronous transfer, from its start until its completion has run.
/// Apart from any coroutine frame, so that nothing the worker or the loop
/// still reaches goes away with a destroyed frame.
struct transfer {
  explicit transfer(file_state* owner) noexcept;
  virtual ~transfer();
  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;
  /// Takes over the record (frees it) and delivers the outcome, on the loop's thread.
  virtual void finish(std::error_code error, std::size_t bytes) = 0;
  /// The task that was to deliver its cancellation was dropped with the loop:
  /// lets go of the record without delivering anything.
  virtual void drop() noexcept = 0;

  file_state* const owner;
  transfer* prev = nullptr;
  transfer* next = nullptr;
  bool linked = false;  // under owner->mutex: the completion has not been claimed yet
};

/// What a file wrapper shares with its transfers: the list of transfers not
/// yet completed, so that closing can complete the ones the C file drops.
/// Counted: the file holds one reference, every transfer one more.
struct file_state {
  gy_loop_opaque* loop = nullptr;
  std::mutex mutex;
  transfer* first = nullptr;
  std::atomic<long> refs{1};

  void release() noexcept {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void link(transfer* t) {
    const std::lock_guard lock(mutex);
    t->next = first;
    if (first != nullptr) first->prev = t;
    first = t;
    t->linked = true;
  }
  void unlink_locked(transfer* t) noexcept {
    (t->prev != nullptr ? t->prev->next : first) = t->next;
    if (t->next != nullptr) t->next->prev = t->prev;
    t->prev = t->next = nullptr;
    t->linked = false;
  }
  /// True when the completion is the caller's to deliver (close has not taken it).
  bool claim(transfer* t) {
    const std::lock_guard lock(mutex);
    if (!t->linked) return false;
    unlink_locked(t);
    return true;
  }
  /// After the C close: every transfer still listed completes as cancelled,
  /// in a task on the loop (the loop outlives the close by the C contract).
  void cancel_all() {
    const std::lock_guard lock(mutex);
    while (first != nullptr) {
      transfer* t = first;
      unlink_locked(t);
      gy_loop_submit_or_drop(loop, &cancelled, t, &dropped);
    }
  }
  static void cancelled(void* t) {
    static_cast<transfer*>(t)->finish(std::make_error_code(std::errc::operation_canceled), 0);
  }
  static void dropped(void* t) noexcept { static_cast<transfer*>(t)->drop(); }
  /// The C completion of every transfer.
  static void complete(gy_file_opaque*, long long result, gy_buf_t* buf) {
    // errno: the transfer's error, set by the library before the call.
    deliver(static_cast<transfer*>(buf->data), result, errno);
  }
  /// The C completion of every file operation (gy_fs_req.data is its transfer).
  static void complete_operation(gy_fs_req* req) {
    deliver(static_cast<transfer*>(req->data), req->result, req->error);
  }
  static void deliver(transfer* t, long long result, int error) {
    if (!t->owner->claim(t)) return;  // closed meanwhile: it completes as cancelled
    if (result < 0) {
      t->finish(std::error_code(error != 0 ? error : EIO, std::generic_category()), 0);
    } else {
      t->finish({}, static_cast<std::size_t>(result));
    }
  }
};

inline transfer::transfer(file_state* o) noexcept : owner(o) { owner->refs.fetch_add(1, std::memory_order_relaxed); }
inline transfer::~transfer() { owner->release(); }

template <class F>
struct callback_transfer final : transfer {
  callback_transfer(file_state* o, F&& f) : transfer(o), fn(std::move(f)) {}
  callback_transfer(file_state* o, const F& f) : transfer(o), fn(f) {}
  void finish(std::error_code error, std::size_t bytes) override {
    const std::unique_ptr<callback_transfer> self(this);
    std::invoke(fn, error, bytes);
  }
  void drop() noexcept override { delete this; }
  F fn;
};

/// The transfer a coroutine waits on. The frame's awaiter and the completion
/// agree through `at` on who goes on: a completion that finds the awaiter
/// gone frees the record; otherwise the awaiter frees it once resumed.
struct coroutine_transfer final : transfer {
  enum state : int { pending, cancelled, done, dropped };
  explicit coroutine_transfer(file_state* o) : transfer(o) { request.data = this; }
  void finish(std::error_code e, std::size_t n) override {
    error = e;
    bytes = n;
    if (at.exchange(done, std::memory_order_acq_rel) == cancelled) {
      delete this;
      return;
    }
    handle.resume();
  }
  /// The coroutine stays suspended; the last of this and the awaiter's end frees the record.
  void drop() noexcept override {
    if (at.exchange(dropped, std::memory_order_acq_rel) == cancelled) delete this;
  }
  std::coroutine_handle<> handle;
  std::error_code error;
  std::size_t bytes = 0;
  std::atomic<int> at{pending};
  gy_fs_req request{};  // a file operation's (file::operation)
};

/// What davevar's operation awaiters share: the record of the operation the
/// coroutine waits on, apart from its frame. An awaiter destroyed while
/// suspended marks the record (`at`, state 1 of every record kind) and
/// leaves it to the completion to free.
template <class Record>
class record_wait {
 public:
  record_wait() noexcept = default;
  record_wait(const record_wait&) = delete;
  record_wait& operator=(const record_wait&) = delete;
  bool await_ready() const noexcept { return false; }

 protected:
  ~record_wait() {
    if (record_ == nullptr) return;
    const int was = record_->at.exchange(1, std::memory_order_acq_rel);
    // A record its loop dropped unrun has no completion to come: freed here.
    if constexpr (requires { Record::dropped; }) {
      if (was == Record::dropped) delete record_;
    }
  }
  /// Hands `record` to `start(Record&)`, which queues the operation (0) or
  /// fails with errno (nothing queued); false then: the coroutine goes on at
  /// once and the failure is thrown from take_record().
  template <class Start>
  bool begin(std::unique_ptr<Record> record, Start&& start) {
    record_ = record.get();
    if (start(*record) != 0) {
      failed_ = std::error_code(errno, std::generic_category());
      record_ = nullptr;
      return false;
    }
    record.release();  // the completion's until the coroutine resumes
    return true;
  }
  std::unique_ptr<Record> take_record() {
    if (failed_) throw std::system_error(failed_);
    return std::unique_ptr<Record>(std::exchange(record_, nullptr));
  }

  Record* record_ = nullptr;
  std::error_code failed_;
};

enum class direction { read, write };

}  // namespace detail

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
  [[nodiscard]] transfer_awaiter read_at(std::span<std::byte> buffer, std::uint64_t offset);
  /// `co_await f.write_at(buffer, offset)`: the byte count; throws std::system_error on failure.
  [[nodiscard]] transfer_awaiter write_at(std::span<const std::byte> buffer, std::uint64_t offset);
  /// `co_await f.read(buffer)` at the file position.
  [[nodiscard]] transfer_awaiter read(std::span<std::byte> buffer);
  /// `co_await f.write(buffer)` at the file position.
  [[nodiscard]] transfer_awaiter write(std::span<const std::byte> buffer);

  template <class R>
  class operation;
  /// `co_await f.stat()`: what fstat(2) says of the file.
  operation<file_status> stat();
  /// `co_await f.sync()`: fsync(2), or fdatasync(2) with `data_only`.
  operation<void> sync(bool data_only = false);
  /// `co_await f.truncate(size)`: ftruncate(2).
  operation<void> truncate(std::uint64_t size);
  /// `co_await f.read_at(buffers, offset)`: preadv(2) over the buffers, the byte count.
  operation<std::size_t> read_at(std::span<const std::span<std::byte>> buffers, std::uint64_t offset);
  /// `co_await f.write_at(buffers, offset)`: pwritev(2) of the buffers, the byte count.
  operation<std::size_t> write_at(std::span<const std::span<const std::byte>> buffers, std::uint64_t offset);
  /// `co_await f.copy_to(to, offset, to_offset, size)`: copies inside the kernel where it can (see
  /// gy_file_copy_range) until `size` bytes are across or the file ends; the count. `to` must stay
  /// open until it completes.
  operation<std::size_t> copy_to(const file& to, std::uint64_t offset, std::uint64_t to_offset, std::uint64_t size);
  /// `co_await f.send_to(fd, offset, size)`: sendfile(2) to a socket or pipe; the count.
  operation<std::size_t> send_to(int fd, std::uint64_t offset, std::uint64_t size);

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
 */
class file::transfer_awaiter : public detail::record_wait<detail::coroutine_transfer> {
 public:
  transfer_awaiter(file* f, detail::direction d, std::byte* bytes, std::size_t size, long long at) noexcept
      : file_(f), direction_(d), bytes_(bytes), size_(size), at_(at) {}

  bool await_suspend(std::coroutine_handle<> h) {
    auto record = std::make_unique<detail::coroutine_transfer>(file_->state_);
    record->handle = h;
    return begin(std::move(record), [this](detail::coroutine_transfer& r) {
      file_->start(direction_, bytes_, size_, at_, &r);
      return 0;
    });
  }
  std::size_t await_resume() {
    const auto record = take_record();
    if (record->error) throw std::system_error(record->error);
    return record->bytes;
  }

 private:
  file* file_;
  detail::direction direction_;
  std::byte* bytes_;
  std::size_t size_;
  long long at_;
};

inline file::transfer_awaiter file::read_at(std::span<std::byte> buffer, std::uint64_t offset) {
  return {this, detail::direction::read, buffer.data(), buffer.size(), static_cast<long long>(offset)};
}
inline file::transfer_awaiter file::write_at(std::span<const std::byte> buffer, std::uint64_t offset) {
  return {this, detail::direction::write, const_cast<std::byte*>(buffer.data()), buffer.size(),
          static_cast<long long>(offset)};
}
inline file::transfer_awaiter file::read(std::span<std::byte> buffer) {
  return {this, detail::direction::read, buffer.data(), buffer.size(), -1};
}
inline file::transfer_awaiter file::write(std::span<const std::byte> buffer) {
  return {this, detail::direction::write, const_cast<std::byte*>(buffer.data()), buffer.size(), -1};
}

/**
 * What `co_await` on a file operation (stat, sync, truncate, vectored
 * transfers, copies) waits with, as transfer_awaiter does for transfers: the
 * operation starts when the coroutine suspends, the coroutine resumes on the
 * loop's thread, and a failure (std::errc::operation_canceled when the file
 * was closed first) is thrown as std::system_error. A coroutine destroyed
 * while it waits is never resumed. The buffers of a vectored transfer and
 * the file `to` of a copy must stay valid until it completes.
 */
template <class R>
class file::operation : public detail::record_wait<detail::coroutine_transfer> {
 public:
  using start_fn = std::function<long long(gy_file_opaque*, gy_fs_req*, gy_fs_callback)>;
  operation(file* f, start_fn start, R (*result)(const detail::coroutine_transfer&))
      : file_(f), start_(std::move(start)), result_(result) {}

  bool await_suspend(std::coroutine_handle<> h) {
    auto record = std::make_unique<detail::coroutine_transfer>(file_->state_);
    record->handle = h;
    file_->state_->link(record.get());
    return begin(std::move(record), [this](detail::coroutine_transfer& r) {
      const long long started = start_(file_->file_, &r.request, &detail::file_state::complete_operation);
      if (started != 0) file_->state_->claim(&r);
      return started;
    });
  }
  R await_resume() {
    const auto record = take_record();
    if (record->error) throw std::system_error(record->error);
    return result_(*record);
  }

 private:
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

inline file::operation<file_status> file::stat() {
  return {this, [](gy_file_opaque* f, gy_fs_req* r, gy_fs_callback cb) { return gy_file_stat(f, r, cb); },
          &detail::status_of};
}
inline file::operation<void> file::sync(bool data_only) {
  return {this,
          [data_only](gy_file_opaque* f, gy_fs_req* r, gy_fs_callback cb) {
            return gy_file_sync(f, r, data_only ? 1 : 0, cb);
          },
          &detail::no_result};
}
inline file::operation<void> file::truncate(std::uint64_t size) {
  return {this,
          [size](gy_file_opaque* f, gy_fs_req* r, gy_fs_callback cb) {
            return gy_file_truncate(f, r, static_cast<long long>(size), cb);
          },
          &detail::no_result};
}
inline file::operation<std::size_t> file::read_at(std::span<const std::span<std::byte>> buffers, std::uint64_t offset) {
  return {this,
          [records = detail::buf_records(buffers), offset](gy_file_opaque* f, gy_fs_req* r, gy_fs_callback cb) {
            return gy_file_preadv(f, r, records.data(), static_cast<int>(records.size()),
                                  static_cast<long long>(offset), cb);
          },
          &detail::byte_count};
}
inline file::operation<std::size_t> file::write_at(std::span<const std::span<const std::byte>> buffers,
                                                   std::uint64_t offset) {
  return {this,
          [records = detail::buf_records(buffers), offset](gy_file_opaque* f, gy_fs_req* r, gy_fs_callback cb) {
            return gy_file_pwritev(f, r, records.data(), static_cast<int>(records.size()),
                                   static_cast<long long>(offset), cb);
          },
          &detail::byte_count};
}
inline file::operation<std::size_t> file::copy_to(const file& to, std::uint64_t offset, std::uint64_t to_offset,
                                                  std::uint64_t size) {
  return {this,
          [to = to.native(), offset, to_offset, size](gy_file_opaque* f, gy_fs_req* r, gy_fs_callback cb) {
            return gy_file_copy_range(f, r, static_cast<long long>(offset), to, static_cast<long long>(to_offset),
                                      static_cast<long long>(size), cb);
          },
          &detail::byte_count};
}
inline file::operation<std::size_t> file::send_to(int fd, std::uint64_t offset, std::uint64_t size) {
  return {this,
          [fd, offset, size](gy_file_opaque* f, gy_fs_req* r, gy_fs_callback cb) {
            return gy_file_sendfile(f, r, static_cast<long long>(offset), fd, static_cast<long long>(size), cb);
          },
          &detail::byte_count};
}

// ---- Path operations ----------------------------------------------------------

/// One entry of a directory listing ("." and ".." left out).
struct dir_entry {
  std::string name;  // the bytes the file system holds
  gy_fs_type type;  // what the entry is, as the file system says
};

namespace detail {

/// A path operation's record, apart from any coroutine frame: the awaiter
/// and the completion agree through `at` on who goes on, as for a file's
/// coroutine transfers. An operation of several steps (a listing) goes on
/// through `more` until it is over.
struct fs_record : gy_fs_req {
  enum state : int { pending, abandoned, done };
  fs_record() noexcept : gy_fs_req{} {}
  std::coroutine_handle<> handle;
  std::atomic<int> at{pending};
  std::string text;                    // readlink's target
  std::vector<dir_entry> listing;      // a listing's, batch by batch
  bool (*more)(fs_record&) = nullptr;  // starts the next step; false when the operation is over
  bool opened = false;                 // a listing's directory is open

  static void complete(gy_fs_req* req) {
    auto* self = static_cast<fs_record*>(req);
    if (self->more != nullptr && self->more(*self)) return;
    if (self->at.exchange(done, std::memory_order_acq_rel) == abandoned) {
      delete self;
      return;
    }
    self->handle.resume();
  }
  /// A listing's next step: the first batch once the directory is open, the
  /// next after each batch, and at the end (or a failure) the close.
  static bool list_more(fs_record& r) {
    if (!r.opened && r.result < 0) return false;  // the open failed
    for (long long i = 0; r.opened && i < r.result; ++i) r.listing.push_back({r.entries[i].name, r.entries[i].type});
    if (!r.opened || r.result > 0) {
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

// ---- Streams and listeners --------------------------------------------------

class stream;
class tcp_listener;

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
  struct canceller {
    stream_op* op;
    void operator()() const { op->cancel(true); }
  };
  std::optional<std::stop_callback<canceller>> stop;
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
  /// Makes the operation for `h`; the caller fills and starts it.
  stream_op* make(std::coroutine_handle<> h, gy_loop_opaque* loop, void* owner, void (*undo)(stream_op*)) {
    op_ = new stream_op;
    op_->handle = h;
    op_->loop = loop;
    op_->owner = owner;
    op_->undo = undo;
    return op_;
  }
  /// After a successful start: from now on a stop request undoes it. The
  /// coroutine may run on another thread already: only `op` is touched.
  void watch_stop(stream_op* op) {
    if (token_.stop_possible()) op->stop.emplace(token_, stream_op::canceller{op});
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

  std::stop_token token_;
  stream_op* op_ = nullptr;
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
 */
template <class R>
class awaiter : public davevar::detail::record_wait<davevar::detail::fs_record> {
 public:
  using start_fn = std::function<long long(davevar::detail::fs_record*)>;
  awaiter(start_fn start, R (*result)(davevar::detail::fs_record&)) : start_(std::move(start)), result_(result) {}

  bool await_suspend(std::coroutine_handle<> h) {
    auto record = std::make_unique<davevar::detail::fs_record>();
    record->handle = h;
    return begin(std::move(record), [this](davevar::detail::fs_record& r) { return start_(&r); });
  }
  R await_resume() {
    const auto record = take_record();
    if (record->result < 0) {
      throw std::system_error(std::error_code(record->error != 0 ? record->error : EIO, std::generic_category()));
    }
    return result_(*record);
  }

 private:
  start_fn start_;
  R (*result_)(davevar::detail::fs_record&);
};

}  // namespace fs

namespace detail {
inline void fs_none(fs_record&) noexcept {}
inline file_status fs_status(fs_record& r) noexcept { return r.stat; }
/// A path operation of gy_fs_* that takes (loop, req, path, ..., callback).
template <class Call, class... Args>
fs::awaiter<void> fs_simple(Call call, const loop& l, std::string path, Args... args) {
  return {[call, native = l.native(), path = std::move(path), args...](fs_record* r) {
            return call(native, r, path.c_str(), args..., &fs_record::complete);
          },
          &fs_none};
}
}  // namespace detail

namespace fs {

/// `co_await fs::stat(l, path)`: what stat(2) says, symlinks followed.
inline awaiter<file_status> stat(const loop& l, std::string path) {
  return {[native = l.native(), path = std::move(path)](detail::fs_record* r) {
            return gy_fs_stat(native, r, path.c_str(), &detail::fs_record::complete);
          },
          &detail::fs_status};
}
/// `co_await fs::lstat(l, path)`: what lstat(2) says of the path itself.
inline awaiter<file_status> lstat(const loop& l, std::string path) {
  return {[native = l.native(), path = std::move(path)](detail::fs_record* r) {
            return gy_fs_lstat(native, r, path.c_str(), &detail::fs_record::complete);
          },
          &detail::fs_status};
}
/// `co_await fs::unlink(l, path)`, and the other one-path operations below.
inline awaiter<void> unlink(const loop& l, std::string path) {
  return detail::fs_simple(&gy_fs_unlink, l, std::move(path));
}
/// `co_await fs::rmdir(l, path)`.
inline awaiter<void> rmdir(const loop& l, std::string path) {
  return detail::fs_simple(&gy_fs_rmdir, l, std::move(path));
}
/// The mode less the umask.
inline awaiter<void> mkdir(const loop& l, std::string path, unsigned mode = 0777) {
  return detail::fs_simple(&gy_fs_mkdir, l, std::move(path), mode);
}
/// `co_await fs::chmod(l, path, mode)`.
inline awaiter<void> chmod(const loop& l, std::string path, unsigned mode) {
  return detail::fs_simple(&gy_fs_chmod, l, std::move(path), mode);
}
/// `co_await fs::truncate(l, path, size)`.
inline awaiter<void> truncate(const loop& l, std::string path, std::uint64_t size) {
  return detail::fs_simple(&gy_fs_truncate, l, std::move(path), static_cast<long long>(size));
}
/// Access and modification times, to the nanosecond.
inline awaiter<void> utimes(const loop& l, std::string path, std::chrono::system_clock::time_point accessed,
                            std::chrono::system_clock::time_point modified) {
  const auto ns = [](std::chrono::system_clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  return detail::fs_simple(&gy_fs_utimes, l, std::move(path), ns(accessed), ns(modified));
}
/// `co_await fs::rename(l, from, to)`.
inline awaiter<void> rename(const loop& l, std::string from, std::string to) {
  return {[native = l.native(), from = std::move(from), to = std::move(to)](detail::fs_record* r) {
            return gy_fs_rename(native, r, from.c_str(), to.c_str(), &detail::fs_record::complete);
          },
          &detail::fs_none};
}
/// `co_await fs::symlink(l, target, path)`: a link at `path` holding `target`.
inline awaiter<void> symlink(const loop& l, std::string target, std::string path) {
  return {[native = l.native(), target = std::move(target), path = std::move(path)](detail::fs_record* r) {
            return gy_fs_symlink(native, r, target.c_str(), path.c_str(), &detail::fs_record::complete);
          },
          &detail::fs_none};
}
/// `co_await fs::readlink(l, path)`: the link's target (at most PATH_MAX bytes).
inline awaiter<std::string> readlink(const loop& l, std::string path) {
  return {[native = l.native(), path = std::move(path)](detail::fs_record* r) {
            r->text.resize(PATH_MAX);
            gy_buf_t buf{r->text.data(), r->text.size(), nullptr};
            return gy_fs_readlink(native, r, path.c_str(), &buf, &detail::fs_record::complete);
          },
          [](detail::fs_record& r) {
            r.text.resize(static_cast<std::size_t>(r.result));
            return std::move(r.text);
          }};
}
/// `co_await fs::list(l, path)`: every entry of the directory, read batch by batch.
inline awaiter<std::vector<dir_entry>> list(const loop& l, std::string path) {
  return {[native = l.native(), path = std::move(path)](detail::fs_record* r) {
            r->more = &detail::fs_record::list_more;
            return gy_fs_opendir(native, r, path.c_str(), &detail::fs_record::complete);
          },
          [](detail::fs_record& r) { return std::move(r.listing); }};
}

}  // namespace fs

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
    detail::stream_op* op = finish();
    const std::error_code error = op->error;
    const std::size_t bytes = op->bytes;
    drop();
    if (error) throw std::system_error(error);
    return bytes;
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
    detail::stream_op* op = finish();
    const std::error_code error = op->error;
    const std::size_t bytes = op->bytes;
    drop();
    if (error) throw std::system_error(error);
    return bytes;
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
    detail::stream_op* op = finish();
    const std::error_code error = op->error;
    auto* c = static_cast<gy_stream_opaque*>(op->made);
    drop();
    if (error) {
      if (c != nullptr) gy_stream_free(c);
      throw std::system_error(error);
    }
    return davevar::stream(c, loop_);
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

inline stream::connect_awaiter stream::connect(const loop& l, const sockaddr* addr, std::size_t size,
                                               std::chrono::milliseconds timeout, std::stop_token token) {
  return {l.native(), addr, size, timeout, std::move(token)};
}

namespace detail {

/// What a tcp_listener shares with its C callback and its accepts: the
/// connections not yet awaited and the accept waiting for one. `mutex`
/// guards them and is never held across a C call.
struct listener_state {
  gy_loop_opaque* loop = nullptr;
  std::mutex mutex;
  std::vector<gy_stream_opaque*> ready;
  stream_op* waiting = nullptr;
  int refused = 0;  // a refusal not yet told to an accept

  static void on_connection(gy_listener_opaque*, gy_stream_opaque* s, void* data) {
    const int error = errno;
    auto* self = static_cast<listener_state*>(data);
    stream_op* op;
    {
      const std::lock_guard lock(self->mutex);
      op = std::exchange(self->waiting, nullptr);
      if (op == nullptr || !op->claim()) {
        // No accept waits (or it was stopped just now): kept for the next.
        if (s != nullptr) {
          self->ready.push_back(s);
        } else {
          self->refused = error;
        }
        if (op != nullptr) op->release();  // the C side's: the undoing found it gone
        return;
      }
    }
    if (s == nullptr) {
      op->fail(error);
    } else {
      op->made = s;
    }
    op->release();
    op->handle.resume();
  }
  static void undo_accept(stream_op* op) {
    auto* self = static_cast<listener_state*>(op->owner);
    bool ours;
    {
      const std::lock_guard lock(self->mutex);
      ours = self->waiting == op;
      if (ours) self->waiting = nullptr;
    }
    if (ours) op->release();  // the C side's
  }
};

}  // namespace detail

/**
 * A listening TCP or Unix-domain socket (see gy_listener_* in davevar.h):
 * move-only owner of its C listener, accepting from the moment it is made.
 * `co_await l.accept()` gives the next connection as a davevar::stream (on
 * the listener's loop); a refusal at the descriptor limit is thrown once as
 * std::system_error (EMFILE or ENFILE). Connections that come while no accept
 * waits queue in the wrapper. One accept at a time; its optional
 * std::stop_token resumes it with operation_canceled, leaving the connection
 * that comes next for the next accept. close() and the destructor from any
 * thread while no accept waits, or from the loop.
 */
class tcp_listener {
 public:
  struct made;
  class accept_awaiter;

  tcp_listener() noexcept = default;
  /// Takes over other's listener, leaving it empty.
  tcp_listener(tcp_listener&& other) noexcept
      : c_(std::exchange(other.c_, nullptr)), state_(std::exchange(other.state_, nullptr)) {}
  /// Closes the listener held, then takes over other's.
  tcp_listener& operator=(tcp_listener&& other) noexcept {
    if (this != &other) {
      close();
      c_ = std::exchange(other.c_, nullptr);
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~tcp_listener() { close(); }

  /// Binds and listens on `addr` (see gy_listener_create); the listener, or
  /// the error (EADDRINUSE, ...). Any thread.
  static made listen(const loop& l, const sockaddr* addr, std::size_t size, int backlog = 0);

  /// `co_await l.accept()`: the next connection, as a stream on the listener's loop.
  accept_awaiter accept(std::stop_token token = {});

  /// The bound address (the port chosen for port 0); see gy_listener_address.
  std::error_code address(sockaddr* addr, std::size_t* size) const {
    if (gy_listener_address(c_, addr, size) == 0) return {};
    return {errno, std::generic_category()};
  }

  /// Frees the C listener and the connections not yet accepted; an accept
  /// still waiting resumes with operation_canceled.
  void close() {
    if (c_ == nullptr) return;
    gy_listener_free(std::exchange(c_, nullptr));
    for (gy_stream_opaque* s : state_->ready) gy_stream_free(s);
    // No callback comes now: an accept still waiting ends as cancelled.
    if (detail::stream_op* op = std::exchange(state_->waiting, nullptr)) {
      if (op->at.exchange(detail::stream_op::cancelled, std::memory_order_acq_rel) == detail::stream_op::pending) {
        gy_loop_submit(state_->loop, &detail::stream_op::resume_cancelled, op);  // the awaiter's reference keeps it
      }
      op->release();  // the C side's
    }
    delete std::exchange(state_, nullptr);
  }
  /// Whether the listener is open.
  explicit operator bool() const noexcept { return c_ != nullptr; }
  /// The C handle, uncounted. Its callback belongs to this wrapper.
  gy_listener_opaque* native() const noexcept { return c_; }

 private:
  tcp_listener(gy_listener_opaque* c, gy_loop_opaque* l) : c_(c), state_(new detail::listener_state) {
    state_->loop = l;
  }

  gy_listener_opaque* c_ = nullptr;
  detail::listener_state* state_ = nullptr;
};

/// The result of tcp_listener::listen: the listener, or the error when it is empty.
struct tcp_listener::made {
  tcp_listener listener;  // the listener, empty when it could not be made
  std::error_code error;  // why it could not (EADDRINUSE, ...)
  /// Whether the listener was made.
  explicit operator bool() const noexcept { return static_cast<bool>(listener); }
};

inline tcp_listener::made tcp_listener::listen(const loop& l, const sockaddr* addr, std::size_t size, int backlog) {
  gy_listener_opaque* c = gy_listener_create(l.native(), addr, size, backlog);
  if (c == nullptr) return {tcp_listener(), std::error_code(errno, std::generic_category())};
  tcp_listener made_one(c, l.native());
  if (gy_listener_start(c, &detail::listener_state::on_connection, made_one.state_) != 0) {
    return {tcp_listener(), std::error_code(errno, std::generic_category())};
  }
  return {std::move(made_one), {}};
}

/// What `co_await l.accept()` waits with (see tcp_listener).
class tcp_listener::accept_awaiter : detail::stream_awaiter_base {
 public:
  accept_awaiter(detail::listener_state* s, std::stop_token token) noexcept
      : stream_awaiter_base(std::move(token)), state_(s), loop_(s->loop) {}

  bool await_ready() {
    if (token_.stop_requested()) return true;
    const std::lock_guard lock(state_->mutex);
    if (!state_->ready.empty()) {
      ready_ = state_->ready.front();
      state_->ready.erase(state_->ready.begin());
      return true;
    }
    refused_ = std::exchange(state_->refused, 0);
    return refused_ != 0;
  }
  bool await_suspend(std::coroutine_handle<> h) {
    detail::stream_op* op = make(h, state_->loop, state_, &detail::listener_state::undo_accept);
    {
      const std::lock_guard lock(state_->mutex);
      // A connection that came since await_ready: taken at once.
      if (!state_->ready.empty()) {
        op->made = state_->ready.front();
        state_->ready.erase(state_->ready.begin());
        op->at.store(detail::stream_op::done, std::memory_order_relaxed);
        op->release();  // the C side's
        op->release();  // the suspending call's
        return false;
      }
      state_->waiting = op;
    }
    watch_stop(op);
    return true;
  }
  davevar::stream await_resume() {
    if (op_ == nullptr) {
      if (ready_ != nullptr) return davevar::stream(ready_, state_->loop);
      if (refused_ != 0) throw std::system_error(std::error_code(refused_, std::generic_category()));
      throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    }
    detail::stream_op* op = finish();
    const std::error_code error = op->error;
    auto* c = static_cast<gy_stream_opaque*>(op->made);
    drop();
    if (error) throw std::system_error(error);
    return davevar::stream(c, loop_);
  }

 private:
  detail::listener_state* state_;
  gy_loop_opaque* loop_;  // the state may be gone when a closed listener's accept resumes
  gy_stream_opaque* ready_ = nullptr;
  int refused_ = 0;
};

inline tcp_listener::accept_awaiter tcp_listener::accept(std::stop_token token) { return {state_, std::move(token)}; }

// ---- Coroutines -------------------------------------------------------------

/**
 * A lazy coroutine yielding a T: it starts when awaited (or given to spawn()
 * or sync_wait()) and resumes its awaiter when it finishes, on whatever
 * thread it finished on. An exception that leaves it is rethrown from the
 * co_await. Destroying the task destroys its coroutine, also one suspended
 * mid-flight: every davevar awaitable it waits on then never resumes it.
 * Move-only; one awaiter.
 */
template <class T = void>
class [[nodiscard]] task;

namespace detail {

template <class T>
struct task_promise_base : hop_frame {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() const noexcept { return {}; }
  struct final_awaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
      const std::coroutine_handle<> next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  final_awaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct task_promise : task_promise_base<T> {
  std::optional<T> value;
  task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (this->error) std::rethrow_exception(this->error);
    return std::move(*value);
  }
};

template <>
struct task_promise<void> : task_promise_base<void> {
  task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void take() const {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] task {
 public:
  /// The promise the compiler makes for a coroutine that returns task<T>.
  using promise_type = detail::task_promise<T>;
  /// The coroutine the task owns.
  using handle_type = std::coroutine_handle<promise_type>;

  task() noexcept = default;
  /// Takes over other's coroutine, leaving it empty.
  task(task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  /// Frees the coroutine held, then takes over other's.
  task& operator=(task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~task() {
    if (handle_) handle_.destroy();
  }

  /// Whether this holds a coroutine.
  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

  struct awaiter {
    handle_type handle;
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) const noexcept {
      handle.promise().continuation = awaiting;
      return handle;
    }
    T await_resume() const { return handle.promise().take(); }
  };
  /// Starts the task and waits for its result.
  awaiter operator co_await() const& noexcept { return {handle_}; }
  /// Starts the task and waits for its result.
  awaiter operator co_await() const&& noexcept { return {handle_}; }

 private:
  friend promise_type;
  explicit task(handle_type h) noexcept : handle_(h) {}
  handle_type handle_;
};

namespace detail {
template <class T>
task<T> task_promise<T>::get_return_object() noexcept {
  const auto h = std::coroutine_handle<task_promise<T>>::from_promise(*this);
  this->adopt(h.address());
  return task<T>(h);
}
inline task<void> task_promise<void>::get_return_object() noexcept {
  const auto h = std::coroutine_handle<task_promise<void>>::from_promise(*this);
  adopt(h.address());
  return task<void>(h);
}
}  // namespace detail

/**
 * What `co_await resume_on(l)` waits with: the coroutine goes on in a task
 * queued on `l` (on its thread, or a worker of a fiber loop's queue), after
 * the work queued there before, also when it already runs on `l`. For
 * davevar's own coroutines (task, spawn) the task carries the frame itself:
 * no allocation; other coroutine types take one small record per hop. A
 * coroutine destroyed while it waits is never resumed; the queued task then
 * only frees what it holds (for davevar's coroutines, the frame's memory).
 * `l` must be alive when the coroutine suspends; a loop destroyed before the
 * task runs drops it, and the coroutine stays suspended for its owner to
 * destroy (a spawned coroutine that never started is destroyed then).
 */
class resume_on_awaiter {
 public:
  explicit resume_on_awaiter(gy_loop_opaque* l) noexcept : loop_(l) {}
  resume_on_awaiter(const resume_on_awaiter&) = delete;
  resume_on_awaiter& operator=(const resume_on_awaiter&) = delete;
  ~resume_on_awaiter() {
    // Destroyed while suspended: the queued task must not resume the frame.
    if (header_ != nullptr) header_->cancel();
    if (record_ != nullptr) record_->cancel();
  }
  bool await_ready() const noexcept { return false; }
  template <class Promise>
  void await_suspend(std::coroutine_handle<Promise> h) {
    if constexpr (std::is_base_of_v<detail::hop_frame, Promise>) {
      if (detail::frame_header* header = h.promise().header()) {
        header_ = header;
        gy_loop_submit_or_drop(loop_, &detail::frame_header::run, header, &detail::frame_header::drop);
        return;
      }
    }
    record_ = new detail::resumption{h};
    gy_loop_submit_or_drop(loop_, &detail::resumption::run, record_, &detail::resumption::drop);
  }
  void await_resume() noexcept {
    header_ = nullptr;
    record_ = nullptr;  // the task freed it
  }

 private:
  gy_loop_opaque* loop_;
  // While suspended, one of them: the frame's header, or the record of the hop.
  detail::frame_header* header_ = nullptr;
  detail::resumption* record_ = nullptr;
};

/// `co_await resume_on(l)`: continue on `l`'s thread or queue.
[[nodiscard]] inline resume_on_awaiter resume_on(const loop& l) noexcept { return resume_on_awaiter(l.native()); }

/**
 * What `co_await sleep_for(l, d)` waits with: the coroutine goes on on `l`'s
 * thread or queue once `d` has passed (rounded up to a millisecond; zero or
 * less acts as resume_on(l)), through a one-shot timer of `l`. A coroutine
 * destroyed while it sleeps is never resumed: on `l`'s thread (a thread loop
 * or a serial fiber loop) the timer is freed at once, elsewhere the timer
 * frees itself when it comes due (never, if `l` is gone by then).
 */
class sleep_awaiter {
 public:
  sleep_awaiter(gy_loop_opaque* l, unsigned long long ms) noexcept : loop_(l), ms_(ms), now_(l) {}
  sleep_awaiter(const sleep_awaiter&) = delete;
  sleep_awaiter& operator=(const sleep_awaiter&) = delete;
  ~sleep_awaiter() {
    if (sleep_ == nullptr) return;
    const bool serialized_here =
        gy_loop_current() == loop_ && (gy_loop_get_flag(loop_) & (loop_serial | loop_concurrent)) != loop_concurrent;
    if (sleep_->at.exchange(sleeping::cancelled, std::memory_order_acq_rel) == sleeping::pending && serialized_here) {
      gy_timer_free(sleep_->timer);
      delete sleep_;
    }
  }
  bool await_ready() const noexcept { return false; }
  template <class Promise>
  void await_suspend(std::coroutine_handle<Promise> h) {
    if (ms_ == 0) {
      now_.await_suspend(h);
      return;
    }
    auto s = std::make_unique<sleeping>();
    s->handle = h;
    s->timer = gy_timer_create(loop_);
    if (s->timer == nullptr) throw std::bad_alloc();  // thrown from the co_await
    gy_timer_set_data(s->timer, s.get());
    sleep_ = s.release();
    gy_timer_start(sleep_->timer, &sleeping::fire, ms_, 0);
  }
  void await_resume() noexcept {
    sleep_ = nullptr;  // the firing freed it
    now_.await_resume();
  }

 private:
  struct sleeping {
    enum state : int { pending, cancelled, fired };
    gy_timer_opaque* timer = nullptr;
    std::coroutine_handle<> handle;
    std::atomic<int> at{pending};
    static void fire(gy_timer_opaque* t) {
      auto* s = static_cast<sleeping*>(gy_timer_get_data(t));
      const std::coroutine_handle<> h = s->handle;
      const bool go = s->at.exchange(fired, std::memory_order_acq_rel) == pending;
      gy_timer_free(t);  // safe from its own callback
      delete s;
      if (go) h.resume();
    }
  };
  gy_loop_opaque* loop_;
  unsigned long long ms_;
  resume_on_awaiter now_;
  sleeping* sleep_ = nullptr;
};

/// `co_await sleep_for(l, d)`: continue on `l` once `d` has passed.
template <class Rep, class Period>
[[nodiscard]] sleep_awaiter sleep_for(const loop& l, std::chrono::duration<Rep, Period> d) noexcept {
  return sleep_awaiter(l.native(), detail::to_ms(d));
}

namespace detail {

/// The root of a spawned task: runs by itself and frees itself at the end.
struct detached {
  struct promise_type : hop_frame {
    detached get_return_object() noexcept {
      adopt(std::coroutine_handle<promise_type>::from_promise(*this).address());
      if (frame_header* h = header()) h->state.fetch_or(frame_header::root, std::memory_order_relaxed);
      return {};
    }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    // Rethrown from a task on the loop where it escaped, as a throwing
    // callback of that loop would be: out of run() or std::terminate.
    void unhandled_exception() const { rethrow_on_current_loop(std::current_exception()); }
  };
};

template <class T>
detached run_detached(gy_loop_opaque* l, task<T> t) {
  co_await resume_on_awaiter(l);
  co_await std::move(t);
}

/// The root of sync_wait: tells the waiting thread when the task is done.
template <class T>
struct sync_root {
  struct promise_type {
    std::binary_semaphore done{0};
    sync_root get_return_object() noexcept { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    struct signal {
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> h) const noexcept { h.promise().done.release(); }
      void await_resume() const noexcept {}
    };
    signal final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }  // the body catches everything
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
sync_root<T> run_sync(task<T>& t, std::optional<std::conditional_t<std::is_void_v<T>, int, T>>& value,
                      std::exception_ptr& error) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      value.emplace(0);
    } else {
      value.emplace(co_await std::move(t));
    }
  } catch (...) {
    error = std::current_exception();
  }
}

}  // namespace detail

/**
 * Runs `t` detached on `l`: it starts in a task queued on `l` and frees
 * itself when it ends. An exception that escapes it is rethrown from a task
 * queued on the loop it escaped on (the loop whose callback resumed it last),
 * so it leaves that loop's run() (std::terminate on a fiber loop), like any
 * callback's. `l` must be alive now; should it go before the task starts, the
 * task is destroyed unstarted. Keep the loops the task waits on alive until
 * it ends. Any thread.
 */
template <class T>
void spawn(const loop& l, task<T> t) {
  detail::run_detached(l.native(), std::move(t));
}

/**
 * Runs `t` to its end and returns its result (or rethrows its exception),
 * blocking the calling thread meanwhile. The task starts on the calling
 * thread; its first step is usually `co_await resume_on(l)`. For a thread
 * that is not a loop's (one whose loop must run for the task to finish would
 * wait forever).
 */
template <class T>
T sync_wait(task<T> t) {
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
  std::exception_ptr error;
  auto root = detail::run_sync(t, value, error);
  root.handle.resume();
  root.handle.promise().done.acquire();
  root.handle.destroy();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_HPP
