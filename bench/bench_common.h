/* SPDX-License-Identifier: MIT */
// What every benchmark program shares: the command line, the sizes of the
// workloads, the clock, the count checks and the result line that bench/run
// reads.
//
// A program is run as `PROG WORKLOAD [--scale F] [--file PATH]`. It prints one
// line "RESULT <workload> <library> <value> <unit> <cpu ms> <wall ms>" and
// exits 0, or prints
// "FAILED: ..." to standard error and exits 1 when a count does not add up
// (a task, a firing or a byte missing or extra). `PROG --list` prints the
// workloads the program offers. Every size is the full size times the scale,
// so CI can run each workload in milliseconds.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Full sizes; each is multiplied by the scale.
constexpr long long kPostTasks = 1'000'000;  // per producer
constexpr long long kPingpongTrips = 200'000;
constexpr long long kSocketTrips = 100'000;
constexpr long long kAsyncPosts = 1'000'000;  // per producer
constexpr int kAsyncProducers = 4;
constexpr long long kTimersArm = 200'000;
constexpr long long kTimersFire = 100'000;
constexpr long long kPoolTasks = 1'000'000;
constexpr long long kFileBytes = 256ll << 20;
constexpr long long kFileBlock = 64 << 10;
constexpr int kFileInFlight = 16;
constexpr long long kMemoryTasks = 1'000'000;
constexpr long long kStatFiles = 100'000;
constexpr int kStatInFlight = 64;
constexpr long long kCopyBytes = 1ll << 30;
constexpr long long kSparseBytes = 4ll << 30;
constexpr double kIdleSeconds = 10;
constexpr long long kPacedTasks = 3'000;  // one a millisecond
constexpr long long kSpawns = 1'000;
// What spawn starts and hears end, one after another.
constexpr const char* kSpawnProgram = "/bin/true";
constexpr long long kStreamBytes = 1ll << 30;
constexpr long long kStreamChunk = 64 << 10;
constexpr int kStreamInFlight = 4;       // writes of a chunk queued at a time
constexpr long long kRrTrips = 100'000;  // in all, over every connection
constexpr int kRrSize = 64;
// The rows that show growth with the number of threads, timers or handles.
constexpr long long kManyPostTasks = 2'000'000;  // post_14p: in all, split among the producers
constexpr long long kPoolScaleTasks = 400'000;   // pool_*us_*s: in all, split among the submitters
constexpr long long kTimersArmMany = 1'000'000;
constexpr double kSteadySeconds = 2;           // steady_*: posts at a fixed rate for this long
constexpr long long kMemoryHandles = 100'000;  // mem_timer, mem_async
constexpr long long kMemoryWatches = 9'000;    // mem_watch
constexpr int kWatchdogSeconds = 120;

struct options {
  std::string workload;
  double scale = 1.0;
  std::string file;  // file_read: an existing file to read; made (and removed) when empty
};

inline long long scaled(long long full, const options& o, long long floor = 1) {
  return std::max(floor, static_cast<long long>(std::llround(static_cast<double>(full) * o.scale)));
}

[[noreturn]] inline void fail(const char* workload, const std::string& what) {
  std::fprintf(stderr, "FAILED: %s: %s\n", workload, what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Fails the workload unless `got` equals `want`.
inline void check_count(const char* workload, const char* what, long long got, long long want) {
  if (got != want)
    fail(workload, std::string(what) + ": got " + std::to_string(got) + ", want " + std::to_string(want));
}

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User plus system time of the whole process, in seconds.
inline double cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The CPU and wall clocks when the workload began (set by main()), so the
// result line can say what the workload cost beside how long it took: a gain
// bought with a spinning core shows in the CPU time. Both span the whole
// workload, its setup included.
struct workload_start {
  double cpu = 0, wall = 0;
};
inline workload_start& started() {
  static workload_start s;
  return s;
}

inline void report(const char* workload, const char* library, double value, const char* unit) {
  std::printf("RESULT %s %s %.6g %s %.3f %.3f\n", workload, library, value, unit, (cpu_s() - started().cpu) * 1e3,
              (now_s() - started().wall) * 1e3);
  std::fflush(stdout);
}

// Resident set size of this process in bytes.
inline long long rss_bytes() {
  long long pages_total = 0, pages_resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%lld %lld", &pages_total, &pages_resident) != 2) pages_resident = 0;
  std::fclose(f);
  return pages_resident * sysconf(_SC_PAGESIZE);
}

// The cores this process may run on (its affinity, which a container or
// taskset may narrow), for sizing the peers' pools.
inline int cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The producers' start: each says it is ready and spins until the caller
// fires the start, right after reading the clock, so the time counts the
// contended phase and not thread start-up.
class start_line {
 public:
  void ready_and_wait() {
    ready_.fetch_add(1, std::memory_order_acq_rel);
    while (!go_.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  // Waits until `producers` are ready, then starts them; returns the start.
  double start(int producers) {
    while (ready_.load(std::memory_order_acquire) < producers) std::this_thread::yield();
    double t0 = now_s();
    go_.store(true, std::memory_order_release);
    return t0;
  }

 private:
  std::atomic<int> ready_{0};
  std::atomic<bool> go_{false};
};

// ---- Tasks -------------------------------------------------------------------

// The tiny task of the post workloads: counts itself on the loop's thread and
// calls `on_done(context)` when the last one has run.
struct countdown {
  long long ran = 0;
  long long total = 0;
  void (*on_done)(void*) = nullptr;
  void* context = nullptr;
  double finished_at = 0;
};

inline void tiny_task(void* arg) {
  auto* c = static_cast<countdown*>(arg);
  if (++c->ran == c->total) {
    c->finished_at = now_s();
    c->on_done(c->context);
  }
}

// socket_pingpong: one byte goes back and forth over a non-blocking
// socketpair between two loops, each watching its end for readable. Side b
// answers every byte; side a counts the round trips and, at the last, shuts
// its end down, which side b reads as the end of the stream. Each side's
// ready() returns false once that side is done and should stop watching.
struct socket_game {
  int fd[2] = {-1, -1};
  long long trips = 0, total = 0;
  double started_at = 0, finished_at = 0;

  explicit socket_game(long long trips_wanted) : total(trips_wanted) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) != 0)
      fail("socket_pingpong", "socketpair failed");
  }
  ~socket_game() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  socket_game(const socket_game&) = delete;
  socket_game& operator=(const socket_game&) = delete;

  // Side b serves the first byte.
  void serve() {
    started_at = now_s();
    send(fd[1]);
  }
  bool a_ready() {
    char c;
    if (::read(fd[0], &c, 1) != 1) return true;  // nothing after all: wait again
    if (++trips == total) {
      finished_at = now_s();
      ::shutdown(fd[0], SHUT_WR);
      return false;
    }
    send(fd[0]);
    return true;
  }
  bool b_ready() {
    char c;
    const ssize_t n = ::read(fd[1], &c, 1);
    if (n == 0) return false;
    if (n == 1) send(fd[1]);
    return true;
  }
  void report_result(const char* library) const {
    check_count("socket_pingpong", "round trips", trips, total);
    report("socket_pingpong", library, (finished_at - started_at) / static_cast<double>(total) * 1e6, "us");
  }

 private:
  static void send(int fd) {
    if (::write(fd, "x", 1) != 1) fail("socket_pingpong", "write failed");
  }
};

// tcp_stream: kStreamBytes through one loopback TCP connection between two
// threads. The sending side writes chunks of kStreamChunk, keeping
// kStreamInFlight of them queued (a library that queues one write at a time
// writes that many chunks as one), and the receiving side counts what it
// reads; the time runs from the connection's start to the last byte read.
struct stream_count {
  long long total = 0, received = 0, sent = 0;
  std::atomic<double> started_at{0};
  double finished_at = 0;
  std::vector<char> chunk = std::vector<char>(kStreamChunk, 'x');

  explicit stream_count(const options& o) : total(scaled(kStreamBytes / kStreamChunk, o) * kStreamChunk) {}
  // The sender: the size of its next write, 0 once every byte is given.
  long long next_write() {
    if (started_at.load() == 0) started_at = now_s();
    const long long n = std::min<long long>(kStreamChunk, total - sent);
    sent += n;
    return n;
  }
  // The receiver: true at the last byte.
  bool got(long long n) {
    received += n;
    if (received < total) return false;
    finished_at = now_s();
    return true;
  }
  void report_result(const char* library) const {
    check_count("tcp_stream", "bytes received", received, total);
    report("tcp_stream", library, static_cast<double>(total) / (finished_at - started_at.load()) / 1e6, "MB/s");
  }
};

// tcp_rr_1, tcp_rr_64: a request of kRrSize bytes and a response of as many
// over loopback TCP, on 1 or 64 connections at once between a server loop and
// a client loop; each connection sends its next request once the response
// has come. The result is round trips per second; the 50th and 99th
// percentile of one round trip go to standard error.
struct rr_count {
  const char* workload;
  int connections;
  long long per_connection;
  long long done = 0;
  double started_at = 0, finished_at = 0;
  std::vector<double> latencies;
  char request[kRrSize] = {};

  rr_count(const options& o, const char* name, int conns)
      : workload(name), connections(conns), per_connection(std::max(1LL, scaled(kRrTrips, o) / conns)) {
    latencies.reserve(static_cast<size_t>(per_connection * conns));
    std::memset(request, 'q', sizeof request);
  }
  long long total() const { return per_connection * connections; }
  void start() { started_at = now_s(); }
  // A connection's response came `since` its request: true at the last one in all.
  bool answered(double sent_at) {
    const double t = now_s();
    latencies.push_back(t - sent_at);
    if (++done < total()) return false;
    finished_at = t;
    return true;
  }
  void report_result(const char* library) {
    check_count(workload, "round trips", done, total());
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
      return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))] * 1e6;
    };
    std::fprintf(stderr, "%s %s: p50 %.1f us, p99 %.1f us\n", workload, library, at(0.5), at(0.99));
    report(workload, library, static_cast<double>(done) / (finished_at - started_at) / 1e3, "krt/s");
  }
};

// A listening TCP socket on 127.0.0.1 and a port of the kernel's choice.
inline int loopback_listener(sockaddr_in& at, bool nonblocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  at = sockaddr_in{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
    fail("tcp_stream", "cannot listen on 127.0.0.1");
  return fd;
}

// The tiny task of the pool workloads, which may run on several threads.
inline void pool_task(void* arg) { static_cast<std::atomic<long long>*>(arg)->fetch_add(1, std::memory_order_relaxed); }

// The task of the pool_*us_* rows: `work_ns` of busy work (none for 0), then
// a count. The busy wait reads the clock, as a short computation of the host's
// would take its time, so every library's task costs the same.
struct pool_work {
  std::atomic<long long> ran{0};
  long long work_ns = 0;
};

inline void timed_task(void* arg) {
  auto* w = static_cast<pool_work*>(arg);
  if (w->work_ns > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(w->work_ns);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  w->ran.fetch_add(1, std::memory_order_relaxed);
}

// One producer's count of posts made so far, on a cache line of its own. It is
// stored before each post, so a callback run that began after a post sees at
// least that post's count: the sum reaching the total proves no post was lost.
struct alignas(64) post_counter {
  std::atomic<long long> posted{0};
};

// Runs `producers` threads that each call `produce(index)` after a common
// start, joins them and returns the moment of the start.
inline double run_producers(int producers, const std::function<void(int)>& produce) {
  start_line line;
  std::vector<std::thread> threads;
  for (int i = 0; i < producers; ++i)
    threads.emplace_back([&, i] {
      line.ready_and_wait();
      produce(i);
    });
  double t0 = line.start(producers);
  for (auto& t : threads) t.join();
  return t0;
}

// ---- Steady posts ------------------------------------------------------------

// steady_*: one thread posts a task at a fixed rate; each task notes how long
// it waited from its post to its run. The loop's thread's CPU time is taken
// between the first task and the last, as in task_per_ms.
struct steady_run;
struct steady_post {
  steady_run* run = nullptr;
  double sent = 0, latency = 0;
};
struct steady_run {
  std::vector<steady_post> posts;
  long long ran = 0;
  timespec cpu0{}, cpu1{};
  double t0 = 0, t1 = 0;
  void (*on_done)(void*) = nullptr;
  void* context = nullptr;

  steady_run(const options& o, double rate) {
    posts.resize(static_cast<size_t>(scaled(static_cast<long long>(rate * kSteadySeconds), o, 20)));
    for (auto& p : posts) p.run = this;
  }
};

inline void steady_task(void* arg) {
  auto* p = static_cast<steady_post*>(arg);
  const double now = now_s();
  p->latency = now - p->sent;
  steady_run* r = p->run;
  if (r->ran++ == 0) {
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &r->cpu0);
    r->t0 = now;
  }
  if (r->ran == static_cast<long long>(r->posts.size())) {
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &r->cpu1);
    r->t1 = now_s();
    r->on_done(r->context);
  }
}

// Posts every task of `r` at `rate` a second through `post(fn, arg)`, on the
// calling thread. A sleep ends tens of microseconds late, so the thread sleeps
// only to near each moment and spins the rest.
inline void steady_produce(steady_run& r, double rate, const std::function<void(void (*)(void*), void*)>& post) {
  const double period = 1.0 / rate, start = now_s();
  for (size_t i = 0; i < r.posts.size(); ++i) {
    const double due = start + period * static_cast<double>(i);
    for (double left; (left = due - now_s()) > 0;) {
      if (left > 300e-6) std::this_thread::sleep_for(std::chrono::duration<double>(left - 200e-6));
    }
    r.posts[i].sent = now_s();
    post(steady_task, &r.posts[i]);
  }
}

// Prints the three rows of a steady run: NAME_p50 and NAME_p99 (us from post
// to run) and NAME_cpu (the loop's thread's CPU, ms a second).
inline void steady_report(const std::string& name, const char* library, const steady_run& r) {
  check_count(name.c_str(), "tasks run", r.ran, static_cast<long long>(r.posts.size()));
  std::vector<double> waits;
  for (const auto& p : r.posts) waits.push_back(p.latency);
  std::sort(waits.begin(), waits.end());
  const size_t n = waits.size();
  const auto secs = [](const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  report((name + "_p50").c_str(), library, waits[n / 2] * 1e6, "us");
  report((name + "_p99").c_str(), library, waits[std::min(n - 1, n * 99 / 100)] * 1e6, "us");
  report((name + "_cpu").c_str(), library, (secs(r.cpu1) - secs(r.cpu0)) * 1e3 / std::max(r.t1 - r.t0, 1e-9),
         "ms_cpu/s");
}

// ---- Memory per handle ---------------------------------------------------------

// The growth of the resident set while `make(i)` runs for i in [0, n), per
// call: what one handle costs its process, allocator and library included.
inline double rss_per_object(const char* workload, long long n, const std::function<void(long long)>& make) {
  const long long before = rss_bytes();
  for (long long i = 0; i < n; ++i) make(i);
  const long long grown = rss_bytes() - before;
  if (grown <= 0) fail(workload, "the resident set did not grow");
  return static_cast<double>(grown) / static_cast<double>(n);
}

// mem_watch: descriptors that are readable from the start (eventfds holding a
// count), made before the measure so their own cost stays out of it. The
// soft descriptor limit is raised to the hard one for them.
class readable_fds {
 public:
  readable_fds(const char* workload, long long n) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
      r.rlim_cur = r.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &r);
    }
    fds_.reserve(static_cast<size_t>(n));
    for (long long i = 0; i < n; ++i) {
      const int fd = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
      if (fd < 0) fail(workload, "eventfd failed: " + std::string(std::strerror(errno)));
      fds_.push_back(fd);
    }
  }
  ~readable_fds() {
    for (int fd : fds_) ::close(fd);
  }
  readable_fds(const readable_fds&) = delete;
  readable_fds& operator=(const readable_fds&) = delete;
  int operator[](long long i) const { return fds_[static_cast<size_t>(i)]; }
  long long size() const { return static_cast<long long>(fds_.size()); }

 private:
  std::vector<int> fds_;
};

// ---- The file of file_read ------------------------------------------------

// Each 8-byte word holds its own offset, so a block read at the wrong place
// or not at all shows in the words checked at both of its ends.
inline void check_block(const char* workload, const unsigned char* data, long long size, long long pos) {
  if (size < 8) return;
  uint64_t first, last;
  std::memcpy(&first, data, 8);
  std::memcpy(&last, data + size - 8, 8);
  if (first != static_cast<uint64_t>(pos) || last != static_cast<uint64_t>(pos + size - 8))
    fail(workload, "block at " + std::to_string(pos) + " holds the wrong bytes");
}

// The file to read: the caller's (--file), or one written here and removed
// by the destructor. Its size is a multiple of 8.
class read_file {
 public:
  explicit read_file(const options& o) {
    if (!o.file.empty()) {
      path_ = o.file;
    } else {
      const char* dir = std::getenv("TMPDIR");
      path_ = std::string(dir && *dir ? dir : "/tmp") + "/davevar-bench-" + std::to_string(getpid());
      make(path_, scaled(kFileBytes, o, kFileBlock));
      owned_ = true;
    }
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) fail("file_read", "cannot stat " + path_);
    size_ = st.st_size;
    warm();
  }
  ~read_file() {
    if (owned_) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  long long size() const { return size_; }

  static void make(const std::string& path, long long size) {
    size = size / 8 * 8;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail("file_read", "cannot create " + path);
    std::vector<uint64_t> words(kFileBlock / 8);
    for (long long pos = 0; pos < size; pos += kFileBlock) {
      long long n = std::min<long long>(kFileBlock, size - pos);
      for (long long i = 0; i < n / 8; ++i) words[i] = static_cast<uint64_t>(pos + i * 8);
      if (::pwrite(fd, words.data(), n, pos) != n) fail("file_read", "cannot write " + path);
    }
    ::close(fd);
  }

 private:
  // One pass through the page cache, so every library reads warm pages.
  void warm() {
    int fd = ::open(path_.c_str(), O_RDONLY);
    std::vector<char> buf(1 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }

  std::string path_;
  long long size_ = 0;
  bool owned_ = false;
};

// Bookkeeping shared by the asynchronous readers: which block to read next
// and whether every byte arrived exactly once.
struct read_plan {
  long long size = 0;
  long long next = 0;  // offset of the next block to issue
  long long bytes = 0;
  long long blocks_done = 0;
  long long blocks() const { return (size + kFileBlock - 1) / kFileBlock; }
  // Returns the offset of the next block to issue, or -1 when all are issued.
  long long take() {
    if (next >= size) return -1;
    long long pos = next;
    next += kFileBlock;
    return pos;
  }
  long long length(long long pos) const { return std::min<long long>(kFileBlock, size - pos); }
  // Checks one finished read of the block at `pos`.
  void done(const char* workload, long long result, const unsigned char* data, long long pos) {
    if (result != length(pos)) fail(workload, "read at " + std::to_string(pos) + " returned " + std::to_string(result));
    check_block(workload, data, result, pos);
    bytes += result;
    ++blocks_done;
  }
  void verify(const char* workload) const {
    check_count(workload, "bytes read", bytes, size);
    check_count(workload, "blocks read", blocks_done, blocks());
  }
};

// ---- stat_many ---------------------------------------------------------------

// A tree of files for stat_many: up to 1000 in each of as many directories as
// it takes, under $TMPDIR (or /tmp), made once for each count and kept for the
// next runs (making 100k files takes longer than stating them). File i is
// i % 1000 bytes long (a hole), which each stat's result is checked against.
// One walk warms the inodes, so every library stats warm ones.
class stat_tree {
 public:
  explicit stat_tree(const options& o) {
    const long long n = scaled(kStatFiles, o, 1);
    const char* dir = std::getenv("TMPDIR");
    const std::string root = std::string(dir && *dir ? dir : "/tmp") + "/davevar-bench-stat-" + std::to_string(n);
    const std::string done = root + "/complete";
    const bool made = ::access(done.c_str(), F_OK) == 0;
    if (!made) ::mkdir(root.c_str(), 0755);
    for (long long i = 0; i < n; ++i) {
      const std::string sub = root + "/" + std::to_string(i / 1000);
      if (!made && i % 1000 == 0) ::mkdir(sub.c_str(), 0755);
      paths_.push_back(sub + "/" + std::to_string(i));
      if (made) continue;
      const int fd = ::open(paths_.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::ftruncate(fd, size_of(i)) != 0) fail("stat_many", "cannot make " + paths_.back());
      ::close(fd);
    }
    if (!made) ::close(::open(done.c_str(), O_WRONLY | O_CREAT, 0644));
    struct stat st;
    for (const auto& p : paths_) ::stat(p.c_str(), &st);
  }
  const std::vector<std::string>& paths() const { return paths_; }
  long long count() const { return static_cast<long long>(paths_.size()); }
  static long long size_of(long long i) { return i % 1000; }
  // Checks the stat of file i: its result and its size; counts it.
  void done(long long i, long long result, long long size) {
    if (result != 0) fail("stat_many", "stat of " + paths_[i] + " failed");
    if (size != size_of(i)) fail("stat_many", "stat of " + paths_[i] + " gave size " + std::to_string(size));
    ++stated_;
  }
  void verify() const { check_count("stat_many", "files stated", stated_, count()); }

 private:
  std::vector<std::string> paths_;
  long long stated_ = 0;
};

// ---- copy, copy_sparse ---------------------------------------------------------

// A copy made by a program run as a child, `argv` followed by SRC and DST:
// the copy tool (davevar) or cp (sync). SRC is kept under $TMPDIR for the
// next runs: for copy kCopyBytes of data, read once so that it is warm; for
// copy_sparse kSparseBytes of holes with 64 KiB of data at its start, middle
// and end. DST goes beside it and is checked once the child is done: its
// size and bytes must be SRC's, its blocks on disk no more. The result is the
// wall time of the child; the CPU time on the line is the child's.
class copy_run {
 public:
  copy_run(const options& o, const char* workload) : workload_(workload), sparse_(workload_ == "copy_sparse") {
    const long long size = scaled(sparse_ ? kSparseBytes : kCopyBytes, o, 1 << 20) / kFileBlock * kFileBlock;
    const char* dir = std::getenv("TMPDIR");
    src_ = std::string(dir && *dir ? dir : "/tmp") + "/davevar-bench-" + workload_ + "-" + std::to_string(size);
    dst_ = src_ + ".copy-" + std::to_string(::getpid());
    struct stat st;
    if (::stat(src_.c_str(), &st) != 0 || st.st_size != size) make(size);
    warm();
  }
  ~copy_run() { ::unlink(dst_.c_str()); }
  copy_run(const copy_run&) = delete;
  copy_run& operator=(const copy_run&) = delete;

  void run(const char* library, std::vector<std::string> argv) {
    ::unlink(dst_.c_str());
    argv.push_back(src_);
    argv.push_back(dst_);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const double t0 = now_s();
    const pid_t child = ::fork();
    if (child == 0) {
      ::execvp(args[0], args.data());
      std::_Exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) fail(workload_.c_str(), "cannot run " + argv[0]);
    const double wall = now_s() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(workload_.c_str(), argv[0] + " failed");
    check();
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    const double cpu = seconds(children.ru_utime) + seconds(children.ru_stime);
    std::printf("RESULT %s %s %.6g ms %.3f %.3f\n", workload_.c_str(), library, wall * 1e3, cpu * 1e3, wall * 1e3);
    std::fflush(stdout);
  }

 private:
  std::vector<long long> data_at(long long size) const {
    if (!sparse_) return {0};
    return {0, size / 2 / kFileBlock * kFileBlock, size - (64 << 10)};
  }
  void make(long long size) {
    const int fd = ::open(src_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) fail(workload_.c_str(), "cannot make " + src_);
    std::vector<uint64_t> words(kFileBlock / 8);
    for (long long start : data_at(size)) {
      const long long end = sparse_ ? start + (64 << 10) : size;
      for (long long pos = start; pos < end; pos += kFileBlock) {
        for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint64_t>(pos) + i * 8;
        if (::pwrite(fd, words.data(), kFileBlock, pos) != kFileBlock) fail(workload_.c_str(), "cannot write " + src_);
      }
    }
    ::close(fd);
  }
  // The ranges of SRC that hold data.
  std::vector<std::pair<long long, long long>> ranges(long long size) const {
    std::vector<std::pair<long long, long long>> out;
    for (long long pos : data_at(size)) out.emplace_back(pos, sparse_ ? pos + (64 << 10) : size);
    return out;
  }
  // Reads SRC's data once, so that every run copies warm pages.
  void warm() const {
    const int fd = ::open(src_.c_str(), O_RDONLY);
    std::vector<char> block(1 << 20);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) fail(workload_.c_str(), "cannot open " + src_);
    for (const auto& [start, end] : ranges(st.st_size)) {
      for (long long pos = start; pos < end;) {
        const ssize_t got = ::pread(fd, block.data(), std::min<long long>(end - pos, 1 << 20), pos);
        if (got <= 0) break;
        pos += got;
      }
    }
    ::close(fd);
  }
  void check() const {
    struct stat a, b;
    if (::stat(src_.c_str(), &a) != 0 || ::stat(dst_.c_str(), &b) != 0) fail(workload_.c_str(), "no copy");
    if (a.st_size != b.st_size) fail(workload_.c_str(), "the copy's size differs");
    // No more than SRC's (whose count includes its file system's index
    // blocks): a copy that filled the holes takes many more.
    if (b.st_blocks > a.st_blocks) {
      fail(workload_.c_str(),
           "the copy takes " + std::to_string(b.st_blocks) + " blocks, the source " + std::to_string(a.st_blocks));
    }
    const int in = ::open(src_.c_str(), O_RDONLY), out = ::open(dst_.c_str(), O_RDONLY);
    std::vector<char> x(1 << 20), y(1 << 20);
    for (const auto& [start, end] : ranges(a.st_size)) {
      for (long long pos = start; pos < end;) {
        const auto n = static_cast<size_t>(std::min<long long>(end - pos, 1 << 20));
        if (::pread(in, x.data(), n, pos) != static_cast<ssize_t>(n) ||
            ::pread(out, y.data(), n, pos) != static_cast<ssize_t>(n) || std::memcmp(x.data(), y.data(), n) != 0) {
          fail(workload_.c_str(), "the copy differs near byte " + std::to_string(pos));
        }
        pos += static_cast<long long>(n);
      }
    }
    ::close(in);
    ::close(out);
  }

  const std::string workload_;
  const bool sparse_;
  std::string src_, dst_;
};

// ---- The command line -------------------------------------------------------

using workload_fn = std::function<void(const options&)>;

// Parses the command line, runs the named workload of `workloads` and returns
// the exit code.
inline int main(int argc, char** argv, const std::map<std::string, workload_fn>& workloads) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--list") {
      for (auto& [name, fn] : workloads) std::printf("%s\n", name.c_str());
      return 0;
    } else if (a == "--scale" && i + 1 < argc) {
      o.scale = std::atof(argv[++i]);
    } else if (a == "--file" && i + 1 < argc) {
      o.file = argv[++i];
    } else if (o.workload.empty() && a[0] != '-') {
      o.workload = a;
    } else {
      std::fprintf(stderr, "usage: %s --list | WORKLOAD [--scale F] [--file PATH]\n", argv[0]);
      return 2;
    }
  }
  auto it = workloads.find(o.workload);
  if (it == workloads.end() || !(o.scale > 0)) {
    std::fprintf(stderr, "%s: unknown workload '%s' or bad scale (see --list)\n", argv[0], o.workload.c_str());
    return 2;
  }
  // A lost wake-up shows as a hang; end it with a message instead.
  std::thread([name = o.workload] {
    std::this_thread::sleep_for(std::chrono::seconds(kWatchdogSeconds));
    fail(name.c_str(), "did not finish within " + std::to_string(kWatchdogSeconds) + " s");
  }).detach();
  started() = {cpu_s(), now_s()};
  it->second(o);
  return 0;
}

}  // namespace bench
