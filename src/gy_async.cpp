#include "gy_async.h"

#include "debug.h"

namespace gyre {
namespace {

// The async calls under way on this thread, innermost first, so that a free
// from inside a callback does not wait for the calls it is nested in.
struct call_frame {
  const gy_async_impl* async;
  const call_frame* outer;
};
thread_local const call_frame* calls_here = nullptr;

}  // namespace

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
    call();
  });
}

void gy_async_impl::call() {
  // Either free's store comes first and the load below sees nop, or this
  // count comes first and free waits for it to drop (both sequentially
  // consistent); the callback read before the observers ran is not used, as
  // a free may have come while they ran.
  calling_.fetch_add(1, std::memory_order_seq_cst);
  const call_frame frame{this, calls_here};
  calls_here = &frame;
  struct leave {
    gy_async_impl* self;
    const call_frame* outer;
    ~leave() {
      calls_here = outer;
      self->calling_.fetch_sub(1, std::memory_order_seq_cst);
      if (self->callback_.load(std::memory_order_seq_cst) == nop) self->calling_.notify_all();
    }
  } const on_return{this, frame.outer};
  callback_.load(std::memory_order_seq_cst)(opaque());
}

void gy_async_impl::free() {
  callback_.store(nop, std::memory_order_seq_cst);
  int mine = 0;
  for (const call_frame* f = calls_here; f != nullptr; f = f->outer) mine += f->async == this ? 1 : 0;
  for (int now = calling_.load(std::memory_order_seq_cst); now > mine; now = calling_.load(std::memory_order_seq_cst)) {
    calling_.wait(now, std::memory_order_seq_cst);
  }
}

}  // namespace gyre
