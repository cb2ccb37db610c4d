// SPDX-License-Identifier: MIT
#include "core/gy_signal.h"

#include <cerrno>

#include "core/debug.h"

namespace gyre {
namespace {

class signal_delivery final : public gy_task {
 public:
  explicit signal_delivery(gy_signal* sig) noexcept : sig_(sig) {}
  void run() override { sig_->deliver(); }

 private:
  const stdext::ref_count_ptr<gy_signal> sig_;
};

}  // namespace

auto& gy_signal::peers() {
  static auto* const list =
      new platform::fork_peers<gy_signal, &gy_signal::mutex_>(platform::fork_rank::signal_watches);
  return *list;
}

// Made as the library loads (fork_guard.h).
const bool gy_signal::peers_made_ = (peers(), true);

gy_signal::gy_signal(gy_loop* loop, int signo) noexcept : loop_(loop), signo_(signo), loop_flags_(loop->flag()) {
  peers().join(*this);
}

gy_signal::~gy_signal() { peers().leave(*this); }

gy_signal* gy_signal::create(gy_loop* loop, int signo) {
  if (!platform::signal_watchable(signo)) {
    errno = EINVAL;
    return nullptr;
  }
  return new gy_signal(loop, signo);
}

int gy_signal::start(callback_type callback, void* data) {
  if (!loop_.lock()) {
    GYRE_DEBUG_ASSERT(loop_flags_, false, "signal watch started after its loop is gone");
    errno = ESHUTDOWN;
    return -1;
  }
  stdext::lock_guard lock(mutex_);
  callback_ = callback;
  data_ = data;
  if (!listening_) {
    if (const int error = platform::signal_listen(signo_, this)) {
      errno = error;
      return -1;
    }
    listening_ = true;
  }
  active_ = true;
  return 0;
}

void gy_signal::stop() {
  stdext::lock_guard lock(mutex_);
  active_ = false;
  if (listening_) {
    listening_ = false;
    platform::signal_unlisten(signo_, this);
  }
  gate_.wait_idle(mutex_);
}

void gy_signal::on_signal(int) {
  {
    stdext::lock_guard lock(mutex_);
    if (!active_ || queued_) return;
    queued_ = true;
  }
  if (auto loop = loop_.lock()) {
    gy_loop* const target = loop.get();
    // Given back before the callback can run: the host that heard the signal
    // and then drops its last reference destroys the loop itself.
    target->submit_and_release(std::move(loop), new signal_delivery(this));
    return;
  }
  stdext::lock_guard lock(mutex_);
  queued_ = false;
}

void gy_signal::deliver() {
  const auto loop = loop_.lock();
  callback_type callback;
  void* data;
  {
    stdext::lock_guard lock(mutex_);
    // Cleared first: an arrival from now on queues one more delivery.
    queued_ = false;
    if (!loop || !active_) return;
    if (!gate_.enter_locked()) {
      // The callback runs on another worker of a concurrent queue: the one
      // running queues this arrival again when it returns.
      missed_ = true;
      return;
    }
    callback = callback_;
    data = data_;
  }
  {
    const gate_scope running(gate_, mutex_);
    gy_signal_opaque* const handle = opaque();
    const int signo = signo_;
    loop->dispatcher().dispatch(gy_callback_signal, handle, untyped(callback), [=] { callback(handle, signo, data); });
  }
  {
    stdext::lock_guard lock(mutex_);
    if (!missed_) return;
    missed_ = false;
    if (!active_ || queued_) return;
    queued_ = true;
  }
  loop->submit(new signal_delivery(this));
}

}  // namespace gyre
