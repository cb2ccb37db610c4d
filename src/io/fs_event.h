/* SPDX-License-Identifier: MIT */
// A watch of a path's changes (gy_fs_event_create), on either kind of loop.
//
// Each watch has an inotify instance of its own with one watch of the path in
// it; the instance's descriptor is watched by a gy_watch with this object as
// its client, so the loop's kind is the watch's concern. A ready descriptor
// is read in batches; each change is told as one callback, the two halves of
// a rename inside the directory as one.
//
// Owned by the host's counted reference (create .. gy_fs_event_free) and, for
// the length of a batch, by the batch's call. `mutex_` guards the state below
// it and is never held while host code runs. Start, stop and free come from
// any thread but must not overlap on one watch, except from inside its
// callback; a stop from inside the callback ends the batch.
#pragma once

#include "core/gy_loop.h"
#include "core/gy_watch.h"
#include "davevar.h"
#include "stdext/ref_count.h"
#include "stdext/thread_safety.h"

namespace gyre {

class gy_fs_event final : public stdext::ref_counter<>, private watch_client {
 public:
  using callback_type = void (*)(gy_fs_event_opaque* watch, int changes, const char* name, const char* new_name,
                                 void* data);

  // A stopped watch, or null with errno (see gy_fs_event_create).
  static stdext::ref_count_ptr<gy_fs_event> create(gy_loop* loop, const char* path);
  ~gy_fs_event() override;

  // 0, or -1 with errno.
  int start(callback_type callback, void* data);
  void stop();
  void set_data(void* data);
  void* data();

  gy_fs_event_opaque* opaque() noexcept { return reinterpret_cast<gy_fs_event_opaque*>(this); }
  static gy_fs_event* from(gy_fs_event_opaque* watch) noexcept { return reinterpret_cast<gy_fs_event*>(watch); }

 private:
  explicit gy_fs_event(int fd) noexcept : fd_(fd) {}

  void on_watch(gy_loop& loop, int revents) override;
  // One change through the loop's dispatcher; false, calling nothing, once
  // the watch is stopped.
  bool tell(gy_loop& loop, int changes, const char* name, const char* new_name);

  const int fd_;                           // the inotify instance
  stdext::ref_count_ptr<gy_watch> watch_;  // set by create, before any call

  stdext::mutex mutex_;
  callback_type callback_ GYRE_GUARDED_BY(mutex_) = nullptr;
  void* data_ GYRE_GUARDED_BY(mutex_) = nullptr;
  bool active_ GYRE_GUARDED_BY(mutex_) = false;
};

}  // namespace gyre
