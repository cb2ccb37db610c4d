/* SPDX-License-Identifier: MIT */
// What lets gy_async_free and gy_file_close promise that a host callback
// never starts once they have returned.
//
// Owned by the object whose callbacks it guards (an async handle, a file).
// call() may run on any number of threads at once; close() on any thread,
// also from inside a call on the same thread. A call reads the closed mark
// only inside a count of calls under way: either close()'s mark comes first
// and the call skips the callback, or the call's count comes first and
// close() waits for it to drop (both sides sequentially consistent), so no
// callback starts after close() returns and none still runs on another
// thread then. close() does not wait for the calls it is nested in on its own
// thread: a callback may free or close its own object.
#pragma once

#include <atomic>

namespace gyre {

class call_gate {
 public:
  // Calls fn() unless close() has begun.
  template <class F>
  void call(F&& fn) {
    const under_way scope(*this);
    if (!closed_.load(std::memory_order_seq_cst)) fn();
  }

  // From now on call() calls nothing; returns once no call is under way on
  // another thread. Idempotent.
  void close() noexcept;

  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  // One call under way: counted, and listed among the calling thread's.
  class under_way {
   public:
    explicit under_way(call_gate& gate) noexcept;
    ~under_way();
    under_way(const under_way&) = delete;
    under_way& operator=(const under_way&) = delete;

   private:
    friend class call_gate;
    call_gate& gate_;
    const under_way* const outer_;
  };

  // The innermost call under way on this thread.
  static thread_local const under_way* innermost_;

  std::atomic<bool> closed_{false};
  std::atomic<int> calling_{0};
};

}  // namespace gyre
