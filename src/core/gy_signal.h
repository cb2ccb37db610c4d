/* SPDX-License-Identifier: MIT */
// A signal watch (gy_signal_create), on either kind of loop.
//
// While started it listens to the process-wide signal handler; each arrival
// the handler reports submits one delivery task to the loop unless one is
// queued already (arrivals fold into it), and the task runs the callback on
// the loop's thread or queue like any other. Owned by the host's counted
// reference (gy_signal_create .. gy_signal_free), by the handler's listener
// list while started and by a queued delivery. It holds its loop weakly.
// `mutex_` guards the state below it and is never held while host code runs.
// Start, stop and free come from any thread but must not overlap on one
// watch, except from inside its callback.
#pragma once

#include "core/callback_gate.h"
#include "core/gy_loop.h"
#include "davevar.h"
#include "linux/signals.h"
#include "platform/fork_guard.h"
#include "stdext/thread_safety.h"

namespace gyre {

class gy_signal final : public platform::signal_target, public platform::fork_link {
 public:
  using callback_type = void (*)(gy_signal_opaque* sig, int signo, void* data);

  // A stopped watch with count 0, or null with errno EINVAL.
  static gy_signal* create(gy_loop* loop, int signo);

  // 0, or -1 with errno.
  int start(callback_type callback, void* data);
  void stop();

  void on_signal(int signo) override;
  // A delivery task's run.
  void deliver();

  gy_signal_opaque* opaque() noexcept { return reinterpret_cast<gy_signal_opaque*>(this); }
  static gy_signal* from(gy_signal_opaque* sig) noexcept { return reinterpret_cast<gy_signal*>(sig); }

 private:
  gy_signal(gy_loop* loop, int signo) noexcept;
  ~gy_signal() override;

  const stdext::ref_weak_ptr<gy_loop> loop_;
  const int signo_;
  const int loop_flags_;

  stdext::mutex mutex_;
  callback_type callback_ GYRE_GUARDED_BY(mutex_) = nullptr;
  void* data_ GYRE_GUARDED_BY(mutex_) = nullptr;
  bool active_ GYRE_GUARDED_BY(mutex_) = false;     // started
  bool listening_ GYRE_GUARDED_BY(mutex_) = false;  // in the handler's listener list
  bool queued_ GYRE_GUARDED_BY(mutex_) = false;     // a delivery is queued and has not begun
  bool missed_ GYRE_GUARDED_BY(mutex_) = false;     // a delivery found the callback running elsewhere
  callback_gate gate_;                              // its state is under mutex_, which its calls take or require

  // Every signal watch, for fork (fork_guard.h).
  static auto& peers();
  static const bool peers_made_;
};

}  // namespace gyre
