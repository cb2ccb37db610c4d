// SPDX-License-Identifier: MIT
// A burst of tasks on a run-loop loop: growing its queue never holds up
// another submitter, and what the burst took goes back once it has run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <thread>

#include "test_util.h"

namespace {

// While armed, every allocation of a mebibyte or more takes half a second
// (scaled), as a large allocation can when the system is short of memory.
std::atomic<bool> slow_large_allocations{false};

void maybe_slow(size_t size) {
  if (size >= (size_t{1} << 20) && slow_large_allocations.load()) {
    std::this_thread::sleep_for(testing_util::scaled(500));
  }
}

}  // namespace

void* operator new(size_t size) {
  maybe_slow(size);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

void nothing(void*) {}

// One thread bursts tasks into a loop that is not running while another
// submits now and then: none of the latter's submits waits for the queue to
// grow, however slow that growth's allocation is.
TEST(Burst, GrowthHoldsUpNoOtherSubmitter) {
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  std::atomic<bool> done{false};
  slow_large_allocations = true;
  std::thread burst([&] {
    for (long i = 0; i < 2000000 && !done.load(); ++i) gy_loop_submit(loop, nothing, nullptr);
  });
  std::chrono::steady_clock::duration longest{};
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::steady_clock::now();
    gy_loop_submit(loop, nothing, nullptr);
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  burst.join();
  slow_large_allocations = false;
  EXPECT_LT(longest, testing_util::scaled(250)) << "a submit waited for another one's allocation";
  gy_loop_run_once(loop);
  gy_loop_release(loop);
}

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Two million pending tasks take some 48 MiB; once they have run, the loop
// keeps no more than the few segments it holds on to (three mebibytes).
TEST(Burst, MemoryGoesBackOnceTheBurstHasRun) {
  if (DAVEVAR_UNDER_VALGRIND()) GTEST_SKIP() << "memcheck keeps freed memory";
#if defined(DAVEVAR_SANITIZED)
  GTEST_SKIP() << "the sanitizers keep freed memory in quarantine";
#endif
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  gy_loop_run_once(loop);
  const long before = resident_bytes();
  for (int i = 0; i < 2000000; ++i) gy_loop_submit(loop, nothing, nullptr);
  const long burst = resident_bytes() - before;
  EXPECT_GT(burst, 32L << 20);  // the tasks did take memory
  gy_loop_run_once(loop);
  EXPECT_LT(resident_bytes() - before, 6L << 20) << "kept after the burst ran: " << (burst >> 20) << " MiB burst";
  gy_loop_release(loop);
}

}  // namespace
