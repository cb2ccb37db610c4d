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

/**
 * What a record an awaiter waits on shares with it (record_awaiter), apart
 * from any coroutine frame: the coroutine, the handoff with the end of
 * await_suspend, and `at`, through which the completion, a stop and the
 * awaiter's destruction agree on who goes on and who frees the record.
 */
struct awaited_record {
  enum state : int { pending, cancelled, done, dropped, stopped };
  std::coroutine_handle<> handle;
  handoff* resumer = nullptr;  // the awaiter's
  std::atomic<int> at{pending};

  /// From the completion, with the outcome stored: resumes the coroutine
  /// (or leaves that to the end of await_suspend). True when nobody waits any
  /// more (destroyed or stopped), and the caller frees the record.
  bool completed() {
    const int was = at.exchange(done, std::memory_order_acq_rel);
    if (was == cancelled || was == stopped) return true;
    if (resumer->arrive()) handle.resume();
    return false;
  }
  /// The completion will never come (its task went with the loop): the
  /// coroutine stays suspended, or went on after a stop. True when the
  /// awaiter is gone already, and the caller frees the record.
  bool abandoned() noexcept {
    const int was = at.exchange(dropped, std::memory_order_acq_rel);
    return was == cancelled || was == stopped;
  }
};

/// The transfer or file operation a coroutine waits on.
struct coroutine_transfer final : transfer, awaited_record {
  explicit coroutine_transfer(file_state* o) : transfer(o) { request.data = this; }
  void finish(std::error_code e, std::size_t n) override {
    error = e;
    bytes = n;
    if (completed()) delete this;
  }
  void drop() noexcept override {
    if (abandoned()) delete this;
  }
  std::error_code error;
  std::size_t bytes = 0;
  gy_fs_req request{};  // a file operation's (file::operation)
};

/**
 * The one base of davevar's awaiters of an operation on a record of their
 * own (file transfers and operations, path operations, datagrams sent). The
 * record lives apart from the frame: the operation starts when the coroutine
 * suspends and the completion resumes it. An awaiter destroyed while
 * suspended leaves the record to the completion to free.
 *
 * With a std::stop_token: a stop requested while the operation is under way
 * first calls `cancel` (when given), so that an operation whose system call
 * has not started never makes it, then resumes the coroutine on the loop at
 * once with std::errc::operation_canceled; the completion, when it comes,
 * goes unseen and frees the record. A stop requested before the await throws
 * at once, starting nothing.
 */
template <class Record>
class record_awaiter {
 public:
  explicit record_awaiter(std::stop_token token, void (*cancel)(Record&) = nullptr) noexcept
      : token_(std::move(token)), cancel_(cancel), relay_(&record_awaiter::stop, this) {}
  record_awaiter(const record_awaiter&) = delete;
  record_awaiter& operator=(const record_awaiter&) = delete;
  bool await_ready() const noexcept { return token_.stop_requested(); }

 protected:
  ~record_awaiter() {
    relay_.release();
    if (record_ == nullptr || stopped_) return;
    // Destroyed while suspended: the completion, when it comes, frees the record.
    int expected = awaited_record::pending;
    if (!record_->at.compare_exchange_strong(expected, awaited_record::cancelled, std::memory_order_acq_rel) &&
        expected == awaited_record::dropped) {
      delete record_;  // its loop dropped the completion: none is to come
    }
  }

  /// Hands `record` to `start(Record&)`, which starts the operation on
  /// `loop` and returns 0 (the record is the completion's now), or fails
  /// with -1 and errno (nothing started; thrown from take()). False when the
  /// coroutine goes on at once: failed, completed or stopped already.
  template <class Start>
  bool suspend(gy_loop_opaque* loop, std::unique_ptr<Record> record, std::coroutine_handle<> h, Start&& start) {
    loop_ = loop;
    record->handle = h;
    record->resumer = &resumer_;
    resume_.prepare(h, token_);
    record_ = record.get();
    relay_.watch(token_);
    long long started;
    try {
      started = start(*record);
    } catch (...) {
      relay_.release();
      record_ = nullptr;
      throw;
    }
    if (started != 0) {
      failed_ = std::error_code(errno, std::generic_category());
      relay_.release();
      record_ = nullptr;
      return false;
    }
    record.release();
    relay_.arm();
    return !resumer_.arrive();
  }
  /// Once resumed: the record with its outcome, the awaiter's to free. Throws
  /// the start's failure, or operation_canceled after a stop.
  std::unique_ptr<Record> take() {
    if (failed_) throw std::system_error(failed_);
    if (record_ == nullptr) throw_cancelled();  // stopped before the await
    relay_.release();
    if (stopped_) {
      resume_.resumed();
      record_ = nullptr;  // the completion frees it
      throw_cancelled();
    }
    return std::unique_ptr<Record>(std::exchange(record_, nullptr));
  }

 private:
  static void stop(void* self) {
    auto* a = static_cast<record_awaiter*>(self);
    // A request may arrive twice (see stop_relay); the record may be gone by the second.
    if (a->stopping_.exchange(true, std::memory_order_acq_rel)) return;
    // The record lives on while it is pending: a completion resumes the
    // coroutine, whose take() waits for this to return.
    if (a->cancel_ != nullptr) a->cancel_(*a->record_);
    int expected = awaited_record::pending;
    if (!a->record_->at.compare_exchange_strong(expected, awaited_record::stopped, std::memory_order_acq_rel)) {
      return;  // completed first
    }
    a->stopped_ = true;
    if (!a->resumer_.arrive()) return;  // await_suspend, still running, goes on at once
    a->resume_.queue(a->loop_);
  }

  std::stop_token token_;
  void (*const cancel_)(Record&);
  gy_loop_opaque* loop_ = nullptr;
  Record* record_ = nullptr;
  std::error_code failed_;
  handoff resumer_;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;  // published by resumer_
  stop_resumption resume_;
  stop_relay relay_;
};

enum class direction { read, write };

/// The awaiter of one transfer (a file's, a datagram sent): its record is
/// made for the file or socket, and it gives back the byte count.
class transfer_awaiter_base : public record_awaiter<coroutine_transfer> {
 public:
  transfer_awaiter_base(file_state* owner, std::stop_token token) noexcept
      : record_awaiter(std::move(token)), owner_(owner) {}
  std::size_t await_resume() {
    const std::unique_ptr<coroutine_transfer> record = take();
    if (record->error) throw std::system_error(record->error);
    return record->bytes;
  }

 protected:
  /// Starts the transfer through `start(transfer*)`, which takes the record
  /// over (a transfer that cannot start completes with its failure).
  template <class Start>
  bool suspend(std::coroutine_handle<> h, Start&& start) {
    return record_awaiter::suspend(owner_->loop, std::make_unique<coroutine_transfer>(owner_), h,
                                   [&start](coroutine_transfer& r) {
                                     start(&r);
                                     return 0;
                                   });
  }

 private:
  file_state* owner_;
};

}  // namespace detail

}  // namespace davevar

#else
#error "davevar.hpp needs C++20 with coroutines (-std=c++20); a C++ program on the C interface includes davevar.h"
#endif  // C++20 with coroutines
#endif  // DAVEVAR_TRANSFER_HPP
