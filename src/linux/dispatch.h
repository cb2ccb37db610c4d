// The Linux dispatch facility: serial and concurrent queues, groups and timer
// sources on one process-wide pool of worker threads.
//
// Every function may be called from any thread. Queues, groups and sources
// are counted: a create function hands out the creator's reference and
// dispatch_release drops it; a function that is scheduled or running keeps its
// queue and its group alive until it has returned, a source keeps its queue,
// and a released source lives until its running handler has returned.
//
// The pool starts with the first scheduled function and runs as many workers
// as the process may use cores (at least 2); an idle worker spins for a few
// microseconds, then sleeps on a condition variable. Workers blocked in
// dispatch_group_wait or inside a blocking_scope never starve the pool: when
// every awake worker is blocked and work is waiting, the pool wakes or starts
// another, up to dispatch_max_extra_workers threads beyond the pool size (a
// short block, such as a read from the page cache, makes no replacement while
// another worker runs). The surplus sleeps when it finds itself idle with the
// blocked workers back, and retires if half a second passes without a call
// for it.
#pragma once

#include <cstdint>

namespace gyre::platform {

class dispatch_queue;
class dispatch_group;
class dispatch_source;
using dispatch_queue_t = dispatch_queue*;
using dispatch_group_t = dispatch_group*;
using dispatch_source_t = dispatch_source*;
using dispatch_function_t = void (*)(void* context);

// Nanoseconds on the steady clock, or one of the two constants.
using dispatch_time_t = uint64_t;
inline constexpr dispatch_time_t dispatch_time_now = 0;
inline constexpr dispatch_time_t dispatch_time_forever = ~0ull;

// A timer interval meaning "fire once": the all-ones millisecond count in
// nanoseconds, wrapped to 64 bits. An interval of 0 also fires once.
inline constexpr uint64_t dispatch_interval_once = 0xFFFFFFFFFFF0BDC0ull;

inline constexpr int dispatch_max_extra_workers = 128;

enum class dispatch_queue_attr { serial, concurrent };

// A new queue (count 1). Serial: its functions run one at a time in the order
// scheduled, a worker draining it in batches. Concurrent: each function may
// run on a worker of its own.
dispatch_queue_t dispatch_queue_create(dispatch_queue_attr attr);

// A new group (count 1) counting the functions scheduled with it that have
// not returned.
dispatch_group_t dispatch_group_create();

// Schedules fn(context) on `queue`; it runs later on a worker, never inside
// the call. Allocates nothing once the queue's array has grown to its load.
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t fn);
// The same, counted by `group` until fn returns.
void dispatch_group_async_f(dispatch_group_t group, dispatch_queue_t queue, void* context, dispatch_function_t fn);

// `when` (dispatch_time_now: the present) plus `delta` nanoseconds, saturated
// to dispatch_time_forever.
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

// Blocks until the group counts nothing or `deadline` has come; 0 when the
// group emptied, non-zero on the deadline. Any number of threads may wait on
// one group at once. On a worker, the wait counts as blocked (see above).
long dispatch_group_wait(dispatch_group_t group, dispatch_time_t deadline);

// A new, inactive timer source (count 1) whose handler runs on `queue`. One
// timer thread serves every source; a handler never overlaps itself, and
// firings that come while it is still queued or running are folded into one.
dispatch_source_t dispatch_source_create_timer(dispatch_queue_t queue);
// The handler, called as fn(context) at each firing. Set before activation.
void dispatch_source_set_event_handler_f(dispatch_source_t source, void* context, dispatch_function_t fn);
// Firings are delivered from now on. Once per source.
void dispatch_activate(dispatch_source_t source);
// Replaces the schedule: first firing at `start`, then one every `interval`
// ns (0 or dispatch_interval_once: no repeat), missed firings skipped. A
// firing of the old schedule that has not started is dropped. Firings are
// never early and late only by the time the pool takes; `leeway` is allowed
// but not used.
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval, uint64_t leeway);
// No handler starts after the call; a running one finishes. Idempotent.
void dispatch_source_cancel(dispatch_source_t source);

void dispatch_release(dispatch_queue_t queue);
void dispatch_release(dispatch_group_t group);
void dispatch_release(dispatch_source_t source);

// The queue whose function the calling worker is running; null on any other
// thread. No reference.
dispatch_queue_t dispatch_current_queue();

// Tests only: the pool size from now on; 0 restores the default, the number
// of usable cores (at least 2). Surplus workers retire after lingering idle.
void dispatch_set_pool_size(int workers);

// Marks the calling worker as blocked in a system call (a file transfer) for
// its lifetime, so the pool may run another worker meanwhile. Harmless on a
// thread that is not a worker.
class blocking_scope {
 public:
  blocking_scope() noexcept;
  ~blocking_scope();
  blocking_scope(const blocking_scope&) = delete;
  blocking_scope& operator=(const blocking_scope&) = delete;
};

}  // namespace gyre::platform
