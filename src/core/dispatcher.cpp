// SPDX-License-Identifier: MIT
#include "core/dispatcher.h"

#include <algorithm>
#include <new>

#include "core/current_loop.h"

namespace gyre {
namespace {

// Observers see the releases of one dispatch's snapshot in the reverse of its
// order.
void release_last_to_first(observer_snapshot& snapshot) noexcept {
  while (!snapshot.empty()) snapshot.pop_back();
}

// fetch_add returns the count before the addition, so the first loop gets 1. Relaxed order is
// enough, since nothing but the number itself passes between threads here.
uint32_t next_loop_id() noexcept {
  static std::atomic<uint32_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Registration ids: a 64-bit count that no process lives long enough to wrap.
std::atomic<uint64_t> next_observer_id{1};

}  // namespace

auto& dispatcher::peers() {
  // Allocated and never deleted, so a dispatcher destroyed during static teardown can still leave
  // the list.
  static auto* const list = new platform::fork_peers<dispatcher, &dispatcher::mutex_>(platform::fork_rank::dispatchers);
  return *list;
}

// Made as the library loads (fork_guard.h).
const bool dispatcher::peers_made_ = (peers(), true);

dispatcher::dispatcher(gy_loop* owner) noexcept : loop_(owner), id_(next_loop_id()) {
  platform::trace::start_from_environment();
  peers().join(*this);
}

dispatcher::~dispatcher() {
  // Newest registration first. The list is taken down without mutex_, so no other thread may still
  // be using this dispatcher.
  peers().leave(*this);
  while (!observers_.empty()) observers_.pop_back();
  delete[] parts_.load(std::memory_order_acquire);
}

loop_figures& dispatcher::figures_of_this_thread() noexcept {
  static std::atomic<size_t> threads{0};
  // The number is given once per thread and holds for every loop the thread serves. With 16 parts
  // the 17th thread to ask gets 16 % 16 = 0 and shares part 0 with the first, which is why the
  // parts are still written with read-modify-writes.
  thread_local const size_t part = threads.fetch_add(1, std::memory_order_relaxed) % figures_parts;
  loop_figures* parts = parts_.load(std::memory_order_acquire);
  if (parts == nullptr) [[unlikely]] {
    auto* made = new (std::nothrow) loop_figures[figures_parts];
    if (made == nullptr) return figures_;
    // On failure the exchange loads the winner's array into `parts`, so the return below indexes
    // the published set in either case.
    if (parts_.compare_exchange_strong(parts, made, std::memory_order_acq_rel)) {
      parts = made;
    } else {
      delete[] made;  // another worker's came first
    }
  }
  return parts[part];
}

// Sums counts and busy time but takes the maximum of the longest times: parts with 5 and 9 ticks
// give a busy time of 14 and a longest of 9. The fields are read one by one while callbacks may
// still add to them, so the result need not match any single moment.
loop_totals dispatcher::totals() const noexcept {
  loop_totals t;
  t.created = figures_.created;
  const auto add_up = [&t](const loop_figures& f) {
    for (size_t i = 0; i < loop_figures::kinds; ++i) t.callbacks[i] += f.callbacks[i].load(std::memory_order_relaxed);
    t.busy += f.busy.load(std::memory_order_relaxed);
    t.longest = std::max(t.longest, f.longest.load(std::memory_order_relaxed));
    t.longest_wait = std::max(t.longest_wait, f.longest_wait.load(std::memory_order_relaxed));
  };
  // Counted even when parts exist, because a thread that found no memory for them added here.
  add_up(figures_);
  if (const loop_figures* parts = parts_.load(std::memory_order_acquire)) {
    for (size_t i = 0; i < figures_parts; ++i) add_up(parts[i]);
  }
  return t;
}

gy_observer_handle_opaque* dispatcher::add_observer(const gy_loop_observer* observer) {
  if (observer == nullptr) return nullptr;
  // Counted from the start, so that a list that cannot grow frees it.
  stdext::ref_count_ptr<observer_handle> handle(
      new observer_handle(*observer, next_observer_id.fetch_add(1, std::memory_order_relaxed)));
  // Read before the move below, which leaves `handle` null.
  const uint64_t id = handle->id;
  {
    stdext::lock_guard lock(mutex_);
    observers_.push_back(std::move(handle));
    count_.fetch_add(1, std::memory_order_release);
  }
  return reinterpret_cast<gy_observer_handle_opaque*>(static_cast<uintptr_t>(id));
}

void dispatcher::remove_observer(gy_observer_handle_opaque* handle) {
  if (handle == nullptr) return;
  const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  stdext::lock_guard lock(mutex_);
  auto it = std::find_if(observers_.begin(), observers_.end(), [&](const auto& p) { return p->id == id; });
  if (it == observers_.end()) return;
  if ((*it)->removed.exchange(true)) return;
  // Drops only the list's reference. A dispatch that already has this observer in its snapshot
  // keeps the handle alive and still makes its calls to it.
  observers_.erase(it);
  count_.fetch_sub(1, std::memory_order_release);
}

void dispatcher::before_callback(const gy_callback_info* info, observer_snapshot& snapshot,
                                 observer_contexts& contexts) {
  if (observer_count() == 0) return;
  {
    stdext::lock_guard lock(mutex_);
    snapshot.reserve(observers_.size());
    for (const auto& handle : observers_) {
      if (!handle->removed.load()) snapshot.push_back(handle);
    }
  }
  if (snapshot.empty()) return;
  // Starts out as nulls, so an observer without a before-callback gets a null context in its
  // after-callback.
  contexts.resize(snapshot.size(), nullptr);
  for (size_t i = 0; i < snapshot.size(); ++i) {
    const gy_loop_observer& o = snapshot[i]->observer;
    if (o.before != nullptr) contexts[i] = o.before(info, o.data);
  }
}

void dispatcher::dispatch_observed(gy_callback_kind kind, void* handle, void (*callback)(), void (*call)(void*),
                                   void* invoke) {
  // From here the dispatch works on locals: once `call` returns, no member is read, so the
  // after-calls can run even if the callback destroyed the loop.
  const gy_callback_info info{kind, reinterpret_cast<gy_loop_opaque*>(loop_), handle, callback};
  observer_snapshot snapshot;
  observer_contexts contexts;
  try {
    before_callback(&info, snapshot, contexts);
    call(invoke);
    for (size_t i = snapshot.size(); i-- > 0;) {
      const gy_loop_observer& o = snapshot[i]->observer;
      if (o.after != nullptr) o.after(&info, contexts[i], o.data);
    }
  } catch (...) {
    // An exception skips the after-calls not yet made, including those of observers whose
    // before-callback has run.
    release_last_to_first(snapshot);
    throw;
  }
  release_last_to_first(snapshot);
}

void dispatcher::traced_submit() noexcept {
  const int64_t queued = traced_queue_.fetch_add(1, std::memory_order_relaxed) + 1;
  platform::trace::queue_length(id_, trace_kind(), queued);
}

void dispatcher::traced_run() noexcept {
  const int64_t queued = traced_queue_.fetch_sub(1, std::memory_order_relaxed) - 1;
  platform::trace::queue_length(id_, trace_kind(), queued);
}

void dispatcher::dispatched(const timing& t, uint64_t end) noexcept {
  const bool waited = t.submitted_ != 0;
  // Unsigned ticks, so the difference is taken only when it is positive: submitted at 100 and
  // started at 130 waits 30, while a start at 90 gives 0 instead of wrapping.
  const uint64_t wait = waited && t.start_ > t.submitted_ ? t.start_ - t.submitted_ : 0;
  if (platform::trace::enabled()) [[unlikely]] {
    platform::trace::callback(t.kind_, t.id_, t.loop_kind_, reinterpret_cast<const void*>(t.callback_), t.start_, end,
                              waited, wait);
  }
  // Must come before any use of t.d_, which dangles if the callback destroyed the loop; the trace
  // call above uses only values copied into `t`.
  if (current_loop::get() != t.loop_) return;
  const bool overlap = t.loop_kind_ == platform::trace::loop_kind::concurrent;
  loop_figures& f = overlap ? t.d_->figures_of_this_thread() : t.d_->figures_;
  add(f.busy, end - t.start_, overlap);
  loop_figures::raise(f.longest, end - t.start_);
  if (waited) [[unlikely]] {
    loop_figures::raise(f.longest_wait, wait);
  }
  const auto k = static_cast<size_t>(t.kind_);
  // A kind past the table counts in its last slot: kind 20 lands in slot 15.
  add(f.callbacks[k < loop_figures::kinds ? k : loop_figures::kinds - 1], 1, overlap);
}

}  // namespace gyre
