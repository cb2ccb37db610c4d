// SPDX-License-Identifier: MIT
// Change events on every loop kind, through the C interface: what each change
// is told as, the overflow, a watched directory that goes, and the watches
// that must fail at the call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "davevar.h"
#include "test_util.h"

namespace {

using testing_util::kind_name;
using testing_util::loop_under_test;

// One change as told: its bits and both names ("-" for null).
using change = std::tuple<int, std::string, std::string>;

// Collects what the watch's callback is told. The callback may run on another thread than the test
// body, so the list is guarded by the mutex and the flags are atomic. A test passes its address as
// the callback's data, waits on calls, then compares a copy from seen(). The loop and free_inside
// must be set before the start.
struct told {
  loop_under_test* loop = nullptr;
  std::mutex mutex;
  std::vector<change> changes;
  std::atomic<int> calls{0};
  std::atomic<bool> off_loop{false};
  std::atomic<bool> overlap{false};
  std::atomic<bool> inside{false};
  bool free_inside = false;

  static void on_change(gy_fs_event_opaque* w, int changes, const char* name, const char* new_name, void* data) {
    auto* t = static_cast<told*>(data);
    // The exchange gives back the old value: true means another call had entered and not yet left,
    // so two ran at once. This matters most on the concurrent kind.
    if (t->inside.exchange(true)) t->overlap = true;
    // Tests that leave loop null skip this check.
    if (t->loop != nullptr && !t->loop->on_loop()) t->off_loop = true;
    {
      std::lock_guard lock(t->mutex);
      t->changes.emplace_back(changes, name ? name : "-", new_name ? new_name : "-");
    }
    t->inside = false;
    // Counted only after the change is stored, so a waiter that sees calls reach n finds at least
    // n entries in changes.
    t->calls.fetch_add(1);
    if (t->free_inside) gy_fs_event_free(w);
  }
  std::vector<change> seen() {
    std::lock_guard lock(mutex);
    return changes;
  }
};

// A fresh directory under the test's temporary directory, removed with its
// contents at the end.
struct scratch {
  std::filesystem::path path;
  explicit scratch(const std::string& name) {
    // The process id keeps test processes running side by side out of each other's directory; the
    // removal below clears what an earlier process with the same id left behind.
    path = std::filesystem::path(testing::TempDir()) / (name + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directory(path);
  }
  ~scratch() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Making a new file this way is one created change, plus one modified if text is not empty, since
// a write of zero bytes changes nothing. A failed ASSERT here returns from this helper only; the
// calling test goes on.
void write_file(const std::string& path, const char* text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
  ::close(fd);
}

class FsEventOnEachLoop : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Kinds, FsEventOnEachLoop, testing::Values(loop_io, loop_ui, loop_serial, loop_concurrent),
                         [](const auto& info) { return kind_name(info.param); });

TEST_P(FsEventOnEachLoop, ADirectoryTellsEachChangeOfItsEntriesInOrder) {
  loop_under_test lt(GetParam());
  scratch dir("fs_event_dir_");
  scratch outside("fs_event_outside_");
  told t;
  t.loop = &lt;
  gy_fs_event_opaque* w = gy_fs_event_create(lt.loop(), dir.path.c_str());
  ASSERT_NE(w, nullptr) << errno;
  ASSERT_EQ(gy_fs_event_start(w, told::on_change, &t), 0);

  write_file(dir / "a", "x");                                        // created, modified
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0600), 0);                  // attrib
  ASSERT_EQ(::rename((dir / "a").c_str(), (dir / "b").c_str()), 0);  // moved a -> b
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);                  // created, a directory
  ASSERT_EQ(::unlink((dir / "b").c_str()), 0);                       // deleted
  // Made in a directory that is not watched, so neither its creation nor its write is told; only
  // the rename below reaches the watch.
  write_file(outside / "in", "y");
  ASSERT_EQ(::rename((outside / "in").c_str(), (dir / "c").c_str()), 0);   // moved in
  ASSERT_EQ(::rename((dir / "c").c_str(), (outside / "out").c_str()), 0);  // moved out
  // Eight changes from the steps above. A rename with both ends in the directory is one change
  // with both names; one that crosses its edge has null for the side outside.
  const std::vector<change> expected = {
      {fs_event_created, "a", "-"},
      {fs_event_modified, "a", "-"},
      {fs_event_attrib, "a", "-"},
      {fs_event_moved, "a", "b"},
      {fs_event_created | fs_event_directory, "d", "-"},
      {fs_event_deleted, "b", "-"},
      {fs_event_moved, "-", "c"},
      {fs_event_moved, "c", "-"},
  };
  ASSERT_TRUE(lt.wait_for([&] { return t.calls >= static_cast<int>(expected.size()); })) << t.calls;
  // The wait ends at the eighth call. Settling first lets the exact comparison catch a surplus
  // ninth as well.
  lt.settle();
  EXPECT_EQ(t.seen(), expected);
  EXPECT_FALSE(t.off_loop);
  EXPECT_FALSE(t.overlap);

  gy_loop_stats stats{};
  stats.size = sizeof stats;
  ASSERT_EQ(gy_loop_get_stats(lt.loop(), &stats), 0);
  // Kinds 0 to 7 are counted in callbacks, later ones in later_callbacks starting from index 0,
  // hence the 8 taken off.
  EXPECT_EQ(stats.later_callbacks[gy_callback_fs_event - 8], expected.size());
  EXPECT_EQ(stats.callbacks[gy_callback_watch], 0u) << "counted as a descriptor watch";

  // Stopped, it tells nothing; changes made meanwhile come at the next start.
  gy_fs_event_stop(w);
  write_file(dir / "later", "z");
  lt.settle();
  EXPECT_EQ(t.calls, static_cast<int>(expected.size()));
  ASSERT_EQ(gy_fs_event_start(w, told::on_change, &t), 0);
  // The file written while stopped brings two more changes, created and modified, so the count
  // goes from 8 to 10 and the modified one is last.
  ASSERT_TRUE(lt.wait_for([&] { return t.calls >= static_cast<int>(expected.size()) + 2; }));
  EXPECT_EQ(t.seen().back(), change(fs_event_modified, "later", "-"));
  // The watch must end before t does: locals are destroyed in reverse order, and the callback
  // writes into t.
  gy_fs_event_free(w);
}

TEST_P(FsEventOnEachLoop, AFileTellsItsOwnChangesAndADeletedDirectoryEndsItsWatch) {
  loop_under_test lt(GetParam());
  scratch dir("fs_event_self_");
  write_file(dir / "f", "");
  told file;
  file.loop = &lt;
  gy_fs_event_opaque* w = gy_fs_event_create(lt.loop(), (dir / "f").c_str());
  ASSERT_NE(w, nullptr) << errno;
  ASSERT_EQ(gy_fs_event_start(w, told::on_change, &file), 0);
  {
    // Opened without O_TRUNC, so the one-byte write is the only modification. It is closed again
    // before the unlink below, as an open descriptor would keep the file alive and hold back its
    // deletion.
    const int fd = ::open((dir / "f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0600), 0);
  // The watch follows the file and not its name: the unlink under the new name is still told. Both
  // names are null even for the move, as the watched file is itself the subject.
  ASSERT_EQ(::rename((dir / "f").c_str(), (dir / "g").c_str()), 0);
  ASSERT_EQ(::unlink((dir / "g").c_str()), 0);  // its link count, then the file itself
  const std::vector<change> file_changes = {{fs_event_modified, "-", "-"},
                                            {fs_event_attrib, "-", "-"},
                                            {fs_event_moved, "-", "-"},
                                            {fs_event_attrib, "-", "-"},
                                            {fs_event_deleted, "-", "-"}};
  ASSERT_TRUE(lt.wait_for([&] { return file.calls >= static_cast<int>(file_changes.size()); }))
      << testing::PrintToString(file.seen());
  lt.settle();
  EXPECT_EQ(file.seen(), file_changes);
  gy_fs_event_free(w);

  const std::string sub = dir / "sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  told gone;
  gone.loop = &lt;
  w = gy_fs_event_create(lt.loop(), sub.c_str());
  ASSERT_NE(w, nullptr) << errno;
  ASSERT_EQ(gy_fs_event_start(w, told::on_change, &gone), 0);
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  ASSERT_TRUE(lt.wait_for([&] { return gone.calls >= 1; }));
  lt.settle();
  EXPECT_EQ(gone.seen(), std::vector<change>({{fs_event_deleted, "-", "-"}}));
  // Made again under the same name: not this watch's any more.
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  write_file(sub + "/x", "");
  lt.settle();
  // Still the one call for the rmdir: the new directory is another inode, though its path is the
  // same.
  EXPECT_EQ(gone.calls, 1);
  gy_fs_event_free(w);
}

TEST_P(FsEventOnEachLoop, FreeInsideTheCallbackEndsTheBatch) {
  loop_under_test lt(GetParam());
  scratch dir("fs_event_free_");
  told t;
  t.loop = &lt;
  // The callback frees the watch on its first call, so this test must not free it again at the
  // end.
  t.free_inside = true;
  gy_fs_event_opaque* w = gy_fs_event_create(lt.loop(), dir.path.c_str());
  ASSERT_NE(w, nullptr);
  // Queued before the start: one batch holds them all.
  for (const char* name : {"1", "2", "3"}) write_file(dir / name, "");
  ASSERT_EQ(gy_fs_event_start(w, told::on_change, &t), 0);
  ASSERT_TRUE(lt.wait_for([&] { return t.calls >= 1; }));
  lt.settle();
  EXPECT_EQ(t.calls, 1) << "told after its free";
}

TEST(FsEvent, AnOverflowIsToldAsSuch) {
  int limit = 0;
  // If the file cannot be read, limit stays 0 and the test is skipped; a limit above 1048576 is
  // skipped too, as filling the queue would need too many file operations.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > (1 << 20)) GTEST_SKIP() << "the queue's limit is " << limit;
  loop_under_test lt(loop_serial);
  scratch dir("fs_event_overflow_");
  told t;
  gy_fs_event_opaque* w = gy_fs_event_create(lt.loop(), dir.path.c_str());
  ASSERT_NE(w, nullptr);
  // Stopped: nothing reads the queue while it fills. Alternate names, as the
  // kernel folds a change into an identical one at the queue's tail.
  const std::string names[] = {dir / "p", dir / "q"};
  // Each round queues at least a creation and a deletion. With a limit of 16384 that is 8208
  // rounds and 16416 changes, 32 more than fit; the spare 16 rounds also cover the rounding down
  // of an odd limit.
  for (int i = 0; i < limit / 2 + 16; ++i) {
    const std::string& name = names[i % 2];
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::unlink(name.c_str()), 0);
  }
  ASSERT_EQ(gy_fs_event_start(w, told::on_change, &t), 0);
  // The kernel puts the overflow record behind the changes that did fit, and nothing changes after
  // the start, so it must come last. The lock is needed because the callback may be appending.
  ASSERT_TRUE(lt.wait_for([&] {
    std::lock_guard lock(t.mutex);
    return !t.changes.empty() && std::get<0>(t.changes.back()) == fs_event_overflow;
  }));
  EXPECT_EQ(t.seen().back(), change(fs_event_overflow, "-", "-"));
  // At least limit, not limit + 1: the overflow entry is visible in changes just before its own
  // call is counted.
  EXPECT_GE(t.calls, limit) << "changes before the overflow were lost";
  gy_fs_event_free(w);
}

TEST(FsEvent, ARenameIsToldWholeWhenItsHalvesFallInTwoReads) {
  loop_under_test lt(loop_serial);
  scratch dir("fs_event_renames_");
  // Records of 224 bytes: the library's reads of 16 KiB end between a
  // rename's two halves.
  constexpr int n = 100;
  // Four digits for every i keep all names at 194 bytes. With the terminating null, padded to 208,
  // and the 16-byte header, that makes 224. A 16384-byte read holds 73 such records, an odd
  // number, so the first read ends with the old name of the 37th rename and the next begins with
  // its new name.
  auto name_of = [](char side, int i) { return std::string(190, side) + std::to_string(1000 + i); };
  // Created before the watch exists, so that only the renames are told.
  for (int i = 0; i < n; ++i) write_file(dir / name_of('a', i), "");
  gy_fs_event_opaque* w = gy_fs_event_create(lt.loop(), dir.path.c_str());
  ASSERT_NE(w, nullptr);
  // All 200 records are queued before the start, so the first reads are full and the split falls
  // where it is meant to.
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(::rename((dir / name_of('a', i)).c_str(), (dir / name_of('b', i)).c_str()), 0);
  }
  told t;
  ASSERT_EQ(gy_fs_event_start(w, told::on_change, &t), 0);
  ASSERT_TRUE(lt.wait_for([&] { return t.calls >= n; })) << t.calls;
  lt.settle();
  std::vector<change> expected;
  for (int i = 0; i < n; ++i) expected.emplace_back(fs_event_moved, name_of('a', i), name_of('b', i));
  EXPECT_EQ(t.seen(), expected);
  gy_fs_event_free(w);
}

TEST(FsEvent, BadPathsAndUsedUpDescriptorsFailAtTheCall) {
  gy_loop_opaque* loop = gy_fiber_create(loop_serial);
  scratch dir("fs_event_bad_");
  write_file(dir / "file", "");
  // Longer than the 255 bytes Linux allows for one name.
  const std::string long_name(300, 'n');
  struct row {
    const char* what;
    const char* path;
    int error;
  } const rows[] = {
      {"a null path", nullptr, EFAULT},
      {"a missing path", "/nonexistent/fs_event", ENOENT},
      {"a path through a file", nullptr, ENOTDIR},
      {"a name too long", nullptr, ENAMETOOLONG},
  };
  const std::string through_file = dir / "file/x";
  const std::string too_long = dir / long_name;
  for (const row& r : rows) {
    // Two rows have a null path because their strings are built after the table; the expected
    // error picks the string instead. A new row with ENOTDIR or ENAMETOOLONG would get these paths
    // too.
    const char* path = r.error == ENOTDIR ? through_file.c_str() : r.error == ENAMETOOLONG ? too_long.c_str() : r.path;
    errno = 0;
    EXPECT_EQ(gy_fs_event_create(loop, path), nullptr) << r.what;
    EXPECT_EQ(errno, r.error) << r.what;
  }

  // Every descriptor the limit allows in use: no inotify instance can be had.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered, so an unprivileged process can raise it again; 256 also keeps
  // the filling short.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  errno = 0;
  gy_fs_event_opaque* w = gy_fs_event_create(loop, dir.path.c_str());
  // Saved at once, as the calls below may change errno. The descriptors and the limit are restored
  // before the checks, so a failed check does not leave the process without descriptors.
  const int error = errno;
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(error, EMFILE);
  gy_loop_release(loop);
}

TEST(FsEvent, NamesWithNewlinesAndOtherBytesAreToldAsTheyAre) {
  loop_under_test lt(loop_io);
  const std::string odd = "line\nbreak \xff\xfe";
  scratch dir("fs_event_" + odd);
  told t;
  gy_fs_event_opaque* w = gy_fs_event_create(lt.loop(), dir.path.c_str());
  ASSERT_NE(w, nullptr) << errno;
  ASSERT_EQ(gy_fs_event_start(w, told::on_change, &t), 0);
  // A directory, as mkdir makes a single change; the directory bit then comes together with
  // created, and again with moved.
  ASSERT_EQ(::mkdir((dir / odd).c_str(), 0755), 0);
  ASSERT_EQ(::rename((dir / odd).c_str(), (dir / (odd + "2")).c_str()), 0);
  ASSERT_TRUE(lt.wait_for([&] { return t.calls >= 2; }));
  EXPECT_EQ(t.seen(), std::vector<change>({{fs_event_created | fs_event_directory, odd, "-"},
                                           {fs_event_moved | fs_event_directory, odd, odd + "2"}}));
  gy_fs_event_free(w);
}

}  // namespace
