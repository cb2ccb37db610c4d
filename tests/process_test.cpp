// SPDX-License-Identifier: MIT
// Child processes on every loop kind, through the C interface: their ends
// heard through pidfds, kills, frees, pipes, and the spawns that must fail.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "davevar.h"
#include "test_util.h"

namespace {

using testing_util::eventually;
using testing_util::kind_name;
using testing_util::loop_under_test;
using testing_util::open_fds;
using testing_util::scaled;

// The options of one spawn, owning the strings they point to.
struct command {
  std::vector<std::string> args;
  // Pointers into the strings of args, closed by a null. They hold only while args is left alone,
  // and a copy of the struct would still point into the strings of its source.
  std::vector<char*> argv;
  gy_process_options options{};

  // Copies argv out of the owned strings: {"sleep", "30"} gives argv {"sleep", "30", null} and the
  // file "sleep". At least one argument is expected, since file is taken from argv[0].
  explicit command(std::vector<std::string> a, int flags = 0) : args(std::move(a)) {
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The library tells by this field which layout of the record the caller was built with; a size
    // it does not know is refused with EINVAL.
    options.size = sizeof options;
    options.file = argv[0];
    options.argv = argv.data();
    options.flags = flags;
  }
  // Sets slot 0, 1 or 2 and returns the command, so that calls chain. With process_stdio_pipe, a
  // successful spawn writes the parent's end of the pipe into the same slot's fd.
  command& stdio(int slot, int kind, int fd = -1) {
    options.stdio[slot] = {kind, fd};
    return *this;
  }
};

// What the exit callbacks saw.
struct heard {
  loop_under_test* loop = nullptr;
  std::atomic<int> calls{0};
  // Starts at -2, which no test expects from an exit, so a field the callback never wrote cannot
  // pass for a result: -1 already means that there was no exit code.
  std::atomic<int> exit_code{-2};
  std::atomic<int> signo{-2};
  // Raised when a callback ran away from the loop; checked only where the test has set loop.
  std::atomic<bool> off_loop{false};
  bool free_inside = false;

  // Records the end and counts it. The test waits on calls from another thread, so whatever it
  // reads afterwards has to be in place before the count goes up.
  static void on_exit(gy_process_opaque* p, int exit_code, int signo, void* data) {
    auto* h = static_cast<heard*>(data);
    if (h->loop != nullptr && !h->loop->on_loop()) h->off_loop = true;
    h->exit_code = exit_code;
    h->signo = signo;
    if (h->free_inside) gy_process_free(p);
    // Last on purpose: a test that sees the count may read the results and leave the scope that
    // owns this object, so the free above must be done by then too.
    h->calls.fetch_add(1);
  }
};

// Reads `fd` (non-blocking) to its end, for a bounded while.
std::string read_to_end(int fd) {
  // Polls in steps of 100 ms. A poll that timed out is followed by a read that fails with EAGAIN,
  // which just goes round again; a read of 0 means that no writer is left. At the deadline the
  // bytes so far are returned, so a stuck child shows up as a wrong string and not as a hang.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + scaled(10000);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The descriptors open once a stream has been made: the first one opens the
// process-wide readiness service's epoll descriptor, which no spawn keeps.
int open_fds_once_streams_are_there(gy_loop_opaque* loop) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  // The stream takes over p[0], which is why only p[1] is closed by hand below.
  gy_stream_opaque* first = gy_stream_open_fd(loop, p[0]);
  if (first == nullptr) return -1;
  gy_stream_free(first);
  ::close(p[1]);
  return open_fds();
}

// True once child `pid` is gone: neither running nor a zombie.
bool reaped(pid_t pid) {
  // WNOWAIT leaves a zombie where it is, so asking does not do the reaping that the test wants to
  // see the library do. A running child and a zombie both make waitid return 0; ECHILD comes once
  // there is no such child.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// True while the test process has a child, running or a zombie, that nobody
// reaped: the library's and any other.
bool has_unreaped_child() {
  // With WNOHANG the call returns 0 as long as there is a child at all, ended or not, and -1 when
  // there is none. __WALL also covers children made by clone with another end signal than SIGCHLD.
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0;
}

// Every test needs pidfds.
class Process : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test's body from running, so the tests can spawn without asking
    // again.
    if (!testing_util::pidfds_work()) GTEST_SKIP() << "no pidfd_open here";
  }
};

// Runs a test once for each loop kind, with the skip of the base fixture; the kind arrives through
// GetParam().
class ProcessOnEachLoop : public Process, public testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Kinds, ProcessOnEachLoop, testing::Values(loop_io, loop_ui, loop_serial, loop_concurrent),
                         [](const auto& info) { return kind_name(info.param); });

// One child exits with 3 and the next is killed with SIGTERM, one after the other, so the order of
// the two callbacks is known. The observer and the statistics then have to show exactly these two
// calls, under the process kind.
TEST_P(ProcessOnEachLoop, ExitStatusAndSignalArriveOnTheLoopAsTheirOwnKind) {
  loop_under_test lt(GetParam());
  struct kinds_seen {
    // The observer may be called on a thread of the loop while the test reads the list, so both
    // sides take the lock.
    std::mutex mutex;
    std::vector<std::pair<gy_callback_kind, void*>> calls;
    static void* before(const gy_callback_info* info, void* data) {
      auto* k = static_cast<kinds_seen*>(data);
      std::lock_guard lock(k->mutex);
      k->calls.emplace_back(info->kind, info->handle);
      return nullptr;
    }
  } seen;
  const gy_loop_observer observer{kinds_seen::before, nullptr, &seen};
  gy_loop_add_observer(lt.loop(), &observer);

  heard exited;
  exited.loop = &lt;
  command exits_3({"/bin/sh", "-c", "exit 3"});
  gy_process_opaque* p = gy_process_spawn(lt.loop(), &exits_3.options, heard::on_exit, &exited);
  ASSERT_NE(p, nullptr) << errno;
  EXPECT_GT(gy_process_pid(p), 0);
  ASSERT_TRUE(lt.wait_for([&] { return exited.calls == 1; }));
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_EQ(exited.signo, 0);
  // Reaped: a kill reaches no process, not even one that took its id.
  EXPECT_EQ(gy_process_kill(p, SIGTERM), -1);
  EXPECT_EQ(errno, ESRCH);

  heard killed;
  killed.loop = &lt;
  command sleeps({"sleep", "30"}, process_search_path);
  gy_process_opaque* q = gy_process_spawn(lt.loop(), &sleeps.options, heard::on_exit, &killed);
  ASSERT_NE(q, nullptr) << errno;
  // Signal 0 delivers nothing and only asks whether the child can be signalled.
  EXPECT_EQ(gy_process_kill(q, 0), 0);
  // Gives a callback that should not come the time to come, before its absence is checked.
  lt.settle();
  EXPECT_EQ(killed.calls, 0) << "told an end before the child ended";
  ASSERT_EQ(gy_process_kill(q, SIGTERM), 0);
  ASSERT_TRUE(lt.wait_for([&] { return killed.calls == 1; }));
  // An end by signal is told as exit code -1 with the signal's number, a normal exit as its code
  // with signal 0.
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.signo, SIGTERM);
  lt.settle();
  EXPECT_EQ(exited.calls + killed.calls, 2) << "an end told twice";
  EXPECT_FALSE(exited.off_loop || killed.off_loop);
  EXPECT_FALSE(has_unreaped_child());

  gy_loop_stats stats{};
  stats.size = sizeof stats;
  ASSERT_EQ(gy_loop_get_stats(lt.loop(), &stats), 0);
  // later_callbacks goes on where callbacks stops, at kind 8, so a kind's index is its number less
  // 8.
  EXPECT_EQ(stats.later_callbacks[gy_callback_process - 8], 2u);
  EXPECT_EQ(stats.callbacks[gy_callback_watch], 0u) << "counted as a descriptor watch";
  // A program built before later_callbacks finds the later kinds in the last
  // slot it knows.
  gy_loop_stats older{};
  // The size of the record as it was without later_callbacks: everything up to that field.
  older.size = offsetof(gy_loop_stats, later_callbacks);
  ASSERT_EQ(gy_loop_get_stats(lt.loop(), &older), 0);
  EXPECT_EQ(older.callbacks[7], 2u);
  {
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.calls.size(), 2u);
    // The handles are compared while both processes are still held; after the frees below, the
    // pointers would name nothing.
    EXPECT_EQ(seen.calls[0], std::make_pair(gy_callback_process, static_cast<void*>(p)));
    EXPECT_EQ(seen.calls[1], std::make_pair(gy_callback_process, static_cast<void*>(q)));
  }
  gy_process_free(p);
  gy_process_free(q);
}

TEST_P(ProcessOnEachLoop, PipesCarryStdinToStdoutAndAreHandedBackNonBlocking) {
  loop_under_test lt(GetParam());
  heard exited;
  command cat({"cat"}, process_search_path);
  cat.stdio(0, process_stdio_pipe).stdio(1, process_stdio_pipe).stdio(2, process_stdio_null);
  gy_process_opaque* p = gy_process_spawn(lt.loop(), &cat.options, heard::on_exit, &exited);
  ASSERT_NE(p, nullptr) << errno;
  // The spawn has put the parent's ends into the options: the write end of the child's stdin and
  // the read end of its stdout.
  const int in = cat.options.stdio[0].fd;
  const int out = cat.options.stdio[1].fd;
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  for (int fd : {in, out}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    // Without close-on-exec, a child spawned later would inherit the write end, and cat would not
    // see its input end when the test closes its own copy.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  char c;
  // Nothing has been written to cat yet, so there is nothing to read, and a non-blocking end has
  // to say EAGAIN at once.
  EXPECT_EQ(::read(out, &c, 1), -1) << "the parent's end blocks";
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(::write(in, "hello\n", 6), 6);
  ::close(in);
  // Closing the input ends cat, and its exit closes the last write end of the output, which is
  // what lets this read reach an end.
  EXPECT_EQ(read_to_end(out), "hello\n");
  ::close(out);
  ASSERT_TRUE(lt.wait_for([&] { return exited.calls == 1; }));
  EXPECT_EQ(exited.exit_code, 0);
  gy_process_free(p);
}

TEST_P(ProcessOnEachLoop, FreeInsideTheCallbackAndFreeBeforeTheEnd) {
  loop_under_test lt(GetParam());
  heard inside;
  // The callback frees the process, so the test keeps no pointer to it and must not free it again.
  inside.free_inside = true;
  command quick({"true"}, process_search_path);
  ASSERT_NE(gy_process_spawn(lt.loop(), &quick.options, heard::on_exit, &inside), nullptr);
  ASSERT_TRUE(lt.wait_for([&] { return inside.calls == 1; }));

  // Freed while the child runs: it is not killed (it writes its mark when
  // its stdin ends), the callback never comes, and it is reaped once ended.
  const std::string mark = testing::TempDir() + "process_mark_" + std::to_string(::getpid());
  // A mark left by an earlier run with the same process id would pass for the child's own.
  std::filesystem::remove(mark);
  heard never;
  // The shell takes the "sh" after the script as $0 and the path as $1. Its read blocks until
  // stdin ends, which keeps the child alive for as long as the test holds the pipe.
  command waits({"/bin/sh", "-c", "read x; echo done > \"$1\"", "sh", mark});
  waits.stdio(0, process_stdio_pipe);
  gy_process_opaque* p = gy_process_spawn(lt.loop(), &waits.options, heard::on_exit, &never);
  ASSERT_NE(p, nullptr) << errno;
  // Fetched first, as the handle is gone after the free.
  const pid_t pid = gy_process_pid(p);
  // Freed before the pipe is closed: the child is still blocked in its read, so this is surely a
  // free of a running child.
  gy_process_free(p);
  ::close(waits.options.stdio[0].fd);
  ASSERT_TRUE(lt.wait_for([&] { return reaped(pid); })) << "the freed child was left a zombie";
  // Looked for only after the child is gone, since the shell writes the mark before it exits.
  EXPECT_TRUE(std::filesystem::exists(mark)) << "the freed child was killed";
  lt.settle();
  EXPECT_EQ(never.calls, 0) << "a callback after the free";
  std::filesystem::remove(mark);
}

// What a stream read from a child: its bytes, and how the reading ended.
// One stream's callbacks never overlap; `ended` publishes the bytes.
struct drained {
  std::string bytes;
  std::atomic<bool> ended{false};
  std::atomic<int> error{0};  // a failed read's errno
  // Counts the reads that brought bytes, so a test can wait for the first output of a child that
  // never stops writing.
  std::atomic<int> reads{0};

  // A positive n appends bytes, and a failure with EAGAIN is no end and is passed over. Anything
  // else ends the reading: 0 as a plain end, a negative n with its errno kept in error.
  static void on_read(gy_stream_opaque* s, long long n, const gy_buf_t* buf) {
    auto* d = static_cast<drained*>(gy_stream_get_data(s));
    if (n > 0) {
      d->bytes.append(static_cast<const char*>(buf->base), static_cast<size_t>(n));
      ++d->reads;
      return;
    }
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) d->error = errno;
    // Stored after the bytes and the error, so a test that has seen it true may read both.
    d->ended = true;
  }
  int start(gy_stream_opaque* s) {
    // Set before reading starts, because the first callback may run on the loop before read_start
    // has returned here.
    gy_stream_set_data(s, this);
    return gy_stream_read_start(s, nullptr, on_read);
  }
};

// A write's result; the stream is freed from its callback, which is how a
// pipe is half-closed.
struct written {
  std::atomic<long long> result{-2};
  std::atomic<int> error{0};
  // Keeps errno before any other call can change it, then stores the result, and only then frees
  // the stream. The child sees its input end no sooner than the free, so a test that has seen the
  // child's output end finds the result already set.
  static void free_after(gy_stream_opaque* s, long long r, void* data) {
    auto* w = static_cast<written*>(data);
    w->error = errno;
    w->result = r;
    gy_stream_free(s);
  }
};

TEST_P(ProcessOnEachLoop, StreamsCarryMoreThanAPipeHoldsBothWaysAndFreeingTheInputEndsIt) {
  loop_under_test lt(GetParam());
  std::string sent(1 << 20, '\0');
  // The product alone repeats every 256 bytes, so a lost or doubled block of 4096 would go
  // unnoticed. The second term moves the pattern on every 4093 bytes: byte 0 is 0, and byte 4096
  // is 0 + 1 = 1.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + i / 4093);
  heard exited;
  command cat({"cat"}, process_search_path);
  cat.stdio(0, process_stdio_stream).stdio(1, process_stdio_stream).stdio(2, process_stdio_null);
  gy_process_opaque* p = gy_process_spawn(lt.loop(), &cat.options, heard::on_exit, &exited);
  ASSERT_NE(p, nullptr) << errno;
  gy_stream_opaque* in = gy_process_stream(p, 0);
  gy_stream_opaque* out = gy_process_stream(p, 1);
  ASSERT_NE(in, nullptr) << errno;
  ASSERT_NE(out, nullptr) << errno;
  drained got;
  // Reading has to be under way for the write to finish: 1 MiB is far more than the pipes hold,
  // and cat stops taking input once its output is full.
  ASSERT_EQ(got.start(out), 0);
  written w;
  const gy_buf_t buf{sent.data(), sent.size(), nullptr};
  ASSERT_EQ(gy_stream_write(in, &buf, 1, written::free_after, &w), 0);
  ASSERT_TRUE(lt.wait_for([&] { return got.ended.load(); })) << got.bytes.size() << " bytes so far";
  // The write's callback freed the input, which ended cat and so the output; the result was
  // therefore stored before ended turned true.
  EXPECT_EQ(w.result, static_cast<long long>(sent.size()));
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(got.bytes.size(), sent.size());
  EXPECT_TRUE(got.bytes == sent) << "the bytes came back changed";
  ASSERT_TRUE(lt.wait_for([&] { return exited.calls == 1; }));
  EXPECT_EQ(exited.exit_code, 0);
  // Taken streams are the caller's: freed after the process too.
  gy_process_free(p);
  gy_stream_free(out);
}

TEST_P(ProcessOnEachLoop, AStreamSeesTheEndOfAChildThatClosesStdoutEarlyAndTheExitIsStillHeard) {
  loop_under_test lt(GetParam());
  heard exited;
  // The shell closes its stdout first and lives on for 0.2 s, and the sleep it starts does not
  // inherit that stdout. The end of the stream can thus be seen well before the exit.
  command closes({"/bin/sh", "-c", "exec 1>&-; sleep 0.2; exit 5"});
  closes.stdio(1, process_stdio_stream).stdio(2, process_stdio_stream);
  gy_process_opaque* p = gy_process_spawn(lt.loop(), &closes.options, heard::on_exit, &exited);
  ASSERT_NE(p, nullptr) << errno;
  EXPECT_EQ(closes.options.stdio[1].fd, -1) << "a stream slot's fd is left alone";
  // Only stream slots have one to take, and once.
  for (int index : {-1, 3}) {
    // An index outside 0 to 2 is EINVAL; a slot without a stream to hand out, because it was never
    // one or was already taken, is ENOENT.
    EXPECT_EQ(gy_process_stream(p, index), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(gy_process_stream(p, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  gy_stream_opaque* out = gy_process_stream(p, 1);
  ASSERT_NE(out, nullptr) << errno;
  EXPECT_EQ(gy_process_stream(p, 1), nullptr);
  EXPECT_EQ(errno, ENOENT);
  drained got;
  ASSERT_EQ(got.start(out), 0);
  ASSERT_TRUE(lt.wait_for([&] { return got.ended.load(); }));
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(exited.calls, 0) << "the end of stdout came with the exit, not before it";
  ASSERT_TRUE(lt.wait_for([&] { return exited.calls == 1; }));
  EXPECT_EQ(exited.exit_code, 5);
  gy_stream_free(out);
  gy_process_free(p);  // frees the stderr stream nobody took
}

// A stream freed while the child still writes: the child is a writer of a
// pipe with no reader, and gets SIGPIPE as it would from any other parent.
// Whether the stream was taken and freed or never taken and freed with the
// process, no descriptor stays open and no child is left a zombie.
TEST_P(ProcessOnEachLoop, AStreamFreedBeforeTheChildEndsLeavesNoDescriptorNorZombie) {
  loop_under_test lt(GetParam());
  // The baseline is counted after one stream has come and gone; otherwise the readiness service's
  // own descriptor would look like a leak at the end.
  const int fds = open_fds_once_streams_are_there(lt.loop());
  ASSERT_GE(fds, 0) << errno;
  {
    heard exited;
    command yes({"yes"}, process_search_path);
    yes.stdio(1, process_stdio_stream);
    gy_process_opaque* p = gy_process_spawn(lt.loop(), &yes.options, heard::on_exit, &exited);
    ASSERT_NE(p, nullptr) << errno;
    gy_stream_opaque* out = gy_process_stream(p, 1);
    ASSERT_NE(out, nullptr) << errno;
    drained got;
    ASSERT_EQ(got.start(out), 0);
    // The wait for ended as well keeps a failed read from using up the whole deadline. Bytes
    // received prove that the child is writing when its reader goes away.
    ASSERT_TRUE(lt.wait_for([&] { return got.reads > 0 || got.ended; }));
    gy_stream_free(out);
    ASSERT_TRUE(lt.wait_for([&] { return exited.calls == 1; }));
    EXPECT_EQ(exited.signo, SIGPIPE);
    gy_process_free(p);
  }
  {
    heard never;
    command yes({"yes"}, process_search_path);
    yes.stdio(1, process_stdio_stream);
    gy_process_opaque* p = gy_process_spawn(lt.loop(), &yes.options, heard::on_exit, &never);
    ASSERT_NE(p, nullptr) << errno;
    const pid_t pid = gy_process_pid(p);
    // The stream was never taken, so it goes with the process. That closes the last reader, and
    // yes dies at its next write; no callback tells of it, so the test watches the process id
    // instead.
    gy_process_free(p);
    ASSERT_TRUE(lt.wait_for([&] { return reaped(pid); }))
        << "the child of an untaken stream was left running or a zombie";
    lt.settle();
    EXPECT_EQ(never.calls, 0);
  }
  // Waited for and not checked once, as descriptors may still be closed on the loop after the free
  // has returned.
  EXPECT_TRUE(lt.wait_for([&] { return open_fds() == fds; })) << open_fds() - fds << " descriptors kept";
}

// Each row breaks one thing in a valid command and names the errno it must give. Every row runs
// with a pipe and then with a stream in slot 0, and after each refusal the descriptors and
// children have to be as before.
TEST_F(Process, BadSpawnsFailAtTheCallAndKeepNothing) {
  gy_loop_opaque* loop = gy_fiber_create(loop_serial);
  const std::string dir = testing::TempDir();
  const std::string plain = dir + "process_not_executable_" + std::to_string(::getpid());
  // fopen creates the file without execute permission, so the script is found but may not be run.
  std::FILE* f = std::fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("#!/bin/sh\nexit 0\n", f);
  std::fclose(f);
  // A number no descriptor of this spawn can take.
  const int closed = ::fcntl(0, F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(closed, 900);
  ::close(closed);

  struct row {
    const char* what;
    // Held by pointer so that it stays put while rows grows: the reference that add returns and
    // the pointers in the options remain good.
    std::unique_ptr<command> cmd;  // its argv points into its own strings
    int error;
  };
  std::vector<row> rows;
  auto add = [&](const char* what, std::vector<std::string> args, int error, int flags = 0) -> command& {
    rows.push_back({what, std::make_unique<command>(std::move(args), flags), error});
    return *rows.back().cmd;
  };
  add("a missing program", {"/nonexistent/program"}, ENOENT);
  add("a name not in PATH", {"davevar-no-such-program"}, ENOENT, process_search_path);
  add("a directory", {"/"}, EACCES);
  add("a file that is not executable", {plain}, EACCES);
  add("a missing working directory", {"/bin/true"}, ENOENT).options.cwd = "/nonexistent/dir";
  add("a closed descriptor", {"/bin/true"}, EBADF).stdio(1, process_stdio_fd, closed);
  add("a stdio kind outside the table", {"/bin/true"}, EINVAL).stdio(2, 9);
  // Clears the first entry of the array only; options.file keeps its own copy of the pointer and
  // still names the program.
  add("an empty argv", {"/bin/true"}, EINVAL).argv[0] = nullptr;
  add("no argv", {"/bin/true"}, EINVAL).options.argv = nullptr;
  add("a record of an unknown size", {"/bin/true"}, EINVAL).options.size = sizeof(size_t);

  heard never;
  const int fds = open_fds_once_streams_are_there(loop);
  ASSERT_GE(fds, 0) << errno;
  for (row& r : rows) {
    // Made, then closed again: a pipe, or a stream made before the child.
    for (int kind : {process_stdio_pipe, process_stdio_stream}) {
      // The broken rows use slots 1 and 2 at most, so slot 0 is free. Setting it again also puts
      // its fd back to -1.
      r.cmd->stdio(0, kind);
      // Cleared so that the errno of the previous refusal cannot pass for this one.
      errno = 0;
      EXPECT_EQ(gy_process_spawn(loop, &r.cmd->options, heard::on_exit, &never), nullptr) << r.what << " " << kind;
      EXPECT_EQ(errno, r.error) << r.what << " " << kind;
      // Compared at once, without waiting: a refused spawn must have closed what it opened by the
      // time it returns.
      EXPECT_EQ(open_fds(), fds) << r.what << " " << kind << ": a descriptor kept";
      EXPECT_FALSE(has_unreaped_child()) << r.what << " " << kind << ": a child left behind";
    }
  }
  EXPECT_EQ(gy_process_spawn(loop, nullptr, heard::on_exit, &never), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // Lets the loop finish first, so that a callback queued by mistake would have run before the
  // count is checked.
  gy_fiber_wait(loop, -1);
  EXPECT_EQ(never.calls, 0);
  gy_loop_release(loop);
  std::filesystem::remove(plain);
}

TEST_F(Process, ArgvEnvAndCwdReachTheChildByteForByte) {
  loop_under_test lt(loop_io);
  // A newline and two bytes that are not valid UTF-8, to show any splitting or recoding on the
  // way. The same bytes go into an argument, a variable and the directory's name.
  const std::string odd = "new\nline \xff\xfe";
  const std::string cwd = testing::TempDir() + "process_" + odd + std::to_string(::getpid());
  ASSERT_TRUE(std::filesystem::create_directory(cwd));
  std::string var = "ODD=" + odd;
  std::string path = "PATH=/usr/bin:/bin";
  char* env[] = {var.data(), path.data(), nullptr};
  heard exited;
  // The "sh" after the script is $0, so odd is $1. The output is the argument, the variable and
  // the directory, with bars between them.
  command c({"/bin/sh", "-c", "printf '%s|%s|' \"$1\" \"$ODD\"; /bin/pwd -P", "sh", odd});
  c.options.env = env;
  c.options.cwd = cwd.c_str();
  c.stdio(1, process_stdio_pipe);
  gy_process_opaque* p = gy_process_spawn(lt.loop(), &c.options, heard::on_exit, &exited);
  ASSERT_NE(p, nullptr) << errno;
  const int out = c.options.stdio[1].fd;
  // pwd -P prints the path with symbolic links resolved, so the expected one is made canonical as
  // well, in case the temporary directory is reached through a link.
  EXPECT_EQ(read_to_end(out), odd + "|" + odd + "|" + std::filesystem::canonical(cwd).string() + "\n");
  ::close(out);
  ASSERT_TRUE(lt.wait_for([&] { return exited.calls == 1; }));
  EXPECT_EQ(exited.exit_code, 0);
  gy_process_free(p);
  std::filesystem::remove(cwd);
}

TEST_F(Process, NewSessionAndGroup) {
  loop_under_test lt(loop_io);
  struct row {
    int flags;
    bool session;
    // A new session makes its leader the leader of a new group too, which is why the last row
    // expects both while process_new_group gives the group alone.
    bool group;
  } const rows[] = {{0, false, false}, {process_new_group, false, true}, {process_new_session, true, true}};
  for (const row& r : rows) {
    heard exited;
    // The shell tells whether it leads its session and its group.
    command c({"/bin/sh", "-c", "ps -o sid=,pgid= -p $$"}, r.flags);
    c.stdio(1, process_stdio_pipe);
    gy_process_opaque* p = gy_process_spawn(lt.loop(), &c.options, heard::on_exit, &exited);
    ASSERT_NE(p, nullptr) << errno;
    const pid_t pid = gy_process_pid(p);
    long sid = 0;
    long pgid = 0;
    const std::string out = read_to_end(c.options.stdio[1].fd);
    ::close(c.options.stdio[1].fd);
    // The empty titles in "sid=,pgid=" make ps print no header, so the output is just two numbers.
    ASSERT_EQ(std::sscanf(out.c_str(), "%ld %ld", &sid, &pgid), 2) << out;
    // A process leads its session, or its group, when the id of that equals its own process id.
    EXPECT_EQ(sid == pid, r.session) << r.flags;
    EXPECT_EQ(pgid == pid, r.group) << r.flags;
    ASSERT_TRUE(lt.wait_for([&] { return exited.calls == 1; }));
    gy_process_free(p);
  }
}

TEST_F(Process, AChildThatClosesStdoutEarlyOrWritesForeverLeavesTheParentBounded) {
  loop_under_test lt(loop_serial);
  heard early;
  command closes({"/bin/sh", "-c", "exec 1>&-; sleep 0.2; exit 5"});
  closes.stdio(1, process_stdio_pipe);
  gy_process_opaque* p = gy_process_spawn(lt.loop(), &closes.options, heard::on_exit, &early);
  ASSERT_NE(p, nullptr) << errno;
  EXPECT_EQ(read_to_end(closes.options.stdio[1].fd), "");
  ::close(closes.options.stdio[1].fd);
  ASSERT_TRUE(lt.wait_for([&] { return early.calls == 1; }));
  EXPECT_EQ(early.exit_code, 5);
  gy_process_free(p);

  heard killed;
  command yes({"yes"}, process_search_path);
  yes.stdio(1, process_stdio_pipe);
  gy_process_opaque* q = gy_process_spawn(lt.loop(), &yes.options, heard::on_exit, &killed);
  ASSERT_NE(q, nullptr) << errno;
  const int out = yes.options.stdio[1].fd;
  const int capacity = ::fcntl(out, F_GETPIPE_SZ);
  // Nobody reads the pipe, so yes fills it and then blocks in its write. The two settles give it
  // time to do so before the bytes are counted.
  lt.settle();
  lt.settle();
  int queued = 0;
  ASSERT_EQ(::ioctl(out, FIONREAD, &queued), 0);
  EXPECT_LE(queued, capacity) << "more than the pipe holds";
  EXPECT_EQ(killed.calls, 0);
  // The child is most likely blocked in a write now; the signal has to end it all the same.
  ASSERT_EQ(gy_process_kill(q, SIGTERM), 0);
  ASSERT_TRUE(lt.wait_for([&] { return killed.calls == 1; }));
  EXPECT_EQ(killed.signo, SIGTERM);
  ::close(out);
  gy_process_free(q);
}

// The host's SIGCHLD disposition for the length of one case.
class host_sigchld {
 public:
  // Installs the handler and keeps the former disposition for the destructor. SA_RESTART lets many
  // calls interrupted by the handler carry on instead of failing with EINTR.
  explicit host_sigchld(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGCHLD, &sa, &old_);
  }
  ~host_sigchld() { ::sigaction(SIGCHLD, &old_, nullptr); }
  // A copy would restore the old disposition a second time, perhaps while a later case relies on
  // its own.
  host_sigchld(const host_sigchld&) = delete;
  host_sigchld& operator=(const host_sigchld&) = delete;

 private:
  struct sigaction old_ {};
};

// The handlers are plain function pointers and can capture nothing, so the count lives at
// namespace scope.
std::atomic<int> host_handler_calls{0};

TEST_F(Process, TheEndIsHeardWhateverTheHostDoesWithSIGCHLD) {
  loop_under_test lt(loop_io);
  struct row {
    const char* what;
    void (*handler)(int);
    bool status_kept;  // false: the host may have taken it
  } const rows[] = {
      {"a handler of its own", [](int) { host_handler_calls.fetch_add(1); }, true},
      {"SIG_IGN", SIG_IGN, false},
      {"a handler that reaps any child",
       [](int) {
         // The handler may interrupt a thread between a failed call and its look at errno, so the
         // value is put back at the end.
         const int saved = errno;
         // Several children that end close together may raise a single SIGCHLD, so one call takes
         // all there are.
         while (::waitpid(-1, nullptr, WNOHANG) > 0) {
         }
         errno = saved;
       },
       false},
  };
  for (const row& r : rows) {
    // In place before the spawn, and undone at the end of the round, after the end has been heard.
    const host_sigchld host(r.handler);
    heard exited;
    command c({"/bin/sh", "-c", "exit 4"});
    gy_process_opaque* p = gy_process_spawn(lt.loop(), &c.options, heard::on_exit, &exited);
    ASSERT_NE(p, nullptr) << r.what << " errno " << errno;
    ASSERT_TRUE(lt.wait_for([&] { return exited.calls == 1; })) << r.what << ": the end was not heard";
    if (r.status_kept) {
      EXPECT_EQ(exited.exit_code, 4) << r.what;
      // The exit callback comes through the pidfd and not from the signal, so it may run before
      // the handler does.
      EXPECT_TRUE(eventually([] { return host_handler_calls > 0; })) << "the host's handler was not called";
    } else {
      // With SIG_IGN the kernel discards the status, and a reaping handler may get to it first.
      // The library then tells -1; if it was faster, the real 4.
      EXPECT_TRUE(exited.exit_code == 4 || exited.exit_code == -1) << r.what;
    }
    EXPECT_EQ(exited.signo, 0) << r.what;
    gy_process_free(p);
  }
}

// One thread forks without pause while 40 children are spawned. A forked copy holds every
// descriptor of the parent, close-on-exec or not, until it exits, so the ends of pipes may come
// late but must still come.
TEST_F(Process, HostForksWhileChildrenAreSpawned) {
  loop_under_test lt(loop_concurrent);
  std::atomic<bool> done{false};
  std::atomic<int> forks{0};
  std::thread forker([&] {
    while (!done) {
      const pid_t pid = ::fork();
      // _exit skips exit handlers and the flushing of stdio buffers, which the copy shares in
      // content with the parent.
      if (pid == 0) ::_exit(0);  // touches nothing of the parent's
      if (pid > 0) {
        ::waitpid(pid, nullptr, 0);
        forks.fetch_add(1);
      }
    }
  });
  constexpr int n = 40;
  // Sized once and never grown: the callbacks hold the addresses of its elements.
  std::vector<heard> ends(n);
  for (int i = 0; i < n; ++i) {
    command c({"/bin/echo", std::to_string(i)});
    c.stdio(1, process_stdio_pipe);
    // Set before the spawn, as the callback may come before the spawn has returned here.
    ends[i].free_inside = true;
    ASSERT_NE(gy_process_spawn(lt.loop(), &c.options, heard::on_exit, &ends[i]), nullptr) << errno;
    EXPECT_EQ(read_to_end(c.options.stdio[1].fd), std::to_string(i) + "\n");
    ::close(c.options.stdio[1].fd);
  }
  // The ends are awaited only after the last spawn, so earlier children may end while later ones
  // are being made.
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(lt.wait_for([&] { return ends[i].calls == 1; })) << i;
    EXPECT_EQ(ends[i].exit_code, 0) << i;
  }
  done = true;
  forker.join();
  EXPECT_GT(forks, 0);
}

}  // namespace
