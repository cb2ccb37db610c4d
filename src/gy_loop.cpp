/*
 * Hands a thread the loop it already has or makes one, and queues plain functions as tasks, with a
 * helper that runs one through the dispatcher.
 */
#include "gy_loop.h"

#include "debug.h"

namespace gyre {

thread_local std::atomic<gy_loop*> gy_loop::thread_local_loop{nullptr};

gy_loop* gy_loop::create_loop(int flag) {
  if (gy_loop* existing = current()) {
    GYRE_DEBUG_ASSERT(flag, !(flag & loop_ui) || (existing->flag() & loop_ui),
                      "try to get a ui loop, however the original loop is io loop");
    return existing;
  }
  const int wanted = loop_ui | loop_io;
  GYRE_DEBUG_LOG(flag, (flag & wanted) == wanted, "set both loop_ui and loop_io flags result in an ui loop");
  // With neither kind in `flag` this is only a lookup: a thread without a loop gets null.
  if (!(flag & wanted)) return nullptr;
  // The backend's constructor makes the new loop the thread's current loop.
  create_thread_loop(flag);
  return current();
}

void gy_loop::submit_function(void (*fn)(void*), void* arg) { submit(new submitted_task(this, fn, arg)); }

void run_submitted(gy_loop* loop, void (*fn)(void*), void* arg) {
  loop->dispatcher().dispatch(gy_callback_task, nullptr, untyped(fn), [fn, arg] { fn(arg); });
}

}  // namespace gyre
