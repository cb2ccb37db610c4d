// SPDX-License-Identifier: MIT
// The C interface of connects by name: thin wrappers, as in c_api.cpp.
#include <cerrno>

#include "capi/c_api_support.h"
#include "capi/export.h"
#include "core/gy_loop.h"
#include "davevar.h"
#include "io/connect_host.h"

using gyre::gy_loop;
using gyre::or_failure;
using gyre::io::connect_host;

GY_EXPORT gy_connect_opaque* gy_stream_connect_host(gy_loop_opaque* loop, const char* host, const char* service,
                                                    unsigned long long timeout, gy_connect_cb callback, void* data) {
  if (host == nullptr || service == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return or_failure<gy_connect_opaque*>(nullptr, [=] {
    // Its callback may run, and free it, before this returns: no member call.
    return reinterpret_cast<gy_connect_opaque*>(
        connect_host::start(gy_loop::from(loop), host, service, timeout, callback, data).detach());
  });
}

GY_EXPORT void gy_connect_set_data(gy_connect_opaque* c, void* data) { connect_host::from(c)->set_data(data); }

GY_EXPORT void* gy_connect_get_data(gy_connect_opaque* c) { return connect_host::from(c)->data(); }

GY_EXPORT void gy_connect_free(gy_connect_opaque* c) { connect_host::from(c)->free(); }
