// SPDX-License-Identifier: MIT
#include "linux/run_loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "linux/spin_mutex.h"
#include "linux/thread_id.h"
#include "stdext/time.h"

namespace gyre::platform {
namespace {

using clock = run_loop_clock;
using namespace std::chrono_literals;

// Runs `fn` when the scope ends, by return or by exception.
template <class F>
class at_scope_exit {
 public:
  explicit at_scope_exit(F fn) : fn_(std::move(fn)) {}
  ~at_scope_exit() { fn_(); }
  at_scope_exit(const at_scope_exit&) = delete;
  at_scope_exit& operator=(const at_scope_exit&) = delete;

 private:
  F fn_;
};

// Opens the epoll descriptor, the eventfd and the timerfd of a run loop and
// registers the two with the first. On failure closes what it opened and
// returns false with errno (EMFILE, ENFILE, ENOMEM, ENOSPC).
bool open_kernel_objects(int& epoll_fd, int& wake_fd, int& timer_fd) noexcept {
  epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd = epoll_fd < 0 ? -1 : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_fd = wake_fd < 0 ? -1 : ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  bool ok = timer_fd >= 0;
  if (ok) {
    // Edge-triggered: every write is a new event, so the counter is never read.
    epoll_event wake{};
    wake.events = EPOLLIN | EPOLLET;
    wake.data.fd = wake_fd;
    epoll_event timer{};
    timer.events = EPOLLIN;
    timer.data.fd = timer_fd;
    ok = ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake) == 0 &&
         ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, timer_fd, &timer) == 0;
  }
  if (ok) return true;
  const int error = errno;
  for (int* fd : {&timer_fd, &wake_fd, &epoll_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  errno = error;
  return false;
}

// Run loops inside a run and not asleep in epoll_wait, process-wide.
std::atomic<int> awake_run_loops{0};
// The window every wait spins for, in nanoseconds; negative: chosen per wait.
std::atomic<int64_t> forced_spin_window{-1};

int usable_cores() noexcept {
  static const int cores = [] {
    cpu_set_t set;
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }();
  return cores;
}

}  // namespace

// The thread's own reference; its destruction is the thread's exit.
struct thread_run_loop {
  stdext::ref_count_ptr<run_loop> loop;
  ~thread_run_loop() {
    if (loop) loop->thread_exited();
  }
};

namespace {
thread_local thread_run_loop this_thread_run_loop;
}  // namespace

// ---- run_loop ---------------------------------------------------------------

run_loop::run_loop(pid_t owner, int epoll_fd, int wake_fd, int timer_fd) noexcept
    : owner_(owner), epoll_fd_(epoll_fd), wake_fd_(wake_fd), timer_fd_(timer_fd) {}

namespace {

// The main thread's run loop, made by whichever thread asks first (and again
// after a failure); it lives as long as the process.
std::mutex main_mutex;
std::atomic<run_loop*> main_instance{nullptr};

}  // namespace

auto& run_loop::peers() {
  static auto* const list = [] {
    // The child's one thread is its main thread now; this runs after each
    // run loop's child hook, at the lower rank.
    fork_guard::enrol_mutex(fork_rank::main_run_loop, main_mutex, [] {
      run_loop* const mine = this_thread_run_loop.loop.get();
      if (mine != main_instance.load(std::memory_order_relaxed)) {
        if (mine != nullptr) mine->add_ref();  // the process's reference, as main() takes one
        main_instance.store(mine, std::memory_order_relaxed);
      }
    });
    return new fork_peers<run_loop, &run_loop::mutex_>(fork_rank::run_loops, &run_loop::after_fork_in_child);
  }();
  return *list;
}

// Made as the library loads (fork_guard.h).
const bool run_loop::peers_made_ = (peers(), true);

run_loop* run_loop::make(pid_t owner) noexcept {
  int epoll_fd, wake_fd, timer_fd;
  if (!open_kernel_objects(epoll_fd, wake_fd, timer_fd)) return nullptr;
  auto* loop = new (std::nothrow) run_loop(owner, epoll_fd, wake_fd, timer_fd);
  if (loop == nullptr) {
    ::close(timer_fd);
    ::close(wake_fd);
    ::close(epoll_fd);
    errno = ENOMEM;
    return nullptr;
  }
  peers().join(*loop);
  return loop;
}

run_loop::~run_loop() {
  peers().leave(*this);
  for (int fd : {timer_fd_, wake_fd_, epoll_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// ---- fork -------------------------------------------------------------------
//
// Every run loop's lock is held across the fork (fork_guard.h). In the child, the forking thread's run loop gets kernel
// objects of its own under the same descriptor numbers (its timers re-armed on them), so nothing the child does reaches
// the parent's epoll, eventfd or timerfd; the run loops of the threads the child does not have are left as run loops
// whose thread has ended, their descriptors closed.

void run_loop::after_fork_in_child(run_loop& loop) noexcept {
  stdext::lock_guard lock(loop.mutex_);
  if (&loop == this_thread_run_loop.loop.get()) {
    loop.renew_kernel_objects();
  } else {
    loop.thread_alive_.store(false, std::memory_order_relaxed);
    loop.close_kernel_objects();
  }
}

void run_loop::renew_kernel_objects() noexcept {
  owner_ = this_thread_id();
  int epoll_fd, wake_fd, timer_fd;
  if (!open_kernel_objects(epoll_fd, wake_fd, timer_fd)) {
    // Without descriptors the child cannot use this run loop; it must not
    // touch the parent's objects either.
    thread_alive_.store(false, std::memory_order_relaxed);
    close_kernel_objects();
    return;
  }
  // Under the old numbers, which a host may have kept (gy_run_loop_fd).
  ::dup3(epoll_fd, epoll_fd_, O_CLOEXEC);
  ::dup3(wake_fd, wake_fd_, O_CLOEXEC);
  ::dup3(timer_fd, timer_fd_, O_CLOEXEC);
  ::close(epoll_fd);
  ::close(wake_fd);
  ::close(timer_fd);
  // The watched descriptors are the child's too (inherited): into the new set.
  for (const auto& [id, watched] : fds_) {
    epoll_event event{};
    event.events = watched.events;
    event.data.u64 = id;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, watched.fd, &event);
  }
  wake_.store(waiting, std::memory_order_relaxed);
  armed_ = clock::time_point::max();
  rearm_locked();
}

void run_loop::close_kernel_objects() noexcept {
  for (int* fd : {&timer_fd_, &wake_fd_, &epoll_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

run_loop* run_loop::try_current() noexcept {
  thread_run_loop& mine = this_thread_run_loop;
  if (!mine.loop) {
    mine.loop = this_thread_id() == ::getpid() ? main() : stdext::ref_count_ptr<run_loop>(make(this_thread_id()));
  }
  return mine.loop.get();
}

run_loop& run_loop::current() { return *try_current(); }

stdext::ref_count_ptr<run_loop> run_loop::main() {
  run_loop* loop = main_instance.load(std::memory_order_acquire);
  if (loop == nullptr) {
    std::lock_guard lock(main_mutex);
    loop = main_instance.load(std::memory_order_relaxed);
    if (loop == nullptr && (loop = make(::getpid())) != nullptr) {
      loop->add_ref();
      main_instance.store(loop, std::memory_order_release);
    }
  }
  return stdext::ref_count_ptr<run_loop>(loop);
}

bool run_loop::is_current() const noexcept {
  // Thread ids are unique among living threads; once the owner has exited its
  // id may be reused, which thread_alive_ rules out.
  return owner_ == this_thread_id() && thread_alive_.load(std::memory_order_acquire);
}

void run_loop::thread_exited() noexcept {
  std::vector<stdext::ref_count_ptr<run_loop_source>> sources;
  std::vector<run_loop_source*> hand_offs;
  std::vector<run_loop_source*> told;
  std::vector<run_loop_timer*> timers;
  std::vector<run_loop_timer*> left_behind;  // the due batch's entries of timers off it
  std::unordered_map<uint64_t, watched_fd> fds;
  ready_fds_.clear();
  {
    stdext::lock_guard lock(mutex_);
    thread_alive_.store(false, std::memory_order_release);
    fds.swap(fds_);
    fd_count_.store(0, std::memory_order_relaxed);
    sources.swap(sources_);
    for (const heap_entry& e : heap_.take_all()) timers.push_back(e.timer);
    for (size_t i = due_next_; i < due_.size(); ++i) {
      run_loop_timer* t = due_[i].timer;
      if (t->heap_index_ == run_loop_timer::taken) {
        t->heap_index_ = run_loop_timer::npos;
        timers.push_back(t);
      } else {
        left_behind.push_back(t);
      }
    }
    due_.clear();
    due_next_ = 0;
    for (auto& s : sources) {
      if (s->at_thread_end_) hand_offs.push_back(s.get());
      s->valid_ = false;
      s->signalled_ = false;
      s->hand_off_ = false;
      s->at_thread_end_ = false;
      s->ended_with_thread_ = true;
      if (s->context_.thread_ended != nullptr) {
        ++s->performing_;  // the source's owner waits for the call as for a perform
        told.push_back(s.get());
      }
    }
    for (run_loop_timer* t : timers) t->released_.store(true, std::memory_order_relaxed);
  }
  // Nothing can fire any more: give every context back and drop the
  // references, outside the lock.
  for (run_loop_timer* t : timers) {
    t->give_back_context();
    t->release();
  }
  for (run_loop_timer* t : left_behind) t->release();
  for (run_loop_source* s : told) s->context_.thread_ended(s->context_.info);
  if (!told.empty()) {
    std::lock_guard lock(mutex_);
    for (run_loop_source* s : told) {
      --s->performing_;
      if (s->hand_off_ && std::find(hand_offs.begin(), hand_offs.end(), s) == hand_offs.end()) hand_offs.push_back(s);
      s->hand_off_ = false;
    }
  }
  for (run_loop_source* s : hand_offs) {
    if (s->context_.hand_off != nullptr) s->context_.hand_off(s->context_.info);
  }
}

void run_loop::add_source(run_loop_source* source) {
  source->run_loop_ = stdext::ref_count_ptr<run_loop>(this);
  stdext::lock_guard lock(mutex_);
  if (!thread_alive_ || !source->valid_) {
    source->valid_ = false;
    return;
  }
  auto at = std::upper_bound(sources_.begin(), sources_.end(), source->order_,
                             [](int order, const auto& s) { return order < s->order_; });
  sources_.insert(at, stdext::ref_count_ptr<run_loop_source>(source));
}

void run_loop::add_timer(run_loop_timer* timer) {
  timer->run_loop_ = stdext::ref_count_ptr<run_loop>(this);
  {
    stdext::lock_guard lock(mutex_);
    if (thread_alive_ && !timer->released_.load(std::memory_order_acquire)) {
      schedule_locked(timer);
      return;
    }
  }
  timer->invalidate();
}

void run_loop::bind_timer(run_loop_timer* timer) {
  timer->run_loop_ = stdext::ref_count_ptr<run_loop>(this);
  if (!with_thread_alive([] {})) timer->invalidate();
}

void run_loop::schedule_locked(run_loop_timer* t) {
  t->seq_ = next_timer_seq_++;
  if (t->in_heap()) {
    heap_.update(t->heap_index_, {t->fire_date_, t->seq_, t});
  } else {
    // Also when its due batch entry is live: that entry is left behind and
    // keeps its own reference.
    t->add_ref();
    heap_push(t);
  }
  // Only an earlier deadline needs the kernel timer; a later one is found
  // when the armed one expires.
  if (t->fire_date_ < armed_) rearm_locked();
}

int run_loop::add_fd(int fd, uint32_t events, fd_target* target, uint64_t& id) {
  stdext::lock_guard lock(mutex_);
  if (!thread_alive_) return ESHUTDOWN;
  epoll_event event{};
  event.events = events;
  event.data.u64 = next_fd_id_;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return errno;
  id = next_fd_id_++;
  fds_.emplace(id, watched_fd{stdext::ref_count_ptr<fd_target>(target), fd, events});
  fd_count_.store(fds_.size(), std::memory_order_relaxed);
  // A spin would not see the descriptor: end it, to wait in epoll instead.
  if (wake_.load(std::memory_order_acquire) == spinning) wake_up();
  return 0;
}

void run_loop::remove_fd(uint64_t id, int fd) {
  stdext::ref_count_ptr<fd_target> target;  // dropped after the lock
  stdext::lock_guard lock(mutex_);
  auto it = fds_.find(id);
  if (it == fds_.end()) return;
  target = std::move(it->second.target);
  fds_.erase(it);
  fd_count_.store(fds_.size(), std::memory_order_relaxed);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void run_loop::add_common_mode(std::string_view mode) {
  stdext::lock_guard lock(mutex_);
  if (std::find(common_modes_.begin(), common_modes_.end(), mode) == common_modes_.end()) {
    common_modes_.emplace_back(mode);
  }
}

void run_loop::stop() {
  {
    stdext::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  wake_up();
}

void run_loop::wake_up() {
  // Read after the caller's signal was published under the lock (see the head
  // comment of run_loop.h).
  int state = wake_.load(std::memory_order_acquire);
  for (;;) {
    if (state == spinning) {
      // The spinning thread sees the claim and makes a pass instead of sleeping.
      if (wake_.compare_exchange_weak(state, polling, std::memory_order_acq_rel, std::memory_order_acquire)) return;
      continue;
    }
    if (state != waiting) return;
    woken_at_.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (wake_.compare_exchange_weak(state, woken, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  const uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void run_loop::set_spin_window_for_testing(std::chrono::nanoseconds window) noexcept {
  forced_spin_window.store(window.count() < 0 ? -1 : static_cast<int64_t>(window.count()), std::memory_order_relaxed);
}

void run_loop::run() {
  for (;;) {
    const run_result r = run_in_mode(default_mode, 1e10, false);
    if (r == run_result::stopped || r == run_result::finished) return;
  }
}

run_result run_loop::run_in_mode(std::string_view mode, double seconds, bool return_after_source_handled) {
  const auto deadline = stdext::deadline_after(clock::now(), seconds);
  {
    stdext::lock_guard lock(mutex_);
    if (std::find(common_modes_.begin(), common_modes_.end(), mode) == common_modes_.end() ||
        (sources_.empty() && no_timers_locked() && fds_.empty())) {
      return run_result::finished;
    }
    if (stop_requested_) {
      stop_requested_ = false;
      return run_result::stopped;
    }
  }
  const bool nested = depth_++ > 0;
  if (!nested) awake_run_loops.fetch_add(1, std::memory_order_relaxed);
  wake_.store(polling, std::memory_order_release);
  const at_scope_exit leave([this] { leave_run(); });
  if (nested) tell_nested_run();
  // Without a wait of our own, take in the events that made fd() readable.
  if (!(seconds > 0)) harvest(0);
  for (;;) {
    fire_timers();
    const bool performed = perform_sources();
    if ((perform_fds() || performed) && return_after_source_handled) return run_result::handled_source;
    {
      stdext::lock_guard lock(mutex_);
      if (stop_requested_) {
        stop_requested_ = false;
        return run_result::stopped;
      }
      if (sources_.empty() && no_timers_locked() && fds_.empty()) return run_result::finished;
    }
    if (clock::now() >= deadline) return run_result::timed_out;
    block(deadline);
  }
}

void run_loop::leave_run() noexcept {
  if (--depth_ > 0) return;
  awake_run_loops.fetch_sub(1, std::memory_order_relaxed);
  // From now on wakers write; one that came while we were polling did not,
  // so a source it signalled and we left must make fd() readable ourselves.
  wake_.store(waiting, std::memory_order_seq_cst);
  bool ready;
  {
    stdext::lock_guard lock(mutex_);
    ready = any_ready_locked();
  }
  if (ready) wake_up();
}

void run_loop::tell_nested_run() {
  std::vector<stdext::ref_count_ptr<run_loop_source>> told;
  {
    stdext::lock_guard lock(mutex_);
    for (const auto& s : sources_) {
      if (s->performing_ > 0 && s->context_.nested_run != nullptr) told.push_back(s);
    }
  }
  for (const auto& s : told) s->context_.nested_run(s->context_.info);
}

bool run_loop::any_ready_locked() const noexcept {
  return std::any_of(sources_.begin(), sources_.end(), [](const auto& s) { return s->signalled_ && s->may_perform(); });
}

clock::duration run_loop::spin_for() const noexcept {
  // The spin watches only the wake state; a ready descriptor speaks to epoll.
  if (fd_count_.load(std::memory_order_relaxed) != 0) return clock::duration::zero();
  const int64_t forced = forced_spin_window.load(std::memory_order_relaxed);
  if (forced >= 0) return std::chrono::nanoseconds(forced);
  if (!last_wait_short_) return clock::duration::zero();
  const int cores = usable_cores();
  if (cores < 3 || awake_run_loops.load(std::memory_order_relaxed) >= cores) return clock::duration::zero();
  return spin_window;
}

bool run_loop::spin(clock::time_point until) noexcept {
  for (unsigned i = 0;; ++i) {
    if (wake_.load(std::memory_order_acquire) != spinning) return true;
    // The clock costs more than a look at the state: read it now and then.
    if (i % 16 == 15 && clock::now() >= until) {
      int expected = spinning;
      return !wake_.compare_exchange_strong(expected, waiting, std::memory_order_seq_cst);
    }
    GYRE_CPU_RELAX();
  }
}

void run_loop::block(clock::time_point deadline) {
  const auto start = clock::now();
  const auto window = spin_for();
  if (window > clock::duration::zero()) {
    wake_.store(spinning, std::memory_order_seq_cst);
    bool ready;
    auto until = std::min(deadline, stdext::saturating_add(start, window));
    {
      stdext::lock_guard lock(mutex_);
      ready = any_ready_locked() || stop_requested_;
      until = std::min(until, earliest_locked());
    }
    if (ready || spin(until)) {
      wake_.store(polling, std::memory_order_release);
      last_wait_short_ = true;
      return;
    }
    // Unclaimed: the state is `waiting` and the wait goes on as a sleep.
  } else {
    wake_.store(waiting, std::memory_order_seq_cst);
  }
  bool ready;
  {
    stdext::lock_guard lock(mutex_);
    ready = any_ready_locked() || stop_requested_;
  }
  if (!ready) {
    int timeout_ms = -1;
    if (deadline != clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    awake_run_loops.fetch_sub(1, std::memory_order_relaxed);
    harvest(timeout_ms);
    awake_run_loops.fetch_add(1, std::memory_order_relaxed);
  } else if (fd_count_.load(std::memory_order_relaxed) != 0) {
    // Busy with sources: still look at the descriptors, without waiting.
    harvest(0);
  }
  // The wait was short if its work came within the window: a waker's moment,
  // not ours, which comes a wake-up's latency later.
  const bool written = wake_.exchange(polling, std::memory_order_acq_rel) == woken;
  const auto came =
      written ? clock::time_point(clock::duration(woken_at_.load(std::memory_order_relaxed))) : clock::now();
  last_wait_short_ = came - start <= spin_window;
}

void run_loop::harvest(int timeout_ms) noexcept {
  // The wake-up and the timer need nothing here: the pass looks at sources
  // and the clock. Ready descriptors are kept for the pass to tell.
  epoll_event events[64];
  const int n = ::epoll_wait(epoll_fd_, events, 64, timeout_ms);
  if (n <= 0 || fd_count_.load(std::memory_order_relaxed) == 0) return;
  stdext::lock_guard lock(mutex_);
  for (int i = 0; i < n; ++i) {
    const uint64_t id = events[i].data.u64;  // epoll_event is packed: copied out, not bound
    auto it = fds_.find(id);
    if (it != fds_.end()) ready_fds_.push_back({it->second.target, it->first, events[i].events});
  }
}

bool run_loop::perform_fds() {
  if (ready_fds_.empty()) return false;
  // Taken whole: a target's call may run a nested pass. What a throwing call
  // leaves untold is found again by the next wait (level-triggered).
  auto ready = std::move(ready_fds_);
  ready_fds_.clear();
  for (const ready_fd& r : ready) r.target->on_ready(r.id, r.events);
  return true;
}

void run_loop::fire_timers() {
  const auto now = clock::now();
  uint64_t started_before;
  {
    stdext::lock_guard lock(mutex_);
    if (no_timers_locked() && armed_ == clock::time_point::max()) return;
    started_before = next_timer_seq_;
    // Everything in the heap was started before this pass, so what is due
    // now may be taken out at once.
    if (due_next_ == due_.size()) {
      due_next_ = 0;
      heap_.take_due([now](const heap_entry& e) { return e.date <= now; }, due_);
    }
  }
  // Re-arm for what is left, also when a callout throws; this also clears an
  // expired timerfd, so fd() stops reading readable.
  const at_scope_exit rearm([this, now] {
    stdext::lock_guard lock(mutex_);
    if (armed_ <= now) rearm_locked();
  });
  for (;;) {
    stdext::ref_count_ptr<run_loop_timer> timer;  // takes over the heap's reference
    bool repeating;
    {
      stdext::lock_guard lock(mutex_);
      const heap_entry* next = due_next_ < due_.size() ? &due_[due_next_] : nullptr;
      if (next != nullptr && next->timer->heap_index_ != run_loop_timer::taken) {
        // Left behind by a stop, restart or invalidation: drop its reference
        // after the lock.
        timer = stdext::ref_count_ptr<run_loop_timer>(next->timer, stdext::ref_count_ptr<run_loop_timer>::adopt);
        ++due_next_;
        continue;
      }
      const bool from_heap = !heap_.empty() && (next == nullptr || heap_traits::earlier(heap_.top(), *next));
      if (from_heap) next = &heap_.top();
      if (next == nullptr) return;
      run_loop_timer* top = next->timer;
      // A timer started during this pass waits for the next one.
      if (top->fire_date_ > now || top->seq_ >= started_before) return;
      if (from_heap) {
        heap_remove(top);
      } else {
        top->heap_index_ = run_loop_timer::npos;
        ++due_next_;
      }
      timer = stdext::ref_count_ptr<run_loop_timer>(top, stdext::ref_count_ptr<run_loop_timer>::adopt);
      repeating = top->interval_ > clock::duration::zero();
      top->rescheduled_ = false;
    }
    // Rescheduled from the time the callout ends, so that the firings it was
    // too busy for are skipped; unless the callout rescheduled, unscheduled or
    // invalidated it.
    const at_scope_exit after([&] {
      if (!repeating) return;
      stdext::lock_guard lock(mutex_);
      if (timer->rescheduled_ || timer->released_.load(std::memory_order_relaxed) || !thread_alive_) return;
      timer->fire_date_ = stdext::next_firing(timer->fire_date_, timer->interval_, clock::now());
      heap_push(timer.detach());
    });
    timer->callout_(timer.get(), const_cast<void*>(timer->context_.info));
  }
}

bool run_loop::perform_sources() {
  const uint64_t pass = ++pass_;
  bool handled = false;
  for (;;) {
    stdext::ref_count_ptr<run_loop_source> source;
    {
      stdext::lock_guard lock(mutex_);
      for (const auto& s : sources_) {
        if (s->signalled_ && s->may_perform() && s->pass_ != pass) {
          source = s;
          break;
        }
      }
      if (!source) return handled;
      source->signalled_ = false;
      ++source->performing_;
      source->pass_ = pass;
    }
    const at_scope_exit done([this, s = source.get()] {
      bool hand_off;
      {
        stdext::lock_guard lock(mutex_);
        // A hand-off waits for the outermost perform: the outer ones go on
        // with the source's owner once the nested one returns.
        hand_off = false;
        if (--s->performing_ == 0) {
          hand_off = s->hand_off_ && s->valid_;
          s->hand_off_ = false;
        }
      }
      if (hand_off && s->context_.hand_off != nullptr) s->context_.hand_off(s->context_.info);
    });
    source->context_.perform(source->context_.info);
    handled = true;
  }
}

// ---- timer heap (under mutex_) ----------------------------------------------

void run_loop::heap_traits::placed(const heap_entry& e, size_t index) noexcept { e.timer->heap_index_ = index; }

void run_loop::heap_push(run_loop_timer* t) { heap_.push({t->fire_date_, t->seq_, t}); }

void run_loop::heap_remove(run_loop_timer* t) { heap_.remove(t->heap_index_); }

bool run_loop::unschedule_locked(run_loop_timer* t) {
  if (t->in_heap()) {
    heap_remove(t);
    return true;
  }
  // Its due batch entry, if any, keeps the reference until the firing drops it.
  t->heap_index_ = run_loop_timer::npos;
  return false;
}

clock::time_point run_loop::earliest_locked() const noexcept {
  // An entry left behind may name a date that is no longer its timer's: the
  // wake-up it causes only drops it.
  const auto batch = due_next_ < due_.size() ? due_[due_next_].date : clock::time_point::max();
  return heap_.empty() ? batch : std::min(batch, heap_.top().date);
}

void run_loop::rearm_locked() noexcept {
  const auto target = earliest_locked();
  if (target == armed_) return;
  itimerspec setting{};  // all zero: disarmed
  if (target != clock::time_point::max()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(target.time_since_epoch()).count();
    setting.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    setting.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    // Zero would disarm: a deadline at the clock's origin is long past anyway.
    if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) setting.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &setting, nullptr);
  armed_ = target;
}

// ---- run_loop_source --------------------------------------------------------

stdext::ref_count_ptr<run_loop_source> run_loop_source::create(int order, const run_loop_source_context& context) {
  return stdext::ref_count_ptr<run_loop_source>(new run_loop_source(order, context));
}

void run_loop_source::signal() {
  if (!run_loop_) return;
  stdext::lock_guard lock(run_loop_->mutex_);
  if (valid_) signalled_ = true;
}

void run_loop_source::invalidate() {
  if (!run_loop_) {
    valid_ = false;
    return;
  }
  stdext::ref_count_ptr<run_loop_source> registration;  // dropped after the lock
  stdext::lock_guard lock(run_loop_->mutex_);
  registration = detach_locked();
}

bool run_loop_source::invalidate_or_hand_off() {
  if (!run_loop_) {
    valid_ = false;
    return true;
  }
  stdext::ref_count_ptr<run_loop_source> registration;  // dropped after the lock
  stdext::lock_guard lock(run_loop_->mutex_);
  // Performs start under this lock, so "not performing" stays true until the
  // source is invalid.
  if (performing_ > 0) {
    hand_off_ = true;
    return false;
  }
  registration = detach_locked();
  return true;
}

stdext::ref_count_ptr<run_loop_source> run_loop_source::detach_locked() noexcept {
  if (!valid_) return nullptr;
  valid_ = false;
  signalled_ = false;
  hand_off_ = false;
  at_thread_end_ = false;
  auto& sources = run_loop_->sources_;
  auto it = std::find_if(sources.begin(), sources.end(), [this](const auto& s) { return s.get() == this; });
  if (it == sources.end()) return nullptr;
  stdext::ref_count_ptr<run_loop_source> registration = std::move(*it);
  sources.erase(it);
  return registration;
}

bool run_loop_source::hand_off_at_thread_end() {
  if (!run_loop_) return true;
  stdext::lock_guard lock(run_loop_->mutex_);
  if (valid_) at_thread_end_ = true;
  if (ended_with_thread_ && performing_ > 0) {
    hand_off_ = true;  // the thread is still telling the source of its end
    return true;
  }
  return !ended_with_thread_;
}

// ---- run_loop_timer ---------------------------------------------------------

run_loop_timer::run_loop_timer(clock::time_point fire_date, clock::duration interval, callout_type callout,
                               const run_loop_timer_context& context) noexcept
    : callout_(callout),
      context_{context.retain ? context.retain(context.info) : context.info, context.retain, context.release},
      interval_(interval),
      fire_date_(fire_date) {}

run_loop_timer::~run_loop_timer() {
  if (!released_.exchange(true, std::memory_order_relaxed)) give_back_context();
}

stdext::ref_count_ptr<run_loop_timer> run_loop_timer::create(clock::time_point fire_date, clock::duration interval,
                                                             callout_type callout,
                                                             const run_loop_timer_context& context) {
  return stdext::ref_count_ptr<run_loop_timer>(new run_loop_timer(fire_date, interval, callout, context));
}

void run_loop_timer::give_back_context() noexcept {
  if (context_.release != nullptr) context_.release(context_.info);
}

void run_loop_timer::schedule(clock::time_point fire_date, clock::duration interval) {
  stdext::lock_guard lock(run_loop_->mutex_);
  if (released_.load(std::memory_order_relaxed) || !run_loop_->thread_alive_) return;
  fire_date_ = fire_date;
  interval_ = interval;
  rescheduled_ = true;
  run_loop_->schedule_locked(this);
}

void run_loop_timer::unschedule() {
  bool was_scheduled = false;
  {
    stdext::lock_guard lock(run_loop_->mutex_);
    rescheduled_ = true;
    was_scheduled = run_loop_->unschedule_locked(this);
  }
  // The heap's reference; the owner still holds one of its own.
  if (was_scheduled) release();
}

void run_loop_timer::invalidate() {
  bool first;
  bool was_scheduled = false;
  if (run_loop_) {
    // Under the lock, so that a firing in progress does not schedule it again.
    stdext::lock_guard lock(run_loop_->mutex_);
    first = !released_.exchange(true, std::memory_order_relaxed);
    was_scheduled = run_loop_->unschedule_locked(this);
  } else {
    first = !released_.exchange(true, std::memory_order_relaxed);
  }
  // Keep this object alive across the context's release even when the heap's
  // reference was the last.
  const stdext::ref_count_ptr<run_loop_timer> self(was_scheduled ? this : nullptr,
                                                   stdext::ref_count_ptr<run_loop_timer>::adopt);
  if (first) give_back_context();
}

}  // namespace gyre::platform
