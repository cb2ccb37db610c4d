// SPDX-License-Identifier: MIT
/**
 * @file davevar.hpp
 * @brief The C++20 interface of davevar: owning handles, callables, std::chrono
 * durations and coroutines over the C interface of davevar.h.
 *
 * Header-only; it calls nothing but the functions of davevar.h, so every
 * guarantee of the C interface holds here too: which thread runs what, the
 * observers around every callback, and that no handle but a loop reference
 * keeps a loop alive. Each class says which thread may call what. The rules in
 * short (docs/cpp.md has them in full):
 *  - davevar::loop is a counted reference: a copy adds one, destruction gives
 *    it back, a move hands it over. Timers, async handles, files, watches,
 *    processes, streams and the other handles are move-only owners of their C
 *    object and hold no strong loop reference (an observation alone holds
 *    one).
 *  - Callables (tasks, timer and async callbacks, transfer completions,
 *    observers) run on the loop's thread, or on a worker of a fiber loop's
 *    queue. An exception they throw goes where the C interface sends it: out
 *    of run() / run_once() (or the host's run loop call), std::terminate on a
 *    fiber loop.
 *  - Expected failures (a file that does not open, a transfer that fails) are
 *    std::error_code values; a coroutine transfer that fails throws
 *    std::system_error from its co_await.
 *  - Durations are rounded up to whole milliseconds, so nothing happens early.
 */
#ifndef DAVEVAR_HPP
#define DAVEVAR_HPP

// Below C++20 or without coroutines, the #error at the end is the one error.
#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/async.hpp>
#include <davevar/awaitables.hpp>
#include <davevar/connect.hpp>
#include <davevar/file.hpp>
#include <davevar/fs.hpp>
#include <davevar/fs_watch.hpp>
#include <davevar/join.hpp>
#include <davevar/listener.hpp>
#include <davevar/loop.hpp>
#include <davevar/observer.hpp>
#include <davevar/process.hpp>
#include <davevar/resolve.hpp>
#include <davevar/signal.hpp>
#include <davevar/stream.hpp>
#include <davevar/task.hpp>
#include <davevar/timer.hpp>
#include <davevar/transfer.hpp>
#include <davevar/udp.hpp>
#include <davevar/watch.hpp>

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_HPP
