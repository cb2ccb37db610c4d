/* SPDX-License-Identifier: MIT */
// Replaces the global operator new and delete of the test program that
// includes it, to count the allocations each thread makes and to make them
// fail on demand; include it in one source of a program only.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace testing_util {
// Allocations made by the calling thread since the program began.
inline thread_local long allocations = 0;
// While set, every operator new of any thread fails: memory running out
// where a lowered RLIMIT_AS cannot make it run out (under the sanitizers,
// which reserve more address space than any limit).
inline std::atomic<bool> fail_allocations{false};
// When not negative, the calling thread's allocations succeed this many more
// times and then fail (std::bad_alloc, or null) until it is set back to -1.
inline thread_local long allocations_left = -1;
inline bool allocation_refused() noexcept {
  if (fail_allocations.load(std::memory_order_relaxed)) return true;
  if (allocations_left < 0) return false;
  if (allocations_left == 0) return true;
  --allocations_left;
  return false;
}
}  // namespace testing_util

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++testing_util::allocations;
  if (testing_util::allocation_refused()) return nullptr;
  return std::malloc(size ? size : 1);
}
void* operator new(std::size_t size) {
  if (void* p = operator new(size, std::nothrow)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
