/* SPDX-License-Identifier: MIT */
// The registrations of one epoll set, by id: what a ready event's id names.
//
// A table of slots, a removed one reused by the next add, so a registration
// allocates nothing of its own (a process may watch many descriptors). An id
// is the slot's index in its low 32 bits and the slot's sequence number,
// never 0, above them: ids are above every descriptor number, which an
// epoll set's own wake-up descriptors may use as theirs, and the next
// registration of a slot has another id, so an event of a removed
// registration that a wait found before the removal finds nothing.
//
// Owned by its epoll set's owner and used under that owner's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "linux/readiness.h"
#include "stdext/ref_count.h"

namespace gyre::platform {

class fd_slots {
 public:
  struct slot {
    stdext::ref_count_ptr<fd_target> target;  // null while the slot is free
    int fd;                                   // while free: the next free slot, or -1
    uint32_t events;
    uint32_t seq;
  };

  // Registers `fd` for `events` on behalf of `target` (a reference taken);
  // returns the id.
  uint64_t add(fd_target* target, int fd, uint32_t events) {
    if (free_ < 0) {
      slots_.push_back({nullptr, -1, 0, 0});
      free_ = static_cast<int>(slots_.size() - 1);
    }
    const auto index = static_cast<uint32_t>(free_);
    slot& s = slots_[index];
    free_ = s.fd;
    const uint32_t seq = s.seq == UINT32_MAX ? 1 : s.seq + 1;
    s = {stdext::ref_count_ptr<fd_target>(target), fd, events, seq};
    ++count_;
    return id_of(index, s);
  }
  // The registration of `id`, or null.
  slot* find(uint64_t id) noexcept {
    const uint64_t index = id & 0xffffffffu;
    if (index >= slots_.size()) return nullptr;
    slot& s = slots_[index];
    return s.target && s.seq == id >> 32 ? &s : nullptr;
  }
  // Forgets the registration of `id`; hands back its reference (null if it
  // had none), to be dropped after the owner's lock.
  stdext::ref_count_ptr<fd_target> remove(uint64_t id) noexcept {
    slot* s = find(id);
    if (s == nullptr) return nullptr;
    stdext::ref_count_ptr<fd_target> target = std::move(s->target);
    s->fd = free_;
    free_ = static_cast<int>(id & 0xffffffffu);
    --count_;
    return target;
  }
  size_t size() const noexcept { return count_; }
  // Calls fn(id, slot) for each registration.
  template <class F>
  void for_each(F&& fn) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].target) fn(id_of(static_cast<uint32_t>(i), slots_[i]), slots_[i]);
    }
  }

 private:
  static uint64_t id_of(uint32_t index, const slot& s) noexcept { return uint64_t{s.seq} << 32 | index; }

  std::deque<slot> slots_;  // grows without moving, nor keeping what it outgrew
  int free_ = -1;           // the first free slot, or -1
  size_t count_ = 0;
};

}  // namespace gyre::platform
