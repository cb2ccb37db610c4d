// SPDX-License-Identifier: MIT
// The C interface of streams and listeners: thin wrappers, as in c_api.cpp,
// each calling one operation and taking or dropping the host's reference
// where it creates or frees. Running out of memory becomes the call's
// failure (null or -1 with ENOMEM).
#include "capi/c_api_support.h"
#include "capi/export.h"
#include "core/gy_loop.h"
#include "davevar.h"
#include "io/stream.h"
#include "io/tcp_listener.h"
#include "io/tcp_options.h"

using gyre::gy_listener;
using gyre::gy_loop;
using gyre::gy_stream;
using gyre::or_failure;

namespace {

// detach() gives up the pointer without dropping its reference, which the host then holds until
// gy_stream_free. Without it the reference would be dropped on return and the host could be left
// with a dead handle. An empty pointer becomes null.
gy_stream_opaque* handed_out(stdext::ref_count_ptr<gy_stream> stream) {
  return stream ? stream.detach()->opaque() : nullptr;
}

}  // namespace

// ---- Streams ----------------------------------------------------------------

GY_EXPORT gy_stream_opaque* gy_stream_open_fd(gy_loop_opaque* loop, int fd) {
  // The result type is spelled out because a bare nullptr would make or_failure deduce
  // std::nullptr_t, to which the stream pointer cannot convert.
  return or_failure<gy_stream_opaque*>(nullptr, [=] { return handed_out(gy_stream::adopt(gy_loop::from(loop), fd)); });
}

GY_EXPORT gy_stream_opaque* gy_stream_connect(gy_loop_opaque* loop, const struct sockaddr* addr, size_t addrlen,
                                              unsigned long long timeout, gy_stream_done_cb callback, void* data) {
  // Null has two sources: connect() returning an empty pointer, or an exception caught by
  // or_failure, which sets errno.
  return or_failure<gy_stream_opaque*>(nullptr, [=] {
    return handed_out(gy_stream::connect(gy_loop::from(loop), addr, addrlen, timeout, callback, data));
  });
}

GY_EXPORT void gy_stream_free(gy_stream_opaque* stream) { gy_stream::from(stream)->free(); }

GY_EXPORT void gy_stream_set_data(gy_stream_opaque* stream, void* data) { gy_stream::from(stream)->set_data(data); }

GY_EXPORT void* gy_stream_get_data(gy_stream_opaque* stream) { return gy_stream::from(stream)->data(); }

GY_EXPORT int gy_stream_read_start(gy_stream_opaque* stream, gy_stream_alloc_cb alloc, gy_stream_read_cb callback) {
  return or_failure(-1, [=] { return gy_stream::from(stream)->read_start(alloc, callback); });
}

GY_EXPORT void gy_stream_read_stop(gy_stream_opaque* stream) {
  // read_stop() gives no value but or_failure needs one, so the 0 is a filler on both paths. An
  // exception is stopped here and shows only in errno, since this call returns nothing.
  or_failure(0, [=] {
    gy_stream::from(stream)->read_stop();
    return 0;
  });
}

GY_EXPORT int gy_stream_write(gy_stream_opaque* stream, const gy_buf_t* bufs, size_t count, gy_stream_done_cb callback,
                              void* data) {
  // The lambda copies the pointer bufs, not the buffers behind it; write() sees the caller's own
  // array.
  return or_failure(-1, [=] { return gy_stream::from(stream)->write(bufs, count, callback, data); });
}

GY_EXPORT size_t gy_stream_write_queue_size(gy_stream_opaque* stream) { return gy_stream::from(stream)->queued(); }

GY_EXPORT void gy_stream_set_write_limit(gy_stream_opaque* stream, size_t limit) {
  gy_stream::from(stream)->set_write_limit(limit);
}

GY_EXPORT int gy_stream_shutdown(gy_stream_opaque* stream, gy_stream_done_cb callback, void* data) {
  return or_failure(-1, [=] { return gy_stream::from(stream)->shutdown(callback, data); });
}

GY_EXPORT int gy_stream_set_nodelay(gy_stream_opaque* stream, int on) {
  // Acts directly on the stream's descriptor. Any nonzero on counts as true, so 2 enables the
  // option just as 1 does.
  return gyre::tcp_set_nodelay(gy_stream::from(stream)->fd(), on != 0);
}

GY_EXPORT int gy_stream_set_keepalive(gy_stream_opaque* stream, int on, unsigned delay) {
  return gyre::tcp_set_keepalive(gy_stream::from(stream)->fd(), on != 0, delay);
}

GY_EXPORT int gy_stream_local_address(gy_stream_opaque* stream, struct sockaddr* addr, size_t* addrlen) {
  // The flag picks the end of the connection: false asks for this socket's own address, true for
  // the peer's, as in gy_stream_peer_address.
  return gyre::socket_address(gy_stream::from(stream)->fd(), false, addr, addrlen);
}

GY_EXPORT int gy_stream_peer_address(gy_stream_opaque* stream, struct sockaddr* addr, size_t* addrlen) {
  return gyre::socket_address(gy_stream::from(stream)->fd(), true, addr, addrlen);
}

// ---- Listeners --------------------------------------------------------------

GY_EXPORT gy_listener_opaque* gy_listener_create(gy_loop_opaque* loop, const struct sockaddr* addr, size_t addrlen,
                                                 int backlog) {
  return or_failure<gy_listener_opaque*>(nullptr, [=]() -> gy_listener_opaque* {
    // As in handed_out(), which takes only streams, detach() passes the listener's reference to
    // the host, here until gy_listener_free. The null test comes first because opaque() needs an
    // object.
    auto listener = gy_listener::create(gy_loop::from(loop), addr, addrlen, backlog);
    return listener ? listener.detach()->opaque() : nullptr;
  });
}

GY_EXPORT int gy_listener_start(gy_listener_opaque* listener, gy_listener_cb callback, void* data) {
  // A thrown failure gives -1 with errno set, and any other result is start()'s own.
  return or_failure(-1, [=] { return gy_listener::from(listener)->start(callback, data); });
}

GY_EXPORT void gy_listener_stop(gy_listener_opaque* listener) { gy_listener::from(listener)->stop(); }

GY_EXPORT void gy_listener_free(gy_listener_opaque* listener) { gy_listener::from(listener)->free(); }

GY_EXPORT int gy_listener_address(gy_listener_opaque* listener, struct sockaddr* addr, size_t* addrlen) {
  // Passes false, as gy_stream_local_address does, so the answer is the address the listener
  // itself has.
  return gyre::socket_address(gy_listener::from(listener)->fd(), false, addr, addrlen);
}
