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
#include <system_error>
#include <type_traits>
#include <utility>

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

/// The C calls of a descriptor watch and of a signal watch, for basic_watch.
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

}  // namespace detail

/**
 * A watch that owns its C watch and the callable it runs: a descriptor watch
 * (davevar::watch, whose callable gets the ready gy_watch_event bits) or a
 * signal watch (davevar::signal_watch, whose callable gets the signal's
 * number). The callable runs on the loop's thread, or on its queue for a
 * fiber loop, never twice at once for one watch.
 *
 * Threads: start(), stop() and destruction from any thread, one at a time,
 * and from inside the callable itself. Once stop() or the destructor has
 * returned the callable is not called again; called on another thread while
 * it runs, they wait for it to return. The watch holds no reference on its
 * loop: once the loop is gone it calls nothing.
 */
template <class Calls>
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

  /// Starts calling `f(int)`, replacing an earlier callable; the error of
  /// gy_watch_start / gy_signal_start on failure.
  template <class F>
  std::error_code start(F&& f) {
    using fn = std::decay_t<F>;
    static_assert(std::is_invocable_v<fn&, int>, "a watch's callable takes an int");
    auto box = std::make_shared<fn>(std::forward<F>(f));
    {
      const std::lock_guard lock(state_->mutex);
      state_->fn = box;
      state_->call = [](void* boxed, int value) { std::invoke(*static_cast<fn*>(boxed), value); };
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
    void (*call)(void*, int) = nullptr;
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

  static void trampoline(handle_type*, int value, void* data) {
    auto* s = static_cast<state*>(data);
    std::shared_ptr<void> fn;
    void (*call)(void*, int);
    {
      const std::lock_guard lock(s->mutex);
      fn = s->fn;
      call = s->call;
    }
    // From here on the watch may be destroyed by its own callable: only the
    // callable's own reference is used.
    if (fn) call(fn.get(), value);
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
class watch : public basic_watch<detail::fd_watch_calls> {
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
class signal_watch : public basic_watch<detail::signal_watch_calls> {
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
    const int error = errno;  // the transfer's error, set by the library before the call
    auto* t = static_cast<transfer*>(buf->data);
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
  explicit coroutine_transfer(file_state* o) : transfer(o) {}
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
class file::transfer_awaiter {
 public:
  transfer_awaiter(file* f, detail::direction d, std::byte* bytes, std::size_t size, long long at) noexcept
      : file_(f), direction_(d), bytes_(bytes), size_(size), at_(at) {}
  transfer_awaiter(const transfer_awaiter&) = delete;
  transfer_awaiter& operator=(const transfer_awaiter&) = delete;
  ~transfer_awaiter() {
    // Destroyed while suspended: the completion, when it comes, frees the record.
    if (record_ != nullptr && record_->at.exchange(detail::coroutine_transfer::cancelled, std::memory_order_acq_rel) ==
                                  detail::coroutine_transfer::dropped) {
      delete record_;
    }
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    auto record = std::make_unique<detail::coroutine_transfer>(file_->state_);
    record->handle = h;
    record_ = record.get();
    file_->start(direction_, bytes_, size_, at_, record.release());
  }
  std::size_t await_resume() {
    const std::unique_ptr<detail::coroutine_transfer> record(std::exchange(record_, nullptr));
    if (record->error) throw std::system_error(record->error);
    return record->bytes;
  }

 private:
  file* file_;
  detail::direction direction_;
  std::byte* bytes_;
  std::size_t size_;
  long long at_;
  detail::coroutine_transfer* record_ = nullptr;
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
