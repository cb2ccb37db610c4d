/* SPDX-License-Identifier: MIT */
// Intrusive, thread-safe reference counting for every object of the library.
//
// Objects are born with a strong count of 0: construction is not a reference,
// the first owner (a ref_count_ptr, a container, a C creation function) takes
// it. on_final_destroy() runs inside the release() that takes the count to 0,
// on that caller's thread; its default deletes the object.
//
// ref_counter keeps the count inside the object. ref_weak_counter keeps it in
// a separately allocated ref_ctrl_block so that ref_weak_ptr can outlive the
// object; lock() upgrades a weak pointer and never raises a count from 0.
//
// Counts may change on any number of threads at once; a single pointer
// variable must not be written by two threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace stdext {

// The counter policy: one signed 32-bit integer changed only by sequentially
// consistent read-modify-writes.
class thread_safe_counter {
 public:
  explicit thread_safe_counter(int32_t initial = 0) noexcept : value_(initial) {}
  thread_safe_counter(const thread_safe_counter&) = delete;
  thread_safe_counter& operator=(const thread_safe_counter&) = delete;

  int32_t increment() noexcept { return value_.fetch_add(1) + 1; }
  int32_t decrement() noexcept { return value_.fetch_sub(1) - 1; }
  int32_t load() const noexcept { return value_.load(); }
  // On failure `expected` receives the value found.
  bool compare_exchange(int32_t& expected, int32_t desired) noexcept {
    return value_.compare_exchange_weak(expected, desired);
  }

 private:
  std::atomic<int32_t> value_;
};

// Strong-only base: the count lives in the object.
template <class Counter = thread_safe_counter>
class ref_counter {
 public:
  ref_counter(const ref_counter&) = delete;
  ref_counter& operator=(const ref_counter&) = delete;

  int32_t add_ref() noexcept { return count_.increment(); }
  int32_t release() noexcept {
    const int32_t now = count_.decrement();
    if (now == 0) on_final_destroy();
    return now;
  }
  int32_t ref_count() const noexcept { return count_.load(); }

 protected:
  ref_counter() noexcept = default;
  virtual ~ref_counter() = default;
  virtual void on_final_destroy() noexcept { delete this; }

 private:
  Counter count_;
};

template <class Counter>
class ref_weak_counter;

// The control block of a weak-capable object: its own count is 1 for the
// living object plus 1 per weak pointer; `strong` is the object's strong count.
// `object` may be used only by someone holding a strong reference.
template <class Counter = thread_safe_counter>
class ref_ctrl_block final : public ref_counter<Counter> {
 public:
  explicit ref_ctrl_block(ref_weak_counter<Counter>* object) noexcept : object_(object) {}

  Counter& strong() noexcept { return strong_; }
  ref_weak_counter<Counter>* object() const noexcept { return object_; }

  // Raises `strong` unless it is 0. Returns whether a reference was taken.
  bool try_add_strong() noexcept {
    int32_t seen = strong_.load();
    while (seen != 0) {
      if (strong_.compare_exchange(seen, seen + 1)) return true;
    }
    return false;
  }

 private:
  Counter strong_;
  ref_weak_counter<Counter>* const object_;
};

// Weak-capable base: the strong count lives in the control block.
template <class Counter = thread_safe_counter>
class ref_weak_counter {
 public:
  ref_weak_counter(const ref_weak_counter&) = delete;
  ref_weak_counter& operator=(const ref_weak_counter&) = delete;

  int32_t add_ref() noexcept { return ctrl_->strong().increment(); }
  int32_t release() noexcept {
    const int32_t now = ctrl_->strong().decrement();
    if (now == 0) on_final_destroy();
    return now;
  }
  int32_t ref_count() const noexcept { return ctrl_->strong().load(); }
  // Drops a reference unless it is the last: true when dropped. For a holder
  // that must give its reference back where a final release may not run.
  bool release_unless_last() noexcept {
    Counter& strong = ctrl_->strong();
    int32_t seen = strong.load();
    while (seen > 1) {
      if (strong.compare_exchange(seen, seen - 1)) return true;
    }
    return false;
  }
  ref_ctrl_block<Counter>* ctrl() const noexcept { return ctrl_; }

 protected:
  // Throws std::bad_alloc when the control block cannot be had.
  ref_weak_counter() : ctrl_(new ref_ctrl_block<Counter>(this)) { ctrl_->add_ref(); }
  virtual ~ref_weak_counter() { ctrl_->release(); }
  virtual void on_final_destroy() noexcept { delete this; }

 private:
  ref_ctrl_block<Counter>* const ctrl_;
};

// Owning pointer: while non-null it holds exactly one strong reference.
template <class T>
class ref_count_ptr {
 public:
  struct adopt_t {};
  static constexpr adopt_t adopt{};

  ref_count_ptr() noexcept = default;
  ref_count_ptr(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  explicit ref_count_ptr(T* p) noexcept : p_(p) {
    if (p_) p_->add_ref();
  }
  // Takes over a reference the caller already holds.
  ref_count_ptr(T* p, adopt_t) noexcept : p_(p) {}
  ref_count_ptr(const ref_count_ptr& other) noexcept : ref_count_ptr(other.p_) {}
  ref_count_ptr(ref_count_ptr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U>
  ref_count_ptr(ref_count_ptr<U>&& other) noexcept : p_(other.detach()) {}  // NOLINT

  ~ref_count_ptr() { reset(); }

  ref_count_ptr& operator=(const ref_count_ptr& other) noexcept {
    T* incoming = other.p_;
    if (incoming) incoming->add_ref();
    T* old = std::exchange(p_, incoming);
    if (old) old->release();
    return *this;
  }
  ref_count_ptr& operator=(ref_count_ptr&& other) noexcept {
    T* old = std::exchange(p_, std::exchange(other.p_, nullptr));
    if (old) old->release();
    return *this;
  }

  void reset() noexcept {
    if (T* old = std::exchange(p_, nullptr)) old->release();
  }
  // Gives up the pointer without releasing its reference.
  [[nodiscard]] T* detach() noexcept { return std::exchange(p_, nullptr); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Non-owning pointer to a weak-capable object: holds a reference to the
// object's control block only. lock() upgrades it.
template <class T>
class ref_weak_ptr {
 public:
  ref_weak_ptr() noexcept = default;
  explicit ref_weak_ptr(T* object) noexcept : block_(object ? object->ctrl() : nullptr) {
    if (block_) block_->add_ref();
  }
  ref_weak_ptr(const ref_weak_ptr& other) noexcept : block_(other.block_) {
    if (block_) block_->add_ref();
  }
  ref_weak_ptr(ref_weak_ptr&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  ~ref_weak_ptr() { reset(); }

  ref_weak_ptr& operator=(const ref_weak_ptr& other) noexcept {
    if (other.block_) other.block_->add_ref();
    auto* old = std::exchange(block_, other.block_);
    if (old) old->release();
    return *this;
  }
  ref_weak_ptr& operator=(ref_weak_ptr&& other) noexcept {
    auto* old = std::exchange(block_, std::exchange(other.block_, nullptr));
    if (old) old->release();
    return *this;
  }

  void reset() noexcept {
    if (auto* old = std::exchange(block_, nullptr)) old->release();
  }

  // A new strong reference, or null when the object is gone or going.
  ref_count_ptr<T> lock() const noexcept {
    if (block_ == nullptr || !block_->try_add_strong()) return nullptr;
    return ref_count_ptr<T>(static_cast<T*>(block_->object()), ref_count_ptr<T>::adopt);
  }

  bool expired() const noexcept { return block_ == nullptr || block_->strong().load() == 0; }

 private:
  ref_ctrl_block<>* block_ = nullptr;
};

}  // namespace stdext
