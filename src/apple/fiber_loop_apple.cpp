#include "apple/fiber_loop_apple.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <vector>

#include "debug.h"
#include "posix/file_posix.h"

namespace gyre {

namespace {

// Blocks of one size, kept per thread and moved between threads in batches
// under one lock, so that the lock is taken once per `batch` blocks. The
// caches hold pointers, so taking a block reads nothing of the block itself
// (it was last written on another core). Blocks are never given back to the
// system: the pool is as large as the most wrappers ever outstanding at once.
class block_pool {
 public:
  static constexpr size_t block_size = sizeof(fiber_loop_task);

  static block_pool& instance() {
    static block_pool* const pool = new block_pool();  // outlives every thread's cache
    return *pool;
  }

  void* allocate() {
    cache& c = local();
    if (c.count == 0) take_batch(c);
    if (c.count == 0) return ::operator new(block_size);
    return c.blocks[--c.count];
  }

  void deallocate(void* block) noexcept {
    cache& c = local();
    if (c.count == capacity) give_batch(c);
    c.blocks[c.count++] = block;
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
    std::lock_guard lock(mutex_);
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
      std::lock_guard lock(mutex_);
      full_.push_back(b);
    } catch (const std::bad_alloc&) {
      for (void* block : b) ::operator delete(block);
    }
  }

  std::mutex mutex_;
  std::vector<batch_type> full_;
};

}  // namespace

// The class is final: every request is for one block.
void* fiber_loop_task::operator new(size_t) { return block_pool::instance().allocate(); }

void fiber_loop_task::operator delete(void* block) noexcept { block_pool::instance().deallocate(block); }

stdext::ref_count_ptr<gy_fiber_loop> gy_fiber_loop::create_loop(int flags) {
  stdext::ref_count_ptr<fiber_apple> fiber = fiber_apple::create_fiber(flags);
  if (!fiber) return nullptr;
  return stdext::ref_count_ptr<gy_fiber_loop>(new fiber_loop_apple(flags, std::move(fiber)));
}

fiber_loop_apple::fiber_loop_apple(int flags, stdext::ref_count_ptr<fiber_apple> fiber) noexcept
    : flags_(flags), fiber_(std::move(fiber)) {}

void fiber_loop_apple::submit(gy_task* task) { fiber_->post(new fiber_loop_task(task, this)); }

int fiber_loop_apple::run() {
  if (flags_ & loop_debug) apple_assert(false, "fiber do not support run");
  return -1;
}

int fiber_loop_apple::run_once() {
  if (flags_ & loop_debug) apple_assert(false, "fiber do not support run_once");
  return -1;
}

void fiber_loop_apple::stop(int) {
  if (flags_ & loop_debug) apple_assert(false, "fiber do not support stop");
}

gy_timer* fiber_loop_apple::create_timer() { return fiber_->create_timer(this); }

gy_file* fiber_loop_apple::create_file(const char* path, int flags) {
  return file_posix::create_file(path, flags, this);
}

int fiber_loop_apple::flag() { return flags_; }

void fiber_loop_apple::set_callback_context(callback_context_hook) {}

void fiber_loop_apple::wait(int timeout) { fiber_->wait(timeout); }

void fiber_loop_task::run() {
  const current_loop_scope current(loop_.get());
  task_->run();
}

}  // namespace gyre
