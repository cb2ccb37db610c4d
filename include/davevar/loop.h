/* SPDX-License-Identifier: MIT */
/*
 * The loops: the version, a thread's loop and its run, tasks, observers and
 * figures, and fiber loops.
 *
 * One of the headers davevar.h includes: a program includes davevar.h.
 */
#ifndef DAVEVAR_LOOP_H
#define DAVEVAR_LOOP_H

#include <davevar/base.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ------------------------------------------------------------ */

/* The version the library was built as, in DAVEVAR_VERSION_HEX's form
 * (0xMMmmpp), to compare with the DAVEVAR_VERSION_HEX a program was compiled
 * with: a library of the same SONAME that is as new as the header or newer
 * has every function the header declares (see the ABI policy in
 * DEVELOPERS.md). Any thread. */
unsigned gy_version(void);

/* The same version as text, "MAJOR.MINOR.PATCH": a static string owned by the
 * library, never null, never to be freed. Any thread. */
const char* gy_version_string(void);

/* ---- Loops -------------------------------------------------------------- */

/* Returns the calling thread's loop with one new counted reference, creating
 * it when the thread has none and `flag` holds loop_ui or loop_io (loop_ui
 * wins when both are set). A new loop is bound to the calling thread and
 * becomes its current loop. A thread that already has a loop gets that loop,
 * whatever `flag` asks for, and the flags of the existing loop stay as they
 * were. Every non-null result is balanced by gy_loop_release.
 * Returns null, creating nothing, when the thread has no loop and `flag` holds
 * neither loop_ui nor loop_io; null with errno (EMFILE, ENFILE, ENOMEM),
 * creating and keeping nothing, when the descriptors or the memory of a new
 * loop cannot be had (a later call tries again).
 * With loop_debug: asking for a ui loop where an io loop exists fails an
 * assertion; a ui loop made off the main thread fails an assertion; an io loop
 * made on the main thread, or a request with both loop_ui and loop_io, writes
 * a log line. Thread: the calling thread only acts on its own loop. */
gy_loop_opaque* gy_loop_create(int flag);

/* The calling thread's current loop, or null: uncounted, do not release it.
 * Inside a callback of a fiber loop this is the fiber loop. Any thread. */
gy_loop_opaque* gy_loop_current(void);

/* The flags the loop was created with, unchanged (bits it ignores included).
 * Any thread. */
int gy_loop_get_flag(gy_loop_opaque* loop);

/* Adds one counted reference; returns the new count. Any thread. */
long long gy_loop_add_ref(gy_loop_opaque* loop);

/* Drops one counted reference; returns the new count. At 0 the loop is
 * destroyed: at once when released on its own thread, or when an io loop is
 * idle; a ui loop released on another thread is destroyed by a task queued on
 * its own thread (or by that thread's end); an io loop busy on its thread at
 * that moment is destroyed by its thread right after the batch of tasks
 * running there, without the releasing thread waiting for it. Tasks still
 * pending are released without running. A fiber loop lives on until every
 * task submitted to it has run. Timers of a gone loop never fire again
 * (gy_timer_free still works); files made on a run-loop loop must be closed
 * before its last reference is dropped. Any thread. */
long long gy_loop_release(gy_loop_opaque* loop);

/* Runs the loop on its own thread until gy_loop_stop; returns the code given
 * to the stop that ended it. A stop made while the loop was not running ends
 * the next run at once, which then returns 0. The caller holds a reference
 * across the call.
 * Called from inside one of the loop's own tasks or callbacks (a nested run,
 * as a modal dialog makes), the run serves everything an outer one would:
 * the tasks queued behind the running one, then those submitted since from
 * any thread, each once and in submission order, as well as timers and
 * watches; a stop ends the innermost run only.
 * Called on another thread: an assertion failure (whatever the flags).
 * A fiber loop returns -1 at once (with loop_debug, after an assertion). */
int gy_loop_run(gy_loop_opaque* loop);

/* Performs what is ready (tasks, due timers) without waiting and returns 0.
 * Work posted by that work runs on a later call. Nested in a task of the
 * loop it serves tasks as gy_loop_run does. Same thread rules as
 * gy_loop_run; a fiber loop returns -1. */
int gy_loop_run_once(gy_loop_opaque* loop);

/* Makes the running gy_loop_run return `code`. Any thread. No effect on a
 * fiber loop (an assertion with loop_debug). */
void gy_loop_stop(gy_loop_opaque* loop, int code);

/* Accepts a callback-context hook and ignores it: every callback of the
 * library is called directly. Any thread. */
void gy_loop_set_callback_context(gy_loop_opaque* loop, void (*hook)(void (*fn)(void*), void* arg));

/* Queues `fn(arg)` to run once on the loop's thread (a worker of the queue for
 * a fiber loop), after the tasks queued before it by the same thread. If the
 * loop is destroyed first, fn is never called (gy_loop_submit_or_drop then
 * tells). Once a run-loop loop's thread has ended, nothing runs its tasks:
 * those still queued then are released unrun when it ends, and later ones at
 * once, keeping no memory (with loop_debug, a log line says so when the
 * thread ends and at the first later submit). Any thread; fn must not be
 * null. */
void gy_loop_submit(gy_loop_opaque* loop, void (*fn)(void*), void* arg);

/* As gy_loop_submit, for an `arg` that the task owns: exactly one of fn(arg)
 * and drop(arg) is called, once. fn runs as gy_loop_submit's does and takes
 * `arg` over (also when it throws): drop is not called after it. drop runs
 * instead when the task is released unrun, on the thread that releases it,
 * with no lock of the library held: the thread that destroys the loop (see
 * gy_loop_release), the loop's thread as it ends, or, once that thread has
 * ended, the caller of this function before it returns. drop must neither
 * throw nor use the loop. A fiber loop runs every task, so there drop is
 * never called. `drop` may be null (then this is gy_loop_submit). Any thread;
 * fn must not be null; out of memory as gy_loop_submit. */
void gy_loop_submit_or_drop(gy_loop_opaque* loop, void (*fn)(void*), void* arg, void (*drop)(void*));

/* Registers an observer (the record is copied) and returns its handle, an
 * uncounted pointer valid until gy_loop_remove_observer or the loop's end.
 * Dispatches that begin after the call returns see it. Registering the same
 * record twice gives two independent observers. Returns null, registering
 * nothing, when `observer` is null. Any thread. */
gy_observer_handle_opaque* gy_loop_add_observer(gy_loop_opaque* loop, const gy_loop_observer* observer);

/* Unregisters an observer: no dispatch that begins after the call calls it; a
 * dispatch already under way still calls its `after`. Does nothing for null,
 * for a handle of another loop or for a handle already removed (no later
 * registration ever gets a removed handle back). Any thread,
 * also from inside the observer's own callbacks. */
void gy_loop_remove_observer(gy_loop_opaque* loop, gy_observer_handle_opaque* handle);

/* What a loop's callbacks have cost since the loop was made. The caller sets
 * `size` to sizeof(gy_loop_stats) as it was compiled; the library fills the
 * whole fields that fit in that size (each count of `callbacks` is a field;
 * one that the size ends inside is left untouched) and sets `size` to the end
 * of the last one it filled, so a program built against an older, shorter
 * record keeps working when the record grows. Times are nanoseconds. */
typedef struct gy_loop_stats {
  size_t size; /* the record's size: set by the caller, then to what was filled */
  /* Callbacks dispatched, indexed by gy_callback_kind, kinds 0 to 7; kinds
   * 8 to 15 are in later_callbacks. A record too short for later_callbacks
   * (one compiled before it came) gets their counts added to the last slot. */
  unsigned long long callbacks[8];
  /* Time inside dispatched callbacks, observers included; on a concurrent
   * fiber loop the callbacks' times add up even when they overlap. */
  unsigned long long busy_ns;
  /* Time since the loop was made not spent inside callbacks (0 when the
   * overlapping callbacks of a concurrent fiber loop add up to more). */
  unsigned long long idle_ns;
  unsigned long long longest_callback_ns; /* the longest single callback */
  /* The longest a gy_loop_submit task waited between its submit and the start
   * of its run, among the tasks submitted while a trace was being recorded
   * (gy_trace_start in davevar_platform.h): a task's submit time is taken only
   * then. 0 when there were none. */
  unsigned long long longest_wait_ns;
  /* Callbacks dispatched of kinds 8 to 15 (gy_callback_write is
   * later_callbacks[0], gy_callback_process later_callbacks[2]); the last
   * slot also counts any kind beyond them. */
  unsigned long long later_callbacks[8];
} gy_loop_stats;

/* Fills `stats` (see gy_loop_stats) and returns 0. Each field is read on its
 * own, so figures of a loop that runs meanwhile may be a few callbacks apart.
 * Returns -1 with errno EINVAL, filling nothing, when `stats` is null or its
 * `size` cannot hold the size field itself. Any thread. */
int gy_loop_get_stats(gy_loop_opaque* loop, gy_loop_stats* stats);

/* ---- Fiber loops -------------------------------------------------------- */

/* A new fiber loop on a serial (loop_serial, which wins) or concurrent
 * (loop_concurrent) dispatch queue, with one counted reference given back
 * with gy_loop_release. Its callbacks run on the queue's worker threads, one
 * at a time in order on a serial queue, possibly at once on a concurrent one;
 * while they run, gy_loop_current returns the fiber loop. It lives until the
 * caller's reference is released and every submitted task has run. Does not
 * touch the calling thread's current loop. Returns null when `flags` holds
 * neither loop_serial nor loop_concurrent. Any thread. */
gy_loop_opaque* gy_fiber_create(int flags);

/* Blocks until every task submitted to the fiber loop so far (and those
 * submitted meanwhile) has returned, or `timeout` ms have passed; 0 returns at
 * once, a negative value waits without limit. Called from inside a task or a
 * timer callback of the same fiber loop with a negative timeout, it returns at
 * once instead of waiting for itself. `loop` must be a fiber loop. Any thread. */
void gy_fiber_wait(gy_loop_opaque* loop, int timeout);

#ifdef __cplusplus
}
#endif

#endif /* DAVEVAR_LOOP_H */
