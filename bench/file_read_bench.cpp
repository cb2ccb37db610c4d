// SPDX-License-Identifier: MIT
// Reads one file in 64 KiB chunks and reports MB/s (10^6 bytes per second):
//   sync    one thread, a plain pread loop (the ceiling)
//   davevar 16 positioned reads in flight, completions on an io loop
//   libuv   16 uv_fs_read in flight on libuv's loop and pool
//
//   file_read_bench [MODE...] [--file PATH] [--mib N] [--runs N]
//
// Without --file a file of N MiB (default 256) is written to /tmp and removed
// at the end; it is read once first so every mode reads from the page cache.
// The first word of each chunk is checked against its offset. Each mode runs
// --runs times (default 3) and its best run is printed.
#include <davevar.h>
#include <fcntl.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kChunk = 64 << 10;
constexpr int kInFlight = 16;

long long file_bytes = 0;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "FAILED: %s\n", what);
  std::exit(1);
}

// Every 8-byte word of the file holds its own offset.
void make_file(const std::string& path, long long bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("cannot create the file");
  std::vector<uint64_t> block(kChunk / 8);
  for (long long off = 0; off < bytes; off += kChunk) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = off + i * 8;
    if (::write(fd, block.data(), kChunk) != static_cast<ssize_t>(kChunk)) fail("short write");
  }
  ::close(fd);
}

void check_chunk(const void* data, long long offset, long long got) {
  uint64_t first;
  std::memcpy(&first, data, sizeof first);
  if (got < 8 || first != static_cast<uint64_t>(offset)) fail("a chunk holds the wrong bytes");
}

// Chunks are handed out in order; reads finish in any order.
struct progress {
  long long next = 0, done = 0;
  bool take(long long* offset) {
    if (next >= file_bytes) return false;
    *offset = next;
    next += kChunk;
    return true;
  }
};

long long read_sync(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> buf(kChunk);
  long long total = 0;
  for (long long off = 0; off < file_bytes; off += kChunk) {
    const ssize_t n = ::pread(fd, buf.data(), kChunk, off);
    check_chunk(buf.data(), off, n);
    total += n;
  }
  ::close(fd);
  return total;
}

struct davevar_run {
  gy_loop_opaque* loop;
  progress p;
  std::vector<std::vector<char>> buffers;
  int active = 0;

  static void on_read(gy_file_opaque* file, long long result, gy_buf_t* buf) {
    auto* run = static_cast<davevar_run*>(gy_file_get_data(file));
    const long long offset = reinterpret_cast<intptr_t>(buf->data);
    check_chunk(buf->base, offset, result);
    run->p.done += result;
    run->start(file, buf->base);
  }
  void start(gy_file_opaque* file, void* base) {
    long long offset;
    if (!p.take(&offset)) {
      if (--active == 0) gy_loop_stop(loop, 0);
      return;
    }
    gy_buf_t buf{base, kChunk, reinterpret_cast<void*>(static_cast<intptr_t>(offset))};
    gy_file_pread(file, on_read, &buf, offset);
  }
};

long long read_davevar(const std::string& path) {
  davevar_run run;
  run.loop = gy_loop_create(loop_io);
  gy_file_opaque* file = gy_file_open(run.loop, path.c_str(), file_flag_read);
  if (file == nullptr) fail("gy_file_open");
  gy_file_set_data(file, &run);
  run.buffers.assign(kInFlight, std::vector<char>(kChunk));
  run.active = kInFlight;
  for (auto& b : run.buffers) run.start(file, b.data());
  gy_loop_run(run.loop);
  gy_file_close(file);
  gy_loop_release(run.loop);
  return run.p.done;
}

struct uv_slot {
  uv_fs_t req;
  uv_buf_t buf;
  long long offset;
  std::vector<char> bytes;
};

struct uv_run_state {
  uv_loop_t* loop;
  uv_file fd;
  progress p;
};

void uv_start(uv_run_state* st, uv_slot* slot);

void uv_on_read(uv_fs_t* req) {
  auto* slot = reinterpret_cast<uv_slot*>(req);
  auto* st = static_cast<uv_run_state*>(req->data);
  check_chunk(slot->bytes.data(), slot->offset, req->result);
  st->p.done += req->result;
  uv_fs_req_cleanup(req);
  uv_start(st, slot);
}

void uv_start(uv_run_state* st, uv_slot* slot) {
  if (!st->p.take(&slot->offset)) return;
  slot->req.data = st;
  uv_fs_read(st->loop, &slot->req, st->fd, &slot->buf, 1, slot->offset, uv_on_read);
}

long long read_libuv(const std::string& path) {
  uv_run_state st;
  st.loop = uv_default_loop();
  uv_fs_t open_req;
  st.fd = uv_fs_open(nullptr, &open_req, path.c_str(), O_RDONLY, 0, nullptr);
  uv_fs_req_cleanup(&open_req);
  if (st.fd < 0) fail("uv_fs_open");
  std::vector<uv_slot> slots(kInFlight);
  for (auto& s : slots) {
    s.bytes.resize(kChunk);
    s.buf = uv_buf_init(s.bytes.data(), kChunk);
    uv_start(&st, &s);
  }
  uv_run(st.loop, UV_RUN_DEFAULT);
  uv_fs_t close_req;
  uv_fs_close(nullptr, &close_req, st.fd, nullptr);
  uv_fs_req_cleanup(&close_req);
  return st.p.done;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> modes;
  std::string path;
  long long mib = 256;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--file" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--mib" && i + 1 < argc) {
      mib = std::atoll(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      modes.push_back(a);
    }
  }
  if (modes.empty()) modes = {"sync", "davevar", "libuv"};
  const bool made = path.empty();
  if (made) {
    path = "/tmp/davevar-file-read-bench-" + std::to_string(::getpid());
    make_file(path, mib << 20);
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) fail("cannot open the file");
  file_bytes = ::lseek(fd, 0, SEEK_END) / kChunk * kChunk;
  ::close(fd);
  read_sync(path);  // warm the page cache

  for (const std::string& mode : modes) {
    long long (*reader)(const std::string&) = mode == "sync"      ? read_sync
                                              : mode == "davevar" ? read_davevar
                                              : mode == "libuv"   ? read_libuv
                                                                  : nullptr;
    if (reader == nullptr) fail("unknown mode (sync, davevar, libuv)");
    double best = 0;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      if (reader(path) != file_bytes) fail("bytes missing or extra");
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, file_bytes / s / 1e6);
    }
    std::printf("file_read %-8s %9.0f MB/s  (%lld MiB, 64 KiB chunks, best of %d)\n", mode.c_str(), best,
                file_bytes >> 20, runs);
  }
  if (made) ::unlink(path.c_str());
  return 0;
}
