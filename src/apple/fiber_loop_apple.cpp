// SPDX-License-Identifier: MIT
#include "apple/fiber_loop_apple.h"

#include <cstring>

#include "apple/fiber_timer_apple.h"
#include "core/debug.h"
#include "core/gy_watch.h"
#include "files/file_posix.h"

namespace gyre {
namespace {

// The watches of every fiber loop: one-shot registrations in the readiness
// service, whose thread tells a ready event; the watch queues it to its loop
// as a delivery task and is armed again once that has run.
class readiness_watch_port final : public watch_port {
 public:
  int add(int fd, uint32_t events, platform::fd_target* target, uint64_t& id) override {
    return platform::readiness_service::add(fd, events, target, id);
  }
  void remove(uint64_t id, int fd) override { platform::readiness_service::remove(id, fd); }
  void ready(gy_watch& watch, uint64_t id, int revents) override { watch.queue_delivery(id, revents); }
  int rearm(uint64_t id, int fd, uint32_t events) override {
    return platform::readiness_service::rearm(id, fd, events);
  }
  // Since rearm is given the events each time, a change of events needs no service call of its
  // own.
  int modify(uint64_t id, int fd, uint32_t events) override { return rearm(id, fd, events); }
};

}  // namespace

stdext::ref_count_ptr<gy_fiber_loop> gy_fiber_loop::create_loop(int flags) { return fiber_loop_apple::create(flags); }

stdext::ref_count_ptr<fiber_loop_apple> fiber_loop_apple::create(int flags) {
  // Checked before construction: create_fiber gives null for flags that name no queue kind, and
  // submit and wait use fiber_ without a null check.
  if (!(flags & (loop_serial | loop_concurrent))) return nullptr;
  stdext::ref_count_ptr<fiber_loop_apple> loop(new fiber_loop_apple(flags));
  // With both bits set the loop is marked serial, matching create_fiber, where loop_serial wins.
  if (flags & loop_serial) loop->dispatcher().set_kind(platform::trace::loop_kind::serial);
  return loop;
}

// Passes itself as the queue's owner, which is how the queue comes to call hold, let_go, run and
// no_worker here. flags_ is declared before fiber_, so it is already set when create_fiber
// receives the pointer.
fiber_loop_apple::fiber_loop_apple(int flags) : flags_(flags), fiber_(fiber_apple::create_fiber(flags, this)) {}

void fiber_loop_apple::submit(gy_task* task) { fiber_->post(task); }

void fiber_loop_apple::submit_function(void (*fn)(void*), void* arg) { fiber_->post(stdext::task_record{fn, arg}); }

void fiber_loop_apple::submit_function_or_drop(void (*fn)(void*), void* arg, void (*)(void*)) {
  submit_function(fn, arg);
}

void fiber_loop_apple::run(const stdext::task_record& t) {
  const current_loop_scope current(this);
  // The function pointer alone tells the two kinds of record apart: those from submit carry
  // run_task, which runs the gy_task itself, so they are called directly; any other function came
  // through submit_function and goes through the dispatcher.
  if (t.fn == &fiber_apple::run_task) {
    t();
  } else {
    dispatcher().dispatch_function(t.fn, t.arg);
  }
}

void fiber_loop_apple::no_worker(int error) noexcept {
  // Without loop_debug the exchange is not reached. With it, the first report gets false back and
  // logs; later or simultaneous ones get true and stay quiet.
  if ((flags_ & loop_debug) && !told_no_worker_.exchange(true)) {
    GYRE_LOG("cannot start a worker thread (" << std::strerror(error)
                                              << "): the loop's tasks wait for a worker that exists or can start");
  }
}

int fiber_loop_apple::run() {
  GYRE_DEBUG_ASSERT(flags_, false, "fiber do not support run");
  return -1;
}

int fiber_loop_apple::run_once() {
  GYRE_DEBUG_ASSERT(flags_, false, "fiber do not support run_once");
  return -1;
}

void fiber_loop_apple::stop(int) { GYRE_DEBUG_ASSERT(flags_, false, "fiber do not support stop"); }

gy_timer* fiber_loop_apple::create_timer() { return new fiber_timer_apple(fiber_->queue(), this); }

gy_file* fiber_loop_apple::create_file(const char* path, int flags) {
  return file_posix::create_file(path, flags, this);
}

int fiber_loop_apple::flag() { return flags_; }

// The port has no members, so all fiber loops can share one; the static's initialiser runs once
// even if several threads get here together.
watch_port* fiber_loop_apple::watches() noexcept {
  // Process-wide like the service, never freed: a reference of its own
  // keeps the last watch's release from deleting it.
  static watch_port* const port = [] {
    auto* made = new readiness_watch_port;
    made->add_ref();
    return made;
  }();
  return port;
}

void fiber_loop_apple::set_callback_context(callback_context_hook) {}

void fiber_loop_apple::wait(int timeout) { fiber_->wait(timeout); }

}  // namespace gyre
