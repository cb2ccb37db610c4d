// SPDX-License-Identifier: MIT
// Files on FIFOs: transfers that wait for data hold no worker, close ends
// them, and signals never turn into failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "davevar.h"
#include "test_util.h"

namespace {

using testing_util::eventually;
using testing_util::scaled;

class fifo_dir {
 public:
  fifo_dir() {
    char pattern[] = "/tmp/davevar-fifo-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~fifo_dir() { std::filesystem::remove_all(dir_); }
  std::string make(int n) const {
    std::string p = dir_ + "/f" + std::to_string(n);
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }

 private:
  std::string dir_;
};

struct completions {
  std::atomic<int> count{0};
  std::atomic<int> failed{0};
  static void on_done(gy_file_opaque* f, long long result, gy_buf_t*) {
    auto* c = static_cast<completions*>(gy_file_get_data(f));
    if (result != 1) c->failed.fetch_add(1);
    c->count.fetch_add(1);
  }
};

// Reads pending on `n` FIFOs, each opened for reading and writing (so the
// open does not wait for a writer), completing on a serial fiber loop.
struct pending_reads {
  fifo_dir dir;
  gy_loop_opaque* loop = gy_fiber_create(loop_serial);
  completions done;
  std::vector<gy_file_opaque*> files;
  std::vector<std::string> paths;
  std::vector<char> bytes;

  explicit pending_reads(int n) : bytes(n) {
    for (int i = 0; i < n; ++i) {
      paths.push_back(dir.make(i));
      gy_file_opaque* f = gy_file_open(loop, paths.back().c_str(), file_flag_read | file_flag_write);
      EXPECT_NE(f, nullptr);
      gy_file_set_data(f, &done);
      gy_buf_t buf{&bytes[i], 1, nullptr};
      EXPECT_EQ(gy_file_read(f, completions::on_done, &buf), 0);
      files.push_back(f);
    }
  }
  void feed() {
    for (const auto& p : paths) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      EXPECT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
    }
  }
  ~pending_reads() {
    for (gy_file_opaque* f : files) gy_file_close(f);
    gy_fiber_wait(loop, -1);
    gy_loop_release(loop);
  }
};

TEST(StreamFile, PendingFifoReadsHoldNoWorker) {
  pending_reads reads(200);  // more than the pool would ever run at once
  gy_loop_opaque* other = gy_fiber_create(loop_concurrent);
  std::atomic<bool> ran{false};
  gy_loop_submit(
      other, [](void* r) { static_cast<std::atomic<bool>*>(r)->store(true); }, &ran);
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  gy_loop_release(other);
  reads.feed();
  EXPECT_TRUE(eventually([&] { return reads.done.count == 200; }));
  EXPECT_EQ(reads.done.failed, 0);
}

TEST(StreamFile, CloseWithAReadPendingReturnsAndDropsIt) {
  fifo_dir dir;
  const std::string path = dir.make(0);
  gy_loop_opaque* loop = gy_fiber_create(loop_serial);
  completions done;
  gy_file_opaque* f = gy_file_open(loop, path.c_str(), file_flag_read | file_flag_write);
  ASSERT_NE(f, nullptr);
  gy_file_set_data(f, &done);
  char byte;
  gy_buf_t buf{&byte, 1, nullptr};
  ASSERT_EQ(gy_file_read(f, completions::on_done, &buf), 0);
  gy_file_close(f);  // no data will ever come
  gy_fiber_wait(loop, -1);
  std::this_thread::sleep_for(scaled(30));
  EXPECT_EQ(done.count, 0);
  gy_loop_release(loop);
}

// A handler that interrupts system calls, as a host might install one.
class interrupting_handler {
 public:
  interrupting_handler() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    ::sigaction(SIGUSR1, &action, &saved_);
  }
  ~interrupting_handler() { ::sigaction(SIGUSR1, &saved_, nullptr); }
  interrupting_handler(const interrupting_handler&) = delete;
  interrupting_handler& operator=(const interrupting_handler&) = delete;

 private:
  struct sigaction saved_ {};
};

TEST(StreamFile, AsyncReadsSurviveSignals) {
  const interrupting_handler handler;
  pending_reads reads(16);
  // The signals go to the library's threads: this one and the storm's refuse them.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    while (!stop) {
      ::kill(::getpid(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::this_thread::sleep_for(scaled(20));
  reads.feed();
  EXPECT_TRUE(eventually([&] { return reads.done.count == 16; }));
  stop = true;
  storm.join();
  ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  EXPECT_EQ(reads.done.failed, 0);
}

// A synchronous transfer on a stream blocks as it would on a blocking
// descriptor: signals do not end it, and a write larger than the FIFO holds
// goes across whole.
TEST(StreamFile, SyncTransfersBlockAcrossSignals) {
  const interrupting_handler handler;
  fifo_dir dir;
  gy_loop_opaque* loop = gy_fiber_create(loop_serial);
  const struct {
    const char* what;
    bool write;
    bool full;    // the FIFO is full before the transfer
    size_t size;  // the transfer's size
  } cases[] = {
      {"read of an empty fifo", false, false, 1},
      {"write to a full fifo", true, true, 1},
      {"write of more than a fifo holds", true, false, 1 << 20},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir.make(n++);
    gy_file_opaque* f = gy_file_open(loop, path.c_str(), file_flag_read | file_flag_write);
    ASSERT_NE(f, nullptr) << c.what;
    const int peer = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    std::vector<char> chunk(4096);
    size_t queued = 0;  // what the peer must take out for the write to finish
    while (c.full && ::write(peer, chunk.data(), chunk.size()) > 0) queued += chunk.size();
    const pthread_t caller = ::pthread_self();
    std::thread other([&] {
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(scaled(5));
        ::pthread_kill(caller, SIGUSR1);
      }
      if (!c.write) {
        EXPECT_EQ(::write(peer, "x", 1), 1);
        return;
      }
      size_t taken = 0;  // bounded: a write that stopped short leaves the rest unsent
      eventually([&] {
        for (ssize_t got; (got = ::read(peer, chunk.data(), chunk.size())) > 0;) taken += static_cast<size_t>(got);
        return taken >= queued + c.size;
      });
    });
    std::vector<char> bytes(c.size);
    gy_buf_t buf{bytes.data(), bytes.size(), nullptr};
    errno = 0;
    const long long result = c.write ? gy_file_write(f, nullptr, &buf) : gy_file_read(f, nullptr, &buf);
    other.join();
    EXPECT_EQ(result, static_cast<long long>(c.size)) << c.what << " errno " << errno;
    ::close(peer);
    gy_file_close(f);
  }
  gy_loop_release(loop);
}

}  // namespace
