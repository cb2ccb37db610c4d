// SPDX-License-Identifier: MIT
/**
 * @file davevar/transfer.hpp
 * @brief The transfers of files and UDP sockets: what their wrappers share
 * with the C completions, and the awaiter of one transfer.
 *
 * One of the headers davevar.hpp includes: a program may include it alone
 * for what it holds, or davevar.hpp for all of them.
 */
#ifndef DAVEVAR_TRANSFER_HPP
#define DAVEVAR_TRANSFER_HPP

#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)

#include <davevar/loop.hpp>

namespace davevar {

namespace detail {

struct file_state;

/// One asynchronous transfer, from its start until its completion has run.
/// Apart from any coroutine frame, so that nothing the worker or the loop
/// still reaches goes away with a destroyed frame.
struct transfer {
  explicit transfer(file_state* owner) noexcept;
  virtual ~transfer();
  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;
  /// Takes over the record (frees it) and delivers the outcome, on the loop's thread.
  virtual void finish(std::error_code error, std::size_t bytes) = 0;
  /// The task that was to deliver its cancellation was dropped with the loop:
  /// lets go of the record without delivering anything.
  virtual void drop() noexcept = 0;

  file_state* const owner;
  transfer* prev = nullptr;
  transfer* next = nullptr;
  bool linked = false;  // under owner->mutex: the completion has not been claimed yet
};

/// What a file or UDP socket wrapper shares with its transfers: the list of
/// transfers not yet completed, so that closing can complete the ones the C
/// object drops. Counted: the wrapper holds one reference, every transfer one
/// more.
struct file_state {
  file_state() = default;
  file_state(const file_state&) = delete;
  file_state& operator=(const file_state&) = delete;
  virtual ~file_state() = default;  // a socket's state adds to it

  gy_loop_opaque* loop = nullptr;
  std::mutex mutex;
  transfer* first = nullptr;
  std::atomic<long> refs{1};

  void release() noexcept {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void link(transfer* t) {
    const std::lock_guard lock(mutex);
    t->next = first;
    if (first != nullptr) first->prev = t;
    first = t;
    t->linked = true;
  }
  void unlink_locked(transfer* t) noexcept {
    (t->prev != nullptr ? t->prev->next : first) = t->next;
    if (t->next != nullptr) t->next->prev = t->prev;
    t->prev = t->next = nullptr;
    t->linked = false;
  }
  /// True when the completion is the caller's to deliver (close has not taken it).
  bool claim(transfer* t) {
    const std::lock_guard lock(mutex);
    if (!t->linked) return false;
    unlink_locked(t);
    return true;
  }
  /// After the C close: every transfer still listed completes as cancelled,
  /// in a task on the loop (the loop outlives the close by the C contract).
  void cancel_all() {
    const std::lock_guard lock(mutex);
    while (first != nullptr) {
      transfer* t = first;
      unlink_locked(t);
      gy_loop_submit_or_drop(loop, &cancelled, t, &dropped);
    }
  }
  static void cancelled(void* t) {
    static_cast<transfer*>(t)->finish(std::make_error_code(std::errc::operation_canceled), 0);
  }
  static void dropped(void* t) noexcept { static_cast<transfer*>(t)->drop(); }
  /// The C completion of every transfer.
  static void complete(gy_file_opaque*, long long result, gy_buf_t* buf) {
    // errno: the transfer's error, set by the library before the call.
    deliver(static_cast<transfer*>(buf->data), result, errno);
  }
  /// The C completion of every file operation (gy_fs_req.data is its transfer).
  static void complete_operation(gy_fs_req* req) {
    deliver(static_cast<transfer*>(req->data), req->result, req->error);
  }
  /// The C completion of every datagram sent.
  static void complete_send(gy_udp_opaque*, long long result, void* t) {
    // errno: the send's error, set by the library before the call.
    deliver(static_cast<transfer*>(t), result, errno);
  }
  static void deliver(transfer* t, long long result, int error) {
    if (!t->owner->claim(t)) return;  // closed meanwhile: it completes as cancelled
    if (result < 0) {
      t->finish(std::error_code(error != 0 ? error : EIO, std::generic_category()), 0);
    } else {
      t->finish({}, static_cast<std::size_t>(result));
    }
  }
};

inline transfer::transfer(file_state* o) noexcept : owner(o) { owner->refs.fetch_add(1, std::memory_order_relaxed); }
inline transfer::~transfer() { owner->release(); }

template <class F>
struct callback_transfer final : transfer {
  callback_transfer(file_state* o, F&& f) : transfer(o), fn(std::move(f)) {}
  callback_transfer(file_state* o, const F& f) : transfer(o), fn(f) {}
  void finish(std::error_code error, std::size_t bytes) override {
    const std::unique_ptr<callback_transfer> self(this);
    std::invoke(fn, error, bytes);
  }
  void drop() noexcept override { delete this; }
  F fn;
};

/// The transfer a coroutine waits on. The frame's awaiter and the completion
/// agree through `at` on who goes on: a completion that finds the awaiter
/// gone frees the record; otherwise the awaiter frees it once resumed.
struct coroutine_transfer final : transfer {
  enum state : int { pending, cancelled, done, dropped, stopped };
  explicit coroutine_transfer(file_state* o) : transfer(o) { request.data = this; }
  void finish(std::error_code e, std::size_t n) override {
    error = e;
    bytes = n;
    const int was = at.exchange(done, std::memory_order_acq_rel);
    if (was == cancelled || was == stopped) {  // nobody waits for it any more
      delete this;
      return;
    }
    // A transfer that can be stopped meets the end of await_suspend first.
    if (resumer == nullptr || resumer->arrive()) handle.resume();
  }
  /// The coroutine stays suspended (or went on after a stop); the last of
  /// this and the awaiter's end frees the record.
  void drop() noexcept override {
    const int was = at.exchange(dropped, std::memory_order_acq_rel);
    if (was == cancelled || was == stopped) delete this;
  }
  std::coroutine_handle<> handle;
  handoff* resumer = nullptr;  // the awaiter's
  std::error_code error;
  std::size_t bytes = 0;
  std::atomic<int> at{pending};
  gy_fs_req request{};  // a file operation's (file::operation)
};

/// What davevar's operation awaiters share: the record of the operation the
/// coroutine waits on, apart from its frame. An awaiter destroyed while
/// suspended marks the record (`at`, state 1 of every record kind) and
/// leaves it to the completion to free.
template <class Record>
class record_wait {
 public:
  record_wait() noexcept = default;
  record_wait(const record_wait&) = delete;
  record_wait& operator=(const record_wait&) = delete;
  bool await_ready() const noexcept { return false; }

 protected:
  ~record_wait() {
    if (record_ == nullptr) return;
    const int was = record_->at.exchange(1, std::memory_order_acq_rel);
    // A record its loop dropped unrun has no completion to come: freed here.
    if constexpr (requires { Record::dropped; }) {
      if (was == Record::dropped) delete record_;
    }
  }
  /// Hands `record` to `start(Record&)`, which queues the operation (0) or
  /// fails with errno (nothing queued); false then: the coroutine goes on at
  /// once and the failure is thrown from take_record().
  template <class Start>
  bool begin(std::unique_ptr<Record> record, Start&& start) {
    record_ = record.get();
    if (start(*record) != 0) {
      failed_ = std::error_code(errno, std::generic_category());
      record_ = nullptr;
      return false;
    }
    record.release();  // the completion's until the coroutine resumes
    return true;
  }
  std::unique_ptr<Record> take_record() {
    if (failed_) throw std::system_error(failed_);
    return std::unique_ptr<Record>(std::exchange(record_, nullptr));
  }

  Record* record_ = nullptr;
  std::error_code failed_;
};

enum class direction { read, write };

/// The awaiter of one transfer (a file's, a datagram sent): the record the
/// completion fills, and the stop that resumes the coroutine before it.
class transfer_awaiter_base {
 public:
  transfer_awaiter_base(file_state* owner, std::stop_token token) noexcept
      : owner_(owner), token_(std::move(token)), relay_(&transfer_awaiter_base::stop, this) {}
  transfer_awaiter_base(const transfer_awaiter_base&) = delete;
  transfer_awaiter_base& operator=(const transfer_awaiter_base&) = delete;
  ~transfer_awaiter_base() {
    relay_.release();
    if (resumption_ != nullptr) {
      // Stopped, with the resumption still queued: it must not resume the frame.
      resumption_->at.exchange(resumption::cancelled, std::memory_order_acq_rel);
    } else if (record_ != nullptr && !stopped_) {
      // Destroyed while suspended: the completion, when it comes, frees the record.
      int expected = coroutine_transfer::pending;
      if (!record_->at.compare_exchange_strong(expected, coroutine_transfer::cancelled, std::memory_order_acq_rel) &&
          expected == coroutine_transfer::dropped) {
        delete record_;  // its loop dropped the completion: none is to come
      }
    }
    delete spare_;
  }

  bool await_ready() const noexcept { return token_.stop_requested(); }
  std::size_t await_resume() {
    if (record_ == nullptr) throw_cancelled();  // stopped before the await
    relay_.release();
    if (stopped_) {
      resumption_ = nullptr;  // it ran (if it was queued), and freed itself
      record_ = nullptr;      // the completion frees it
      throw_cancelled();
    }
    const std::unique_ptr<coroutine_transfer> record(std::exchange(record_, nullptr));
    if (record->error) throw std::system_error(record->error);
    return record->bytes;
  }

 protected:
  /// Makes the record and hands it to `start`, which starts the transfer.
  /// False when it has ended (or been stopped) already: go on at once.
  template <class Start>
  bool suspend(std::coroutine_handle<> h, Start&& start) {
    auto record = std::make_unique<coroutine_transfer>(owner_);
    record->handle = h;
    record->resumer = &resumer_;
    if (token_.stop_possible()) spare_ = new resumption{h};
    record_ = record.get();
    relay_.watch(token_);
    try {
      start(record.release());  // on failure, gives the record up
    } catch (...) {
      relay_.release();
      record_ = nullptr;
      throw;
    }
    relay_.arm();
    return !resumer_.arrive();
  }

 private:
  static void stop(void* self) {
    auto* a = static_cast<transfer_awaiter_base*>(self);
    int expected = coroutine_transfer::pending;
    if (!a->record_->at.compare_exchange_strong(expected, coroutine_transfer::stopped, std::memory_order_acq_rel)) {
      return;  // completed first
    }
    a->stopped_ = true;
    if (!a->resumer_.arrive()) return;  // await_suspend, still running, goes on at once
    a->resumption_ = std::exchange(a->spare_, nullptr);
    gy_loop_submit(a->owner_->loop, &resumption::run, a->resumption_);
  }

  file_state* owner_;
  std::stop_token token_;
  coroutine_transfer* record_ = nullptr;
  handoff resumer_;
  bool stopped_ = false;              // published by resumer_
  resumption* spare_ = nullptr;       // made before the start, so a stop allocates nothing
  resumption* resumption_ = nullptr;  // a stop's, queued on the loop
  stop_relay relay_;
};

}  // namespace detail

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_TRANSFER_HPP
