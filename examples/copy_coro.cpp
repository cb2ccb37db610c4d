// SPDX-License-Identifier: MIT
// copy [-q] SRC DST: copy.c's tool on the C++ interface's coroutines, with the
// same behaviour: 16 slots, each a coroutine with a 256 KiB buffer, carry one
// chunk at a time on an io loop of the copy's own thread (so nothing needs a
// lock). DST means what it means to cp: a directory gets SRC's name in it, an
// existing regular file is written in place (inode, mode and links kept), a
// new one is written as a temporary file renamed into place once complete, a
// device or FIFO is written into directly, in order. Reads go on past the
// size SRC claims until one finds the end; a sparse SRC keeps its holes.
// SIGINT, SIGTERM and SIGHUP, heard on the loop through signal watches, let
// the steps in flight end, remove the temporary file and exit with 128 plus
// the signal.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <davevar.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int slot_count = 16;
constexpr long long chunk_size = 256 << 10;  // as copy.c's, for the same reason
constexpr std::size_t hole_block = 4096;     // a block of zeros is left a hole only whole
constexpr std::array watched_signals{SIGINT, SIGTERM, SIGHUP};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct extent {
  long long start, end;  // a run of SRC's data, [start, end)
};

struct copier {
  std::string src_path, dst_path, out_path, tmp_path;
  bool quiet = false, tty = false, in_order = false, in_place = false, sparse = false, created = false, failed = false;
  davevar::loop loop;
  davevar::file src, dst;
  long long size = 0;  // what SRC claims, where reading is planned to end
  long long end = -1;  // where a read found SRC's end, -1 until one has
  long long next = 0, copied = 0, written = 0, write_next = 0;
  std::vector<extent> extents;  // SRC's data below `size`, in order
  std::size_t extent_next = 0;  // the first extent not wholly given to slots
  bool probing = false;         // a slot holds a chunk past the claimed size
  int busy = slot_count, shown_percent = -1;
  int signo = 0;  // the signal that ended the copy, or 0
  // Started before the temporary file exists and kept until main has removed
  // it (they go with the copier), so that no signal can leave it behind.
  std::array<davevar::signal_watch, watched_signals.size()> signals;
  double started = 0;
  struct step {
    bool writing;
    int error;
    long long at;
  };
  std::optional<step> failure;  // the first step that failed, reported once every slot has ended
  std::vector<std::pair<long long, std::coroutine_handle<>>> waiting;  // in order: read, waiting for their turn

  double megabytes_per_second() const {
    const double seconds = now() - started;
    return seconds > 0 ? static_cast<double>(copied) / 1e6 / seconds : 0;
  }
  void show_progress() {
    // A file longer than it claimed is done when it is done.
    const long long total = std::max(size, copied);
    const int percent = total > 0 ? static_cast<int>(copied * 100 / total) : 100, n = percent * 40 / 100;
    if (quiet) return;
    if (tty) {
      std::fprintf(stderr, "\r[%s%s] %3d%% %8.1f MB/s", std::string(n, '#').c_str(), std::string(40 - n, '.').c_str(),
                   percent, megabytes_per_second());
    } else if (percent != shown_percent) {
      std::fprintf(stderr, "%d%%\n", percent);
    }
    shown_percent = percent;
  }
  // Says why the copy fails; false, for the callers that give up with it.
  [[gnu::format(printf, 2, 3)]] bool report(const char* format, ...) {
    if (tty && shown_percent >= 0) std::fputc('\n', stderr);  // leave the progress bar's line
    std::fputs("copy: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    failed = true;
    return false;
  }
  // Resumes the waiting slots whose turn has come (all of them after a failure).
  void wake() {
    std::erase_if(waiting, [&](const auto& w) {
      if (!failure && w.first != write_next) return false;
      loop.post([slot = w.second] { slot.resume(); });
      return true;
    });
  }
  void fail(bool writing, int error, long long at) {
    if (!failure) failure = {writing, error, at};
    wake();
  }
  // The next chunk to read, over holes; none once the end has been found and
  // reached. Past the size SRC claimed, reads go on until one finds the end,
  // one chunk at a time (held by `probing` until its slot takes the next):
  // most files end there, and the few that do not (/proc, /sys) are small.
  std::optional<std::pair<long long, std::size_t>> take() {
    if (end >= 0 && next >= end) return std::nullopt;
    while (extent_next < extents.size() && next >= extents[extent_next].end) ++extent_next;
    const long long data = extent_next < extents.size() ? extents[extent_next].start : std::max(next, size);
    if (next < data) {
      copied += data - next;
      next = data;
    }
    if ((end >= 0 && next >= end) || (probing && next >= size)) return std::nullopt;
    if (next >= size) probing = true;
    long long limit = next + chunk_size;
    if (extent_next < extents.size()) limit = std::min(limit, extents[extent_next].end);
    const auto chunk = std::pair(next, static_cast<std::size_t>(limit - next));
    next = limit;
    return chunk;
  }
  // The last slot has ended. With 16 chunks in flight a failing write may lie
  // past what the destination took, so its message counts what was written.
  void finish() {
    if (signo != 0) {
      loop.stop(1);  // nothing to say: the user asked for it
      return;
    }
    const char* why = failure && failure->error != 0 ? std::strerror(failure->error) : nullptr;
    if (failure && failure->writing && why) {
      report("writing %s failed after %lld bytes written: %s", dst_path.c_str(), written, why);
    } else if (failure && failure->writing) {
      report("writing %s made no progress after %lld bytes written", dst_path.c_str(), written);
    } else if (failure) {
      report("reading %s failed at byte %lld: %s", src_path.c_str(), failure->at, why ? why : "no error");
    }
    loop.stop(failed ? 1 : 0);
  }
};

// Suspends an in-order slot until the chunk at `pos` is the next to write.
struct turn {
  copier& c;
  long long pos;
  bool await_ready() const { return c.failure || c.write_next == pos; }
  void await_suspend(std::coroutine_handle<> slot) { c.waiting.emplace_back(pos, slot); }
  void await_resume() const {}
};

bool all_zero(std::span<const std::byte> bytes) {
  return !bytes.empty() && bytes[0] == std::byte{0} &&
         std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}

// The next bytes to write of `rest`: with holes kept, blocks of zeros are
// stepped over (`skipped` of them) and a run ends at the next one.
std::span<std::byte> next_run(const copier& c, std::span<std::byte> rest, std::size_t& skipped) {
  skipped = 0;
  if (!c.sparse) return rest;
  const auto block_at = [&](std::size_t at) { return rest.subspan(at, std::min(hole_block, rest.size() - at)); };
  while (skipped < rest.size() && all_zero(block_at(skipped))) skipped += block_at(skipped).size();
  std::size_t run = skipped;
  while (run < rest.size() && (run == skipped || !all_zero(block_at(run)))) run += block_at(run).size();
  return rest.subspan(skipped, run - skipped);
}

// Moves the chunk across, carrying on after short transfers: the bytes done
// (a read that finds the end gives fewer), or none once this or another step
// has failed.
davevar::task<std::optional<std::size_t>> across(copier& c, bool writing, std::span<std::byte> chunk, long long pos) {
  for (std::size_t done = 0; done < chunk.size();) {
    if (c.failure) co_return std::nullopt;
    std::size_t skipped = 0;
    const auto rest = writing ? next_run(c, chunk.subspan(done), skipped) : chunk.subspan(done);
    done += skipped;
    if (rest.empty()) break;
    const long long at = pos + static_cast<long long>(done);
    std::size_t n = 0;
    try {
      n = !writing     ? co_await c.src.read_at(rest, at)
          : c.in_order ? co_await c.dst.write(rest)
                       : co_await c.dst.write_at(rest, at);
    } catch (const std::system_error& e) {
      c.fail(writing, e.code().value(), at);
      co_return std::nullopt;
    }
    if (writing) c.written += static_cast<long long>(n);
    if (n == 0 && !writing) {  // the end of SRC
      if (c.end < 0 || at < c.end) c.end = at;
      co_return done;
    }
    if (n == 0) {
      c.fail(writing, 0, at);
      co_return std::nullopt;
    }
    done += n;
  }
  co_return chunk.size();
}

// One slot: takes the next chunk, reads it, writes it (in order when it must),
// until none is left or a step failed. The last to end sets DST's size (a
// hole at the end has nothing written into it) and ends the copy.
davevar::task<> slot(copier& c) {
  std::vector<std::byte> bytes;  // allocated with the first chunk: most slots of a small file get none
  bool probe = false;            // the slot's chunk lies past the claimed size
  while (!c.failure) {
    if (probe) c.probing = false;  // done with it: the next take may probe again
    const auto taken = c.take();
    if (!taken) break;
    const auto [pos, len] = *taken;
    probe = pos >= c.size;
    bytes.resize(chunk_size);
    const auto read = co_await across(c, false, std::span(bytes).first(len), pos);
    if (!read) break;
    if (*read == 0) continue;  // past the end
    const auto chunk = std::span(bytes).first(*read);
    if (c.in_order) co_await turn{c, pos};
    if (c.failure || !co_await across(c, true, chunk, pos)) break;
    c.copied += static_cast<long long>(chunk.size());
    if (c.in_order) {
      c.write_next += static_cast<long long>(chunk.size());
      c.wake();
    }
  }
  if (--c.busy != 0) co_return;
  if (!c.failure && c.signo == 0 && !c.in_order) {
    try {
      co_await c.dst.truncate(static_cast<std::uint64_t>(c.end));
    } catch (const std::system_error& e) {
      c.report("cannot set the size of %s: %s", c.dst_path.c_str(), e.code().message().c_str());
    }
  }
  c.finish();
}

// The copy's thread: opens both files on its io loop and runs the slots.
void run_copy(copier& c) {
  c.loop = davevar::loop::create(davevar::loop_kind::io);
  // A signal ends the copy as a failed step does: what is in flight ends,
  // nothing new starts, and the last slot to end stops the loop.
  auto on_signal = [&c](int signo) {
    if (c.tty && c.shown_percent >= 0) std::fputc('\n', stderr);
    c.signo = signo;
    c.failed = true;
    c.fail(false, 0, 0);
  };
  std::error_code e;
  for (std::size_t i = 0; i < watched_signals.size() && !e; ++i) {
    c.signals[i] = davevar::signal_watch::create(c.loop, watched_signals[i]).watch;
    e = c.signals[i].start(on_signal);
  }
  if (e) {
    c.report("cannot watch SIGINT, SIGTERM and SIGHUP: %s", e.message().c_str());
    c.loop = {};
    return;
  }
  using davevar::open_mode;
  auto [src, src_error] = davevar::file::open(c.loop, c.src_path.c_str(), open_mode::read);
  const auto out_mode = c.in_order   ? open_mode::write
                        : c.in_place ? open_mode::write | open_mode::trunc
                                     : open_mode::write | open_mode::create | open_mode::excl;
  auto [dst, dst_error] = src ? davevar::file::open(c.loop, c.out_path.c_str(), out_mode) : davevar::file::opened{};
  if (!src) {
    c.report("cannot open %s: %s", c.src_path.c_str(), src_error.message().c_str());
  } else if (!dst && (c.in_order || c.in_place)) {
    c.report("cannot write %s: %s", c.dst_path.c_str(), dst_error.message().c_str());
  } else if (!dst) {
    c.report("cannot write %s (creating %s): %s", c.dst_path.c_str(), c.tmp_path.c_str(), dst_error.message().c_str());
  } else {
    c.created = !c.in_order && !c.in_place;
    c.src = std::move(src);
    c.dst = std::move(dst);
    c.started = now();
    davevar::timer tick = c.loop.make_timer();
    tick.start(
        100ms, [&c] { c.show_progress(); }, davevar::repeat);
    for (int i = 0; i < slot_count; ++i) davevar::spawn(c.loop, slot(c));
    c.loop.run();  // until the last slot ends: nothing is in flight any more
    if (!c.failed) c.show_progress();
  }
  c.src.close();
  c.dst.close();
  c.loop = {};
}

void usage(FILE* out) {
  std::fputs("usage: copy [-q] SRC DST\n", out);
  if (out != stdout) return;
  std::fputs(
      "Copies the regular file SRC to DST as cp does, 4 MiB in flight.\n"
      "A DST directory gets SRC's name in it. An existing DST is written in place,\n"
      "keeping its inode and mode; a new one appears only once the whole copy is\n"
      "across. A symlink is followed to its target; a device or FIFO is written\n"
      "into directly. Holes of a sparse SRC stay holes.\n"
      "  -q, --quiet  no progress and no summary, only errors\n"
      "  -h, --help   this text\n",
      out);
}

// Where SRC holds data below its size: from SEEK_DATA and SEEK_HOLE for a
// sparse file, the whole size otherwise or where the file system cannot say.
std::vector<extent> find_extents(const copier& c, int fd) {
  const std::vector<extent> whole{{0, c.size}};
  if (!c.sparse) return whole;
  std::vector<extent> found;
  for (long long at = 0; at < c.size;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole to the end
    const off_t hole = data < 0 ? -1 : ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return whole;
    found.push_back({data, std::min<long long>(hole, c.size)});
    at = hole;
  }
  return found;
}

// Checks SRC and decides what DST means (see the head comment).
bool resolve(copier& c, struct stat& src_stat) {
  const int fd = ::open(c.src_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &src_stat) != 0) {
    return c.report("cannot open %s: %s", c.src_path.c_str(), std::strerror(errno));
  }
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } const closing{fd};
  if (!S_ISREG(src_stat.st_mode)) return c.report("%s is not a regular file", c.src_path.c_str());
  struct stat dst_stat, link_stat;
  if (::stat(c.dst_path.c_str(), &dst_stat) == 0 && S_ISDIR(dst_stat.st_mode)) {
    if (!c.dst_path.ends_with('/')) c.dst_path += '/';
    c.dst_path += c.src_path.substr(c.src_path.rfind('/') + 1);  // all of it without a slash
  } else if (c.dst_path.ends_with('/')) {
    return c.report("cannot write %s: Not a directory", c.dst_path.c_str());
  }
  const char* dst = c.dst_path.c_str();
  c.out_path = c.dst_path;
  c.size = src_stat.st_size;
  if (::stat(dst, &dst_stat) == 0) {
    if (dst_stat.st_dev == src_stat.st_dev && dst_stat.st_ino == src_stat.st_ino) {
      return c.report("%s and %s are the same file", c.src_path.c_str(), dst);
    }
    if (S_ISDIR(dst_stat.st_mode)) return c.report("cannot overwrite the directory %s with a file", dst);
    c.in_order = !S_ISREG(dst_stat.st_mode);
    c.in_place = S_ISREG(dst_stat.st_mode);
  } else if (::lstat(dst, &link_stat) == 0 && S_ISLNK(link_stat.st_mode)) {
    return c.report("not writing through the dangling symlink %s", dst);
  } else {
    const auto name = c.dst_path.rfind('/') + 1;  // 0 without a slash
    c.tmp_path =
        c.dst_path.substr(0, name) + "." + c.dst_path.substr(name) + "." + std::to_string(::getpid()) + ".part";
    if (c.tmp_path.size() >= PATH_MAX) return c.report("%s: name too long", dst);
    c.out_path = c.tmp_path;
  }
  // As cp judges it: fewer blocks than the size needs.
  c.sparse = !c.in_order && src_stat.st_blocks < src_stat.st_size / 512;
  c.extents = find_extents(c, fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  copier c;
  static const option options[] = {{"quiet", no_argument, nullptr, 'q'}, {"help", no_argument, nullptr, 'h'}, {}};
  for (int option; (option = getopt_long(argc, argv, "qh", options, nullptr)) != -1;) {
    if (option != 'q') {
      usage(option == 'h' ? stdout : stderr);
      return option == 'h' ? 0 : 2;
    }
    c.quiet = true;
  }
  if (argc - optind != 2) {
    usage(stderr);
    return 2;
  }
  c.src_path = argv[optind];
  c.dst_path = argv[optind + 1];
  c.tty = ::isatty(STDERR_FILENO) != 0;
  const mode_t mask = ::umask(0);
  ::umask(mask);

  struct stat src_stat;
  if (!resolve(c, src_stat)) return 1;

  std::thread([&c] { run_copy(c); }).join();

  if (c.created) {
    if (!c.failed && ::chmod(c.tmp_path.c_str(), src_stat.st_mode & 07777 & ~mask) != 0) {
      c.report("cannot set the mode of %s: %s", c.tmp_path.c_str(), std::strerror(errno));
    }
    if (!c.failed && std::rename(c.tmp_path.c_str(), c.dst_path.c_str()) != 0) {
      c.report("cannot rename %s to %s: %s", c.tmp_path.c_str(), c.dst_path.c_str(), std::strerror(errno));
    }
    if (c.failed) ::unlink(c.tmp_path.c_str());
  }
  c.signals = {};
  if (c.signo != 0) return 128 + c.signo;
  if (c.failed) return 1;
  if (c.quiet) return 0;
  if (c.tty) std::fputc('\n', stderr);
  std::printf("copied %lld bytes in %.2f s (%.1f MB/s)\n", c.end, now() - c.started, c.megabytes_per_second());
  return 0;
}
