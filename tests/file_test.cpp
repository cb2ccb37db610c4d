// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "files/file_posix.h"
#include "files/file_task.h"
#include "platform/worker_pool.h"
#include "test_util.h"

namespace {

using gyre::file_posix;
using testing_util::allocations;
using testing_util::eventually;
using testing_util::log_capture;
using testing_util::manual_loop;
using file_ptr = stdext::ref_count_ptr<file_posix>;

// Takes the kernel's thread id, not a pthread handle, because tests compare it with the number
// that thread_of parses out of a log line.
long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

// The message of a log line: what follows the bracket with file, function, line.
std::string message_of(const std::string& line) {
  // The tag is 11 characters long, so the search for the closing bracket starts just past its
  // second opening bracket. Starting at the tag itself would stop at the bracket that closes the
  // library name. Without a closing bracket the whole line is returned, which makes a failed
  // comparison show it in full.
  const auto tag = line.find("[libgyre] [");
  const auto end = line.find("] ", tag + 11);
  return end == std::string::npos ? line : line.substr(end + 2);
}
// The thread id of a log line, "[pid:tid] ...".
long thread_of(const std::string& line) { return std::stol(line.substr(line.find(':') + 1)); }

using testing_util::temp_dir;

file_ptr open_file(const std::string& path, int flags, gyre::gy_loop* loop) {
  // A failed open gives a null pointer here, so callers test the result before they use it.
  return file_ptr(static_cast<file_posix*>(file_posix::create_file(path.c_str(), flags, loop)));
}

// gy_file_open's share on a loop that does not make files itself.
gy_file_opaque* open_handle(const std::string& path, int flags, gyre::gy_loop* loop) {
  gyre::gy_file* f = file_posix::create_file(path.c_str(), flags, loop);
  if (f == nullptr) return nullptr;
  // A raw handle has no smart pointer to hold the file, so it carries this reference itself until
  // gy_file_close. Tests that use open_handle must therefore close what they open, while those
  // using open_file keep the object through their pointer even after file_close.
  f->add_ref();
  return f->opaque();
}

// What completion callbacks saw; callbacks find it through the buffer's data.
struct completion_log {
  // Held while on_done appends a result with its buffer, address, thread and loop, so that these
  // entries keep matching indexes.
  std::mutex mutex;
  std::vector<long long> results;
  std::vector<gy_buf_t> bufs;
  // The address of the record passed to the callback, kept beside its copy in bufs so that a test
  // can tell the caller's own record from another one with equal fields.
  std::vector<const gy_buf_t*> addresses;
  std::vector<long> threads;
  std::vector<gy_loop_opaque*> current_loops;
  std::vector<int> errnos;
  // Raised last in on_done. A test that has seen the count reach n can therefore read the first n
  // entries of the vectors.
  std::atomic<int> count{0};

  static void on_done(gy_file_opaque*, long long result, gy_buf_t* buf) {
    // Read before anything else, since the lock and the growing vectors below could change errno.
    const int error = errno;
    auto* self = static_cast<completion_log*>(buf->data);
    {
      self->errnos.push_back(error);
      std::lock_guard lock(self->mutex);
      self->results.push_back(result);
      self->bufs.push_back(*buf);
      self->addresses.push_back(buf);
      self->threads.push_back(thread_id());
      self->current_loops.push_back(gy_loop_current());
    }
    self->count.fetch_add(1);
  }
};

// ---------------------------------------------------------------------------
// Opening, size, seek and synchronous transfers, on a loop that runs nothing.

TEST(FileOpen, FlagsMapToOpenFlags) {
  struct row {
    int flags;
    int expected;
  } rows[] = {
      {0, O_RDONLY},
      {file_flag_read, O_RDONLY},
      {file_flag_write, O_WRONLY},
      {file_flag_read | file_flag_write, O_RDWR},
      {4, O_RDONLY},
      {file_flag_write | file_flag_append, O_WRONLY | O_APPEND},
      {file_flag_write | file_flag_create | file_flag_excl, O_WRONLY | O_CREAT | O_EXCL},
      {file_flag_read | file_flag_trunc, O_RDONLY | O_TRUNC},
      {~0, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_TRUNC},
  };
  // The table pins three rules: no access flag means read-only, a value with no mapping such as 4
  // is ignored, and modifiers pass through without widening access, so read with trunc stays
  // O_RDONLY. With all bits set, only the five known open flags come out.
  for (const row& r : rows) EXPECT_EQ(file_posix::open_flags(r.flags), r.expected) << "flags " << r.flags;
}

TEST(FileOpen, AccessModesHoldOnTheDescriptor) {
  temp_dir dir;
  manual_loop loop;
  const std::string p = dir.make("f", 10);
  // With a null callback a transfer is made at once and returns its byte count, so one byte is
  // enough to tell success (1) from a refused access (-1).
  char byte = 0;
  gy_buf_t buf{&byte, 1, nullptr};
  for (int flags : {0, int{file_flag_read}, int{file_flag_write}, file_flag_read | file_flag_write}) {
    auto f = open_file(p, flags, &loop);
    ASSERT_TRUE(f);
    // Flags 0 open the file read-only, which leaves write alone as the one combination that cannot
    // read.
    const bool readable = flags != file_flag_write, writable = (flags & file_flag_write) != 0;
    EXPECT_EQ(f->file_pread(nullptr, &buf, 0) == 1, readable) << flags;
    EXPECT_EQ(f->file_pwrite(nullptr, &buf, 0) == 1, writable) << flags;
    f->file_close();
  }
}

TEST(FileOpen, CreateUsesMode0644LessUmaskExclAndTrunc) {
  temp_dir dir;
  manual_loop loop;
  const std::string p = dir.path("new");
  // The mask removes group write and all rights of others: 0644 & ~027 is 0640. It belongs to the
  // whole process, so it is put back right after the open, before any check can leave the test.
  const mode_t old_mask = ::umask(027);
  auto f = open_file(p, file_flag_write | file_flag_create, &loop);
  ::umask(old_mask);
  ASSERT_TRUE(f);
  struct stat st = {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  errno = 0;
  // The file exists from the open above, so the exclusive create must fail, and errno must still
  // hold the reason when the null pointer reaches the caller.
  EXPECT_FALSE(open_file(p, file_flag_write | file_flag_create | file_flag_excl, &loop));
  EXPECT_EQ(errno, EEXIST);

  const std::string full = dir.make("full", 50);
  auto t = open_file(full, file_flag_write | file_flag_trunc, &loop);
  ASSERT_TRUE(t);
  // The 50 bytes written by make are gone as soon as the open returns.
  EXPECT_EQ(t->file_size(), 0);
}

TEST(FileOpen, FailureLogsOneLineOnlyWithDebug) {
  temp_dir dir;
  // The name holds printf conversions on purpose: the log must show it unchanged, which fails if
  // the path is ever used as part of a format string. The directory in it does not exist, so the
  // open fails with ENOENT, which is 2.
  const std::string missing = dir.path("no%s%d/such");
  for (int flags : {0, int{loop_debug}}) {
    manual_loop loop(flags);
    log_capture capture;
    errno = 0;
    EXPECT_EQ(open_handle(missing, file_flag_read, &loop), nullptr);
    // Checked in both rounds, so writing the log line must not disturb errno either.
    EXPECT_EQ(errno, ENOENT);
    const auto lines = capture.lines();
    if (flags == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // The match ends after the function name, which leaves the source line number free to
      // change.
      EXPECT_NE(lines[0].find("[file_posix.cpp create_file "), std::string::npos) << lines[0];
      EXPECT_EQ(message_of(lines[0]), "failed to open " + missing + " errno 2");
    }
  }
}

TEST(File, DataSizeAndSeek) {
  temp_dir dir;
  manual_loop loop;
  gy_file_opaque* f = open_handle(dir.make("f", 60), file_flag_read, &loop);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(gy_file_get_data(f), nullptr);
  // Only the address matters; the variable is never read.
  int marker;
  gy_file_set_data(f, &marker);
  EXPECT_EQ(gy_file_get_data(f), &marker);
  EXPECT_EQ(gy_file_size(f), 60);
  EXPECT_EQ(gy_file_seek(f, 0, file_seek_end), 60);
  EXPECT_EQ(gy_file_seek(f, 10, file_seek_set), 10);
  // Relative to the 10 set just before, so 10 + 5 gives 15.
  EXPECT_EQ(gy_file_seek(f, 5, file_seek_cur), 15);
  errno = 0;
  // A target before the start of the file is refused with -1 and errno, the way lseek reports it.
  EXPECT_EQ(gy_file_seek(f, -100, file_seek_set), -1);
  EXPECT_EQ(errno, EINVAL);
  gy_file_close(f);
}

TEST(File, BadOriginAndFailedFstatAfterClose) {
  temp_dir dir;
  manual_loop loop(loop_debug);
  auto f = open_file(dir.make("f", 60), file_flag_read, &loop);
  // Parks the position at 7 so that the check after the loop can show that a refused origin did
  // not move it.
  EXPECT_EQ(f->file_seek(7, file_seek_set), 7);
  // Both values lie outside the three origins, one on each side, so a check of the upper bound
  // alone would not pass.
  for (int origin : {3, -1}) {
    errno = 0;
    EXPECT_EQ(f->file_seek(0, static_cast<gy_file_seek_whence>(origin)), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(f->file_seek(0, file_seek_cur), 7);

  // The pointer f keeps the object alive after the close, which is what lets the calls below run
  // on a closed file.
  EXPECT_EQ(f->file_close(), 0);
  EXPECT_EQ(f->file_close(), -1);  // the descriptor is -1 now
  // A system call on -1 would say EBADF: EINVAL shows that none was made.
  errno = 0;
  EXPECT_EQ(f->file_seek(0, static_cast<gy_file_seek_whence>(3)), -1);
  EXPECT_EQ(errno, EINVAL);

  log_capture capture;
  errno = 0;
  // A failed fstat yields 0 and not -1, so the size alone cannot tell an empty file from a
  // failure; errno has to be looked at. EBADF is the 9 in the log line.
  EXPECT_EQ(f->file_size(), 0);
  EXPECT_EQ(errno, EBADF);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[file_posix.cpp file_size "), std::string::npos) << lines[0];
  EXPECT_EQ(message_of(lines[0]), "call fstat error, errno 9");
}

TEST(FileSync, TransfersMoveThePositionOnlyWhenNotPositioned) {
  temp_dir dir;
  manual_loop loop;
  auto f = open_file(dir.path("rw"), file_flag_read | file_flag_write | file_flag_create, &loop);
  char text[] = "hello world";
  gy_buf_t out{text, 11, nullptr};
  EXPECT_EQ(f->file_write(nullptr, &out), 11);
  EXPECT_EQ(f->file_seek(0, file_seek_cur), 11);
  gy_buf_t patch{const_cast<char*>("W"), 1, nullptr};
  // Replaces the "w" at offset 6. The position stays at 11, where the plain write left it.
  EXPECT_EQ(f->file_pwrite(nullptr, &patch, 6), 1);
  EXPECT_EQ(f->file_seek(0, file_seek_cur), 11);

  char got[32] = {};
  // Asks for 32 bytes and gets the 11 there are. The array starts zeroed, so the text is
  // terminated for the string comparison.
  gy_buf_t in{got, sizeof got, nullptr};
  EXPECT_EQ(f->file_pread(nullptr, &in, 0), 11);
  EXPECT_STREQ(got, "hello World");
  // The positioned read above started at 0 but left the position at 11, so a plain read finds the
  // end and returns 0, which is not an error.
  EXPECT_EQ(f->file_read(nullptr, &in), 0);  // at the end
  f->file_seek(6, file_seek_set);
  // Reading 3 bytes from position 6 ends at 9, which shows that a plain read advances by what it
  // moved.
  in.size = 3;
  EXPECT_EQ(f->file_read(nullptr, &in), 3);
  EXPECT_EQ(f->file_seek(0, file_seek_cur), 9);
  EXPECT_EQ(loop.run_pending(), 0u);  // nothing is delivered later
}

TEST(FileSync, FailuresKeepErrnoAndLogExactlyUnderDebug) {
  temp_dir dir;
  const std::string p = dir.make("f", 60);
  char bytes[512] = {};
  for (int flags : {0, int{loop_debug}}) {
    manual_loop loop(flags);
    auto write_only = open_file(p, file_flag_write, &loop);
    auto read_only = open_file(p, file_flag_read, &loop);
    log_capture capture;
    gy_buf_t buf{bytes, 100, nullptr};
    errno = 0;
    EXPECT_EQ(write_only->file_read(nullptr, &buf), -1);
    EXPECT_EQ(errno, EBADF);
    // Size, positioning and offset all differ from the first failure, so the two expected messages
    // share none of these values and a swapped field would show.
    buf.size = 512;
    errno = 0;
    EXPECT_EQ(read_only->file_pwrite(nullptr, &buf, 4096), -1);
    EXPECT_EQ(errno, EBADF);
    const auto lines = capture.lines();
    if (flags == 0) {
      EXPECT_TRUE(lines.empty());
      // Without the debug flag the results and errno are the same and only the log stays empty, so
      // there are no lines to look at.
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[file_task.cpp read_file "), std::string::npos) << lines[0];
    EXPECT_EQ(message_of(lines[0]), "read_file error errno 9 buf->size 100 perform_at_pos 0 pos 0");
    EXPECT_NE(lines[1].find("[file_task.cpp write_file "), std::string::npos) << lines[1];
    EXPECT_EQ(message_of(lines[1]), "write_file error errno 9 buf->size 512 perform_at_pos 1 pos 4096");
  }
}

// A negative offset is refused before any system call, with a callback or
// without: the first try of an asynchronous transfer (preadv2, pwritev2)
// takes -1 for the file position, and would read or write there.
TEST(FileSync, NegativeOffsetsAreRefusedBeforeAnySystemCall) {
  temp_dir dir;
  const std::string p = dir.make("f", 60);
  const std::string original = temp_dir::content(p);
  manual_loop loop;
  auto f = open_file(p, file_flag_read | file_flag_write, &loop);
  ASSERT_EQ(f->file_seek(10, file_seek_set), 10);
  char bytes[20];
  completion_log log;
  gy_buf_t buf{bytes, sizeof bytes, &log};
  for (const long long pos : {-1LL, -4096LL, LLONG_MIN}) {
    for (const bool write : {false, true}) {
      for (const gyre::file_callback callback : {gyre::file_callback{}, &completion_log::on_done}) {
        SCOPED_TRACE(testing::Message() << "pos " << pos << (write ? " write" : " read")
                                        << (callback ? " with" : " without") << " a callback");
        std::memset(bytes, 0x55, sizeof bytes);
        errno = 0;
        EXPECT_EQ(write ? f->file_pwrite(callback, &buf, pos) : f->file_pread(callback, &buf, pos), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(bytes[0], 0x55);
      }
    }
  }
  // Nothing was read, written or moved, and no completion comes.
  EXPECT_EQ(f->file_seek(0, file_seek_cur), 10);
  EXPECT_EQ(temp_dir::content(p), original);
  std::this_thread::sleep_for(testing_util::scaled(50));
  EXPECT_EQ(loop.run_pending(), 0u);
  EXPECT_EQ(log.count.load(), 0);
}

// ---------------------------------------------------------------------------
// Asynchronous transfers on a loop whose queue the test runs by hand.

// Waits until `n` completions are queued on `loop`, then runs what is queued.
size_t run_completions(manual_loop& loop, size_t n) {
  // The result of the wait is not checked here. If too few completions arrive, the ones present
  // still run and the lower count returned fails the caller's own check.
  eventually([&] { return loop.pending() >= n; });
  return loop.run_pending();
}

TEST(FileAsync, OnlyTheTaskIsAllocatedAndSyncMakesNoFiber) {
  temp_dir dir;
  manual_loop loop;
  auto f = open_file(dir.make("f", 60), file_flag_read, &loop);
  char bytes[100];
  completion_log log;
  // Asks for 100 bytes of a 60-byte file, so the synchronous read below returns 60, while an
  // asynchronous start returns 0 and leaves the byte count to the callback.
  gy_buf_t buf{bytes, sizeof bytes, &log};

  long before = allocations;
  EXPECT_EQ(f->file_pread(nullptr, &buf, 0), 60);
  EXPECT_EQ(allocations - before, 0) << "a synchronous transfer allocated";

  before = allocations;
  EXPECT_EQ(f->file_pread(completion_log::on_done, &buf, 0), 0);
  // This first transfer is measured apart from the later ones, because it also pays for the fiber
  // that the file then keeps.
  EXPECT_GT(allocations - before, 1) << "the first asynchronous transfer makes the fiber";
  EXPECT_EQ(run_completions(loop, 1), 1u);

  // The pool may start a worker thread on a post; the task is the transfer's own.
  long fewest = 1000;
  for (int i = 0; i < 5; ++i) {
    before = allocations;
    EXPECT_EQ(f->file_pread(completion_log::on_done, &buf, 0), 0);
    // The smallest of five measurements counts, so a one-time cost in some of the rounds does not
    // spoil the check. Each round also runs its completion before the next start, so transfers do
    // not overlap.
    fewest = std::min(fewest, allocations - before);
    EXPECT_EQ(run_completions(loop, 1), 1u);
  }
  EXPECT_EQ(fewest, 1) << "an asynchronous transfer allocates its task alone";
  // One completion from the first asynchronous transfer and five from the loop; the synchronous
  // read called nothing.
  EXPECT_EQ(log.count.load(), 6);
}

TEST(FileAsync, CloseWaitsForWorkerStepsAndDropsQueuedCompletions) {
  temp_dir dir;
  manual_loop loop;
  const std::string p = dir.path("out");
  auto f = open_file(p, file_flag_write | file_flag_create, &loop);
  completion_log log;
  std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (size_t i = 0; i < letters.size(); ++i) {
    // The record goes out of scope with each round while its write may still be waiting, so the
    // transfer has to work from a copy. The byte it points to is in letters, which lives on.
    gy_buf_t buf{&letters[i], 1, &log};
    f->file_pwrite(completion_log::on_done, &buf, static_cast<long long>(i));
  }
  f->file_close();
  EXPECT_EQ(temp_dir::content(p), letters);  // every system call was made
  // Gives up the test's reference before the queued tasks run, so they must cope with a file that
  // is closed and no longer held here.
  f.reset();
  // One task for each completion made alone and for each batch a worker made.
  const size_t queued = loop.run_pending();
  EXPECT_GE(queued, 1u);
  // At most 26 tasks, one for each letter. Fewer are fine when completions were batched, so the
  // exact number cannot be checked.
  EXPECT_LE(queued, letters.size());
  EXPECT_EQ(log.count.load(), 0);
}

// Writes of one file are made by one worker at a time, oldest first: writes
// at the file position land in the order they were started, none is left
// behind by a writer that stops as another is listed, and every completion
// comes.
TEST(FileAsync, WritesAtThePositionLandInOrderAndAllComplete) {
  temp_dir dir;
  manual_loop loop;
  const std::string p = dir.path("out");
  auto f = open_file(p, file_flag_write | file_flag_create, &loop);
  completion_log log;
  std::string expected;
  // Neighbouring bytes always differ, so two writes that changed places show up in the final
  // comparison.
  for (int i = 0; i < 2000; ++i) expected += static_cast<char>('a' + i % 26);
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < 500; ++i) {
      // Each write carries one byte of the expected text: round 2 with i = 3 sends index 1003. The
      // whole file therefore equals the text only if the starts were served in order across all
      // four rounds.
      gy_buf_t buf{&expected[static_cast<size_t>(round) * 500 + i], 1, &log};
      ASSERT_EQ(f->file_write(completion_log::on_done, &buf), 0);
    }
    // Lets the writer run dry between rounds, so that later writes find none.
    ASSERT_TRUE(eventually([&] {
      // Nothing else runs this loop, so the polled condition has to run the queue itself. The
      // count is cumulative: 500, 1000, 1500, 2000.
      loop.run_pending();
      return log.count.load() == (round + 1) * 500;
    }));
  }
  EXPECT_EQ(temp_dir::content(p), expected);
  f->file_close();
}

// A positioned write is made by the starting call only while no earlier
// write of the file waits for the writer or is with it: made at once, it
// would land before them. The seam makes that try succeed, as on a file
// system that takes writes without waiting (XFS, btrfs; ext4 and tmpfs
// refuse them).
TEST(FileAsync, APositionedWriteNeverOvertakesQueuedWrites) {
  struct writes_without_waiting {
    writes_without_waiting() { gyre::file_task::take_writes_without_waiting_for_testing(true); }
    ~writes_without_waiting() { gyre::file_task::take_writes_without_waiting_for_testing(false); }
  } const seam;
  temp_dir dir;
  manual_loop loop;
  std::string big(1 << 20, 'a');  // long enough that its worker is still at it
  char lone = 'x', later = 'b';
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string p = dir.path("out" + std::to_string(round));
    auto f = open_file(p, file_flag_write | file_flag_create, &loop);
    completion_log log;
    // Nothing queued: the starting call makes it (the seam works).
    gy_buf_t first{&lone, 1, &log};
    ASSERT_EQ(f->file_pwrite(completion_log::on_done, &first, 0), 0);
    EXPECT_EQ(temp_dir::content(p), "x");
    // Behind a write at the file position over the same byte, it waits.
    gy_buf_t queued{big.data(), big.size(), &log}, overlapping{&later, 1, &log};
    ASSERT_EQ(f->file_write(completion_log::on_done, &queued), 0);
    ASSERT_EQ(f->file_pwrite(completion_log::on_done, &overlapping, 0), 0);
    ASSERT_TRUE(eventually([&] {
      loop.run_pending();
      return log.count.load() == 3;
    }));
    EXPECT_EQ(temp_dir::content(p).substr(0, 2), "ba");
    f->file_close();
  }
}

TEST(FileAsync, CloseFromACompletionKeepsTheFileUntilTheCallbackReturns) {
  temp_dir dir;
  manual_loop loop;
  gy_file_opaque* handle = open_handle(dir.make("f", 60), file_flag_read, &loop);
  // A weak reference watches the file without prolonging its life, so expired() tells when the
  // last real owner let go.
  stdext::ref_weak_ptr<file_posix> weak(static_cast<file_posix*>(gyre::gy_file::from(handle)));
  struct state {
    stdext::ref_weak_ptr<file_posix>* weak;
    int calls = 0;
    bool alive_after_close = false;
  } s{&weak};
  char bytes[2][10];
  auto close_it = [](gy_file_opaque* file, long long, gy_buf_t* b) {
    auto* st = static_cast<state*>(b->data);
    ++st->calls;
    gy_file_close(file);
    // Asked right after the close, inside the callback. The handle's reference is gone by then, so
    // the file is alive only because the running completion still holds it.
    st->alive_after_close = !st->weak->expired();
  };
  gy_buf_t first{bytes[0], 10, &s}, second{bytes[1], 10, &s};
  gy_file_pread(handle, close_it, &first, 0);
  gy_file_pread(handle, close_it, &second, 10);
  // Both queued tasks run, yet only the first reaches the callback, since it closes the file
  // before the second gets its turn.
  EXPECT_EQ(run_completions(loop, 2), 2u);
  EXPECT_EQ(s.calls, 1);  // the second completion found the file gone
  EXPECT_TRUE(s.alive_after_close);
  EXPECT_TRUE(weak.expired());
}

TEST(FileAsync, RacingFirstTransfersShareOneFiber) {
  temp_dir dir;
  manual_loop loop;
  const std::string p = dir.make("f", 64);
  constexpr int threads = 4, per_thread = 4;
  // The fiber is made by a file's first asynchronous transfer, so one file offers the race only
  // once. Each round opens a new one to try again.
  for (int round = 0; round < 30; ++round) {
    auto f = open_file(p, file_flag_read, &loop);
    completion_log log;
    char bytes[threads * per_thread] = {};
    std::latch ready(threads);
    auto start = [&](int t) {
      // The latch lets all four threads go together, which makes their first transfers overlap as
      // closely as possible.
      ready.arrive_and_wait();
      // Each thread reads its own four bytes, for example thread 2 those at 8 to 11, so the
      // threads share the file but no buffer.
      for (int i = t * per_thread; i < (t + 1) * per_thread; ++i) {
        gy_buf_t buf{&bytes[i], 1, &log};
        f->file_pread(completion_log::on_done, &buf, i);
      }
    };
    std::vector<std::thread> starters;
    for (int t = 0; t < threads; ++t) starters.emplace_back(start, t);
    for (auto& t : starters) t.join();
    // Had a racing start lost its fiber, close would not wait for its tasks.
    f->file_close();
    // Slot i was read from offset i, where the file holds the value i. The completions have not
    // run yet, so it is the close alone that makes these bytes ready.
    for (int i = 0; i < threads * per_thread; ++i) ASSERT_EQ(bytes[i], static_cast<char>(i)) << "round " << round;
    f.reset();
    // Empties the queue at the end of the round, while log, to which the transfers' records point,
    // still exists.
    loop.run_pending();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Asynchronous transfers on an io loop and a serial fiber loop.

using testing_util::loop_kind;
using testing_util::real_loop;

class FileOnLoop : public testing::TestWithParam<loop_kind> {
 protected:
  // The check is made here because a fatal assertion cannot be used in a constructor.
  void SetUp() override { ASSERT_NE(loop_.get(), nullptr) << "no loop of this kind"; }
  // Declared before loop_ so that it is destroyed after it: the loop has stopped by the time the
  // directory is removed.
  temp_dir dir_;
  real_loop loop_{GetParam()};
};

TEST_P(FileOnLoop, CompletionRunsOnTheLoopWithTheTaskCopy) {
  gy_file_opaque* f = gy_file_open(loop_.get(), dir_.make("f", 60).c_str(), file_flag_read);
  ASSERT_NE(f, nullptr) << "the loop's create_file makes no file";
  // The filler makes bytes the read did not touch visible: the file fills 0 to 59, and index 60
  // must still hold 0x7f at the end.
  std::vector<char> bytes(100, '\x7f');
  completion_log log;
  gy_buf_t buf{bytes.data(), bytes.size(), &log};
  EXPECT_EQ(gy_file_pread(f, completion_log::on_done, &buf, 0), 0);
  // Waiting here before the second start fixes the order of the log: 60 bytes first, then 0 for
  // the read that begins at the end of the file.
  ASSERT_TRUE(eventually([&] { return log.count == 1; }));
  EXPECT_EQ(gy_file_pread(f, completion_log::on_done, &buf, 60), 0);
  ASSERT_TRUE(eventually([&] { return log.count == 2; }));

  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.results, (std::vector<long long>{60, 0}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(log.bufs[i].base, buf.base);
    EXPECT_EQ(log.bufs[i].size, 100u);
    EXPECT_EQ(log.bufs[i].data, &log);
    // Equal fields at a different address show that the callback was given a copy and not the
    // caller's record.
    EXPECT_NE(log.addresses[i], &buf);
    EXPECT_EQ(log.current_loops[i], loop_.get());
    // Only an io loop has one fixed thread to compare with; loop_thread() is 0 for a fiber loop.
    if (loop_.loop_thread() != 0) {
      EXPECT_EQ(log.threads[i], loop_.loop_thread());
    }
  }
  EXPECT_EQ(bytes[59], 59);
  EXPECT_EQ(bytes[60], '\x7f');
  gy_file_close(f);
}

// Positional transfers started from a task on the loop, with the file's pages
// cached, dropped from the page cache, or written: the bytes agree, and no
// completion runs inside the call that started it.
TEST_P(FileOnLoop, CachedUncachedAndWrittenBlocksAgreeAndCompleteLater) {
  // read_past_end: every read starts at or past the end; the try without
  // waiting finds the end too, and its 0 still completes in a later pass.
  enum class how { cached_read, uncached_read, write, read_past_end };
  constexpr size_t block = 16 << 10, blocks = 32;
  const auto byte_at = [](size_t i) { return static_cast<char>(i * 7 + i / 4096); };
  struct transfers {
    gy_file_opaque* file;
    how kind;
    std::vector<std::vector<char>> bufs;
    std::vector<gy_buf_t> records;
    std::atomic<int> done{0};
    std::atomic<int> inside_the_call{0};
    bool starting = false;  // true while a gy_file_p* call runs on the loop

    static void on_done(gy_file_opaque*, long long result, gy_buf_t* buf) {
      auto* self = static_cast<transfers*>(buf->data);
      if (self->starting) self->inside_the_call.fetch_add(1);
      EXPECT_EQ(result, self->kind == how::read_past_end ? 0 : static_cast<long long>(block));
      self->done.fetch_add(1);
    }
    static void start_all(void* arg) {
      auto* self = static_cast<transfers*>(arg);
      for (size_t i = 0; i < blocks; ++i) {
        self->starting = true;
        const long long pos = static_cast<long long>((self->kind == how::read_past_end ? i + blocks : i) * block);
        const auto r = self->kind == how::write ? gy_file_pwrite(self->file, on_done, &self->records[i], pos)
                                                : gy_file_pread(self->file, on_done, &self->records[i], pos);
        self->starting = false;
        EXPECT_EQ(r, 0);
      }
    }
  };
  for (const how kind : {how::cached_read, how::uncached_read, how::write, how::read_past_end}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::string content(block * blocks, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = byte_at(i);
    const std::string path = dir_.path("blocks");
    {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      // Written back first: only clean pages leave the cache.
      ::fdatasync(fd);
      if (kind == how::uncached_read) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
    transfers t;
    t.kind = kind;
    t.file = gy_file_open(loop_.get(), path.c_str(), kind == how::write ? file_flag_write : file_flag_read);
    ASSERT_NE(t.file, nullptr);
    t.bufs.assign(blocks, std::vector<char>(block, '\x55'));
    for (size_t i = 0; i < blocks; ++i) {
      if (kind == how::write) {
        for (size_t j = 0; j < block; ++j) t.bufs[i][j] = static_cast<char>(~byte_at(i * block + j));
      }
      t.records.push_back({t.bufs[i].data(), block, &t});
    }
    gy_loop_submit(loop_.get(), transfers::start_all, &t);
    ASSERT_TRUE(eventually([&] { return t.done.load() == static_cast<int>(blocks); }));
    EXPECT_EQ(t.inside_the_call.load(), 0);
    gy_file_close(t.file);
    if (kind == how::write) {
      std::string written(content.size(), '\0');
      const int fd = ::open(path.c_str(), O_RDONLY);
      ASSERT_EQ(::read(fd, written.data(), written.size()), static_cast<ssize_t>(written.size()));
      ::close(fd);
      for (size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i], static_cast<char>(~byte_at(i))) << "at " << i;
    } else if (kind == how::read_past_end) {
      for (size_t i = 0; i < blocks; ++i) ASSERT_EQ(t.bufs[i], std::vector<char>(block, '\x55')) << "block " << i;
    } else {
      for (size_t i = 0; i < blocks; ++i) {
        ASSERT_EQ(std::string(t.bufs[i].data(), block), content.substr(i * block, block)) << "block " << i;
      }
    }
  }
}

TEST_P(FileOnLoop, ReadOfAWriteOnlyFileLogsOnTheWorker) {
  gy_file_opaque* f = gy_file_open(loop_.get(), dir_.make("f", 60).c_str(), file_flag_write);
  ASSERT_NE(f, nullptr);
  char bytes[100];
  completion_log log;
  gy_buf_t buf{bytes, sizeof bytes, &log};
  log_capture capture;
  gy_file_read(f, completion_log::on_done, &buf);
  ASSERT_TRUE(eventually([&] { return log.count == 1; }));
  EXPECT_EQ(log.results[0], -1);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "read_file error errno 9 buf->size 100 perform_at_pos 0 pos 0");
  // The system call, and with it the log line, must come from neither the test's thread nor, in
  // the check below, the loop's.
  EXPECT_NE(thread_of(lines[0]), thread_id());
  if (loop_.loop_thread() != 0) {
    EXPECT_NE(thread_of(lines[0]), loop_.loop_thread());
  }
  gy_file_close(f);
}

// The callback finds the transfer's error in errno, also where the loop's
// thread had another one set and an observer's before-call changed it.
TEST_P(FileOnLoop, CompletionSeesTheTransfersErrno) {
  struct row {
    const char* what;
    std::string path;
    int flags;
    bool write;
    long long result;
    int error;
  } rows[] = {
      {"a read", dir_.make("data", 60), file_flag_read, false, 60, 0},
      {"a write", dir_.path("out"), file_flag_write | file_flag_create, true, 100, 0},
      {"a read of a write-only file", dir_.make("wo", 60), file_flag_write, false, -1, EBADF},
      {"a write to a full device", "/dev/full", file_flag_write, true, -1, ENOSPC},
  };
  gy_loop_observer clobber = {[](const gy_callback_info*, void*) -> void* {
                                // Runs just before each callback on this loop, so the transfer's
                                // error reaches the callback only if errno is set after the
                                // before-calls.
                                errno = E2BIG;
                                return nullptr;
                              },
                              nullptr, nullptr};
  gy_observer_handle_opaque* observer = gy_loop_add_observer(loop_.get(), &clobber);
  log_capture capture;  // the failures' log lines
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    gy_file_opaque* f = gy_file_open(loop_.get(), r.path.c_str(), r.flags);
    ASSERT_NE(f, nullptr);
    // Leaves a foreign value in errno on the loop ahead of the completion. The rows that succeed
    // expect 0, so errno has to be set on success as well, not just on failure.
    gy_loop_submit(
        loop_.get(), [](void*) { errno = EINTR; }, nullptr);
    std::vector<char> bytes(100, 'x');
    // A new log for each row, so index 0 is that row's only completion.
    completion_log log;
    gy_buf_t buf{bytes.data(), bytes.size(), &log};
    EXPECT_EQ(r.write ? gy_file_pwrite(f, completion_log::on_done, &buf, 0)
                      : gy_file_pread(f, completion_log::on_done, &buf, 0),
              0);
    ASSERT_TRUE(eventually([&] { return log.count == 1; }));
    {
      std::lock_guard lock(log.mutex);
      EXPECT_EQ(log.results[0], r.result);
      EXPECT_EQ(log.errnos[0], r.error) << std::strerror(log.errnos[0]);
    }
    gy_file_close(f);
  }
  gy_loop_remove_observer(loop_.get(), observer);
}

// Reads as well as writes: of many reads in flight some wait for the file's
// reader with no worker step of their own, and the close waits for them too.
TEST_P(FileOnLoop, CloseWaitsAndQueuedCompletionsAreDropped) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (const bool write : {true, false}) {
    SCOPED_TRACE(write ? "writes" : "reads");
    const std::string p = write ? dir_.path("out") : dir_.make("in", letters.size());
    gy_file_opaque* f =
        gy_file_open(loop_.get(), p.c_str(), write ? file_flag_write | file_flag_create : file_flag_read);
    ASSERT_NE(f, nullptr);
    completion_log log;
    // For reads the slots start as '.', which is 46 and so outside the values 0 to 25 in the file:
    // a slot still unread at the close makes the comparison fail.
    std::string bytes = write ? letters : std::string(letters.size(), '.');
    // Hold the loop so that no completion can run before the close.
    std::atomic<bool> release{false};
    // The task occupies the loop until release is set. The close below therefore has to return
    // without the loop's help, or the test would hang.
    gy_loop_submit(
        loop_.get(),
        [](void* r) {
          while (!static_cast<std::atomic<bool>*>(r)->load()) std::this_thread::yield();
        },
        &release);
    for (size_t i = 0; i < bytes.size(); ++i) {
      gy_buf_t buf{&bytes[i], 1, &log};
      const auto at = static_cast<long long>(i);
      write ? gy_file_pwrite(f, completion_log::on_done, &buf, at)
            : gy_file_pread(f, completion_log::on_done, &buf, at);
    }
    gy_file_close(f);
    EXPECT_EQ(temp_dir::content(p), bytes);  // every system call was made
    release = true;
    // This round trip queues up behind the held completions, so they have had their turn before
    // the count is read. It also ends the holding task before release goes out of scope.
    ASSERT_TRUE(loop_.submit_and_wait());
    EXPECT_EQ(log.count.load(), 0);
  }
}

TEST_P(FileOnLoop, ObserversSeeKindFile) {
  struct seen {
    std::vector<gy_callback_info> before;
    int after_with_context = 0;
  } s;
  gy_loop_observer observer{[](const gy_callback_info* info, void* data) -> void* {
                              // Other tasks on the loop, such as the one from submit_and_wait, may
                              // be observed too, so everything but file callbacks is left out and
                              // gets a null context.
                              if (info->kind != gy_callback_file) return nullptr;
                              static_cast<seen*>(data)->before.push_back(*info);
                              // The returned pointer serves as the context, which lets the
                              // after-callback check that it receives what the before-callback
                              // returned for the same call.
                              return data;
                            },
                            [](const gy_callback_info* info, void* context, void* data) {
                              if (info->kind == gy_callback_file && context == data)
                                ++static_cast<seen*>(data)->after_with_context;
                            },
                            &s};
  gy_observer_handle_opaque* h = gy_loop_add_observer(loop_.get(), &observer);
  gy_file_opaque* f = gy_file_open(loop_.get(), dir_.make("f", 60).c_str(), file_flag_read);
  ASSERT_NE(f, nullptr);
  char bytes[10];
  completion_log log;
  gy_buf_t buf{bytes, sizeof bytes, &log};
  gy_file_pread(f, completion_log::on_done, &buf, 0);
  ASSERT_TRUE(eventually([&] { return log.count == 1; }));
  ASSERT_TRUE(loop_.submit_and_wait());  // the after-callback has run
  ASSERT_EQ(s.before.size(), 1u);
  EXPECT_EQ(s.before[0].loop, loop_.get());
  EXPECT_EQ(s.before[0].handle, static_cast<void*>(f));
  EXPECT_EQ(s.before[0].callback, gyre::untyped(completion_log::on_done));
  EXPECT_EQ(s.after_with_context, 1);
  gy_loop_remove_observer(loop_.get(), h);
  gy_file_close(f);
}

TEST_P(FileOnLoop, CloseFromACompletion) {
  gy_file_opaque* f = gy_file_open(loop_.get(), dir_.make("f", 60).c_str(), file_flag_read);
  ASSERT_NE(f, nullptr);
  std::atomic<int> calls{0};
  char bytes[10];
  gy_buf_t buf{bytes, sizeof bytes, &calls};
  gy_file_pread(
      f,
      [](gy_file_opaque* file, long long, gy_buf_t* b) {
        // The close waits for a callback running on another thread, but here it is called by the
        // callback itself and must not wait for its own end.
        gy_file_close(file);
        // Counted after the close, so the test passes only if the close returned and the record
        // was still usable then.
        static_cast<std::atomic<int>*>(b->data)->fetch_add(1);
      },
      &buf, 0);
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
}

// gy_file_close on another thread while the loop runs a completion: a close
// made while the before-callbacks run means the callback never starts; a
// close made while the callback runs returns only once it has returned (the
// host frees the buffer right after the close).
TEST_P(FileOnLoop, CloseFromAnotherThreadDuringACompletion) {
  enum moment { in_before, in_callback };
  for (const moment at : {in_before, in_callback}) {
    struct state {
      // Says at which moment the loop pauses to let the test's thread call gy_file_close.
      moment at;
      std::atomic<bool> reached{false}, closing{false}, closed{false};
      std::atomic<bool> called_after_close{false}, callback_returned{false};
    } st{at};
    gy_loop_observer o{[](const gy_callback_info* info, void* data) -> void* {
                         auto* s = static_cast<state*>(data);
                         if (info->kind == gy_callback_file && s->at == in_before) {
                           s->reached = true;
                           // Holds the loop in the before-callback until the close has returned.
                           // The close must not wait for this stage, since closed is set only
                           // afterwards.
                           eventually([s] { return s->closed.load(); });
                         }
                         return nullptr;
                       },
                       nullptr, &st};
    gy_observer_handle_opaque* h = gy_loop_add_observer(loop_.get(), &o);
    gy_file_opaque* f = gy_file_open(loop_.get(), dir_.make("f", 60).c_str(), file_flag_read);
    ASSERT_NE(f, nullptr);
    char bytes[10];
    gy_buf_t buf{bytes, sizeof bytes, &st};
    gy_file_pread(
        f,
        [](gy_file_opaque*, long long, gy_buf_t* b) {
          auto* s = static_cast<state*>(b->data);
          if (s->closed) s->called_after_close = true;
          if (s->at == in_callback) {
            s->reached = true;
            // Keeps the callback running until the other thread is about to close the file, so
            // that the close falls into the callback.
            eventually([s] { return s->closing.load(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a close that does not wait returns now
            s->callback_returned = true;
          }
        },
        &buf, 0);
    ASSERT_TRUE(eventually([&] { return st.reached.load(); }));
    st.closing = true;
    gy_file_close(f);
    // Taken before anything else happens, so it tells whether the callback had ended at the moment
    // the close returned.
    const bool returned_first = st.callback_returned.load();
    st.closed = true;
    // Lets the loop finish the paused step before the flags are read and before st, which the
    // observer uses, goes out of scope.
    ASSERT_TRUE(loop_.submit_and_wait());
    EXPECT_FALSE(st.called_after_close.load()) << "close during " << (at == in_before ? "before" : "callback");
    if (at == in_callback) {
      EXPECT_TRUE(returned_first);
    }
    gy_loop_remove_observer(loop_.get(), h);
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, FileOnLoop, testing::Values(loop_kind::io, loop_kind::serial),
                         [](const auto& info) { return std::string(testing_util::name_of(info.param)); });

// Every worker of a concurrent fiber loop may sit in gy_file_close waiting
// for worker steps that need workers of their own.
TEST(FileOnFiberLoop, CloseInsideTasksDoesNotStarveThePool) {
  // Two workers against 16 jobs: both can be inside a close at once while the reads they wait for
  // still need a worker.
  gyre::platform::pool::set_size(2);
  temp_dir dir;
  const std::string p = dir.make("f", 4096);
  gy_loop_opaque* loop = gy_fiber_create(loop_concurrent);
  ASSERT_NE(loop, nullptr);
  struct job {
    gy_loop_opaque* loop;
    const std::string* path;
    std::atomic<int>* done;
  };
  std::atomic<int> done{0};
  const int jobs = 16;
  // All jobs share this one record. They only read it, apart from the counter behind done, which
  // is atomic.
  job j{loop, &p, &done};
  for (int i = 0; i < jobs; ++i) {
    gy_loop_submit(
        loop,
        [](void* arg) {
          auto* jb = static_cast<job*>(arg);
          gy_file_opaque* f = gy_file_open(jb->loop, jb->path->c_str(), file_flag_read);
          // The buffers live on the task's stack, so the close at its end must not return while a
          // read could still write into them.
          char bytes[4][256];
          for (int k = 0; k < 4; ++k) {
            // The four reads take 256 bytes each from offsets 0, 256, 512 and 768, well inside the
            // 4096-byte file.
            gy_buf_t buf{bytes[k], sizeof bytes[k], nullptr};
            gy_file_pread(
                f, [](gy_file_opaque*, long long, gy_buf_t*) {}, &buf, 256 * k);
          }
          gy_file_close(f);
          jb->done->fetch_add(1);
        },
        &j);
  }
  EXPECT_TRUE(eventually([&] { return done == jobs; }, 30000)) << done << " of " << jobs;
  // The counter is raised inside the tasks, so reaching 16 does not mean the last one has
  // returned. This wait covers the rest before the loop is released.
  gy_fiber_wait(loop, -1);
  gy_loop_release(loop);
  gyre::platform::pool::set_size(0);
}
