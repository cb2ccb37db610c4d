/* SPDX-License-Identifier: MIT */
// A FIFO that any number of threads post to and one thread, the consumer,
// takes from: the queue of tasks submitted to a thread's loop.
//
// A post costs one atomic add on the queue's tail word and no lock: the word
// holds the last segment's address and the count of slots claimed in it, so
// the add hands the poster its slot and the segment the slot lives in at
// once. The poster fills its slot and marks it full; the consumer takes
// slots in claim order and stops at one that is claimed but not full yet.
// So the order of the queue is the order of the adds: each poster's values
// stay in their order, and a value posted after another post returned (on
// whatever thread, by whatever chain of events) is behind it. A contended
// post passes one cache line between posters, where a lock passes its own
// line and the queue's and makes the losers wait.
//
// Segments are mapped, aligned to their size (the tail word's low bits are
// the count), and linked by whichever poster finds the last one full, under
// a lock that only such a poster and the consumer's recycling take (once per
// segment); the posters that found it full meanwhile wait for the link. A
// full segment's slots are all claimed, so after the link no poster touches
// it and the consumer recycles it as soon as it has taken its last slot:
// up to MaxSpares are kept, the rest unmapped, so after a burst the memory
// kept is a few segments.
//
// Threads: claim() and publish() from any thread; everything else from the
// consumer's thread only, except what says otherwise. close() ends the
// queue: every later claim() finds it closed.
//
// fork(2): the grow lock is the queue's one lock (lock()/unlock() for the
// fork guard). A poster forked away between its claim and its publish leaves
// a slot the child would wait for forever; repair_after_fork() makes such
// slots holes, which the consumer skips.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "platform/spin_mutex.h"
#include "stdext/thread_safety.h"

namespace gyre::platform {

template <class T, size_t SegmentBytes = size_t{1} << 20, size_t MaxSpares = 2>
class post_queue {
  static_assert((SegmentBytes & (SegmentBytes - 1)) == 0, "segments are aligned to their size");

  enum : uint32_t { empty = 0, full = 1, hole = 2 };
  static constexpr size_t spread = 16, step = 3;
  // Trivial, so that a new segment's construction touches none of its
  // slots: a fresh mapping reads as empty.
  struct slot {
    alignas(T) unsigned char storage[sizeof(T)];
    alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t state_word;
    std::atomic_ref<uint32_t> state() noexcept { return std::atomic_ref<uint32_t>(state_word); }
    T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
  };

 public:
  struct segment {
    static constexpr size_t capacity = (SegmentBytes - 64) / sizeof(slot) / spread * spread;
    uint64_t base = 0;  // the queue position of slot 0
    std::atomic<segment*> next{nullptr};
    alignas(64) slot slots[capacity];
    // The slot of claim `i`. Claims follow each other `step` slots apart
    // within groups of `spread`, so posters that claim one after the other
    // write different cache lines.
    slot& at(size_t i) noexcept { return slots[i / spread * spread + i % spread * step % spread]; }
  };
  static_assert(sizeof(segment) <= SegmentBytes);  // NOLINT(bugprone-sizeof-expression): a type, not an expression
  static constexpr size_t capacity = segment::capacity;

  // A claimed slot, to be published; null when the queue is closed.
  struct claim {
    slot* at = nullptr;
    explicit operator bool() const noexcept { return at != nullptr; }
  };

  post_queue() = default;
  post_queue(const post_queue&) = delete;
  post_queue& operator=(const post_queue&) = delete;
  // Destroys what is left, waiting for a poster between its claim and its
  // publish, and unmaps every segment. No claim may start.
  ~post_queue() {
    drain(claimed_end());
    for (segment* s = head_; s != nullptr;) drop_segment(std::exchange(s, s->next.load(std::memory_order_acquire)));
    while (segment* s = spares_) {
      spares_ = s->next.load(std::memory_order_relaxed);
      drop_segment(s);
    }
  }

  // Claims the next slot; throws std::bad_alloc, claiming nothing, when the
  // queue needs a segment and none can be mapped. Any thread.
  claim claim_slot() {
    for (;;) {
      const uintptr_t word = tail_.fetch_add(1, std::memory_order_seq_cst);
      auto* const s = reinterpret_cast<segment*>(word & ~count_mask);
      const size_t i = word & count_mask;
      if (s == closed_mark()) {
        // Back to a count of 0: the adds of claims that find the queue
        // closed must never carry into the address.
        tail_.store(reinterpret_cast<uintptr_t>(closed_mark()), std::memory_order_relaxed);
        return {};
      }
      if (s != nullptr && i < capacity) return {&s->at(i)};
      grow(s);
    }
  }
  // Moves `value` into the claimed slot and makes it the consumer's. Touches
  // nothing of the queue but the slot. Any thread.
  static void publish(claim c, T&& value) noexcept {
    ::new (c.at->storage) T(std::move(value));
    c.at->state().store(full, std::memory_order_release);
  }

  // The position after the last slot claimed now: what a batch taken now
  // ends at.
  uint64_t claimed_end() const noexcept {
    const uintptr_t word = tail_.load(std::memory_order_seq_cst);
    return reinterpret_cast<segment*>(word & ~count_mask) == closed_mark() ? closed_end_ : end_of(word);
  }
  // The position of the next slot to take.
  uint64_t position() const noexcept { return head_ == nullptr ? 0 : head_->base + head_index_; }
  // True when a slot is claimed that has not been taken (published or not).
  bool claimed_beyond() const noexcept { return claimed_end() > position(); }

  // The value at the head if it is before `end` and published (holes are
  // skipped); null otherwise, with `waiting` set when the head is claimed
  // but not published yet.
  T* front(uint64_t end, bool& waiting) noexcept {
    waiting = false;
    for (;;) {
      if (head_ == nullptr && (head_ = first_.load(std::memory_order_acquire)) == nullptr) return nullptr;
      if (position() >= end) return nullptr;
      if (head_index_ == capacity) {
        segment* const next = head_->next.load(std::memory_order_acquire);
        if (next == nullptr) {  // the tail has moved on; its link comes next
          waiting = true;
          return nullptr;
        }
        recycle(std::exchange(head_, next));
        head_index_ = 0;
        continue;
      }
      slot& s = head_->at(head_index_);
      const uint32_t state = s.state().load(std::memory_order_acquire);
      if (state == full) return &s.value();
      if (state == empty) {
        waiting = true;
        return nullptr;
      }
      s.state().store(empty, std::memory_order_relaxed);
      ++head_index_;
    }
  }
  // The value `ahead` slots after the head, when it is published and in the
  // head's segment: for a prefetch.
  T* peek_ahead(size_t ahead) noexcept {
    if (head_ == nullptr || head_index_ + ahead >= capacity) return nullptr;
    slot& s = head_->at(head_index_ + ahead);
    return s.state().load(std::memory_order_acquire) == full ? &s.value() : nullptr;
  }
  // Destroys the value front() returned and moves past it.
  void pop() noexcept {
    slot& s = head_->at(head_index_++);
    std::destroy_at(&s.value());
    s.state().store(empty, std::memory_order_relaxed);
  }

  // Closes the queue and destroys what it holds, in order, waiting for
  // posters between their claim and their publish; returns how many values
  // it destroyed.
  size_t close_and_drain() noexcept {
    const uintptr_t word = tail_.exchange(reinterpret_cast<uintptr_t>(closed_mark()), std::memory_order_seq_cst);
    closed_end_ = end_of(word);
    return drain(closed_end_);
  }

  // In a forked child, with the one thread it has: the slots claimed by
  // posters the child does not have become holes. Any loop's queue.
  void repair_after_fork() noexcept {
    const uint64_t end = claimed_end();
    segment* s = head_ != nullptr ? head_ : first_.load(std::memory_order_relaxed);
    size_t i = head_ != nullptr ? head_index_ : 0;
    while (s != nullptr && s->base + i < end) {
      if (i == capacity) {
        s = s->next.load(std::memory_order_relaxed);
        i = 0;
        continue;
      }
      auto state = s->at(i++).state();
      if (state.load(std::memory_order_relaxed) == empty) state.store(hole, std::memory_order_relaxed);
    }
  }

  // The grow lock, for the fork guard.
  void lock() noexcept GYRE_NO_THREAD_SAFETY_ANALYSIS { grow_mutex_.lock(); }
  void unlock() noexcept GYRE_NO_THREAD_SAFETY_ANALYSIS { grow_mutex_.unlock(); }

 private:
  static constexpr uintptr_t count_mask = SegmentBytes - 1;
  // The position after the slots claimed in the tail word `word`. Its
  // segment is never one the consumer has recycled: the consumer moves on
  // from a segment only once it is linked, which follows the tail's move.
  static uint64_t end_of(uintptr_t word) noexcept {
    const auto* s = reinterpret_cast<const segment*>(word & ~count_mask);
    return s == nullptr ? 0 : s->base + std::min<size_t>(word & count_mask, capacity);
  }
  // Never a segment: below every mapping's address, and aligned.
  static segment* closed_mark() noexcept { return reinterpret_cast<segment*>(SegmentBytes); }

  // The segment `full` (null before the first) is what the caller's claim
  // found; unless someone has moved the tail on since, links a new one.
  void grow(segment* full) {
    stdext::lock_guard<spin_mutex> lock(grow_mutex_);
    const uintptr_t word = tail_.load(std::memory_order_relaxed);
    auto* const s = reinterpret_cast<segment*>(word & ~count_mask);
    if (s != full || (s != nullptr && (word & count_mask) < capacity)) return;  // moved on: claim again
    segment* fresh = spares_;
    if (fresh != nullptr) {
      spares_ = fresh->next.load(std::memory_order_relaxed);
      --spare_count_;
      fresh->next.store(nullptr, std::memory_order_relaxed);
    } else {
      fresh = make_segment();  // std::bad_alloc: nothing changed
    }
    fresh->base = s == nullptr ? 0 : s->base + capacity;
    // The tail moves before the link: a consumer that sees the link finds
    // the tail past the full segment, which it may then recycle.
    tail_.store(reinterpret_cast<uintptr_t>(fresh), std::memory_order_seq_cst);
    if (s == nullptr) {
      first_.store(fresh, std::memory_order_release);
    } else {
      s->next.store(fresh, std::memory_order_release);
    }
  }

  void recycle(segment* s) noexcept {
    {
      stdext::lock_guard<spin_mutex> lock(grow_mutex_);
      if (spare_count_ < MaxSpares) {
        s->next.store(spares_, std::memory_order_relaxed);
        spares_ = s;
        ++spare_count_;
        return;
      }
    }
    drop_segment(s);
  }

  // Destroys every value before `end`, waiting for unpublished ones.
  size_t drain(uint64_t end) noexcept {
    size_t count = 0;
    for (int spins = 0;;) {
      bool waiting;
      if (front(end, waiting) != nullptr) {
        pop();
        ++count;
      } else if (!waiting) {
        return count;
      } else if (++spins < 64) {
        GYRE_CPU_RELAX();
      } else {
        std::this_thread::yield();
      }
    }
  }

  static segment* make_segment() {
    // Twice the size, trimmed to an aligned segment.
    void* memory = ::mmap(nullptr, 2 * SegmentBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t aligned = (start + count_mask) & ~count_mask;
    if (aligned > start) ::munmap(memory, aligned - start);
    if (const uintptr_t after = start + 2 * SegmentBytes - (aligned + SegmentBytes)) {
      ::munmap(reinterpret_cast<void*>(aligned + SegmentBytes), after);
    }
    // Default-initialised slot storage: pages are touched only as slots fill.
    auto* s = ::new (reinterpret_cast<void*>(aligned)) segment;
    return s;
  }
  static void drop_segment(segment* s) noexcept {
    s->~segment();
    ::munmap(s, SegmentBytes);
  }

  // The posters' line: nothing the consumer reads for every value shares it.
  alignas(64) std::atomic<uintptr_t> tail_{0};
  alignas(64) std::atomic<segment*> first_{nullptr};  // the first segment, once linked
  // The consumer's.
  segment* head_ = nullptr;
  size_t head_index_ = 0;
  uint64_t closed_end_ = 0;
  spin_mutex grow_mutex_;
  segment* spares_ GYRE_GUARDED_BY(grow_mutex_) = nullptr;
  size_t spare_count_ GYRE_GUARDED_BY(grow_mutex_) = 0;
};

}  // namespace gyre::platform
