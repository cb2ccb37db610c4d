/* SPDX-License-Identifier: MIT */
// A FIFO of values in fixed-size segments of mapped memory, for queues that
// a lock guards and that must neither copy what they hold to grow nor keep
// what a burst took once it has drained.
//
// Not thread-safe: the owner's lock guards a chain. What may be slow (mapping
// and unmapping a segment) is kept out of it: make_segment() and
// drop_segment() touch no chain and are meant to run outside the lock,
// adopt() and take_spare() are a few stores. A segment holds up to
// `capacity` values in place; its pages are touched only as values are
// stored, so a large segment costs only what it holds. The chain keeps up to
// `max_spares` drained segments for reuse and the owner unmaps any beyond
// them, so after a burst the memory kept is at most that many segments.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace stdext {

template <class T, size_t SegmentBytes = size_t{1} << 20, size_t MaxSpares = 2>
class segment_chain {
 public:
  class segment {
   public:
    static constexpr size_t capacity = (SegmentBytes - 4 * sizeof(void*)) / sizeof(T);

    segment* next = nullptr;
    size_t first = 0;  // values before it are gone (taken and destroyed)
    size_t count = 0;  // values stored; the chain's own count while it is the chain's last

    T& at(size_t i) noexcept { return *std::launder(reinterpret_cast<T*>(storage_ + i * sizeof(T))); }
    // Destroys the value at `first` and moves past it.
    void pop() noexcept { std::destroy_at(&at(first++)); }

   private:
    friend class segment_chain;

    alignas(T) unsigned char storage_[capacity * sizeof(T)];
  };
  static_assert(sizeof(segment) <= SegmentBytes);  // NOLINT(bugprone-sizeof-expression): a type, not an expression
  static constexpr size_t max_spares = MaxSpares;

  segment_chain() = default;
  segment_chain(const segment_chain&) = delete;
  segment_chain& operator=(const segment_chain&) = delete;
  // Destroys what is left last to first, and unmaps every segment.
  ~segment_chain() {
    drop_chain(take_all());
    while (segment* s = take_spare()) drop_segment(s);
  }

  // A new empty segment; throws std::bad_alloc when none can be mapped.
  static segment* make_segment() {
    void* memory = ::mmap(nullptr, SegmentBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return ::new (memory) segment;  // default-initialised: the values' storage is left untouched
  }
  // Unmaps a segment whose values are gone.
  static void drop_segment(segment* s) noexcept {
    s->~segment();
    ::munmap(s, SegmentBytes);
  }
  // Destroys the values of a chain taken with take_all, last to first, and
  // drops its segments. The chain is reversed first, so this allocates
  // nothing.
  static void drop_chain(segment* head) noexcept {
    segment* reversed = nullptr;
    while (head != nullptr) reversed = std::exchange(head, std::exchange(head->next, reversed));
    while (reversed != nullptr) {
      segment* s = std::exchange(reversed, reversed->next);
      while (s->count > s->first) std::destroy_at(&s->at(--s->count));
      drop_segment(s);
    }
  }

  // No value queued (an empty segment may be linked, ready for the next).
  bool empty() const noexcept { return head_ == nullptr || (head_ == tail_ && tail_->first == tail_count_); }

  // Moves `value` to the end if the last segment has room; false, leaving it
  // as it was, otherwise (adopt a segment, then try again). Touches the chain
  // and the value's slot only: the last segment's count is kept here and
  // written to it when it stops being the last, so that pushes from several
  // threads pass one line fewer between them.
  bool try_push(T& value) noexcept {
    if (tail_ == nullptr || tail_count_ == segment::capacity) return false;
    ::new (tail_->storage_ + tail_count_++ * sizeof(T)) T(std::move(value));
    return true;
  }
  // Links an empty segment (its values gone) at the end.
  void adopt(segment* s) noexcept {
    s->next = nullptr;
    s->first = s->count = 0;
    if (tail_ == nullptr) {
      head_ = s;
    } else {
      tail_->count = tail_count_;
      tail_->next = s;
    }
    tail_ = s;
    tail_count_ = 0;
  }
  // Puts a chain taken before (what is left of it, from its head's `first`)
  // back in front of what was queued since.
  void put_back_front(segment* head) noexcept {
    if (head == nullptr) return;
    segment* last = head;
    while (last->next != nullptr) last = last->next;
    last->next = head_;
    if (tail_ == nullptr) {
      tail_ = last;
      tail_count_ = last->count;
    }
    head_ = head;
  }
  // Takes every queued value, as a chain of segments to walk from the head.
  segment* take_all() noexcept {
    if (tail_ != nullptr) tail_->count = tail_count_;
    tail_ = nullptr;
    tail_count_ = 0;
    return std::exchange(head_, nullptr);
  }

  // A drained segment back for reuse; false when spares are full and the
  // caller must drop it.
  bool give_spare(segment* s) noexcept {
    if (spare_count_ == max_spares) return false;
    s->next = spares_;
    spares_ = s;
    ++spare_count_;
    return true;
  }
  segment* take_spare() noexcept {
    segment* s = spares_;
    if (s != nullptr) {
      spares_ = s->next;
      --spare_count_;
    }
    return s;
  }

 private:
  segment* head_ = nullptr;
  segment* tail_ = nullptr;
  size_t tail_count_ = 0;  // values stored in tail_
  segment* spares_ = nullptr;
  size_t spare_count_ = 0;
};

}  // namespace stdext
