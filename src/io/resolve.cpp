// SPDX-License-Identifier: MIT
#include "io/resolve.h"

#include <cerrno>
#include <cstring>

#include "core/debug.h"
#include "core/gy_fiber.h"
#include "platform/worker_pool.h"

namespace gyre::io {
namespace {

// The fiber of every resolution, made once and kept for the process's life:
// a resolution may be started from any thread at any time, also at exit.
gy_fiber* resolver_fiber() {
  // The static is set up once even if several threads arrive together, and detach() gives up the
  // counted reference, so no destructor at exit takes the fiber from a late resolution.
  static gy_fiber* const fiber = gy_fiber::create_fiber(loop_concurrent).detach();
  return fiber;
}

}  // namespace

// Its counted reference keeps the resolution alive while posted, even if the host lets go of its
// own first.
class resolve::worker_step final : public gy_task {
 public:
  explicit worker_step(resolve* r) noexcept : resolve_(r) {}
  void run() override { resolve_->look_up(); }

 private:
  const stdext::ref_count_ptr<resolve> resolve_;
};

class resolve::completion final : public gy_task {
 public:
  explicit completion(resolve* r) noexcept : resolve_(r) {}
  void run() override { resolve_->complete(); }

 private:
  const stdext::ref_count_ptr<resolve> resolve_;
};

// The list is allocated and never deleted, so a resolution destroyed during exit can still leave
// it.
auto& resolve::peers() {
  static auto* const list = new platform::fork_peers<resolve, &resolve::mutex_>(platform::fork_rank::resolutions);
  return *list;
}

// Made as the library loads (fork_guard.h).
const bool resolve::peers_made_ = (peers(), true);

resolve::resolve(gy_loop* loop, void* data) noexcept : loop_(loop), loop_flags_(loop->flag()), data_(data) {
  peers().join(*this);
}

resolve::~resolve() {
  peers().leave(*this);
  // The list lives as long as the object, so a callback's `list` stays valid while a reference is
  // held.
  if (list_ != nullptr) ::freeaddrinfo(list_);
}

void resolve::ask(const char* host, const char* service, const addrinfo* hints) {
  // Null and "" are different questions to getaddrinfo, and a std::string cannot hold null. Host
  // null with service "80" leaves has_host_ false, and look_up() passes nullptr and "80".
  has_host_ = host != nullptr;
  has_service_ = service != nullptr;
  if (host != nullptr) host_ = host;
  if (service != nullptr) service_ = service;
  if (hints != nullptr) {
    // Only the fields getaddrinfo reads of its hints.
    hints_.ai_flags = hints->ai_flags;
    hints_.ai_family = hints->ai_family;
    hints_.ai_socktype = hints->ai_socktype;
    hints_.ai_protocol = hints->ai_protocol;
  } else {
    hints_.ai_family = AF_UNSPEC;
  }
}

stdext::ref_count_ptr<resolve> resolve::start_host(gy_loop* loop, const char* host, const char* service,
                                                   const addrinfo* hints, host_callback callback, void* data) {
  stdext::ref_count_ptr<resolve> r(new resolve(loop, data));
  r->ask(host, service, hints);
  // Set before post(), since a worker may run the step at once.
  r->host_callback_ = callback;
  r->post();
  return r;
}

stdext::ref_count_ptr<resolve> resolve::start_host(gy_loop* loop, const char* host, const char* service,
                                                   const addrinfo* hints, resolve_client* client) {
  stdext::ref_count_ptr<resolve> r(new resolve(loop, nullptr));
  r->ask(host, service, hints);
  r->client_ = client;
  r->post();
  return r;
}

stdext::ref_count_ptr<resolve> resolve::start_address(gy_loop* loop, const sockaddr* address, socklen_t size, int flags,
                                                      address_callback callback, void* data) {
  stdext::ref_count_ptr<resolve> r(new resolve(loop, data));
  r->by_name_ = false;
  std::memcpy(&r->address_, address, size);
  r->address_size_ = size;
  r->ni_flags_ = flags;
  r->address_callback_ = callback;
  r->post();
  return r;
}

void resolve::post() { resolver_fiber()->post(new worker_step(this)); }

void resolve::look_up() {
  {
    // Held for the check only, so drop() never waits for a name server. A drop that comes later
    // lets the system call finish, and complete() then discards its result.
    stdext::lock_guard lock(mutex_);
    if (dropped_) return;  // freed before a worker came: nothing to ask
  }
  const auto loop = loop_.lock();
  if (!loop) return;
  {
    const platform::blocking_scope blocking;
    errno = 0;
    if (by_name_) {
      status_ = ::getaddrinfo(has_host_ ? host_.c_str() : nullptr, has_service_ ? service_.c_str() : nullptr, &hints_,
                              &list_);
    } else {
      char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
      status_ = ::getnameinfo(reinterpret_cast<const sockaddr*>(&address_), address_size_, host, sizeof host, service,
                              sizeof service, ni_flags_);
      host_ = status_ == 0 ? host : "";
      service_ = status_ == 0 ? service : "";
    }
    // Read before the logging below can change errno. Any other failure, such as EAI_NONAME, gives
    // 0.
    error_ = status_ == EAI_SYSTEM ? errno : 0;
    GYRE_DEBUG_LOG(loop_flags_, status_ != 0,
                   "resolution of " << (by_name_ ? (has_host_ ? host_ : "(no host)") : "an address") << " failed: "
                                    << ::gai_strerror(status_) << (status_ == EAI_SYSTEM ? ", errno " : "")
                                    << (status_ == EAI_SYSTEM ? std::to_string(error_) : ""));
    // A failed getaddrinfo need not leave a usable pointer here, and the destructor frees whatever
    // is not null.
    if (status_ != 0) list_ = nullptr;
  }
  loop->submit(new completion(this));
}

void resolve::complete() {
  const auto loop = loop_.lock();
  if (!loop) return;
  void* data;
  {
    stdext::lock_guard lock(mutex_);
    // Both tests fall under one lock, as drop() sets its mark and waits under the same one: either
    // the mark is seen here and nothing is called, or the gate is entered first and drop() finds
    // it busy.
    if (dropped_ || !gate_.enter_locked()) return;
    data = data_;
  }
  const gate_scope running(gate_, mutex_);
  gy_resolve_opaque* const handle = opaque();
  const int status = status_;
  const int error = error_;
  if (client_ != nullptr) {
    // The gate is already entered, so drop() covers a client's call just as it does a host's
    // callback.
    client_->on_resolved(status, error, list_);
  } else if (by_name_) {
    const host_callback callback = host_callback_;
    const addrinfo* const list = list_;
    loop->dispatcher().dispatch(gy_callback_resolve, handle, untyped(callback), [=] {
      // Set inside the dispatched call, so that nothing the dispatcher does beforehand can alter
      // the errno the host reads.
      errno = error;
      callback(handle, status, list, data);
    });
  } else {
    const address_callback callback = address_callback_;
    const char* const host = host_.c_str();
    const char* const service = service_.c_str();
    loop->dispatcher().dispatch(gy_callback_resolve, handle, untyped(callback), [=] {
      errno = error;
      callback(handle, status, host, service, data);
    });
  }
}

void resolve::set_data(void* data) {
  stdext::lock_guard lock(mutex_);
  data_ = data;
}

void* resolve::data() {
  stdext::lock_guard lock(mutex_);
  return data_;
}

void resolve::drop() {
  stdext::lock_guard lock(mutex_);
  // Marked before the wait, so a completion arriving meanwhile turns back instead of entering the
  // gate. The lookup itself is neither cancelled nor waited for.
  dropped_ = true;
  gate_.wait_idle(mutex_);
}

}  // namespace gyre::io
