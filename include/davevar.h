/* SPDX-License-Identifier: MIT */
/*
 * davevar: event loops for host applications.
 *
 * Every thread that asks gets a loop bound to its own run loop: a ui loop on
 * the main thread, io loops on other threads. Any thread may post work to a
 * loop; the work runs on the loop's thread. On a loop there are one-shot and
 * repeating timers, async handles whose posts coalesce, file operations
 * (stat, rename, listings and the rest) on worker threads, files whose reads
 * and writes run on worker threads (or wait for readiness, on pipes and
 * sockets) and complete on the loop, watches of descriptors, signals and
 * file-system changes whose callbacks run on the loop, child processes whose
 * ends are heard there, and streams (TCP, Unix-domain sockets, pipes,
 * terminals), listeners and UDP sockets served by the loop, and name
 * resolutions on worker threads. Observers are
 * told before and after every callback a loop dispatches. Fiber loops offer
 * the same interface on a serial or concurrent dispatch queue instead of a
 * thread.
 *
 * Conventions used by every comment below:
 *  - "Any thread" means the call is safe from any thread at any time, also
 *    concurrently with other calls on the same object, unless a sentence says
 *    otherwise.
 *  - A function that creates an object for the caller hands it one counted
 *    reference; the matching release/free/close gives it back. Pointers
 *    documented as "uncounted" must not be released.
 *  - Handle arguments are never tested for null: passing null, or a handle
 *    whose reference was given back, is the caller's error. The few inputs the
 *    library does check are listed with each function.
 *  - Failures are reported through results (null, -1 with errno, a callback's
 *    result). When memory runs out, a call with a result fails with ENOMEM
 *    and keeps nothing; gy_loop_submit (and gy_loop_submit_or_drop),
 *    gy_async_post and gy_timer_start, which have no result to fail with,
 *    write a log line saying so ("CALL: out of memory: the work cannot be
 *    queued, aborting", made without allocating) and abort the process
 *    rather than lose the work silently. The library throws
 *    nothing itself; an exception thrown by a C++ callback propagates to
 *    whoever drives the loop (gy_loop_run, gy_loop_run_once, the host's run
 *    loop), after the library has released what that dispatch held. The loop stays usable: the task that threw is
 *    released, and the tasks queued behind it run in a later pass. A fiber
 *    loop has no one to receive it: the process ends (std::terminate).
 *  - Times are milliseconds.
 *
 * The declarations are in the headers of davevar/ this one includes, one per
 * part: base.h (the handles, flags and records they share), loop.h, timer.h,
 * async.h, file.h, watch.h, process.h, stream.h and datagram.h.
 */
#ifndef DAVEVAR_H
#define DAVEVAR_H

#include <davevar/async.h>
#include <davevar/base.h>
#include <davevar/datagram.h>
#include <davevar/file.h>
#include <davevar/loop.h>
#include <davevar/process.h>
#include <davevar/stream.h>
#include <davevar/timer.h>
#include <davevar/watch.h>

#endif /* DAVEVAR_H */
