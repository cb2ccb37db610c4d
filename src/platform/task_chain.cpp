// SPDX-License-Identifier: MIT
#include "platform/task_chain.h"

#include <new>
#include <utility>

namespace gyre::platform {
namespace {

// Asks for the line in the state a store needs, not merely a copy: the
// consumer may hold the line, having read it. A no-op on cores without it.
inline void prefetch_for_write(const void* p) noexcept {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}

}  // namespace

task_chain::~task_chain() {
  for (block* list : {head_, taken_spares_, spares_.load(std::memory_order_acquire)}) {
    while (list != nullptr) delete std::exchange(list, list->next.load(std::memory_order_relaxed));
  }
}

void task_chain::add_block() {
  if (taken_spares_ == nullptr) taken_spares_ = spares_.exchange(nullptr, std::memory_order_acquire);
  block* b = taken_spares_;
  if (b != nullptr) {
    taken_spares_ = b->next.load(std::memory_order_relaxed);
    b->next.store(nullptr, std::memory_order_relaxed);
  } else {
    b = new block();
  }
  if (tail_ == nullptr) {
    b->first = 0;
    head_ = b;
  } else {
    b->first = tail_->first + static_cast<uint32_t>(block::capacity);
    tail_->next.store(b, std::memory_order_release);
  }
  tail_ = b;
  tail_index_ = 0;
  for (size_t i = 0; i < write_ahead; i += 2) prefetch_for_write(&b->slots[i]);
}

void task_chain::put(stdext::task_record t, bool member) noexcept {
  if (tail_index_ + write_ahead < block::capacity) prefetch_for_write(&tail_->slots[tail_index_ + write_ahead]);
  slot& s = tail_->slots[tail_index_++];
  s.fn = t.fn;
  s.arg = t.arg;
  s.member = member;
  s.lap.store(tail_->lap, std::memory_order_release);
}

bool task_chain::ready() const noexcept {
  if (head_ == nullptr) return false;
  const block* b = head_;
  size_t index = index_in(b);
  if (index == block::capacity) {
    b = b->next.load(std::memory_order_acquire);
    if (b == nullptr) return false;
    index = 0;
  }
  return b->slots[index].lap.load(std::memory_order_acquire) == b->lap;
}

bool task_chain::pop(queued_task& e) noexcept {
  if (head_ == nullptr) return false;
  size_t index = index_in(head_);
  if (index == block::capacity) {
    block* next = head_->next.load(std::memory_order_acquire);
    if (next == nullptr) return false;
    // The count places the consumer at the end of the used block and at the
    // start of the next alike, so this one store moves it on. The block is
    // recycled (and may be refilled) only after it, also as a fork sees it.
    block* used = std::exchange(head_, next);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    recycle(used);
    index = 0;
  }
  const slot& s = head_->slots[index];
  if (s.lap.load(std::memory_order_acquire) != head_->lap) return false;
  e = queued_task{stdext::task_record{s.fn, s.arg}, s.member};
  // Taken before it runs: the child of a fork made while it runs does not
  // run it again.
  ++popped_;
  return true;
}

void task_chain::recycle(block* used) noexcept {
  ++used->lap;
  block* top = spares_.load(std::memory_order_relaxed);
  for (;;) {
    const size_t given = top == nullptr ? 0 : spares_given_;
    if (given >= max_spares) {
      delete used;
      return;
    }
    used->next.store(top, std::memory_order_relaxed);
    if (spares_.compare_exchange_weak(top, used, std::memory_order_release, std::memory_order_relaxed)) {
      spares_given_ = given + 1;
      return;
    }
  }
}

}  // namespace gyre::platform
