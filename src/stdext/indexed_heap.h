/* SPDX-License-Identifier: MIT */
// A min-heap whose items are told their position, so that any item can be
// removed or re-keyed in O(log n): the shape of a timer queue, where any armed
// timer may be stopped or restarted. Four children a node: half the depth of
// a binary heap, so a sift moves (and tells) half as many items, each of which
// is a write to an object elsewhere in memory.
//
// Traits supplies the order and records positions:
//   static bool earlier(const T& a, const T& b);
//   static void placed(const T& item, size_t index);  // npos once it leaves
// Not synchronised: the owner guards it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace stdext {

template <class T, class Traits>
class indexed_heap {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  bool empty() const noexcept { return items_.empty(); }
  size_t size() const noexcept { return items_.size(); }
  const T& top() const noexcept { return items_.front(); }

  // Adds `item`; returns its position (0: it is the new top).
  size_t push(const T& item) {
    items_.push_back(item);
    Traits::placed(item, items_.size() - 1);
    return fix(items_.size() - 1);
  }

  // Removes the item at position `i`.
  void remove(size_t i) noexcept {
    Traits::placed(items_[i], npos);
    const T last = items_.back();
    items_.pop_back();
    if (i < items_.size()) {
      set(i, last);
      fix(i);
    }
  }

  // Replaces the item at position `i` with `item` (the same object under a new
  // key) and restores the order; returns its new position.
  size_t update(size_t i, const T& item) noexcept {
    items_[i] = item;
    return fix(i);
  }

  // Restores the order after the key of the item at `i` changed; returns its
  // new position.
  size_t fix(size_t i) noexcept {
    const T moving = items_[i];
    while (i > 0) {
      const size_t parent = (i - 1) / arity;
      if (!Traits::earlier(moving, items_[parent])) break;
      set(i, items_[parent]);
      i = parent;
    }
    for (;;) {
      const size_t first = arity * i + 1;
      if (first >= items_.size()) break;
      size_t child = first;
      const size_t end = first + arity < items_.size() ? first + arity : items_.size();
      for (size_t c = first + 1; c < end; ++c) {
        if (Traits::earlier(items_[c], items_[child])) child = c;
      }
      if (!Traits::earlier(items_[child], moving)) break;
      set(i, items_[child]);
      i = child;
    }
    set(i, moving);
    return i;
  }

  // Empties the heap, handing every item over in no particular order.
  std::vector<T> take_all() noexcept {
    for (const T& item : items_) Traits::placed(item, npos);
    return std::exchange(items_, {});
  }

 private:
  void set(size_t i, const T& item) noexcept {
    items_[i] = item;
    Traits::placed(item, i);
  }

  static constexpr size_t arity = 4;
  std::vector<T> items_;
};

}  // namespace stdext
