/* SPDX-License-Identifier: MIT */
// The worker pool's ring of ready queues (worker_pool.cpp alone uses it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/worker_pool.h"

namespace gyre::platform {

// The queues that have work and no worker: a bounded lock-free MPMC ring
// (sequence numbers per cell, so no ABA) holding each queue at most once.
class ready_ring {
 public:
  ready_ring() {
    for (size_t i = 0; i < capacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
  }

  bool push(ready_work* work) noexcept {
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      cell& c = cells_[pos & (capacity - 1)];
      const size_t seq = c.sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.work = work;
          c.sequence.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  ready_work* pop() noexcept {
    size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      cell& c = cells_[pos & (capacity - 1)];
      const size_t seq = c.sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          ready_work* work = c.work;
          c.sequence.store(pos + capacity, std::memory_order_release);
          return work;
        }
      } else if (diff < 0) {
        return nullptr;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // In a forked child: the threads of the parent may have left a cell
  // claimed but not filled (a push) or taken but not freed (a pop), which
  // would stop every later pop or push there. The filled cells between head
  // and tail go back in order into a fresh ring; returns how many.
  size_t rebuild_in_child() noexcept {
    static ready_work* kept[capacity];  // the child's one thread alone uses it
    size_t n = 0;
    const size_t tail = tail_.load(std::memory_order_relaxed);
    for (size_t pos = head_.load(std::memory_order_relaxed); pos != tail; ++pos) {
      const cell& c = cells_[pos & (capacity - 1)];
      if (c.sequence.load(std::memory_order_relaxed) == pos + 1) kept[n++] = c.work;
    }
    for (size_t i = 0; i < capacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
    head_.store(0, std::memory_order_relaxed);
    tail_.store(0, std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) push(kept[i]);
    return n;
  }

  // In a forked child, once rebuilt: whether `work` waits in the ring.
  bool holds_in_child(const ready_work* work) const noexcept {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    for (size_t pos = head_.load(std::memory_order_relaxed); pos != tail; ++pos) {
      if (cells_[pos & (capacity - 1)].work == work) return true;
    }
    return false;
  }

  // How many queues have ever been taken: the watch's measure of progress,
  // at no cost to the workers, whose pops move it anyway.
  size_t taken() const noexcept { return head_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t capacity = 4096;
  struct cell {
    std::atomic<size_t> sequence;
    ready_work* work;
  };
  cell cells_[capacity];
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) std::atomic<size_t> head_{0};
};

}  // namespace gyre::platform
