// The Linux dispatch facility: queues, groups and timer sources on a
// process-wide worker pool.
#pragma once

namespace gyre::platform {

// Marks the calling worker as blocked in a system call (a file transfer) for
// its lifetime, so the pool may run another worker meanwhile. Harmless on a
// thread that is not a worker.
class blocking_scope {
 public:
  blocking_scope() noexcept;
  ~blocking_scope();
  blocking_scope(const blocking_scope&) = delete;
  blocking_scope& operator=(const blocking_scope&) = delete;
};

}  // namespace gyre::platform
