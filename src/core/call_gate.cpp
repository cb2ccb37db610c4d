// SPDX-License-Identifier: MIT
#include "core/call_gate.h"

namespace gyre {

thread_local const call_gate::under_way* call_gate::innermost_ = nullptr;

call_gate::under_way::under_way(call_gate& gate) noexcept : gate_(gate), outer_(innermost_) {
  gate_.calling_.fetch_add(1, std::memory_order_seq_cst);
  innermost_ = this;
}

call_gate::under_way::~under_way() {
  innermost_ = outer_;
  gate_.calling_.fetch_sub(1, std::memory_order_seq_cst);
  // Waking is needed only once a close() has begun, which spares ordinary calls the notification.
  if (gate_.closed_.load(std::memory_order_seq_cst)) gate_.calling_.notify_all();
}

void call_gate::close() noexcept {
  closed_.store(true, std::memory_order_seq_cst);
  // Counts this thread's own calls on this gate, which cannot end while close() runs. With
  // calling_ at 3 and two of them nested here, the wait ends when the count reaches 2.
  int mine = 0;
  for (const under_way* c = innermost_; c != nullptr; c = c->outer_) {
    if (&c->gate_ == this) ++mine;
  }
  for (int now = calling_.load(std::memory_order_seq_cst); now > mine; now = calling_.load(std::memory_order_seq_cst)) {
    calling_.wait(now, std::memory_order_seq_cst);
  }
}

}  // namespace gyre
