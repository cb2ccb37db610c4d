#include "apple/fiber_loop_apple.h"

#include <mutex>
#include <new>
#include <vector>

#include "debug.h"
#include "posix/file_posix.h"

namespace gyre {

namespace {

// Blocks of one size, kept per thread and moved between threads in batches
// under one lock, so that the lock is taken once per `batch` blocks. Blocks
// are never given back to the system: the pool is as large as the most
// wrappers ever outstanding at once.
class block_pool {
 public:
  static constexpr size_t block_size = sizeof(fiber_loop_task);

  void* allocate() {
    cache& c = local();
    if (c.head == nullptr) {
      std::lock_guard lock(mutex_);
      if (!full_.empty()) {
        c.head = full_.back();
        full_.pop_back();
        c.count = batch;
      }
    }
    if (c.head == nullptr) return ::operator new(block_size);
    block* b = c.head;
    c.head = b->next;
    --c.count;
    return b;
  }

  void deallocate(void* p) noexcept {
    cache& c = local();
    auto* b = static_cast<block*>(p);
    b->next = c.head;
    c.head = b;
    if (++c.count == 2 * batch) c.give_back(batch);
  }

 private:
  struct block {
    block* next;
  };
  static constexpr int batch = 64;

  struct cache {
    block* head = nullptr;
    int count = 0;
    // Moves `n` blocks (a whole batch when `n` is `batch`) to the shared list.
    void give_back(int n) noexcept {
      block* first = head;
      block* last = head;
      for (int i = 1; i < n; ++i) last = last->next;
      head = last->next;
      last->next = nullptr;
      count -= n;
      if (n == batch) {
        std::lock_guard lock(instance().mutex_);
        try {
          instance().full_.push_back(first);
          return;
        } catch (const std::bad_alloc&) {
        }
      }
      while (first) {
        block* next = first->next;
        ::operator delete(first);
        first = next;
      }
    }
    ~cache() {
      while (count >= batch) give_back(batch);
      if (count > 0) give_back(count);
    }
  };

  static cache& local() {
    thread_local cache c;
    return c;
  }

 public:
  static block_pool& instance() {
    static block_pool* const pool = new block_pool();  // outlives every thread's cache
    return *pool;
  }

 private:
  std::mutex mutex_;
  std::vector<block*> full_;  // batches of `batch` blocks, linked through `next`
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
