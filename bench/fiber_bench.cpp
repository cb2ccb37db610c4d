// SPDX-License-Identifier: MIT
// Tiny tasks through fiber loops beside Boost.Asio's thread_pool (and a strand
// on it for the serial case), posted from 1 and from 4 threads.
//
//   fiber_bench [--scale F] [--rounds N] [--only SUBSTRING]
//
// Each case posts 1M tasks in all (times the scale), split among the posting
// threads, and times from the common start until every task has run: the
// fiber loop is waited for with gy_fiber_wait(loop, -1), the asio pool by its
// last task waking the timer. Rounds alternate the libraries; the medians are
// printed as RESULT lines (M tasks/s) with davevar's ratio to asio.
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>

#include "bench_common.h"
#include "davevar.h"

namespace {

namespace asio = boost::asio;
using bench::now_s;

// The shared tiny task: counts itself; serial cases also check for overlap.
struct tally {
  std::atomic<long long> ran{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  long long total = 0;
  bool serial = false;
  // Used by the asio cases only: the last task wakes the timing thread.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;

  void run() {
    if (serial && inside.fetch_add(1, std::memory_order_relaxed) != 0) overlapped = true;
    const long long n = ran.fetch_add(1, std::memory_order_relaxed) + 1;
    if (serial) inside.fetch_sub(1, std::memory_order_relaxed);
    if (n == total) {
      std::lock_guard lock(mutex);
      finished = true;
      done.notify_all();
    }
  }
  void wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return finished; });
  }
  static void task(void* self) { static_cast<tally*>(self)->run(); }
};

void check(const char* name, tally& t) {
  bench::check_count(name, "tasks run", t.ran.load(), t.total);
  if (t.overlapped) bench::fail(name, "two serial tasks overlapped");
}

double davevar_case(const char* name, int flags, int posters, long long total) {
  gy_loop_opaque* loop = gy_fiber_create(flags);
  tally t;
  t.total = total;
  t.serial = flags & loop_serial;
  const long long each = total / posters;
  const double t0 = bench::run_producers(posters, [&](int) {
    for (long long i = 0; i < each; ++i) gy_loop_submit(loop, tally::task, &t);
  });
  gy_fiber_wait(loop, -1);
  const double elapsed = now_s() - t0;
  check(name, t);
  gy_loop_release(loop);
  return total / elapsed / 1e6;
}

template <class Executor>
double asio_case(const char* name, Executor executor, bool serial, int posters, long long total) {
  tally t;
  t.total = total;
  t.serial = serial;
  const long long each = total / posters;
  const double t0 = bench::run_producers(posters, [&](int) {
    for (long long i = 0; i < each; ++i) asio::post(executor, [&t] { t.run(); });
  });
  t.wait();
  const double elapsed = now_s() - t0;
  check(name, t);
  return total / elapsed / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0;
  int rounds = 5;
  std::string only;
  bool usage = argc % 2 == 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--scale") {
      scale = std::atof(argv[i + 1]);
    } else if (a == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (a == "--only") {
      only = argv[i + 1];
    } else {
      usage = true;
    }
  }
  if (usage || !(scale > 0) || rounds < 1) {
    std::fprintf(stderr, "usage: %s [--scale F] [--rounds N] [--only SUBSTRING]\n", argv[0]);
    return 2;
  }
  const long long total = std::max(4ll, static_cast<long long>(1e6 * scale)) / 4 * 4;

  asio::thread_pool pool(bench::cores());
  for (const bool serial : {false, true}) {
    for (const int posters : {1, 4}) {
      const std::string name =
          std::string(serial ? "fiber_serial_" : "fiber_concurrent_") + std::to_string(posters) + "p";
      if (name.find(only) == std::string::npos) continue;
      std::vector<double> ours, theirs;
      for (int r = 0; r < rounds; ++r) {
        ours.push_back(davevar_case(name.c_str(), serial ? loop_serial : loop_concurrent, posters, total));
        if (serial) {
          theirs.push_back(asio_case(name.c_str(), asio::make_strand(pool), true, posters, total));
        } else {
          theirs.push_back(asio_case(name.c_str(), pool.get_executor(), false, posters, total));
        }
      }
      const double a = median(ours), b = median(theirs);
      bench::report(name.c_str(), "davevar", a, "Mtasks/s");
      bench::report(name.c_str(), "asio", b, "Mtasks/s");
      std::printf("  %s: davevar/asio throughput %.2fx\n", name.c_str(), a / b);
    }
  }
  pool.join();
  return 0;
}
