/* SPDX-License-Identifier: MIT */
// The process-wide signal handler behind signal watches.
//
// For each signal with at least one listener the library's handler is the
// process's disposition; the disposition it replaced is kept and put back
// when the last listener goes. The handler is async-signal-safe: it sets the
// signal's pending flag and writes an eventfd, nothing else. The readiness
// service's thread reads the eventfd and tells every listener of each
// pending signal, outside any lock. Any thread may listen and unlisten.
//
// A child made by fork() hears nothing of its parent's listeners: it gets
// the earlier dispositions back at once, and an eventfd of its own at its
// first listen.
#pragma once

#include "stdext/ref_count.h"

namespace gyre::platform {

class signal_target : public stdext::ref_counter<> {
 public:
  // On the readiness service's thread; arrivals since the last call are
  // folded into one. Must not block.
  virtual void on_signal(int signo) = 0;
};

// Whether a watch may listen to `signo`: in range, neither SIGKILL nor
// SIGSTOP, nor one of the C library's own real-time signals, nor a fault
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL): a handler that only records the signal
// returns into the faulting instruction, which faults again for ever.
bool signal_watchable(int signo) noexcept;

// Adds `target` (a reference is held) as a listener of `signo`, installing
// the handler for the first. 0, or the error of sigaction, eventfd or the
// readiness service. A target listens at most once per signal.
int signal_listen(int signo, signal_target* target);
// Drops the listener; the last one puts the earlier disposition back. A call
// to on_signal already under way may still finish.
void signal_unlisten(int signo, signal_target* target);

}  // namespace gyre::platform
