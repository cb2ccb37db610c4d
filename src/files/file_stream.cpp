// SPDX-License-Identifier: MIT
#include "files/file_stream.h"

#include <sys/epoll.h>

#include "files/file_task.h"

namespace gyre {

file_stream::~file_stream() = default;

bool file_stream::enqueue(file_task* task, bool write) {
  stdext::lock_guard lock(mutex_);
  if (closed_) {
    // Started after close: dropped, as the transfers still waiting at close are.
    const stdext::ref_count_ptr<file_task> dropped(task);
    return true;
  }
  if (arm_locked(armed_ | (write ? EPOLLOUT : EPOLLIN)) != 0) return false;  // the task untouched
  (write ? writes_ : reads_).emplace_back(task);
  return true;
}

int file_stream::arm_locked(uint32_t want) {
  if (want == 0 || want == armed_) return 0;
  const int error = registered_ ? platform::readiness_service::rearm(id_, fd_, want)
                                : platform::readiness_service::add(fd_, want, this, id_);
  if (error != 0) return error;
  registered_ = true;
  armed_ = want;
  return 0;
}

void file_stream::close() {
  std::deque<stdext::ref_count_ptr<file_task>> reads;
  std::deque<stdext::ref_count_ptr<file_task>> writes;
  stdext::lock_guard lock(mutex_);
  closed_ = true;
  reads.swap(reads_);
  writes.swap(writes_);
  if (registered_) platform::readiness_service::remove(id_, fd_);
  registered_ = false;
}

void file_stream::on_ready(uint64_t id, uint32_t) {
  stdext::lock_guard lock(mutex_);
  if (closed_ || !registered_ || id != id_) return;
  armed_ = 0;  // one-shot: the event disarmed it
  run_ready_locked();
}

void file_stream::run_ready_locked() {
  // Each queue runs until the descriptor would block; an error or the end of
  // the stream completes the transfer like data does.
  for (auto* queue : {&reads_, &writes_}) {
    while (!queue->empty() && queue->front()->try_transfer()) queue->pop_front();
  }
  // A refusal here leaves the waiting transfers to close(): the descriptor
  // can no longer be watched, and only a close ends them.
  arm_locked((reads_.empty() ? 0u : uint32_t{EPOLLIN}) | (writes_.empty() ? 0u : uint32_t{EPOLLOUT}));
}

}  // namespace gyre
