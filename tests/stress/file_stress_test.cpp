// SPDX-License-Identifier: MIT
// 64 files with 256 asynchronous transfers each, closed while completions
// are still arriving, on an io loop and on serial and concurrent fiber loops;
// the bytes on disk are checked after every close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "stress_util.h"

namespace {

using stress::sized;
using testing_util::eventually;

constexpr size_t block = 256;
constexpr int transfers = 256;  // even blocks read back, odd blocks written

char prefilled(size_t pos) { return static_cast<char>((pos * 7 + 3) & 0xff); }
char written(int file, size_t pos) { return static_cast<char>((pos * 13 + static_cast<size_t>(file) + 1) & 0xff); }

enum class close_mode { issuer_at_once, in_a_completion, in_a_loop_task, after_all_completions };

struct file_run {
  int index;
  gy_loop_opaque* loop;
  bool ordered;  // the loop runs one callback at a time
  close_mode mode;
  std::string path;
  gy_file_opaque* file = nullptr;
  std::vector<char> bytes;  // the transfers' memory, one block each
  std::atomic<long> completions{0};
  std::atomic<long> faults{0};
  std::atomic<bool> closed_on_loop{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> issued_all{false};
  std::atomic<bool> close_claimed{false};  // by the one that closes
  struct block_ref {
    file_run* run;
    int block;
  };
  std::vector<block_ref> refs;  // lives as long as a completion may run
};
using block_ref = file_run::block_ref;

void completed(gy_file_opaque* f, long long result, gy_buf_t* buf) {
  auto* ref = static_cast<block_ref*>(buf->data);
  file_run* r = ref->run;
  if (gy_loop_current() != r->loop || f != r->file || result != static_cast<long long>(block)) r->faults.fetch_add(1);
  if (r->closed_on_loop.load()) r->faults.fetch_add(1);  // dropped completions never run
  if (ref->block % 2 == 0) {
    const char* got = static_cast<const char*>(buf->base);
    for (size_t i = 0; i < block; ++i) {
      if (got[i] != prefilled(static_cast<size_t>(ref->block) * block + i)) {
        r->faults.fetch_add(1);
        break;
      }
    }
  }
  const long n = r->completions.fetch_add(1) + 1;
  // Closing must not overlap the issuer's transfers: only once all are made.
  if (r->mode == close_mode::in_a_completion && r->ordered && n >= transfers / 3 && r->issued_all.load() &&
      !r->close_claimed.exchange(true)) {
    gy_file_close(f);
    r->closed_on_loop = true;
    r->closed = true;
  }
}

void close_task(void* arg) {
  auto* r = static_cast<file_run*>(arg);
  gy_file_close(r->file);
  r->closed_on_loop = r->ordered;
  r->closed = true;
}

void run_file(file_run& r) {
  {
    std::vector<char> content(block * transfers);
    for (size_t i = 0; i < content.size(); ++i) content[i] = prefilled(i);
    const int fd = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  r.file = gy_file_open(r.loop, r.path.c_str(), file_flag_read | file_flag_write);
  ASSERT_NE(r.file, nullptr);
  r.bytes.assign(block * transfers, 0);
  std::vector<block_ref>& refs = r.refs;
  refs.resize(transfers);
  for (int b = 0; b < transfers; ++b) {
    refs[static_cast<size_t>(b)] = {&r, b};
    char* mem = &r.bytes[static_cast<size_t>(b) * block];
    const long long pos = static_cast<long long>(b) * block;
    gy_buf_t buf{mem, block, &refs[static_cast<size_t>(b)]};
    if (b % 2) {
      for (size_t i = 0; i < block; ++i) mem[i] = written(r.index, static_cast<size_t>(pos) + i);
      if (gy_file_pwrite(r.file, &completed, &buf, pos) != 0) r.faults.fetch_add(1);
    } else {
      if (gy_file_pread(r.file, &completed, &buf, pos) != 0) r.faults.fetch_add(1);
    }
  }
  r.issued_all = true;
  if (r.mode == close_mode::in_a_completion && r.ordered) {
    // Completions may all have come before issued_all was set.
    eventually([&] { return r.closed.load() || r.completions.load() == transfers; });
    if (!r.close_claimed.exchange(true)) {
      gy_file_close(r.file);
      r.closed = true;
    }
  } else if (r.mode == close_mode::issuer_at_once || r.mode == close_mode::in_a_completion) {
    gy_file_close(r.file);
    r.closed = true;
  } else if (r.mode == close_mode::in_a_loop_task) {
    gy_loop_submit(r.loop, &close_task, &r);
  } else if (r.mode == close_mode::after_all_completions) {
    if (!eventually([&] { return r.completions.load() == transfers; })) r.faults.fetch_add(1);
    gy_file_close(r.file);
    r.closed = true;
  }
  // A close made in a completion needs that completion first; a loop task
  // needs its turn.
  if (!eventually([&] { return r.closed.load(); })) {
    r.faults.fetch_add(1);
    return;
  }
  // Every system call was made before the close returned: all bytes are there.
  std::vector<char> disk(block * transfers + 1);
  const int fd = ::open(r.path.c_str(), O_RDONLY);
  const ssize_t n = ::read(fd, disk.data(), disk.size());
  ::close(fd);
  EXPECT_EQ(n, static_cast<ssize_t>(block * transfers)) << r.path;
  for (size_t i = 0; i < block * transfers && n > 0; ++i) {
    const bool odd = (i / block) % 2 == 1;
    const char want = odd ? written(r.index, i) : prefilled(i);
    if (disk[i] != want) {
      ADD_FAILURE() << r.path << " differs at byte " << i;
      break;
    }
  }
  EXPECT_LE(r.completions.load(), transfers);
  if (r.mode == close_mode::after_all_completions) {
    EXPECT_EQ(r.completions.load(), transfers);
  }
  EXPECT_EQ(r.faults.load(), 0) << r.path << " mode " << static_cast<int>(r.mode);
}

TEST(StressFile, SixtyFourFilesClosedWhileCompletionsArrive) {
  char pattern[] = "/tmp/davevar-file-stress-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const int files = static_cast<int>(sized(64, 12));
  // Declared before the loops: completions still running when a close
  // returned elsewhere read their run.
  std::vector<std::unique_ptr<file_run>> runs;
  stress::io_loop_thread host;
  ASSERT_NE(host.loop(), nullptr);
  gy_loop_opaque* serial = gy_fiber_create(loop_serial);
  gy_loop_opaque* concurrent = gy_fiber_create(loop_concurrent);
  gy_loop_opaque* loops[] = {host.loop(), serial, concurrent};
  for (int f = 0; f < files; ++f) {
    auto r = std::make_unique<file_run>();
    r->index = f;
    r->loop = loops[f % 3];
    r->ordered = f % 3 != 2;
    r->mode = static_cast<close_mode>((f / 3) % 4);
    r->path = dir + "/f" + std::to_string(f);
    runs.push_back(std::move(r));
  }
  constexpr int workers = 4;
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int f = w; f < files; f += workers) run_file(*runs[static_cast<size_t>(f)]);
    });
  }
  for (auto& t : threads) t.join();
  gy_fiber_wait(serial, -1);
  gy_fiber_wait(concurrent, -1);
  gy_loop_release(serial);
  gy_loop_release(concurrent);
  std::filesystem::remove_all(dir);
}

}  // namespace
