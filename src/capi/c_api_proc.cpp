// SPDX-License-Identifier: MIT
// The C interface of child processes and change events: thin wrappers, as in
// c_api.cpp, each calling one operation and taking or dropping the host's
// reference where it creates or frees.
#include "capi/c_api_support.h"
#include "capi/export.h"
#include "core/gy_loop.h"
#include "davevar.h"
#include "io/fs_event.h"
#include "io/process.h"

using gyre::gy_fs_event;
using gyre::gy_loop;
using gyre::gy_process;
using gyre::or_failure;

// ---- Child processes --------------------------------------------------------

GY_EXPORT gy_process_opaque* gy_process_spawn(gy_loop_opaque* loop, gy_process_options* options,
                                              void (*callback)(gy_process_opaque*, int, int, void*), void* data) {
  return or_failure<gy_process_opaque*>(
      nullptr, [=] { return gy_process::spawn(gy_loop::from(loop), options, callback, data); });
}

GY_EXPORT int gy_process_pid(gy_process_opaque* process) { return gy_process::from(process)->pid(); }

GY_EXPORT int gy_process_kill(gy_process_opaque* process, int signo) { return gy_process::from(process)->kill(signo); }

GY_EXPORT gy_stream_opaque* gy_process_stream(gy_process_opaque* process, int index) {
  return gy_process::from(process)->take_stream(index);
}

GY_EXPORT void gy_process_free(gy_process_opaque* process) {
  gy_process* p = gy_process::from(process);
  // The order matters: release() may drop the last reference and destroy the process object, so
  // stop() has to come first and p must not be used afterwards. Others may still hold references,
  // so releasing alone need not end the object's work.
  p->stop();
  p->release();
}

GY_EXPORT void gy_process_set_data(gy_process_opaque* process, void* data) {
  gy_process::from(process)->set_data(data);
}

GY_EXPORT void* gy_process_get_data(gy_process_opaque* process) { return gy_process::from(process)->data(); }

// ---- Change events ----------------------------------------------------------

GY_EXPORT gy_fs_event_opaque* gy_fs_event_create(gy_loop_opaque* loop, const char* path) {
  return or_failure<gy_fs_event_opaque*>(nullptr, [=]() -> gy_fs_event_opaque* {
    // Detaching before the null test is fine, as an empty pointer detaches to null. From here the
    // host owns the reference, until gy_fs_event_free drops it.
    gy_fs_event* watch = gy_fs_event::create(gy_loop::from(loop), path).detach();
    return watch != nullptr ? watch->opaque() : nullptr;
  });
}

GY_EXPORT int gy_fs_event_start(gy_fs_event_opaque* watch,
                                void (*callback)(gy_fs_event_opaque*, int, const char*, const char*, void*),
                                void* data) {
  // Memory running out or a refused thread or lock becomes -1 with errno set.
  return or_failure(-1, [=] { return gy_fs_event::from(watch)->start(callback, data); });
}

// Keeps the host's reference: the handle stays valid after a stop and still has to be freed.
GY_EXPORT void gy_fs_event_stop(gy_fs_event_opaque* watch) { gy_fs_event::from(watch)->stop(); }

GY_EXPORT void gy_fs_event_free(gy_fs_event_opaque* watch) {
  gy_fs_event* w = gy_fs_event::from(watch);
  // Stopped before the release for the same reason as in gy_process_free: w may be gone after it.
  w->stop();
  w->release();
}

GY_EXPORT void gy_fs_event_set_data(gy_fs_event_opaque* watch, void* data) { gy_fs_event::from(watch)->set_data(data); }

GY_EXPORT void* gy_fs_event_get_data(gy_fs_event_opaque* watch) { return gy_fs_event::from(watch)->data(); }
