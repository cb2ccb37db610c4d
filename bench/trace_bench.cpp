// SPDX-License-Identifier: MIT
// What tracing costs: the same callbacks on an io loop with the trace off and
// on (gy_trace_start), per callback.
//
//   trace_bench [--scale F] [--rounds N]
//
// tasks:  N tasks submitted to the calling thread's io loop, then run by
//         gy_loop_run_once: a traced task also takes its submit time, a
//         wrapper and two queue samples, so this is the whole cost of a
//         traced gy_loop_submit.
// timers: N one-shot timers due at once, fired by one gy_loop_run_once: the
//         cost of recording a callback alone.
// Each round runs off, then on; the medians of the rounds are printed with
// CPU time (user+sys) beside wall time, in ns per callback. The file of each
// traced round is written after the timing stops, into $TMPDIR.
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_common.h"
#include "davevar.h"
#include "davevar_platform.h"

namespace {

struct cost {
  double wall_ns;
  double cpu_ns;
};

double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long long ran = 0;
void count_task(void*) { ++ran; }
void count_timer(gy_timer_opaque*) { ++ran; }

template <class Work>
cost measure(long long n, Work work) {
  ran = 0;
  const double wall = bench::now_s();
  const double cpu = cpu_s();
  work();
  const cost c{(bench::now_s() - wall) * 1e9 / static_cast<double>(n), (cpu_s() - cpu) * 1e9 / static_cast<double>(n)};
  if (ran != n) bench::fail("trace_bench", "ran " + std::to_string(ran) + " of " + std::to_string(n));
  return c;
}

cost tasks(gy_loop_opaque* loop, long long n) {
  return measure(n, [&] {
    for (long long i = 0; i < n; ++i) gy_loop_submit(loop, count_task, nullptr);
    while (ran < n) gy_loop_run_once(loop);
  });
}

cost timers(gy_loop_opaque* loop, long long n) {
  std::vector<gy_timer_opaque*> all(static_cast<size_t>(n));
  for (auto& t : all) t = gy_timer_create(loop);
  for (auto* t : all) gy_timer_start(t, count_timer, 1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // every timer is due
  const cost c = measure(n, [&] {
    while (ran < n) gy_loop_run_once(loop);
  });
  for (auto* t : all) gy_timer_free(t);
  return c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--scale") scale = std::atof(argv[i + 1]);
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp ? tmp : "/tmp") + "/davevar-trace-bench.json";
  const long long n_tasks = std::max(1000LL, static_cast<long long>(1'000'000 * scale));
  const long long n_timers = std::max(1000LL, static_cast<long long>(100'000 * scale));
  gy_loop_opaque* loop = gy_loop_create(loop_io);

  struct workload {
    const char* name;
    long long n;
    cost (*run)(gy_loop_opaque*, long long);
  };
  const workload workloads[] = {{"tasks", n_tasks, tasks}, {"timers", n_timers, timers}};
  std::printf("%-7s %12s %12s %12s %12s %12s\n", "", "off wall", "on wall", "traced +", "off cpu", "on cpu");
  for (const workload& w : workloads) {
    std::vector<double> off_wall, on_wall, off_cpu, on_cpu;
    for (int r = 0; r < rounds; ++r) {
      const cost off = w.run(loop, w.n);
      if (gy_trace_start(path.c_str()) != 0) bench::fail("trace_bench", "gy_trace_start failed");
      const cost on = w.run(loop, w.n);
      if (gy_trace_stop() != 0) bench::fail("trace_bench", "gy_trace_stop failed");
      off_wall.push_back(off.wall_ns);
      on_wall.push_back(on.wall_ns);
      off_cpu.push_back(off.cpu_ns);
      on_cpu.push_back(on.cpu_ns);
    }
    std::printf("%-7s %9.1f ns %9.1f ns %9.1f ns %9.1f ns %9.1f ns\n", w.name, median(off_wall), median(on_wall),
                median(on_wall) - median(off_wall), median(off_cpu), median(on_cpu));
  }
  std::remove(path.c_str());
  gy_loop_release(loop);
  return 0;
}
