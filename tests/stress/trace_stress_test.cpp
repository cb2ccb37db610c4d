// SPDX-License-Identifier: MIT
// Tracing under load: fourteen threads post to io loops and fiber loops
// while another thread stops and restarts the trace, so that sessions end
// while every kind of thread is recording. Each file must be whole JSON and
// every task must run once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "davevar_platform.h"
#include "stress_util.h"

namespace {

using stress::sized;
using testing_util::eventually;

std::atomic<long> ran{0};
void count(void*) { ran.fetch_add(1, std::memory_order_relaxed); }

TEST(StressTrace, FourteenPostersWhileSessionsStopAndStart) {
  constexpr int posters = 14;
  const long per_poster = sized(40000, 2000);
  char pattern[] = "/tmp/davevar-trace-stress-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);

  std::vector<std::unique_ptr<stress::io_loop_thread>> hosts;
  for (int i = 0; i < 3; ++i) hosts.push_back(std::make_unique<stress::io_loop_thread>());
  std::vector<gy_loop_opaque*> loops;
  for (auto& h : hosts) loops.push_back(h->loop());
  loops.push_back(gy_fiber_create(loop_serial));
  loops.push_back(gy_fiber_create(loop_concurrent));

  int sessions = 0;
  ASSERT_EQ(gy_trace_start((dir + "/0.json").c_str()), 0);
  // Every loop runs a task inside the first session, however the threads are
  // scheduled: on a small machine the posters may keep the loops from running
  // until the toggler is between two sessions.
  for (gy_loop_opaque* loop : loops) gy_loop_submit(loop, count, nullptr);
  const long total = posters * per_poster + static_cast<long>(loops.size());
  ASSERT_TRUE(eventually([&] { return ran.load() == static_cast<long>(loops.size()); }))
      << ran.load() << " of " << loops.size() << " first tasks ran";
  std::atomic<int> posting{posters};
  std::thread toggler([&] {
    while (posting.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(gy_trace_stop(), 0);
      EXPECT_EQ(gy_trace_start((dir + "/" + std::to_string(++sessions) + ".json").c_str()), 0);
    }
  });
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      for (long i = 0; i < per_poster; ++i) gy_loop_submit(loops[(p + i) % loops.size()], count, nullptr);
      posting.fetch_sub(1);
    });
  }
  for (auto& t : threads) t.join();
  toggler.join();
  EXPECT_TRUE(eventually([&] { return ran.load() == total; })) << ran.load() << " of " << total << " tasks ran";
  ASSERT_EQ(gy_trace_stop(), 0);

  long traced_tasks = 0;
  for (int s = 0; s <= sessions; ++s) {
    SCOPED_TRACE(s);
    std::ifstream in(dir + "/" + std::to_string(s) + ".json");
    const nlohmann::json trace = nlohmann::json::parse(in);
    for (const auto& e : trace["traceEvents"]) traced_tasks += e["ph"] == "X" && e["name"] == "task";
  }
  EXPECT_GT(traced_tasks, 0) << "in " << sessions + 1 << " sessions";
  EXPECT_LE(traced_tasks, total) << "traced tasks of " << total << " run, in " << sessions + 1 << " sessions";

  // A task's run counts in its loop's figures just after it returns.
  const auto counted = [&] {
    unsigned long long n = 0;
    for (gy_loop_opaque* loop : loops) {
      gy_loop_stats s{};
      s.size = sizeof s;
      EXPECT_EQ(gy_loop_get_stats(loop, &s), 0);
      n += s.callbacks[gy_callback_task];
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return counted() == static_cast<unsigned long long>(total); }))
      << counted() << " of " << total << " tasks counted in the loops' figures";
  for (size_t i = hosts.size(); i < loops.size(); ++i) gy_loop_release(loops[i]);
  hosts.clear();
  std::filesystem::remove_all(dir);
}

}  // namespace
