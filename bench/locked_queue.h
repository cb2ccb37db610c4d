/* SPDX-License-Identifier: MIT */
// The task queue a libuv or libevent user writes to post work to a loop from
// other threads: a mutex-protected array that the loop's thread swaps out
// whole. push() tells the producer whether the queue was empty, so only the
// first task of a batch wakes the loop (uv_async_send / event_active).
#pragma once

#include <mutex>
#include <vector>

namespace bench {

struct task {
  void (*fn)(void*);
  void* arg;
};

class locked_queue {
 public:
  // Appends a task; true when the queue was empty, so the loop must be woken.
  bool push(task t) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(t);
    return tasks_.size() == 1;
  }

  // Runs every task queued so far, in order, outside the lock.
  void run_all() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch_.swap(tasks_);
    }
    for (const task& t : batch_) t.fn(t.arg);
    batch_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<task> tasks_;
  std::vector<task> batch_;  // the loop thread's; keeps its capacity across batches
};

}  // namespace bench
