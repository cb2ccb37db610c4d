/* SPDX-License-Identifier: MIT */
// Descriptor readiness off the run loops: one process-wide epoll set served
// by one thread, made on first use and never destroyed.
//
// A registration is one-shot: once its descriptor is ready the service calls
// the target once on its thread and then watches nothing for it until rearm().
// So a target is never called twice at once, and a slow consumer (a fiber
// loop's queue, a transfer still to complete) sees no flood of events. The
// service holds a reference to each registered target; a call already under
// way when remove() returns may still finish, so a target checks its own
// state under its own lock. Targets must not block: every registration waits
// behind the one being served.
//
// In a child made by fork() the service starts over on first use (a new epoll
// set and thread); the registrations inherited from the parent are forgotten
// without being released, as their owners' locks may be in any state.
#pragma once

#include <cstdint>

#include "stdext/ref_count.h"

namespace gyre::platform {

// What is told about a ready descriptor: the registration's id (a target may
// outlive one registration and make another) and the epoll event bits.
class fd_target : public stdext::ref_counter<> {
 public:
  virtual void on_ready(uint64_t id, uint32_t events) = 0;
};

class readiness_service {
 public:
  // Registers `fd` for `events` (epoll bits, one-shot implied) on behalf of
  // `target` and stores the registration's id. Returns 0, or the error:
  // EBADF, EPERM (a regular file or a device epoll refuses), ENOMEM, ENOSPC,
  // EMFILE/ENFILE (no epoll set), EAGAIN (no service thread). Any thread.
  static int add(int fd, uint32_t events, fd_target* target, uint64_t& id);
  // Watches the registration again for `events`. Returns 0 or the error.
  static int rearm(uint64_t id, int fd, uint32_t events);
  // Forgets the registration and drops its reference. Any thread.
  static void remove(uint64_t id, int fd);
  // Checks that epoll accepts `fd` (an add and a remove; one registered
  // already is accepted and left as it is). 0 or the error.
  static int probe(int fd);
};

}  // namespace gyre::platform
