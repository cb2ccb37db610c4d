// SPDX-License-Identifier: MIT
#include "io/connect_host.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "io/stream.h"
#include "io/tcp_options.h"

namespace gyre::io {
namespace {

// The first serve of a connect: on the loop, never inside the starting call.
class begin_task final : public gy_task {
 public:
  begin_task(connect_host* c, void (*fn)(connect_host*)) noexcept : connect_(c), fn_(fn) {}
  void run() override { fn_(connect_.get()); }

 private:
  // Counted, so a connect the host frees while this is queued still exists when it runs; kick then
  // sees dropped_ and returns.
  const stdext::ref_count_ptr<connect_host> connect_;
  void (*const fn_)(connect_host*);
};

// Leaves -1 behind, so a second close of the same member by free or the destructor does nothing.
void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Keeps the list's order within each family and alternates between them: IPv6 a, b, c and IPv4 x
// come out as a, x, b, c.
std::vector<endpoint> connect_order(const addrinfo* list) {
  std::vector<endpoint> v6, v4;
  for (const addrinfo* i = list; i != nullptr; i = i->ai_next) {
    if (i->ai_family != AF_INET && i->ai_family != AF_INET6) continue;
    // Keeps the copy below within the endpoint's sockaddr_storage.
    if (i->ai_addrlen > sizeof(sockaddr_storage)) continue;
    endpoint e;
    std::memcpy(&e.address, i->ai_addr, i->ai_addrlen);
    e.size = i->ai_addrlen;
    (i->ai_family == AF_INET6 ? v6 : v4).push_back(e);
  }
  std::vector<endpoint> order;
  order.reserve(v6.size() + v4.size());
  for (size_t k = 0; k < v6.size() || k < v4.size(); ++k) {
    if (k < v6.size()) order.push_back(v6[k]);
    if (k < v4.size()) order.push_back(v4[k]);
  }
  return order;
}

auto& connect_host::peers() {
  // Allocated and never deleted, so a connect destroyed during process exit can still leave the
  // list.
  static auto* const list =
      new platform::fork_peers<connect_host, &connect_host::mutex_>(platform::fork_rank::connects);
  return *list;
}

// Made as the library loads (fork_guard.h).
const bool connect_host::peers_made_ = (peers(), true);

// A timeout of 0 is held as time_point::max(), which arm_timer takes as no deadline. The connect
// joins the peers once its members are set.
connect_host::connect_host(gy_loop* loop, int timer_fd, unsigned long long timeout, callback_type callback,
                           void* data) noexcept
    : loop_(loop),
      callback_(callback),
      deadline_(timeout == 0 ? stdext::steady_clock::time_point::max()
                             : stdext::deadline_after_ms(stdext::steady_clock::now(), timeout)),
      timer_fd_(timer_fd),
      data_(data) {
  peers().join(*this);
}

connect_host::~connect_host() {
  peers().leave(*this);
  for (auto& a : attempts_) close_fd(a->fd);
  close_fd(timer_fd_);
}

stdext::ref_count_ptr<connect_host> connect_host::make(gy_loop* loop, unsigned long long timeout,
                                                       callback_type callback, void* data) {
  // Made before the object, so that failure is a plain null with errno; if the allocation then
  // throws, no destructor would close it and the catch does.
  const int timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd < 0) return nullptr;
  try {
    return stdext::ref_count_ptr<connect_host>(new connect_host(loop, timer_fd, timeout, callback, data));
  } catch (const std::bad_alloc&) {
    ::close(timer_fd);
    throw;
  }
}

stdext::ref_count_ptr<connect_host> connect_host::start(gy_loop* loop, const char* host, const char* service,
                                                        unsigned long long timeout, callback_type callback,
                                                        void* data) {
  auto c = make(loop, timeout, callback, data);
  if (!c) return nullptr;
  // No AI_ADDRCONFIG: a family the host cannot reach fails its connect at
  // once and the next address starts without waiting.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The resolution's answer may end the connect, and the host's callback free
  // it (the reference `c` holds), before this returns.
  const stdext::ref_count_ptr<connect_host> self = c;
  auto r = resolve::start_host(loop, host, service, &hints, static_cast<resolve_client*>(self.get()));
  {
    stdext::lock_guard lock(self->mutex_);
    // If the answer was served first, finish found resolve_ empty, and the reference stored here
    // goes with free or the destructor.
    self->resolve_ = std::move(r);
  }
  // Puts the resolution under the deadline too: while no answer has come, this serve only arms the
  // timer.
  self->submit_begin();
  return c;
}

stdext::ref_count_ptr<connect_host> connect_host::start_race(gy_loop* loop, std::vector<endpoint> endpoints,
                                                             unsigned long long timeout, callback_type callback,
                                                             void* data) {
  auto c = make(loop, timeout, callback, data);
  if (!c) return nullptr;
  {
    stdext::lock_guard lock(c->mutex_);
    c->resolved_ = std::move(endpoints);
    // Recorded without a kick, so the race starts in the queued task's serve and no callback runs
    // inside this call. resolve_status_ is still 0, which serve reads as success.
    c->pending_ |= resolved;
  }
  c->submit_begin();
  return c;
}

void connect_host::submit_begin() {
  if (const auto loop = loop_.lock()) loop->submit(new begin_task(this, [](connect_host* c) { c->kick(begin); }));
}

// The addresses are copied before the lock is taken. Running out of memory there becomes
// EAI_MEMORY, so the connect still ends through finish.
void connect_host::on_resolved(int status, int error, const addrinfo* list) {
  std::vector<endpoint> order;
  if (status == 0) {
    try {
      order = connect_order(list);
    } catch (const std::bad_alloc&) {
      status = EAI_MEMORY;
    }
  }
  {
    stdext::lock_guard lock(mutex_);
    resolve_status_ = status;
    resolve_error_ = error;
    resolved_ = std::move(order);
  }
  kick(resolved);
}

void connect_host::kick(unsigned bits, size_t index) {
  // The host's callback may free the connect while it is served; this reference keeps it alive
  // until the loop below has let go.
  const stdext::ref_count_ptr<connect_host> self(this);
  const auto loop = loop_.lock();
  const std::thread::id me = std::this_thread::get_id();
  {
    stdext::lock_guard lock(mutex_);
    pending_ |= bits;
    if (index != no_attempt) ready_.push_back(index);
    // The event is recorded before this check, so a thread already serving takes it in its next
    // round.
    if (busy_ || dropped_ || !loop) return;
    busy_ = true;
    // Lets free tell a call from inside the host's callback from one on another thread.
    busy_thread_ = me;
  }
  const auto leave = [this] {
    stdext::lock_guard lock(mutex_);
    busy_ = false;
    busy_thread_ = {};
    idle_.notify_all();
  };
  for (;;) {
    unsigned work;
    std::vector<size_t> ready_attempts;
    {
      stdext::lock_guard lock(mutex_);
      // Taking the events and clearing busy_ share this lock, so none is lost: one recorded
      // earlier is served here, one recorded later finds busy_ false and serves itself. A ready
      // index comes with its bit, so no work means no indexes either.
      work = std::exchange(pending_, 0);
      ready_attempts.swap(ready_);
      if (work == 0 || dropped_ || finished_) {
        busy_ = false;
        busy_thread_ = {};
        idle_.notify_all();
        return;
      }
    }
    try {
      serve(loop.get(), work, ready_attempts);
    } catch (...) {
      leave();  // only the host's callback throws, and it ends the connect
      throw;
    }
  }
}

void connect_host::serve(gy_loop* loop, unsigned work, const std::vector<size_t>& ready_attempts) {
  if (work & resolved) {
    int status, error;
    {
      stdext::lock_guard lock(mutex_);
      status = resolve_status_;
      error = resolve_error_;
      endpoints_ = std::move(resolved_);
    }
    racing_ = true;
    if (status != 0) return finish(loop, status, error, -1);
    if (endpoints_.empty()) return finish(loop, EAI_NONAME, 0, -1);
    start_next(loop);
  }
  // Attempts come before the timer, so a connect that completed in the same round as the deadline
  // wins over the timeout.
  for (const size_t i : ready_attempts) {
    if (finished_) return;
    attempt_ready(loop, *attempts_[i]);
  }
  // An attempt or start_next above may have ended the connect and closed the timer's descriptor,
  // which the steps below use.
  if (finished_) return;
  if (work & timer) {
    uint64_t expirations;
    // Consumes the expiration so that the descriptor stops being readable. The count is not
    // needed: the clock decides what is due.
    [[maybe_unused]] const ssize_t n = ::read(timer_fd_, &expirations, sizeof expirations);
    const auto now = stdext::steady_clock::now();
    if (now >= deadline_) return finish(loop, EAI_SYSTEM, ETIMEDOUT, -1);
    if (racing_ && next_ < endpoints_.size() && now >= next_start_) return start_next(loop);
  }
  arm_timer(loop);
}

void connect_host::attempt_ready(gy_loop* loop, attempt& a) {
  if (a.fd < 0) return;  // told twice before its watch stopped
  int error = 0;
  socklen_t size = sizeof error;
  // Writable only means the connect has ended; SO_ERROR tells how, with 0 for connected.
  if (::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error == 0) return finish(loop, 0, 0, a.fd);
  // Stopped before the close, so the watch never refers to a number the system may already have
  // given to another descriptor.
  a.watch->stop();
  close_fd(a.fd);
  last_error_ = error;
  // A failure moves on to the next address at once, without waiting for next_start_.
  start_next(loop);
}

// Ended attempts stay in attempts_ with fd -1, because the indexes held by watches and in ready_
// must keep their meaning.
size_t connect_host::waiting() const noexcept {
  size_t n = 0;
  for (const auto& a : attempts_) n += a->fd >= 0 ? 1 : 0;
  return n;
}

// Addresses that fail at once are passed over in the same call. With three endpoints, if the first
// is unreachable and the second answers EINPROGRESS, next_ ends at 2 and the third waits for the
// timer.
void connect_host::start_next(gy_loop* loop) {
  while (next_ < endpoints_.size()) {
    const endpoint& e = endpoints_[next_++];
    const auto* address = reinterpret_cast<const sockaddr*>(&e.address);
    int fd = stream_socket(address, e.size);
    if (fd < 0) {
      last_error_ = errno;
      continue;
    }
    int error = ::connect(fd, address, e.size) == 0 ? 0 : errno;
    if (error == 0) return finish(loop, 0, 0, fd);
    if (error == EINPROGRESS) {
      try {
        auto a = std::make_unique<attempt>(this, attempts_.size());
        gy_watch* made = gy_watch::create(loop, fd, watch_writable);
        if (made != nullptr) {
          a->watch = stdext::ref_count_ptr<gy_watch>(made);
          // The watch may report before the attempt is in the vector: its kick only records the
          // index, as this thread is the one serving, and the index is looked up in a later round.
          if (a->watch->start_client(a.get()) == 0) {
            a->fd = fd;
            attempts_.push_back(std::move(a));
            next_start_ = stdext::saturating_add(stdext::steady_clock::now(), attempt_delay);
            return arm_timer(loop);
          }
        }
        error = errno;
      } catch (const std::bad_alloc&) {
        error = ENOMEM;
      } catch (const std::system_error& failure) {
        error = failure.code().value();
      }
    }
    // Reached when the connect failed or could not be watched; either way the address counts as
    // failed and the next is tried.
    close_fd(fd);
    last_error_ = error;
  }
  // With the addresses used up but a connect still waiting, the race stays open until that one
  // answers or the deadline passes.
  if (waiting() == 0) return finish(loop, EAI_SYSTEM, last_error_, -1);
  arm_timer(loop);
}

void connect_host::arm_timer(gy_loop* loop) {
  auto due = deadline_;
  // With a deadline 10 s away and the next start 250 ms away, the timer is set to 250 ms; once no
  // address is left, to the deadline.
  if (racing_ && next_ < endpoints_.size() && waiting() != 0 && next_start_ < due) due = next_start_;
  // Left all zero when nothing is due, which disarms the timer.
  itimerspec when{};
  if (due != stdext::steady_clock::time_point::max()) {
    // The timer takes an absolute time in two parts: 2250000000 ns becomes 2 s and 250000000 ns.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
    // 0 would disarm it: a time already past fires at once.
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr);
  // The watch is made the first time something is due; later calls only move the timer's time.
  if (timer_watch_ || due == stdext::steady_clock::time_point::max()) return;
  // Without its watch the deadline is not kept but the race goes on: the
  // next failure or success still ends it.
  try {
    gy_watch* made = gy_watch::create(loop, timer_fd_, watch_readable);
    if (made == nullptr) return;
    timer_watch_ = stdext::ref_count_ptr<gy_watch>(made);
    timer_watch_->start_client(&timer_side_);
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {
  }
}

void connect_host::finish(gy_loop* loop, int status, int error, int fd) {
  finished_ = true;
  // Everything else is closed before the host is told, so its callback may free the connect at
  // once.
  close_all(fd);
  for (auto& a : attempts_) {
    if (a->fd == fd) a->fd = -1;  // the stream's from now on
  }
  stdext::ref_count_ptr<gy_stream> stream;
  if (fd >= 0) {
    try {
      // If no stream can be made, the won connect is closed and the host gets EAI_SYSTEM with
      // ENOMEM instead.
      stream = gy_stream::accepted(loop, fd);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      status = EAI_SYSTEM;
      error = ENOMEM;
    }
  }
  void* data;
  {
    stdext::lock_guard lock(mutex_);
    // The host freed the connect before its callback began: the stream has no taker and is given
    // up, and nothing is told.
    if (dropped_) {
      if (stream) stream->free();
      return;
    }
    data = data_;
  }
  gy_connect_opaque* const handle = opaque();
  // Detaching passes the stream's reference to the host along with the pointer.
  gy_stream_opaque* const made = stream ? stream.detach()->opaque() : nullptr;
  loop->dispatcher().dispatch(gy_callback_connection, handle, untyped(callback_), [&] {
    // Set inside the dispatched function, right before the callback, so that nothing the
    // dispatcher runs earlier can overwrite it.
    errno = error;
    callback_(handle, status, made, data);
  });
}

void connect_host::close_all(int keep) {
  stdext::ref_count_ptr<resolve> resolution;
  {
    stdext::lock_guard lock(mutex_);
    resolution = std::move(resolve_);
  }
  // Called without the lock, since on_resolved takes the same mutex.
  if (resolution) resolution->drop();
  // Runs again from free after finish: the descriptors are -1 by then, so none is closed twice.
  for (auto& a : attempts_) {
    if (a->watch) a->watch->stop();
    if (a->fd != keep) close_fd(a->fd);
  }
  if (timer_watch_) timer_watch_->stop();
  close_fd(timer_fd_);
}

void connect_host::free() {
  {
    stdext::lock_guard lock(mutex_);
    dropped_ = true;
    const std::thread::id me = std::this_thread::get_id();
    // A free from inside the host's callback must not wait, as busy_ only clears after that
    // callback returns.
    idle_.wait(mutex_, [&]() GYRE_REQUIRES(mutex_) { return !busy_ || busy_thread_ == me; });
  }
  // No thread serves from now on (a kick sees dropped_), or the one serving
  // is this one, inside the host's callback, after finish closed everything.
  close_all();
  release();
}

// finish reads the value just before the callback, so a change made after that no longer reaches
// it.
void connect_host::set_data(void* data) {
  stdext::lock_guard lock(mutex_);
  data_ = data;
}

void* connect_host::data() {
  stdext::lock_guard lock(mutex_);
  return data_;
}

}  // namespace gyre::io
