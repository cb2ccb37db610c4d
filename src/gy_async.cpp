#include "gy_async.h"

#include "debug.h"

namespace gyre {

gy_async_impl* gy_loop::create_async() { return new gy_async_impl(this); }

gy_async_impl::gy_async_impl(gy_loop* loop) : loop_(loop), loop_flags_(loop->flag()) {}

void gy_async_impl::post() {
  // Pairs with the fence in run(): if this load still sees the queued run's
  // flag, that run clears it later and then sees everything written before
  // this post. Such a post needs nothing else, so it never touches the loop's
  // count and hammering threads do not contend on it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (posted_.load(std::memory_order_relaxed)) return;

  const stdext::ref_count_ptr<gy_loop> loop = loop_.lock();
  if (!loop) {
    GYRE_DEBUG_ASSERT(loop_flags_, false, "");
    return;
  }
  bool expected = false;
  if (posted_.compare_exchange_strong(expected, true)) loop->submit(this);
  // Dropping `loop` may run its final release here, on the posting thread.
}

void gy_async_impl::run() {
  const stdext::ref_count_ptr<gy_loop> loop = loop_.lock();
  if (!loop) {
    GYRE_DEBUG_ASSERT(loop_flags_, false, "");
    posted_.store(false);
    return;
  }
  const callback_type cb = callback_.load(std::memory_order_relaxed);
  // The flag is cleared after the before-callbacks and just before the
  // callback, so a post from the callback, an after-callback or any thread
  // from here on queues one more run.
  loop->dispatcher().dispatch(gy_callback_async, this, untyped(cb), [this] {
    posted_.store(false);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The callback read above is only what the observers are told: a free
    // may have come while they ran.
    gate_.call([this] { callback_.load(std::memory_order_relaxed)(opaque()); });
  });
}

void gy_async_impl::free() {
  // The observers of a run still queued are told of a callback that does
  // nothing.
  set_callback(nop);
  gate_.close();
}

}  // namespace gyre
