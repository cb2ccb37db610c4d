// SPDX-License-Identifier: MIT
// Running out of descriptors and of memory, for real: each case runs in a
// child process (a death test) whose RLIMIT_NOFILE or RLIMIT_AS is lowered,
// and exits with 0 only if every call failed as its contract says, left
// nothing behind, and worked again once the resource was back.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "test_util.h"

namespace {

using testing_util::descriptor_squeeze;

// The faults a child found, printed on its standard error; the child's exit
// code is their number.
struct faults {
  int count = 0;
  // Allocates nothing, so that it can be used while memory is exhausted.
  void check(bool ok, const char* what, const char* detail = "") {
    if (ok) return;
    ++count;
    std::fprintf(stderr, "FAULT: %s%s (errno %d)\n", what, detail, errno);
  }
  void check(bool ok, const std::string& what) { check(ok, what.c_str()); }
  [[noreturn]] void exit() const { std::_Exit(count); }
};

// ---- descriptors --------------------------------------------------------------

bool runs_a_task(gy_loop_opaque* loop) {
  bool ran = false;
  gy_loop_submit(
      loop, [](void* r) { *static_cast<bool*>(r) = true; }, &ran);
  gy_loop_run_once(loop);
  return ran;
}

// With 0, 1 or 2 descriptors left (so that each of the run loop's three
// kernel objects is the one refused), the first use of a thread's run loop
// fails with EMFILE and keeps none of them; the same calls on the same
// threads work once descriptors are free. A fiber loop needs none.
[[noreturn]] void descriptors_child() {
  faults f;
  for (int left = 0; left < 3; ++left) {
    const std::string row = " with " + std::to_string(left) + " left";
    std::atomic<descriptor_squeeze*> squeezed{nullptr};
    std::atomic<bool> started{false};
    // Running before the squeeze: a thread's start may itself want a
    // descriptor (the sanitizers' checks of it do).
    std::thread io([&] {
      started = true;
      while (squeezed.load() == nullptr) std::this_thread::yield();
      descriptor_squeeze& squeeze = *squeezed.load();
      errno = 0;
      f.check(gy_loop_create(loop_io) == nullptr && errno == EMFILE, "gy_loop_create is null with EMFILE" + row);
      errno = 0;
      f.check(gy_run_loop_fd() == -1 && errno == EMFILE, "gy_run_loop_fd is -1 with EMFILE" + row);
      f.check(gy_loop_current() == nullptr, "no loop is current after the failure" + row);
      f.check(descriptor_squeeze::free_now(left), "the failed calls keep no descriptor" + row);
      squeeze.release();
      gy_loop_opaque* loop = gy_loop_create(loop_io);
      f.check(loop != nullptr && gy_run_loop_fd() >= 0, "the same thread gets its loop afterwards" + row);
      if (loop != nullptr) {
        f.check(runs_a_task(loop), "the loop made afterwards runs tasks" + row);
        gy_loop_release(loop);
      }
    });
    while (!started.load()) std::this_thread::yield();
    descriptor_squeeze squeeze(left);
    f.check(descriptor_squeeze::free_now(left), "the squeeze leaves the descriptors asked for" + row);
    squeezed = &squeeze;
    io.join();
  }
  {
    // Two left: too few for a run loop, and what the undefined-behaviour
    // checks of a virtual call need for the pipe they probe memory with.
    descriptor_squeeze squeeze(2);
    errno = 0;
    f.check(gy_loop_create(loop_ui) == nullptr && errno == EMFILE, "the main thread's ui loop is null with EMFILE");
    gy_loop_opaque* fiber = gy_fiber_create(loop_serial);
    f.check(fiber != nullptr, "a fiber loop needs no descriptor");
    squeeze.release();
    if (fiber != nullptr) {
      std::atomic<bool> ran{false};
      gy_loop_submit(
          fiber, [](void* r) { static_cast<std::atomic<bool>*>(r)->store(true); }, &ran);
      gy_fiber_wait(fiber, -1);
      f.check(ran.load(), "the fiber loop runs its task");
      gy_loop_release(fiber);
    }
    gy_loop_opaque* ui = gy_loop_create(loop_ui);
    f.check(ui != nullptr, "the main thread's ui loop is made afterwards");
    if (ui != nullptr) {
      f.check(runs_a_task(ui), "the ui loop runs tasks");
      gy_loop_release(ui);
    }
  }
  f.exit();
}

TEST(ExhaustionDeathTest, Descriptors) {
  if (DAVEVAR_UNDER_VALGRIND()) GTEST_SKIP() << "valgrind keeps descriptors of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(descriptors_child(), testing::ExitedWithCode(0), "");
}

// ---- memory -------------------------------------------------------------------

// Limits the address space to what is mapped now plus `room` bytes.
void limit_address_space(size_t room) {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  const rlimit limit{pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + room, RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &limit);
}

// Takes every byte malloc can still hand out, in ever smaller blocks chained
// through their first word, until give_back(). Then every small size one by
// one: a freed block kept in a per-size cache goes only to a request of its
// own size class, however full the heap.
class ballast {
 public:
  void fill() {
    for (size_t size = size_t{1} << 24; size >= 16; size /= 2) take_all(size);
    for (size_t size = 16; size <= 2048; size += 8) take_all(size);
  }
  void give_back() {
    while (head_ != nullptr) {
      void* next = *static_cast<void**>(head_);
      std::free(head_);
      head_ = next;
    }
  }

 private:
  void take_all(size_t size) {
    while (void* p = std::malloc(size)) {
      *static_cast<void**>(p) = head_;
      head_ = p;
    }
  }

  void* head_ = nullptr;
};

// With no memory left, every call that has a result fails with ENOMEM
// instead of letting std::bad_alloc cross the C interface, and works again
// once memory is back.
[[noreturn]] void memory_child() {
  faults f;
  char path[] = "/tmp/davevar-exhaustion-XXXXXX";
  const int fd = ::mkstemp(path);
  f.check(fd >= 0 && ::write(fd, "0123456789", 10) == 10, "the test file is made");
  ::close(fd);
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  gy_file_opaque* file = gy_file_open(loop, path, file_flag_read);
  f.check(loop != nullptr && file != nullptr, "the loop and file are made");
  const gy_loop_observer observer{nullptr, nullptr, nullptr};
  char bytes[10];
  gy_buf_t buf{bytes, sizeof bytes, nullptr};
  auto done = [](gy_file_opaque*, long long, gy_buf_t*) {};

  limit_address_space(size_t{64} << 20);
  ballast b;
  b.fill();
  struct row {
    const char* call;
    bool (*failed)(gy_loop_opaque*, gy_file_opaque*, const char*, const gy_loop_observer*, gy_buf_t*);
  };
  using file_cb = void (*)(gy_file_opaque*, long long, gy_buf_t*);
  static file_cb callback;
  callback = done;
  const row rows[] = {
      {"gy_async_create", [](gy_loop_opaque* l, gy_file_opaque*, const char*, const gy_loop_observer*,
                             gy_buf_t*) { return gy_async_create(l, [](gy_async_opaque*) {}) == nullptr; }},
      {"gy_timer_create", [](gy_loop_opaque* l, gy_file_opaque*, const char*, const gy_loop_observer*,
                             gy_buf_t*) { return gy_timer_create(l) == nullptr; }},
      {"gy_loop_add_observer", [](gy_loop_opaque* l, gy_file_opaque*, const char*, const gy_loop_observer* o,
                                  gy_buf_t*) { return gy_loop_add_observer(l, o) == nullptr; }},
      {"gy_file_open", [](gy_loop_opaque* l, gy_file_opaque*, const char* p, const gy_loop_observer*,
                          gy_buf_t*) { return gy_file_open(l, p, file_flag_read) == nullptr; }},
      {"gy_file_pread", [](gy_loop_opaque*, gy_file_opaque* file, const char*, const gy_loop_observer*,
                           gy_buf_t* buf) { return gy_file_pread(file, callback, buf, 0) == -1; }},
      {"gy_fiber_create", [](gy_loop_opaque*, gy_file_opaque*, const char*, const gy_loop_observer*,
                             gy_buf_t*) { return gy_fiber_create(loop_serial) == nullptr; }},
  };
  for (const row& r : rows) {
    errno = 0;
    const bool failed = r.failed(loop, file, path, &observer, &buf);
    f.check(failed && errno == ENOMEM, r.call, " fails with ENOMEM");
  }
  b.give_back();
  for (const row& r : rows) {
    f.check(!r.failed(loop, file, path, &observer, &buf), r.call, " works with memory back");
  }
  std::remove(path);
  f.exit();
}

TEST(ExhaustionDeathTest, MemoryForCallsWithAResult) {
  if (DAVEVAR_UNDER_VALGRIND()) GTEST_SKIP() << "valgrind replaces malloc";
#if defined(DAVEVAR_SANITIZED)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(memory_child(), testing::ExitedWithCode(0), "");
}

// Fills the calling process's memory for good: what malloc can hand out
// under a lowered RLIMIT_AS, or under the sanitizers, which reserve more
// address space than any limit, every operator new from now on.
void exhaust_memory() {
#if defined(DAVEVAR_SANITIZED)
  testing_util::fail_allocations = true;
#else
  limit_address_space(size_t{64} << 20);
  static ballast b;
  b.fill();
#endif
}

// A loop of `kind` that has run a task (a fiber loop's worker is up), then
// submits to it with no memory left.
[[noreturn]] void submit_without_memory(int kind) {
  const bool fiber = (kind & (loop_serial | loop_concurrent)) != 0;
  gy_loop_opaque* loop = fiber ? gy_fiber_create(kind) : gy_loop_create(kind);  // an io loop here: never run
  std::atomic<bool> ran{false};
  gy_loop_submit(
      loop, [](void* r) { static_cast<std::atomic<bool>*>(r)->store(true); }, &ran);
  if (fiber) {
    gy_fiber_wait(loop, -1);
  } else if (kind == loop_ui) {
    gy_loop_run_once(loop);
  }
  exhaust_memory();
  for (;;)
    gy_loop_submit(
        loop, [](void*) {}, nullptr);
}

// gy_loop_submit has no result to fail with: when its task cannot be queued
// it says so in plain words and aborts, on every loop kind, rather than
// letting an exception end the process somewhere in C. The line needs no
// memory: one that did would not be written at all.
TEST(ExhaustionDeathTest, MemoryForASubmitAbortsWithALine) {
  if (DAVEVAR_UNDER_VALGRIND()) GTEST_SKIP() << "valgrind replaces malloc";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(DAVEVAR_SANITIZED)
  // A thread loop queues a task in segments of mapped memory, which only the
  // address-space limit takes away: the fiber loops alone, whose tasks come
  // from operator new.
  const int kinds[] = {loop_serial, loop_concurrent};
#else
  const int kinds[] = {loop_ui, loop_io, loop_serial, loop_concurrent};
#endif
  for (const int kind : kinds) {
    EXPECT_EXIT(submit_without_memory(kind), testing::KilledBySignal(SIGABRT),
                "gy_loop_submit: out of memory: the work cannot be queued, aborting")
        << "loop kind " << kind;
  }
}

}  // namespace
