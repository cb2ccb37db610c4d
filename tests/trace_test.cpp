// SPDX-License-Identifier: MIT
// The trace file (gy_trace_start / gy_trace_stop) and the loop figures
// (gy_loop_get_stats): what a traced run writes, read back with a JSON
// parser, against what the callbacks saw themselves.
#include "platform/trace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/gy_loop.h"
#include "davevar.h"
#include "davevar_platform.h"
#include "stress/stress_util.h"
#include "test_util.h"

namespace {

using json = nlohmann::json;
using testing_util::eventually;

long this_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

using testing_util::temp_dir;

json read_trace(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);  // throws, failing the test, on anything but whole JSON
}

std::string loop_name(gy_loop_opaque* loop) {
  static const char* const kinds[] = {"ui", "io", "serial", "concurrent"};
  const gyre::dispatcher& d = gyre::gy_loop::from(loop)->dispatcher();
  return std::string(kinds[static_cast<int>(d.trace_kind())]) + " loop " + std::to_string(d.id());
}

// The complete events of `loop` in a trace, by callback kind.
std::map<std::string, std::vector<json>> callbacks_of(const json& trace, const std::string& loop) {
  std::map<std::string, std::vector<json>> by_kind;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == "X" && e["args"]["loop"] == loop) by_kind[e["name"].get<std::string>()].push_back(e);
  }
  return by_kind;
}

gy_loop_stats stats_of(gy_loop_opaque* loop) {
  gy_loop_stats s{};
  s.size = sizeof s;
  EXPECT_EQ(gy_loop_get_stats(loop, &s), 0);
  return s;
}

// ---- A traced run of every callback kind ---------------------------------------

constexpr int tasks = 40;
constexpr int firings = 3;
constexpr int async_runs = 3;
constexpr int reads = 2;
constexpr int fs_ops = 2;
constexpr auto long_task = std::chrono::milliseconds(3);

// What the callbacks saw: how many ran, on which threads.
struct tally {
  std::atomic<int> task{0}, timer{0}, async{0}, file{0}, fs{0}, read{0}, write{0}, connection{0};
  std::mutex mutex;
  std::map<std::string, std::set<long>> threads;  // by kind

  void reset() {
    task = timer = async = file = fs = read = write = connection = 0;
    threads.clear();
  }
  void ran(const char* kind, std::atomic<int>& count) {
    {
      std::lock_guard lock(mutex);
      threads[kind].insert(this_tid());
    }
    count.fetch_add(1);
  }
};
tally seen;

void on_task(void* arg) {
  if (arg != nullptr) std::this_thread::sleep_for(long_task);
  seen.ran("task", seen.task);
}
void on_timer(gy_timer_opaque* timer) {
  if (seen.timer.load() + 1 == firings) gy_timer_stop(timer);
  seen.ran("timer", seen.timer);
}
void on_async(gy_async_opaque*) { seen.ran("async", seen.async); }
void on_read(gy_file_opaque*, long long result, gy_buf_t*) {
  EXPECT_EQ(result, 64);
  seen.ran("file", seen.file);
}
void on_fs(gy_fs_req* req) {
  EXPECT_EQ(req->result, 0);
  seen.ran("fs", seen.fs);
}

void on_stream_read(gy_stream_opaque*, long long n, const gy_buf_t*) {
  EXPECT_EQ(n, 1);
  seen.ran("read", seen.read);
}
void on_stream_written(gy_stream_opaque*, long long result, void*) {
  EXPECT_EQ(result, 1);
  seen.ran("write", seen.write);
}
void on_connected(gy_stream_opaque*, long long result, void*) {
  EXPECT_EQ(result, 0);
  seen.ran("connection", seen.connection);
}
void on_connection(gy_listener_opaque*, gy_stream_opaque* s, void* accepted) {
  *static_cast<gy_stream_opaque**>(accepted) = s;
  seen.ran("connection", seen.connection);
}

enum class host { io_thread, serial_fiber, concurrent_fiber };

class TracedRun : public testing::TestWithParam<host> {};

TEST_P(TracedRun, WritesOneCompleteEventPerCallbackOnItsThreadAndTheFiguresAgree) {
  seen.reset();
  temp_dir dir;
  const std::string data = dir.path("data");
  {
    std::ofstream out(data);
    out << std::string(4096, 'x');
  }
  std::unique_ptr<stress::io_loop_thread> thread;
  gy_loop_opaque* loop;
  if (GetParam() == host::io_thread) {
    thread = std::make_unique<stress::io_loop_thread>();
    loop = thread->loop();
    gy_loop_add_ref(loop);
  } else {
    loop = gy_fiber_create(GetParam() == host::serial_fiber ? loop_serial : loop_concurrent);
  }
  const std::string name = loop_name(loop);
  ASSERT_EQ(gy_trace_start(dir.path("run.json").c_str()), 0);

  for (int i = 0; i < tasks; ++i) gy_loop_submit(loop, on_task, i == 0 ? &seen : nullptr);
  gy_timer_opaque* timer = gy_timer_create(loop);
  gy_timer_start(timer, on_timer, 1, 1);
  gy_async_opaque* async = gy_async_create(loop, on_async);
  for (int i = 1; i <= async_runs; ++i) {
    gy_async_post(async);
    ASSERT_TRUE(eventually([&] { return seen.async.load() == i; }));
  }
  gy_file_opaque* file = gy_file_open(loop, data.c_str(), file_flag_read);
  ASSERT_NE(file, nullptr);
  char bytes[reads][64];
  for (int i = 0; i < reads; ++i) {
    gy_buf_t buf{bytes[i], sizeof bytes[i], nullptr};
    // A positioned read of cached bytes is made by the call itself; one at
    // the file's offset goes to a worker, so the pool runs and is counted.
    ASSERT_EQ(i == 0 ? gy_file_pread(file, on_read, &buf, 0) : gy_file_read(file, on_read, &buf), 0);
  }
  gy_fs_req stats_of_data[fs_ops] = {};
  for (gy_fs_req& r : stats_of_data) ASSERT_EQ(gy_fs_stat(loop, &r, data.c_str(), on_fs), 0);
  // A byte through a pipe's two streams, and a connection to a listener.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  gy_stream_opaque* in = gy_stream_open_fd(loop, fds[0]);
  gy_stream_opaque* out = gy_stream_open_fd(loop, fds[1]);
  ASSERT_EQ(gy_stream_read_start(in, nullptr, on_stream_read), 0);
  const gy_buf_t byte{const_cast<char*>("x"), 1, nullptr};
  ASSERT_EQ(gy_stream_write(out, &byte, 1, on_stream_written, nullptr), 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  gy_listener_opaque* listener = gy_listener_create(loop, reinterpret_cast<sockaddr*>(&at), sizeof at, 0);
  ASSERT_NE(listener, nullptr);
  gy_stream_opaque* accepted = nullptr;
  ASSERT_EQ(gy_listener_start(listener, on_connection, &accepted), 0);
  size_t at_size = sizeof at;
  gy_listener_address(listener, reinterpret_cast<sockaddr*>(&at), &at_size);
  gy_stream_opaque* client =
      gy_stream_connect(loop, reinterpret_cast<sockaddr*>(&at), sizeof at, 0, on_connected, nullptr);
  // A callback is in the trace once the figures count it.
  const unsigned long long expected[] = {tasks, async_runs, firings, reads, 0, 0, 2, 1};
  ASSERT_TRUE(eventually([&] {
    const gy_loop_stats s = stats_of(loop);
    return std::equal(std::begin(expected), std::end(expected), s.callbacks) && s.later_callbacks[0] == 1 &&
           s.later_callbacks[gy_callback_fs - 8] == fs_ops;
  }));
  const gy_loop_stats stats = stats_of(loop);
  ASSERT_EQ(gy_trace_stop(), 0);
  gy_stream_free(client);
  gy_stream_free(accepted);
  gy_listener_free(listener);
  gy_stream_free(in);
  gy_stream_free(out);

  EXPECT_EQ(seen.task.load(), tasks);
  EXPECT_EQ(seen.timer.load(), firings);
  EXPECT_EQ(seen.file.load(), reads);
  EXPECT_EQ(seen.fs.load(), fs_ops);
  EXPECT_EQ(stats.size, sizeof stats);
  EXPECT_GE(stats.longest_callback_ns, static_cast<unsigned long long>(long_task.count()) * 1'000'000);
  EXPECT_GE(stats.busy_ns, stats.longest_callback_ns);
  // Overlapping callbacks of a concurrent loop may add up to more than its
  // life (slow hosts such as valgrind, which runs one thread at a time, do
  // it), and idle time is then 0 as documented.
  if (GetParam() != host::concurrent_fiber) {
    EXPECT_GT(stats.idle_ns, 0u);
  }
  EXPECT_GT(stats.longest_wait_ns, 0u);

  const json trace = read_trace(dir.path("run.json"));
  std::map<long, std::string> thread_names;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == "M" && e["name"] == "thread_name") thread_names[e["tid"]] = e["args"]["name"];
  }
  auto by_kind = callbacks_of(trace, name);
  const std::pair<const char*, int> kinds[] = {{"task", tasks}, {"timer", firings}, {"async", async_runs},
                                               {"file", reads}, {"fs", fs_ops},     {"connection", 2},
                                               {"read", 1},     {"write", 1}};
  for (const auto& [kind, count] : kinds) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(by_kind[kind].size(), static_cast<size_t>(count));
    for (const json& e : by_kind[kind]) {
      const long tid = e["tid"];
      EXPECT_TRUE(seen.threads[kind].count(tid)) << "an event on a thread that ran no such callback";
      if (GetParam() == host::io_thread) {
        EXPECT_EQ(thread_names[tid], name);
      } else {
        EXPECT_EQ(thread_names[tid].rfind("worker ", 0), 0u) << thread_names[tid];
      }
      EXPECT_GE(e["dur"].get<double>(), 0);
      EXPECT_EQ(e["args"].contains("wait_us"), std::string(kind) == "task");
    }
  }
  double longest_task_us = 0;
  for (const json& e : by_kind["task"]) longest_task_us = std::max(longest_task_us, e["dur"].get<double>());
  EXPECT_GE(longest_task_us, static_cast<double>(long_task.count()) * 1000);

  // Each read is one slice from its start to its completion; the queue and
  // the pool have their counters.
  std::map<std::string, double> begun;
  int ended = 0;
  bool queue_counter = false, pool_counter = false;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == "b" && e["cat"] == "file" && e["args"]["loop"] == name) begun[e["id"]] = e["ts"];
    if (e["ph"] == "e" && e["cat"] == "file" && begun.count(e["id"])) {
      EXPECT_GE(e["ts"].get<double>(), begun[e["id"]]);
      ++ended;
    }
    if (e["ph"] == "C" && e["name"] == "queue " + name) {
      queue_counter = true;
      EXPECT_GE(e["args"]["tasks"].get<long>(), 0);
    }
    if (e["ph"] == "C" && e["name"] == "pool threads") pool_counter = e["args"]["threads"].get<int>() > 0;
  }
  EXPECT_EQ(begun.size(), static_cast<size_t>(reads));
  EXPECT_EQ(ended, reads);
  EXPECT_TRUE(queue_counter);
  EXPECT_TRUE(pool_counter);
  EXPECT_EQ(trace["otherData"]["dropped_events"], 0);

  gy_file_close(file);
  gy_async_free(async);
  gy_timer_free(timer);
  if (GetParam() != host::io_thread) gy_fiber_wait(loop, -1);
  gy_loop_release(loop);
}

std::string host_name(const testing::TestParamInfo<host>& info) {
  static const char* const names[] = {"io_thread", "serial_fiber", "concurrent_fiber"};
  return names[static_cast<int>(info.param)];
}
INSTANTIATE_TEST_SUITE_P(Hosts, TracedRun, testing::Values(host::io_thread, host::serial_fiber, host::concurrent_fiber),
                         host_name);

// ---- Rings, sessions and refusals -----------------------------------------------

void nothing(void*) {}

// Posts `n` tasks to the calling thread's io loop and runs them.
void post_and_run(gy_loop_opaque* loop, int n) {
  const unsigned long long until = stats_of(loop).callbacks[gy_callback_task] + static_cast<unsigned long long>(n);
  for (int i = 0; i < n; ++i) gy_loop_submit(loop, nothing, nullptr);
  while (stats_of(loop).callbacks[gy_callback_task] < until) gy_loop_run_once(loop);
}

TEST(Trace, AFullRingKeepsItsNewestEventsAndCountsTheDropped) {
  temp_dir dir;
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  ASSERT_EQ(gy_trace_start(dir.path("wrapped.json").c_str()), 0);
  // Each task is three events of this thread: a queue sample at its submit,
  // then one at its run and its complete event. The ring keeps the newest:
  // runs of the later half, a queue sample and a complete event each.
  const int n = static_cast<int>(gyre::platform::trace::ring_slots);
  post_and_run(loop, n);
  ASSERT_EQ(gy_trace_stop(), 0);

  const json trace = read_trace(dir.path("wrapped.json"));
  const std::string tid = std::to_string(this_tid());
  size_t kept = 0;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] != "M" && e["tid"] == this_tid()) ++kept;
  }
  EXPECT_EQ(kept, gyre::platform::trace::ring_events);
  EXPECT_EQ(trace["otherData"]["dropped_events_by_thread"][tid], 3 * n - kept);
  EXPECT_GE(trace["otherData"]["dropped_events"].get<size_t>(), 3 * n - kept);
  EXPECT_EQ(callbacks_of(trace, loop_name(loop))["task"].size(), (kept + 1) / 2);  // the newest is a run's
  EXPECT_EQ(stats_of(loop).callbacks[gy_callback_task], static_cast<unsigned long long>(n));
  gy_loop_release(loop);
}

TEST(Trace, EachSessionWritesAFileOfItsOwn) {
  temp_dir dir;
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  const std::pair<std::string, int> sessions[] = {{"first.json", 5}, {"second.json", 7}};
  for (const auto& [file, n] : sessions) {
    ASSERT_EQ(gy_trace_start(dir.path(file).c_str()), 0);
    post_and_run(loop, n);
    ASSERT_EQ(gy_trace_stop(), 0);
  }
  post_and_run(loop, 8);  // untraced: no file gains anything
  for (const auto& [file, n] : sessions) {
    SCOPED_TRACE(file);
    EXPECT_EQ(callbacks_of(read_trace(dir.path(file)), loop_name(loop))["task"].size(), static_cast<size_t>(n));
  }
  EXPECT_EQ(stats_of(loop).callbacks[gy_callback_task], 20u);
  gy_loop_release(loop);
}

// Datagrams and resolutions are callbacks of their own kinds in the trace.
TEST(Trace, NamesDatagramAndResolveCallbacks) {
  temp_dir dir;
  gy_loop_opaque* loop = gy_fiber_create(loop_serial);
  ASSERT_EQ(gy_trace_start(dir.path("net.json").c_str()), 0);
  std::atomic<int> done{0};
  gy_resolve_opaque* resolve = gy_resolve_host(
      loop, "127.0.0.1", nullptr, nullptr,
      [](gy_resolve_opaque*, int, const addrinfo*, void* d) { static_cast<std::atomic<int>*>(d)->fetch_add(1); },
      &done);
  gy_udp_opaque* udp = gy_udp_create(loop, AF_INET);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // discard: nobody needs to listen
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  gy_buf_t buf{const_cast<char*>("x"), 1, nullptr};
  ASSERT_EQ(gy_udp_send(
                udp, &buf, 1, reinterpret_cast<sockaddr*>(&to), sizeof to,
                [](gy_udp_opaque*, long long, void* d) { static_cast<std::atomic<int>*>(d)->fetch_add(1); }, &done),
            0);
  // The figures, not the callbacks' own count: a callback is in the trace
  // once it has returned, and the figures count it only then.
  ASSERT_TRUE(eventually([&] {
    const gy_loop_stats s = stats_of(loop);
    return s.later_callbacks[gy_callback_resolve - 8] == 1 && s.later_callbacks[gy_callback_datagram - 8] == 1;
  }));
  EXPECT_EQ(done.load(), 2);
  ASSERT_EQ(gy_trace_stop(), 0);
  gy_udp_free(udp);
  gy_resolve_free(resolve);
  auto by_kind = callbacks_of(read_trace(dir.path("net.json")), loop_name(loop));
  EXPECT_EQ(by_kind["resolve"].size(), 1u);
  EXPECT_EQ(by_kind["datagram"].size(), 1u);
  gy_loop_release(loop);
}

TEST(Trace, NamesTheCallbacksOfChildProcessesAndChangeEvents) {
  if (!testing_util::pidfds_work()) GTEST_SKIP() << "no pidfd_open here";
  temp_dir dir;
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  ASSERT_EQ(gy_trace_start(dir.path("kinds.json").c_str()), 0);
  std::atomic<int> calls{0};
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  gy_process_options o{};
  o.size = sizeof o;
  o.file = argv[0];
  o.argv = argv;
  gy_process_opaque* p = gy_process_spawn(
      loop, &o, [](gy_process_opaque*, int, int, void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &calls);
  ASSERT_NE(p, nullptr);
  gy_fs_event_opaque* w = gy_fs_event_create(loop, dir.path("").c_str());
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(gy_fs_event_start(
                w,
                [](gy_fs_event_opaque*, int, const char*, const char*, void* c) {
                  static_cast<std::atomic<int>*>(c)->fetch_add(1);
                },
                &calls),
            0);
  std::ofstream(dir.path("made")) << "x";
  const auto deadline = std::chrono::steady_clock::now() + testing_util::scaled(10000);
  while (calls < 3 && std::chrono::steady_clock::now() < deadline) gy_loop_run_once(loop);
  gy_fs_event_free(w);
  gy_process_free(p);
  ASSERT_EQ(gy_trace_stop(), 0);
  auto by_kind = callbacks_of(read_trace(dir.path("kinds.json")), loop_name(loop));
  EXPECT_EQ(by_kind["process"].size(), 1u);
  EXPECT_GE(by_kind["fs_event"].size(), 2u);  // made, written (and closed)
  EXPECT_EQ(by_kind.count("callback"), 0u) << "a kind the trace has no name for";
  gy_loop_release(loop);
}

TEST(Trace, AForkedChildLeavesTheParentsFileAlone) {
  if (DAVEVAR_UNDER_VALGRIND()) GTEST_SKIP() << "memcheck reports the child's copy of the parent's threads";
  temp_dir dir;
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  ASSERT_EQ(gy_trace_start(dir.path("parent.json").c_str()), 0);
  post_and_run(loop, 2);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // exit(3), not _exit: the child runs the exit handlers a host's child would.
    std::exit(gy_trace_stop() == -1 && errno == EINVAL ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child found the parent's trace on";
  post_and_run(loop, 3);
  ASSERT_EQ(gy_trace_stop(), 0);
  EXPECT_EQ(callbacks_of(read_trace(dir.path("parent.json")), loop_name(loop))["task"].size(), 5u);
  gy_loop_release(loop);
}

// A fork while another thread writes the trace: the child must not inherit
// the session's lock held, or its trace calls (and its exit, which ends a
// session on) would wait for a writer that is not there. The writer is held
// up by a FIFO that is read only later.
TEST(Trace, AChildForkedWhileTheParentWritesItsTraceIsNotHeldUp) {
  if (DAVEVAR_UNDER_VALGRIND()) GTEST_SKIP() << "memcheck reports the child's copy of the parent's threads";
  temp_dir dir;
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  ASSERT_EQ(gy_trace_start(fifo.c_str()), 0);
  post_and_run(loop, 2000);  // far more than the FIFO holds
  std::thread writer([] { EXPECT_EQ(gy_trace_stop(), 0); });
  std::this_thread::sleep_for(testing_util::scaled(100));  // the writer is blocked in write(2)
  std::thread drain([reader] {
    std::this_thread::sleep_for(testing_util::scaled(100));
    ::fcntl(reader, F_SETFL, 0);
    char buf[1 << 16];
    while (::read(reader, buf, sizeof buf) > 0) {
    }
  });
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::alarm(static_cast<unsigned>(testing_util::scaled(10000).count() / 1000));  // a hang ends the child
    // Straight to the kernel: ThreadSanitizer's _exit would report the
    // parent's threads that the child copied unjoined.
    ::syscall(SYS_exit_group, gy_trace_stop() == -1 && errno == EINVAL ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child was held up: " << status;
  writer.join();
  drain.join();
  ::close(reader);
  gy_loop_release(loop);
}

// The program's name goes into the file: one with a byte that is not UTF-8
// (another encoding's) must still give a file that JSON readers take. This
// program runs a copy of itself under such a name, which writes the trace.
TEST(Trace, AProgramNameThatIsNotUtf8StillGivesJson) {
  if (const char* out = std::getenv("DAVEVAR_TEST_TRACE_TO")) {  // the copy
    gy_loop_opaque* loop = gy_loop_create(loop_io);
    ASSERT_EQ(gy_trace_start(out), 0);
    post_and_run(loop, 2);
    ASSERT_EQ(gy_trace_stop(), 0);
    gy_loop_release(loop);
    return;
  }
  temp_dir dir;
  std::string copy = dir.path("trace\xff.test");
  std::filesystem::copy_file("/proc/self/exe", copy);
  ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
  const std::string out = dir.path("named.json");
  std::vector<std::string> env{"DAVEVAR_TEST_TRACE_TO=" + out};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=Trace.AProgramNameThatIsNotUtf8StillGivesJson";
  char* argv[] = {copy.data(), filter.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const json trace = read_trace(out);
  EXPECT_EQ(trace["traceEvents"][0]["args"]["name"], "trace\xef\xbf\xbd.test");  // U+FFFD in its place
}

TEST(Trace, RefusalsLeaveTheLoopsAlone) {
  temp_dir dir;
  std::filesystem::create_directory(dir.path("a-directory"));
  const std::string missing_dir = dir.path("missing/trace.json");
  const std::string directory = dir.path("a-directory");
  const std::string unread_fifo = dir.path("fifo");  // no reader: waiting for one would hold the caller up
  ASSERT_EQ(::mkfifo(unread_fifo.c_str(), 0600), 0);
  const struct {
    const char* path;
    int error;
  } cases[] = {
      {missing_dir.c_str(), ENOENT}, {directory.c_str(), EISDIR}, {unread_fifo.c_str(), ENXIO}, {nullptr, EINVAL}};
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  errno = 0;
  EXPECT_EQ(gy_trace_stop(), -1) << "no trace is on";
  EXPECT_EQ(errno, EINVAL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "null");
    errno = 0;
    EXPECT_EQ(gy_trace_start(c.path), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_FALSE(gyre::platform::trace::enabled());
    post_and_run(loop, 3);
  }
  // A second start while a trace is on is refused; the first goes on.
  ASSERT_EQ(gy_trace_start(dir.path("on.json").c_str()), 0);
  errno = 0;
  EXPECT_EQ(gy_trace_start(dir.path("other.json").c_str()), -1);
  EXPECT_EQ(errno, EBUSY);
  post_and_run(loop, 3);
  ASSERT_EQ(gy_trace_stop(), 0);
  EXPECT_EQ(callbacks_of(read_trace(dir.path("on.json")), loop_name(loop))["task"].size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir.path("other.json")));
  gy_loop_release(loop);
}

// A concurrent fiber loop keeps its figures apart for each of its workers;
// a read adds them all up. Tasks that keep a worker busy for a while spread
// over several workers, and every one of them counts, with its time.
TEST(LoopStats, AConcurrentFiberLoopCountsTheCallbacksOfEveryWorker) {
  constexpr int tasks = 200;
  static constexpr auto busy = std::chrono::microseconds(200);
  struct seen {
    std::mutex mutex;
    std::set<long> threads;
  } s;
  gy_loop_opaque* loop = gy_fiber_create(loop_concurrent);
  for (int i = 0; i < tasks; ++i) {
    gy_loop_submit(
        loop,
        [](void* arg) {
          const auto until = std::chrono::steady_clock::now() + busy;
          while (std::chrono::steady_clock::now() < until) {
          }
          auto* s = static_cast<seen*>(arg);
          std::lock_guard lock(s->mutex);
          s->threads.insert(this_tid());
        },
        &s);
  }
  gy_fiber_wait(loop, -1);
  // A task counts just after it returns, which may be after the wait.
  EXPECT_TRUE(eventually([&] { return stats_of(loop).callbacks[gy_callback_task] == tasks; }))
      << stats_of(loop).callbacks[gy_callback_task] << " counted, on " << s.threads.size() << " workers";
  const gy_loop_stats stats = stats_of(loop);
  const auto held = static_cast<unsigned long long>(std::chrono::nanoseconds(busy).count());
  EXPECT_GE(stats.busy_ns, tasks * held);
  EXPECT_GE(stats.longest_callback_ns, held);
  gy_loop_release(loop);
}

// A loop's busy time is its callbacks' own: neither the wait between two
// batches of tasks nor the time of a task object's own callback counts again
// for the task after it, untraced as when tracing.
TEST(LoopStats, BusyTimeIsTheCallbacksOwn) {
  static constexpr auto hold = std::chrono::milliseconds(100);
  const auto held = static_cast<unsigned long long>(std::chrono::nanoseconds(hold).count());
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  ASSERT_NE(loop, nullptr);
  const auto quick = [](void*) {};
  gy_loop_submit(loop, quick, nullptr);
  gy_loop_run_once(loop);
  std::this_thread::sleep_for(hold);
  gy_loop_submit(loop, quick, nullptr);
  gy_loop_run_once(loop);
  gy_loop_stats stats = stats_of(loop);
  EXPECT_EQ(stats.callbacks[gy_callback_task], 2u);
  EXPECT_LT(stats.busy_ns, held) << "the wait between the batches counted";

  // One batch: a task, an async handle's run that takes `hold`, a task.
  gy_async_opaque* async = gy_async_create(loop, [](gy_async_opaque*) { std::this_thread::sleep_for(hold); });
  gy_loop_submit(loop, quick, nullptr);
  gy_async_post(async);
  gy_loop_submit(loop, quick, nullptr);
  gy_loop_run_once(loop);
  const gy_loop_stats before = stats;
  stats = stats_of(loop);
  EXPECT_EQ(stats.callbacks[gy_callback_task], 4u);
  EXPECT_EQ(stats.callbacks[gy_callback_async], 1u);
  EXPECT_GE(stats.busy_ns - before.busy_ns, held);
  EXPECT_LT(stats.busy_ns - before.busy_ns, 2 * held) << "the async callback's time counted twice";
  EXPECT_LT(stats.longest_callback_ns, 2 * held);
  gy_async_free(async);
  gy_loop_release(loop);
}

TEST(LoopStats, AShortRecordIsFilledAsFarAsItReaches) {
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  post_and_run(loop, 4);
  // Records of older, shorter layouts, sizes that end inside a field, and a
  // newer caller's longer record: whole fields only are filled, `size` says
  // how far, and nothing past it is touched.
  constexpr size_t counts = offsetof(gy_loop_stats, callbacks), busy = offsetof(gy_loop_stats, busy_ns);
  constexpr size_t field = sizeof(unsigned long long);
  const struct {
    size_t size, filled;
  } rows[] = {
      {sizeof(size_t), sizeof(size_t)},
      {counts + field / 2, counts},
      {counts + field, counts + field},
      {busy, busy},
      {busy + field / 2, busy},
      {sizeof(gy_loop_stats) - 1, sizeof(gy_loop_stats) - field},
      {sizeof(gy_loop_stats), sizeof(gy_loop_stats)},
      {sizeof(gy_loop_stats) + field, sizeof(gy_loop_stats)},
  };
  for (const auto& r : rows) {
    struct {
      alignas(gy_loop_stats) unsigned char bytes[sizeof(gy_loop_stats) + 2 * sizeof(unsigned long long)];
    } record;
    std::memset(record.bytes, 0xab, sizeof record.bytes);
    std::memcpy(record.bytes, &r.size, sizeof r.size);
    EXPECT_EQ(gy_loop_get_stats(loop, reinterpret_cast<gy_loop_stats*>(record.bytes)), 0) << r.size;
    size_t reported = 0;
    std::memcpy(&reported, record.bytes, sizeof reported);
    EXPECT_EQ(reported, r.filled) << r.size;
    for (size_t i = r.filled; i < sizeof record.bytes; ++i) {
      ASSERT_EQ(record.bytes[i], 0xab) << "byte " << i << " written for a size of " << r.size;
    }
    if (r.filled >= counts + field) {
      unsigned long long tasks = 0;
      std::memcpy(&tasks, record.bytes + counts + gy_callback_task * field, sizeof tasks);
      EXPECT_EQ(tasks, 4u) << r.size;
    }
  }

  gy_loop_stats none{};
  none.size = 0;
  errno = 0;
  EXPECT_EQ(gy_loop_get_stats(loop, &none), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(gy_loop_get_stats(loop, nullptr), -1);
  gy_loop_release(loop);
}

}  // namespace
