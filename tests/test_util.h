/* SPDX-License-Identifier: MIT */
// Helpers shared by the tests: scaled waits, a log capture, an assertion
// capture, a loop that runs its tasks only when told to, and whether pidfds
// can be had.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/gy_loop.h"
#include "davevar.h"
#include "davevar_platform.h"

// True while the test runs under valgrind, where a test may shrink its sizes.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define DAVEVAR_UNDER_VALGRIND() RUNNING_ON_VALGRIND
#else
#define DAVEVAR_UNDER_VALGRIND() 0
#endif

// Defined in builds with AddressSanitizer or ThreadSanitizer, which replace
// malloc and keep memory of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DAVEVAR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DAVEVAR_SANITIZED 1
#endif
#endif

// Defined with AddressSanitizer, whose allocator (clang 14's) takes no lock
// around fork: a child forked while another thread is inside it may wait on
// that thread's lock forever.
#if defined(__SANITIZE_ADDRESS__)
#define DAVEVAR_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DAVEVAR_ADDRESS_SANITIZED 1
#endif
#endif

namespace testing_util {

// Holds every free descriptor below a lowered RLIMIT_NOFILE but `left` of them.
class descriptor_squeeze {
 public:
  explicit descriptor_squeeze(int left) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + left);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < left && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  // Exactly `n` descriptors can be opened now.
  static bool free_now(int n) {
    std::vector<int> fds;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
    const bool exact = static_cast<int>(fds.size()) == n && errno == EMFILE;
    for (int fd : fds) ::close(fd);
    return exact;
  }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// The descriptors the process holds now.
inline int open_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Whether pidfds can be had: a kernel before 5.3 and valgrind 3.19's memcheck
// (which has no pidfd_open) refuse them with ENOSYS, and child processes need
// them.
inline bool pidfds_work() {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// DAVEVAR_TEST_TIMEOUT_SCALE stretches every generous bound for slow runs.
inline double time_scale() {
  const char* s = std::getenv("DAVEVAR_TEST_TIMEOUT_SCALE");
  const double v = s ? std::atof(s) : 1.0;
  return v > 0 ? v : 1.0;
}
inline std::chrono::milliseconds scaled(long ms) {
  return std::chrono::milliseconds(static_cast<long>(ms * time_scale()));
}

// Polls `done` until it holds or a generous, scaled deadline passes.
template <class Pred>
bool eventually(Pred done, long ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A latch that tasks wait on until the test opens it, bounded (scaled) so
// that a failing test ends instead of hanging.
class gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns whether the gate opened (false once the bound passed).
  bool pass() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, scaled(20000), [this] { return open_; });
  }
  static void pass_fn(void* self) { static_cast<gate*>(self)->pass(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Collects every log line while alive.
class log_capture {
 public:
  log_capture() { gy_set_log_sink(&log_capture::sink, this); }
  ~log_capture() { gy_set_log_sink(nullptr, nullptr); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  static void sink(const char* line, void* self) {
    auto* me = static_cast<log_capture*>(self);
    std::lock_guard lock(me->mutex_);
    me->lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Records the calling thread's failed assertions, which then return.
class assert_capture {
 public:
  assert_capture() { gy_set_assert_handler(&assert_capture::handler, this); }
  ~assert_capture() { gy_set_assert_handler(nullptr, nullptr); }
  assert_capture(const assert_capture&) = delete;
  assert_capture& operator=(const assert_capture&) = delete;

  std::vector<std::string> descriptions() {
    std::lock_guard lock(mutex_);
    return descriptions_;
  }

 private:
  static void handler(const char*, const char*, int, const char* description, void* self) {
    auto* me = static_cast<assert_capture*>(self);
    std::lock_guard lock(me->mutex_);
    me->descriptions_.emplace_back(description);
  }
  std::mutex mutex_;
  std::vector<std::string> descriptions_;
};

// A loop of one kind. An io loop runs on a thread of its own; the ui loop
// belongs to the test's (main) thread, which serves it while it waits.
class loop_under_test {
 public:
  explicit loop_under_test(int kind) : kind_(kind) {
    if (kind == loop_io) {
      std::atomic<gy_loop_opaque*> made{nullptr};
      thread_ = std::thread([this, &made] {
        gy_loop_opaque* loop = gy_loop_create(loop_io);
        thread_id_ = std::this_thread::get_id();
        made.store(loop);
        gy_loop_run(loop);
        gy_loop_release(loop);
      });
      while (made.load() == nullptr) std::this_thread::yield();
      loop_ = made.load();
    } else if (kind == loop_ui) {
      loop_ = gy_loop_create(loop_ui);
      thread_id_ = std::this_thread::get_id();
    } else {
      loop_ = gy_fiber_create(kind);
    }
  }
  ~loop_under_test() { release(); }
  loop_under_test(const loop_under_test&) = delete;
  loop_under_test& operator=(const loop_under_test&) = delete;

  gy_loop_opaque* loop() const { return loop_; }
  bool is_fiber() const { return kind_ != loop_io && kind_ != loop_ui; }

  // Whether the calling thread is where this loop's callbacks belong.
  bool on_loop() const { return is_fiber() ? gy_loop_current() == loop_ : std::this_thread::get_id() == thread_id_; }

  // Waits (serving the ui loop) until `done` or a generous deadline.
  template <class Pred>
  bool wait_for(Pred done, long ms = 10000) {
    if (kind_ != loop_ui) return eventually(done, ms);
    const auto deadline = std::chrono::steady_clock::now() + scaled(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0.002, 0);
    }
    return true;
  }
  // Lets the loop run for a while: what should not happen has its chance.
  void settle() {
    const auto end = std::chrono::steady_clock::now() + scaled(60);
    wait_for([&] { return std::chrono::steady_clock::now() >= end; });
  }

  // Gives the loop up: an io loop's thread stops and ends.
  void release() {
    if (loop_ == nullptr) return;
    if (kind_ == loop_io) {
      gy_loop_stop(loop_, 0);
      thread_.join();
    } else {
      gy_loop_release(loop_);
    }
    loop_ = nullptr;
  }

 private:
  const int kind_;
  gy_loop_opaque* loop_ = nullptr;
  std::thread thread_;
  std::thread::id thread_id_;
};

// The name of a loop kind, for the test names of INSTANTIATE_TEST_SUITE_P.
inline std::string kind_name(int kind) {
  switch (kind) {
    case loop_io:
      return "io";
    case loop_ui:
      return "ui";
    case loop_serial:
      return "serial_fiber";
    default:
      return "concurrent_fiber";
  }
}

// A loop that queues submitted tasks and runs them when the test says so.
class manual_loop final : public gyre::gy_loop {
 public:
  explicit manual_loop(int flags = 0) : flags_(flags) {}

  void submit(gyre::gy_task* task) override {
    std::lock_guard lock(mutex_);
    tasks_.emplace_back(task);
  }
  // How many tasks are queued now.
  size_t pending() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  // Runs what is queued now, in order; returns how many ran.
  size_t run_pending() {
    std::vector<stdext::ref_count_ptr<gyre::gy_task>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(tasks_);
    }
    for (auto& t : batch) t->run();
    return batch.size();
  }
  int run() override { return 0; }
  int run_once() override { return 0; }
  void stop(int) override {}
  gyre::gy_timer* create_timer() override { return nullptr; }
  gyre::gy_file* create_file(const char*, int) override { return nullptr; }
  gyre::watch_port* watches() noexcept override { return nullptr; }  // no watches
  int flag() override { return flags_; }
  void set_callback_context(gyre::callback_context_hook) override {}

 private:
  const int flags_;
  std::mutex mutex_;
  std::vector<stdext::ref_count_ptr<gyre::gy_task>> tasks_;
};

// How many wake-ups were written to the run loop whose gy_run_loop_fd() is
// `run_loop_fd`: its eventfd is never read, so the count is the writes so far
// (-1 if not found). Found among the descriptors that epoll watches.
inline long wake_writes(int run_loop_fd) {
  std::ifstream epoll_info("/proc/self/fdinfo/" + std::to_string(run_loop_fd));
  std::string word;
  while (epoll_info >> word) {
    if (word != "tfd:") continue;
    int fd;
    epoll_info >> fd;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key, value;
    while (info >> key) {
      if (key == "eventfd-count:" && info >> value) return std::stol(value, nullptr, 16);
    }
  }
  return -1;
}

// The loop kinds a test runs on: the main thread's ui loop (the test's own
// thread runs it, in wait()), an io loop on a thread of its own, and serial
// and concurrent fiber loops, all with loop_debug.
enum class loop_kind { ui, io, serial, concurrent };

inline const char* name_of(loop_kind kind) {
  static const char* const names[] = {"ui", "io", "serial", "concurrent"};
  return names[static_cast<int>(kind)];
}

// A loop of one kind, running. Any thread may submit to it.
class real_loop {
 public:
  explicit real_loop(loop_kind kind) : kind_(kind) {
    if (kind == loop_kind::serial || kind == loop_kind::concurrent) {
      loop_ = gy_fiber_create((kind == loop_kind::serial ? loop_serial : loop_concurrent) | loop_debug);
      return;
    }
    if (kind == loop_kind::ui) {
      loop_ = gy_loop_create(loop_ui | loop_debug);
      return;
    }
    std::atomic<bool> ready{false};
    thread_ = std::thread([&] {
      loop_ = gy_loop_create(loop_io | loop_debug);
      tid_ = static_cast<long>(::syscall(SYS_gettid));
      ready = true;
      gy_loop_run(loop_);
      // The stop request's gy_loop_submit may still be using the loop.
      while (!stop_submitted_) std::this_thread::yield();
      gy_loop_release(loop_);
    });
    while (!ready) std::this_thread::yield();
  }
  ~real_loop() {
    if (kind_ == loop_kind::io) {
      gy_loop_submit(
          loop_, [](void*) { gy_loop_stop(gy_loop_current(), 0); }, nullptr);
      stop_submitted_ = true;
      thread_.join();
      return;
    }
    if (kind_ != loop_kind::ui) gy_fiber_wait(loop_, -1);
    gy_loop_release(loop_);
  }
  real_loop(const real_loop&) = delete;
  real_loop& operator=(const real_loop&) = delete;

  gy_loop_opaque* get() const { return loop_; }
  // The thread of an io loop; 0 for the others.
  long loop_thread() const { return tid_; }

  // Waits (bounded) until `done` holds, running a ui loop meanwhile.
  template <class Pred>
  bool wait(Pred done) {
    if (kind_ != loop_kind::ui) return eventually(done);
    return eventually([&] {
      gy_loop_run_once(loop_);
      return done();
    });
  }
  // A round trip through the loop's queue, after everything submitted before it.
  bool submit_and_wait() {
    std::atomic<bool> done{false};
    gy_loop_submit(
        loop_, [](void* d) { static_cast<std::atomic<bool>*>(d)->store(true); }, &done);
    return wait([&] { return done.load(); });
  }

 private:
  const loop_kind kind_;
  gy_loop_opaque* loop_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_submitted_{false};
  long tid_ = 0;
};

// A directory of the test's own under /tmp, removed with what it holds.
class temp_dir {
 public:
  temp_dir() {
    char pattern[] = "/tmp/davevar-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~temp_dir() { std::filesystem::remove_all(dir_); }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // A file holding `content`.
  std::string make(const std::string& name, const std::string& content) const {
    const std::string p = path(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
  // A file holding `bytes` bytes 0, 1, 2, ...
  std::string make(const std::string& name, size_t bytes) const {
    std::string content(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) content[i] = static_cast<char>(i);
    return make(name, content);
  }
  // What a file holds, up to 64 KiB.
  static std::string content(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::string out(1 << 16, '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
  }

 private:
  std::string dir_;
};

}  // namespace testing_util
