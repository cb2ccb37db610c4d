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
// completions) goes through dispatch(), which alone owns the snapshot, the
// before-calls, the after-calls in reverse, and the unwinding on exceptions.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "davevar.h"
#include "stdext/ref_count.h"
#include "stdext/thread_safety.h"

namespace gyre {

class gy_loop;

// One registration. The list holds one reference while it is registered, and
// each dispatch whose snapshot contains it holds one more. The C handle
// (gy_observer_handle_opaque*) is this object, uncounted.
class observer_handle final : public stdext::ref_counter<> {
 public:
  explicit observer_handle(const gy_loop_observer& o) noexcept : observer(o) {}

  const gy_loop_observer observer;
  std::atomic<bool> removed{false};  // set once by remove_observer; never snapshotted after
};

using observer_snapshot = std::vector<stdext::ref_count_ptr<observer_handle>>;
using observer_contexts = std::vector<void*>;

class dispatcher {
 public:
  explicit dispatcher(gy_loop* owner) noexcept : loop_(owner) {}
  ~dispatcher();
  dispatcher(const dispatcher&) = delete;
  dispatcher& operator=(const dispatcher&) = delete;

  // Returns null, registering nothing, for a null record.
  gy_observer_handle_opaque* add_observer(const gy_loop_observer* observer);
  // Does nothing for null, a foreign handle or one already removed.
  void remove_observer(gy_observer_handle_opaque* handle);

  uint64_t observer_count() const noexcept { return count_.load(std::memory_order_acquire); }
  gy_loop* loop() const noexcept { return loop_; }

  // Takes the snapshot of live observers and runs their before-callbacks,
  // filling `contexts` index for index.
  void before_callback(const gy_callback_info* info, observer_snapshot& snapshot, observer_contexts& contexts);

  // Runs `invoke` (which calls the host's callback) as one dispatch of `kind`
  // for `handle`, announcing `callback` to the observers. With no observer:
  // one atomic load and a direct call.
  template <class Invoke>
  void dispatch(gy_callback_kind kind, void* handle, void (*callback)(), Invoke&& invoke) {
    if (observer_count() == 0) {
      invoke();
      return;
    }
    using F = std::remove_reference_t<Invoke>;
    dispatch_observed(
        kind, handle, callback, [](void* f) { (*static_cast<F*>(f))(); }, &invoke);
  }

 private:
  void dispatch_observed(gy_callback_kind kind, void* handle, void (*callback)(), void (*call)(void*), void* invoke);

  gy_loop* const loop_;
  stdext::mutex mutex_;
  std::vector<stdext::ref_count_ptr<observer_handle>> observers_ GYRE_GUARDED_BY(mutex_);
  std::atomic<uint64_t> count_{0};
};

// Casts a typed callback to the untyped pointer of gy_callback_info.
template <class F>
inline void (*untyped(F* fn))() {
  return reinterpret_cast<void (*)()>(fn);
}

}  // namespace gyre
