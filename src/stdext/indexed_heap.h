/* SPDX-License-Identifier: MIT */
// A min-heap whose items are told their position, so that any item can be
// removed or re-keyed in O(log n): the shape of a timer queue, where any armed
// timer may be stopped or restarted. Four children a node: half the depth of
// a binary heap, so a sift moves (and tells) half as many items, each of which
// is a write to an object elsewhere in memory.
//
// Traits supplies the order and records positions:
//   static bool earlier(const T& a, const T& b);
//   static void placed(const T& item, size_t index);  // npos once it leaves,
//                                                     // taken + i when take_due
//                                                     // puts it at out[i]
// Not synchronised: the owner guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace stdext {

template <class T, class Traits>
class indexed_heap {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  static constexpr size_t taken = static_cast<size_t>(1) << (sizeof(size_t) * 8 - 1);

  bool empty() const noexcept { return items_.empty(); }
  size_t size() const noexcept { return items_.size(); }
  const T& top() const noexcept { return items_.front(); }

  // Makes room for `n` items, growing geometrically, so that pushes up to
  // that many allocate nothing.
  void reserve(size_t n) {
    if (n > items_.capacity()) items_.reserve(std::max(n, 2 * items_.capacity()));
  }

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
    i = sift_down<true>(i, moving);
    set(i, moving);
    return i;
  }

  // Empties `out`, then takes out every item for which `due` holds, earliest
  // first, into it, telling each `taken` plus its place there, and rebuilds
  // the heap from the
  // rest; `due` must hold for every item earlier than one it holds for. For
  // k of n items that is a sort of k and a rebuild of n - k, in passes over
  // the array, against k pops that each tell some log4(n) scattered items
  // their new place; it pays once an eighth of the heap is due, so only then
  // (and when `out` can hold them) does it take anything. Returns whether it
  // did.
  template <class Due>
  bool take_due(Due due, std::vector<T>& out) {
    out.clear();
    const size_t n = items_.size();
    if (n == 0 || !due(items_[0])) return false;
    // The due items are the top of the heap: walk it depth first, not below
    // an item that is not due, until enough are found.
    const size_t enough = n / 8 + 1;
    size_t found = 0;
    for (size_t i = 0;;) {
      if (i < n && due(items_[i])) {
        if (++found == enough) break;
        if (arity * i + 1 < n) {
          i = arity * i + 1;
          continue;
        }
      }
      // On to the next sibling, climbing past last children.
      for (; i % arity == 0; i = (i - 1) / arity) {
        if (i == 0) return false;
      }
      ++i;
    }
    const auto k = static_cast<size_t>(std::count_if(items_.begin(), items_.end(), due));
    size_t kept = 0;
    if (k == n) {
      // All of it: the array changes hands, and `out`'s becomes the heap's.
      items_.swap(out);
    } else {
      try {
        out.resize(k);
      } catch (const std::bad_alloc&) {
        return false;  // popped one by one instead
      }
      size_t next = 0;
      for (const T& item : items_) {
        if (due(item)) {
          out[next++] = item;
        } else {
          items_[kept++] = item;
        }
      }
      items_.resize(kept);
    }
    // In the array's order, which is often the order already.
    const auto earlier = [](const T& a, const T& b) { return Traits::earlier(a, b); };  // inlined, unlike a pointer
    if (!std::is_sorted(out.begin(), out.end(), earlier)) std::sort(out.begin(), out.end(), earlier);
    for (size_t i = 0; i < out.size(); ++i) Traits::placed(out[i], taken + i);
    // Every kept item has moved: order them untold, then tell each once.
    for (size_t i = kept > 1 ? (kept - 2) / arity + 1 : 0; i-- > 0;) {
      const T moving = items_[i];
      items_[sift_down<false>(i, moving)] = moving;
    }
    for (size_t i = 0; i < kept; ++i) Traits::placed(items_[i], i);
    return true;
  }

  // Empties the heap, handing every item over in no particular order.
  std::vector<T> take_all() noexcept {
    for (const T& item : items_) Traits::placed(item, npos);
    return std::exchange(items_, {});
  }

 private:
  template <bool tell = true>
  void set(size_t i, const T& item) noexcept {
    items_[i] = item;
    if (tell) Traits::placed(item, i);
  }

  // Moves the hole at `i` down past every child earlier than `moving`;
  // returns where `moving` belongs.
  template <bool tell>
  size_t sift_down(size_t i, const T& moving) noexcept {
    for (;;) {
      const size_t first = arity * i + 1;
      if (first >= items_.size()) return i;
      size_t child = first;
      const size_t end = first + arity < items_.size() ? first + arity : items_.size();
      for (size_t c = first + 1; c < end; ++c) {
        if (Traits::earlier(items_[c], items_[child])) child = c;
      }
      if (!Traits::earlier(items_[child], moving)) return i;
      set<tell>(i, items_[child]);
      i = child;
    }
  }

  static constexpr size_t arity = 4;
  std::vector<T> items_;
};

}  // namespace stdext
