/* SPDX-License-Identifier: MIT */
/*
 * davevar's Linux platform layer: the log, the assertion handler and the
 * per-thread run loop that the library's loops are built on.
 *
 * A host needs this header only to redirect diagnostics, or to drive a
 * thread's run loop itself (a ui application's main thread, or a run loop
 * embedded in another event loop through gy_run_loop_fd).
 */
#ifndef DAVEVAR_PLATFORM_H
#define DAVEVAR_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Diagnostics -------------------------------------------------------- */

/* Receives every finished log line (no trailing newline), one call per line,
 * on the thread that logs; `line` is valid only during the call. */
typedef void (*gy_log_sink)(const char* line, void* context);

/* Sets the process-wide log sink; NULL restores the default, which writes the
 * line and a newline to standard error in one write(2). The sink must be safe
 * to call from any thread. Any thread; a line being logged while the sink
 * changes goes to the old or the new sink, whole. */
void gy_set_log_sink(gy_log_sink sink, void* context);

/* Called on a failed assertion with the reporting function's name, file and
 * line and the failure's description. */
typedef void (*gy_assert_handler)(const char* function, const char* file, int line, const char* description,
                                  void* context);

/* Sets the calling thread's assertion handler; NULL restores the default,
 * which logs "*** Assertion failure in FUNCTION, FILE:LINE: DESCRIPTION" and
 * aborts the process. A handler may return: the library then carries on as
 * documented for the failed check. Affects the calling thread only. */
void gy_set_assert_handler(gy_assert_handler handler, void* context);

/* ---- The calling thread's run loop -------------------------------------- */

/* Every thread has one run loop, made when first needed. The library's loop
 * source and timers are registered in the common modes, of which the default
 * mode is always one. When its descriptors cannot be had (EMFILE, ENFILE,
 * ENOMEM), the calls below fail as each one says, and the next call tries
 * again. */
extern const char* const gy_run_loop_default_mode;

/* Why gy_run_loop_run_in_mode returned. */
enum gy_run_loop_result {
  gy_run_loop_finished = 1,      /* the mode has no source and no timer */
  gy_run_loop_stopped = 2,       /* the run loop was stopped */
  gy_run_loop_timed_out = 3,     /* `seconds` passed */
  gy_run_loop_handled_source = 4 /* a source was handled and the caller asked to return then */
};

/* Runs the calling thread's run loop in `mode`: performs signalled sources and
 * fires due timers of that mode, waiting for more for up to `seconds` (0: one
 * pass without waiting). Returns one of gy_run_loop_result
 * (gy_run_loop_finished, with errno, when the run loop cannot be made). A stop that came
 * while the run loop was not running ends this call at once. Modes are
 * compared by their text. Calling thread only; may be nested. */
int gy_run_loop_run_in_mode(const char* mode, double seconds, int return_after_source_handled);

/* Adds `mode` to the calling thread's common modes: what is registered in the
 * common modes (the library's loop source and timers) is serviced in it too,
 * including what was registered before. Does nothing, with errno set, when
 * the run loop cannot be made. Calling thread only. */
void gy_run_loop_add_common_mode(const char* mode);

/* A descriptor, owned by the calling thread's run loop (do not close it), that
 * polls readable whenever the run loop has a signalled source or a due timer.
 * When it is readable, call gy_run_loop_run_in_mode(gy_run_loop_default_mode,
 * 0, 0) on this thread. -1 with errno when the run loop cannot be made.
 * Calling thread only. */
int gy_run_loop_fd(void);

/* ---- Tracing ------------------------------------------------------------ */

/* Records what every loop and pool worker does into a trace-event JSON file
 * at `path`, which Perfetto's UI (ui.perfetto.dev) and chrome://tracing
 * open: one track per thread (a run-loop loop's thread is named after its
 * loop, "io loop 2"; pool workers "worker N"), a complete event for each
 * dispatched callback with its kind, loop and callback (tasks with their
 * queue wait, "wait_us"), file transfers as async slices from start to
 * completion, and counters of the pool's threads and of each loop's queued
 * tasks. The file is opened (created or truncated) now and written by
 * gy_trace_stop, or at exit(3) while the trace is on: never by the library
 * from inside a callback. A child made by fork(2) leaves the trace (and the
 * file) to its parent; a fork waits for a gy_trace_stop under way. Each
 * thread that records keeps its latest 16383 events in a ring of its own
 * (640 KiB); older ones are dropped and counted in the file
 * ("dropped_events"). Setting DAVEVAR_TRACE=path in the environment does the
 * same from the moment the library first makes a loop or a worker (read
 * once; a path that cannot be written is logged and ignored).
 * Returns 0, or -1 with errno: EINVAL for a null path, EBUSY while a trace
 * is on already (it goes on), open(2)'s error for a path that cannot be
 * written (ENXIO for a FIFO that no process reads yet). Loops are not
 * disturbed either way. Any thread. */
int gy_trace_start(const char* path);

/* Ends the trace and writes its file, waiting for no callback. Returns 0, or
 * -1 with errno: EINVAL when no trace is on, write(2)'s error when the file
 * could not be written whole. Any thread, also from inside a callback (the
 * file is then written there). */
int gy_trace_stop(void);

#ifdef __cplusplus
}
#endif

#endif /* DAVEVAR_PLATFORM_H */
