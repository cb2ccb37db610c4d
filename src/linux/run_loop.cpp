// SPDX-License-Identifier: MIT
// The thread's run loop: made and ended with its thread, its sources and
// descriptors, and the run with its passes. The wake-up, the timers and the
// fork are in files of their own (run_loop_parts.h).
#include "linux/run_loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "linux/run_loop_parts.h"
#include "platform/thread_id.h"
#include "stdext/time.h"

namespace gyre::platform {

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

std::atomic<int> awake_run_loops{0};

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

run_loop* this_thread_loop() noexcept { return this_thread_run_loop.loop.get(); }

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
  std::vector<run_loop_timer*> timers;  // the counted ones; the others are only unscheduled
  fd_slots fds;
  ready_fds_.clear();
  {
    stdext::lock_guard lock(mutex_);
    thread_alive_.store(false, std::memory_order_release);
    std::swap(fds, fds_);
    fd_count_.store(0, std::memory_order_relaxed);
    sources.swap(sources_);
    const auto unscheduled = [&timers](embedded_timer* t) {
      t->heap_index_ = embedded_timer::npos;
      if (t->counted_) timers.push_back(t->counted());
    };
    for (const heap_entry& e : heap_.take_all()) unscheduled(e.timer);
    for (size_t i = due_next_; i < due_.size(); ++i) {
      if (due_[i].timer != nullptr) unscheduled(due_[i].timer);
    }
    due_.clear();
    for (const heap_entry& e : started_) unscheduled(e.timer);
    started_.clear();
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

int run_loop::add_fd(int fd, uint32_t events, fd_target* target, uint64_t& id) {
  stdext::lock_guard lock(mutex_);
  if (!thread_alive_) return ESHUTDOWN;
  const uint64_t made = fds_.add(target, fd, events);
  epoll_event event{};
  event.events = events;
  event.data.u64 = made;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    const int error = errno;
    fds_.remove(made);  // the caller's reference remains
    return error;
  }
  id = made;
  fd_count_.store(fds_.size(), std::memory_order_relaxed);
  // A spin would not see the descriptor: end it, to wait in epoll instead.
  if (wake_.load(std::memory_order_acquire) == spinning) wake_up();
  return 0;
}

void run_loop::remove_fd(uint64_t id, int fd) {
  stdext::ref_count_ptr<fd_target> target;  // dropped after the lock
  stdext::lock_guard lock(mutex_);
  target = fds_.remove(id);
  if (!target) return;
  fd_count_.store(fds_.size(), std::memory_order_relaxed);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

int run_loop::modify_fd(uint64_t id, int fd, uint32_t events) {
  stdext::lock_guard lock(mutex_);
  fd_slots::slot* w = fds_.find(id);
  if (w == nullptr) return ENOENT;
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) != 0) return errno;
  w->events = events;
  return 0;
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
        (sources_.empty() && no_timers_locked() && fd_count_.load(std::memory_order_relaxed) == 0)) {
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
      if (sources_.empty() && no_timers_locked() && fd_count_.load(std::memory_order_relaxed) == 0) {
        return run_result::finished;
      }
    }
    if (clock::now() >= deadline) return run_result::timed_out;
    settle_started();
    block(deadline);
  }
}

void run_loop::leave_run() noexcept {
  settle_started();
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

bool run_loop::perform_fds() {
  if (ready_fds_.empty()) return false;
  // Taken whole: a target's call may run a nested pass. What a throwing call
  // leaves untold is found again by the next wait (level-triggered).
  std::vector<ready_fd> ready;
  ready.swap(ready_fds_);
  for (const ready_fd& r : ready) r.target->on_ready(r.id, r.events);
  // Its room back for the next wait, unless a nested pass has found more.
  ready.clear();
  if (ready_fds_.empty()) ready_fds_.swap(ready);
  return true;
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

}  // namespace gyre::platform
