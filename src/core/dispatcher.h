/* SPDX-License-Identifier: MIT */
// Observers and the protocol of one dispatched callback.
//
// Every loop owns one dispatcher (a field of gy_loop). Registration and
// removal may come from any thread, concurrently with dispatches on the loop's
// thread (or its fiber's workers). `mutex_` guards the observer list and is
// held only for list operations and a snapshot copy, never while host code
// runs. `count_` mirrors the list's length: it is changed under the mutex and
// read without it, so a loop without observers pays one atomic load per
// callback and nothing else.
//
// Every dispatching caller (tasks, async handles, timers, fiber timers, file
// completions) goes through dispatch(), or dispatch_function_after() for a
// batch of queued functions; only these own the snapshot, the before-calls,
// the after-calls in reverse, and the unwinding on exceptions. They also keep
// the loop's figures (gy_loop_get_stats) and, while tracing is on, record
// each callback in the trace.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "davevar.h"
#include "platform/fork_guard.h"
#include "platform/trace.h"
#include "stdext/ref_count.h"
#include "stdext/thread_safety.h"

namespace gyre {

class gy_loop;

// Casts a typed callback to the untyped pointer of gy_callback_info.
template <class F>
inline void (*untyped(F* fn))() {
  return reinterpret_cast<void (*)()>(fn);
}

// One registration. The list holds one reference while it is registered, and
// each dispatch whose snapshot contains it holds one more. The C handle
// (gy_observer_handle_opaque*) is its id, never its address: a registration
// made after another one was removed may well get the removed one's address,
// but never its id, so a handle removed twice cannot remove a later observer.
class observer_handle final : public stdext::ref_counter<> {
 public:
  observer_handle(const gy_loop_observer& o, uint64_t handle_id) noexcept : observer(o), id(handle_id) {}

  const gy_loop_observer observer;
  const uint64_t id;                 // unique in the process, never 0
  std::atomic<bool> removed{false};  // set once by remove_observer; never snapshotted after
};

using observer_snapshot = std::vector<stdext::ref_count_ptr<observer_handle>>;
using observer_contexts = std::vector<void*>;

// What a loop's callbacks cost since the loop was made, in ticks of
// platform::trace::ticks(). Written by the dispatching threads: with
// read-modify-writes on a concurrent fiber loop, whose callbacks overlap, and
// with plain atomic stores elsewhere. Read by any thread, each field on its
// own. On cache lines of their own: the dispatching thread writes them for
// every callback, and a line shared with the loop's vtable pointer or its
// queue would make every submitting thread miss on it. A concurrent fiber
// loop keeps one set per part of its workers (see dispatcher), so its
// workers do not take turns on these lines for every callback.
struct alignas(64) loop_figures {
  static constexpr size_t kinds = 16;  // room for callback kinds yet to come
  std::atomic<uint64_t> callbacks[kinds] = {};
  std::atomic<uint64_t> busy{0};
  std::atomic<uint64_t> longest{0};
  std::atomic<uint64_t> longest_wait{0};  // of tasks posted while tracing was on
  const uint64_t created = platform::trace::ticks();

  static void raise(std::atomic<uint64_t>& field, uint64_t value) noexcept {
    uint64_t seen = field.load(std::memory_order_relaxed);
    while (value > seen && !field.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
  }
};

// The figures of a loop as gy_loop_get_stats reads them: summed over the
// parts a concurrent fiber loop keeps, the longest times the longest of all.
struct loop_totals {
  uint64_t callbacks[loop_figures::kinds] = {};
  uint64_t busy = 0, longest = 0, longest_wait = 0, created = 0;
};

class dispatcher : public platform::fork_link {
 public:
  // Numbers the loop (its name in the trace) and, for the first loop of the
  // process, starts the trace that DAVEVAR_TRACE asks for.
  explicit dispatcher(gy_loop* owner) noexcept;
  ~dispatcher();
  dispatcher(const dispatcher&) = delete;
  dispatcher& operator=(const dispatcher&) = delete;

  // Returns null, registering nothing, for a null record.
  gy_observer_handle_opaque* add_observer(const gy_loop_observer* observer);
  // Does nothing for null, a foreign handle or one already removed.
  void remove_observer(gy_observer_handle_opaque* handle);

  uint64_t observer_count() const noexcept { return count_.load(std::memory_order_acquire); }
  gy_loop* loop() const noexcept { return loop_; }
  uint32_t id() const noexcept { return id_; }
  loop_totals totals() const noexcept;
  // What the loop is; told by the loop's factory before its first dispatch.
  // Until then a loop counts as concurrent: its figures are then kept with
  // read-modify-writes, which a loop whose callbacks never overlap (a
  // run-loop loop, a serial fiber loop) does without.
  platform::trace::loop_kind trace_kind() const noexcept { return kind_.load(std::memory_order_relaxed); }
  void set_kind(platform::trace::loop_kind kind) noexcept { kind_.store(kind, std::memory_order_relaxed); }

  // Tasks posted while tracing is on carry their submit time; the loop's
  // queue-length counter counts them from submit to run.
  void traced_submit() noexcept;
  void traced_run() noexcept;

  // Takes the snapshot of live observers and runs their before-callbacks,
  // filling `contexts` index for index.
  void before_callback(const gy_callback_info* info, observer_snapshot& snapshot, observer_contexts& contexts);

  // Runs `invoke` (which calls the host's callback) as one dispatch of `kind`
  // for `handle`, announcing `callback` to the observers. With no observer:
  // one atomic load and a direct call, timed for the figures. `submitted`
  // is a task's submit time in ticks, 0 when it was not taken.
  template <class Invoke>
  void dispatch(gy_callback_kind kind, void* handle, void (*callback)(), Invoke&& invoke, uint64_t submitted = 0) {
    const timing timed(*this, kind, callback, submitted, nullptr);
    run_observed(kind, handle, callback, invoke);
  }

  // Calls fn(arg), a host function posted with gy_loop_submit(_or_drop), as
  // one dispatch of kind 0; `submitted` as for dispatch.
  void dispatch_function(void (*fn)(void*), void* arg, uint64_t submitted = 0) {
    dispatch(
        gy_callback_task, nullptr, untyped(fn), [fn, arg] { fn(arg); }, submitted);
  }

  // As dispatch_function, for a caller that runs such functions back to back
  // with only its own bookkeeping between them (a batch of queued tasks): a
  // nonzero `clock` is the end of the dispatch before, taken as this one's
  // start, which saves a read of the counter per callback. Set to this one's
  // end, also when fn throws. The caller starts each batch at 0, so that
  // what lies between batches never counts as a callback's time.
  void dispatch_function_after(void (*fn)(void*), void* arg, uint64_t& clock) {
    auto invoke = [fn, arg] { fn(arg); };
    const timing timed(*this, gy_callback_task, untyped(fn), 0, &clock);
    run_observed(gy_callback_task, nullptr, untyped(fn), invoke);
  }

 private:
  // Times one dispatch, also one that throws. What the end of the dispatch
  // needs of the dispatcher is taken at its start: the callback may destroy
  // the loop, and the dispatcher with it (see dispatched()).
  class timing {
   public:
    // `clock`, when not null, as for dispatch_function_after.
    timing(dispatcher& d, gy_callback_kind kind, void (*callback)(), uint64_t submitted, uint64_t* clock) noexcept
        : d_(&d),
          loop_(d.loop_),
          callback_(callback),
          submitted_(submitted),
          id_(d.id_),
          kind_(kind),
          loop_kind_(d.trace_kind()),
          clock_(clock),
          start_(clock != nullptr && *clock != 0 ? *clock : platform::trace::ticks()) {}
    ~timing() {
      const uint64_t end = platform::trace::ticks();
      dispatched(*this, end);
      if (clock_ != nullptr) *clock_ = end;
    }
    timing(const timing&) = delete;
    timing& operator=(const timing&) = delete;

   private:
    friend class dispatcher;
    dispatcher* const d_;
    gy_loop* const loop_;
    void (*const callback_)();
    const uint64_t submitted_;
    const uint32_t id_;
    const gy_callback_kind kind_;
    const platform::trace::loop_kind loop_kind_;
    uint64_t* const clock_;  // the caller's, outliving the loop
    const uint64_t start_;
  };

  // Calls `invoke`, inside the observers' before- and after-calls when there
  // are any. Touches nothing of the dispatcher once `invoke` has returned
  // with no observer, as the callback may have destroyed it.
  template <class Invoke>
  void run_observed(gy_callback_kind kind, void* handle, void (*callback)(), Invoke& invoke) {
    if (observer_count() == 0) {
      invoke();
      return;
    }
    using F = std::remove_reference_t<Invoke>;
    dispatch_observed(
        kind, handle, callback, [](void* f) { (*static_cast<F*>(f))(); }, &invoke);
  }

  // Records the dispatch in the trace, then in the figures, so that once the
  // figures count a callback its event is in the trace. The figures are
  // skipped when the callback destroyed the loop: a loop's callbacks run
  // where it is the current loop (its thread, or a worker inside the fiber
  // loop's scope), and a loop destroyed there leaves that slot first.
  static void dispatched(const timing& t, uint64_t end) noexcept;
  // The figures a callback of a concurrent loop adds to on this thread: the
  // part of figures_parts that the thread was given when it first asked
  // (threads take the parts in turn, so a pool's workers share none while it
  // has at most figures_parts of them), made at the first such callback, or
  // figures_ when there was no memory for the parts.
  loop_figures& figures_of_this_thread() noexcept;
  // Adds without a locked instruction where no other dispatch may add at once.
  static void add(std::atomic<uint64_t>& field, uint64_t n, bool overlap) noexcept {
    if (overlap) {
      field.fetch_add(n, std::memory_order_release);
    } else {
      field.store(field.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }
  }

  void dispatch_observed(gy_callback_kind kind, void* handle, void (*callback)(), void (*call)(void*), void* invoke);

  gy_loop* const loop_;
  const uint32_t id_;
  std::atomic<platform::trace::loop_kind> kind_{platform::trace::loop_kind::concurrent};
  loop_figures figures_;
  static constexpr size_t figures_parts = 16;
  std::atomic<loop_figures*> parts_{nullptr};  // figures_parts of them, or null
  std::atomic<int64_t> traced_queue_{0};
  stdext::mutex mutex_;
  std::vector<stdext::ref_count_ptr<observer_handle>> observers_ GYRE_GUARDED_BY(mutex_);
  std::atomic<uint64_t> count_{0};

  // Every dispatcher, for fork (fork_guard.h).
  static auto& peers();
  static const bool peers_made_;
};

}  // namespace gyre
