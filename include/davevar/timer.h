/* SPDX-License-Identifier: MIT */
/*
 * Timers.
 *
 * One of the headers davevar.h includes: a program includes davevar.h.
 */
#ifndef DAVEVAR_TIMER_H
#define DAVEVAR_TIMER_H

#include <davevar/base.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Timers ------------------------------------------------------------- */

/* A new, unarmed timer on `loop`, with one counted reference the caller gives
 * back with gy_timer_free. A timer of a run-loop loop holds no reference on
 * it; if the loop goes first the timer disarms itself and never fires. Any
 * thread. */
gy_timer_opaque* gy_timer_create(gy_loop_opaque* loop);

/* Stops the timer and gives back the caller's reference; the timer never
 * fires after this returns (nor, when called from its own callback, again).
 * Safe from inside the timer's callback. Must not overlap another call on the
 * same timer. */
void gy_timer_free(gy_timer_opaque* timer);

/* Stores / returns the caller's value (null before the first set). */
void gy_timer_set_data(gy_timer_opaque* timer, void* data);
/* The value gy_timer_set_data stored (null before the first set). */
void* gy_timer_get_data(gy_timer_opaque* timer);

/* Arms the timer: `callback(timer)` runs on the loop's thread `timeout` ms
 * from now, then every `repeat` ms (0: once). On a ui or io loop's own thread
 * inside a run (a callback, a task), "now" is the end of the loop's pass under
 * way, so the firing may come later by the rest of that pass, never earlier.
 * A repeating timer keeps an absolute schedule (no drift) and skips firings
 * missed while the thread was busy; a timer never fires early, and timers due
 * at the same moment fire in the order they were started. Starting an armed timer (also from its own
 * callback) replaces its schedule and callback. A zero timeout fires at the
 * next pass (an assertion with loop_debug). On a fiber loop the firing runs on
 * the queue with up to 20 ms leeway. Must not overlap another call on the same
 * timer; from another thread than the loop's, the timer must not be firing. */
void gy_timer_start(gy_timer_opaque* timer, void (*callback)(gy_timer_opaque*), unsigned long long timeout,
                    unsigned long long repeat);

/* Disarms the timer; nothing happens if it is not armed. Same rules as
 * gy_timer_start. */
void gy_timer_stop(gy_timer_opaque* timer);

#ifdef __cplusplus
}
#endif

#endif /* DAVEVAR_TIMER_H */
