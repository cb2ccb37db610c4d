/* SPDX-License-Identifier: MIT */
// A recycling allocator for small objects that one thread makes and another
// frees (tasks: made by the submitting thread, freed by the loop's), which
// the general allocator serves slowly: its per-thread caches never see the
// blocks come back, so every allocation and every free takes an arena lock
// that the two threads then fight over.
//
// Blocks of one size are kept per thread and moved between threads in batches
// under one lock, taken once per `batch` blocks. The caches hold pointers, so
// taking a block reads nothing of the block itself (it was last written on
// another core). Blocks are never given back to the system while the process
// lives: the pool is as large as the most blocks ever outstanding at once.
// Under AddressSanitizer every block comes from the system allocator instead,
// so the sanitizer still sees each object's lifetime.
//
// Any thread may allocate and free; a block may be freed on any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <vector>

#include "stdext/thread_safety.h"

#if defined(__SANITIZE_ADDRESS__)
#define STDEXT_BLOCK_POOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STDEXT_BLOCK_POOL_BYPASS 1
#endif
#endif

namespace stdext {

template <size_t BlockSize>
class block_pool {
 public:
  static block_pool& instance() {
    static block_pool* const pool = new block_pool();  // outlives every thread's cache
    return *pool;
  }

  void* allocate() {
#ifdef STDEXT_BLOCK_POOL_BYPASS
    return ::operator new(BlockSize);
#else
    cache& c = local();
    if (c.count == 0) take_batch(c);
    if (c.count == 0) return ::operator new(BlockSize);
    // The next block was last written on another core: start taking its line
    // now, so the caller's next construction does not wait for it.
    if (c.count > 1) __builtin_prefetch(c.blocks[c.count - 2], 1);
    return c.blocks[--c.count];
#endif
  }

  void deallocate(void* block) noexcept {
#ifdef STDEXT_BLOCK_POOL_BYPASS
    ::operator delete(block);
#else
    cache& c = local();
    if (c.count == capacity) give_batch(c);
    c.blocks[c.count++] = block;
#endif
  }

 private:
  static constexpr int batch = 64;
  static constexpr int capacity = 2 * batch;
  using batch_type = std::array<void*, batch>;

  struct cache {
    void* blocks[capacity];
    int count = 0;
    ~cache() {
      while (count >= batch) instance().give_batch(*this);
      while (count > 0) ::operator delete(blocks[--count]);
    }
  };

  static cache& local() {
    thread_local cache c;
    return c;
  }

  void take_batch(cache& c) {
    lock_guard lock(mutex_);
    if (full_.empty()) return;
    std::copy(full_.back().begin(), full_.back().end(), c.blocks);
    full_.pop_back();
    c.count = batch;
  }

  // Moves the top `batch` blocks of `c` to the shared list (or, should that
  // list fail to grow, back to the system).
  void give_batch(cache& c) noexcept {
    c.count -= batch;
    batch_type b;
    std::copy(c.blocks + c.count, c.blocks + c.count + batch, b.begin());
    try {
      lock_guard lock(mutex_);
      full_.push_back(b);
    } catch (const std::bad_alloc&) {
      for (void* block : b) ::operator delete(block);
    }
  }

  mutex mutex_;
  std::vector<batch_type> full_ GYRE_GUARDED_BY(mutex_);
};

// Gives a final class T its memory from block_pool<sizeof(T)>.
template <class T>
struct pooled {
  static void* operator new(size_t) { return block_pool<sizeof(T)>::instance().allocate(); }
  static void operator delete(void* block) noexcept { block_pool<sizeof(T)>::instance().deallocate(block); }
};

}  // namespace stdext
