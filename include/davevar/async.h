/* SPDX-License-Identifier: MIT */
/*
 * Async handles.
 *
 * One of the headers davevar.h includes: a program includes davevar.h.
 */
#ifndef DAVEVAR_ASYNC_H
#define DAVEVAR_ASYNC_H

#include <davevar/base.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Async handles ------------------------------------------------------ */

/* A new async handle that runs `callback(async)` on the loop's thread when
 * posted, with one counted reference the caller gives back with
 * gy_async_free. The handle holds no strong reference on its loop. Any
 * thread; callback must not be null. */
gy_async_opaque* gy_async_create(gy_loop_opaque* loop, void (*callback)(gy_async_opaque*));

/* Gives back the caller's reference; the callback does not start after this
 * returns, whatever observers are doing (a run already queued still reaches
 * the observers, with a callback that does nothing). A callback already
 * running on another thread is waited for; called from inside the callback,
 * it returns at once. Any thread, but not overlapping gy_async_post on the
 * same handle. */
void gy_async_free(gy_async_opaque* async);

/* Stores / returns the caller's value (null before the first set). */
void gy_async_set_data(gy_async_opaque* async, void* data);
/* The value gy_async_set_data stored (null before the first set). */
void* gy_async_get_data(gy_async_opaque* async);

/* Queues one run of the callback unless one is queued already: posts made
 * before a run starts coalesce into it, a post made after the run began
 * (from the callback itself too) queues one more. No post is lost. After the
 * loop is gone a post does nothing (an assertion with loop_debug). On a ui
 * or io loop, a run queued by a post made while the callback ran starts no
 * sooner than 50 us after that callback returned. Any thread, lock-free
 * when a run is already queued. */
void gy_async_post(gy_async_opaque* async);

#ifdef __cplusplus
}
#endif

#endif /* DAVEVAR_ASYNC_H */
