// SPDX-License-Identifier: MIT
// copy [-q] SRC DST: copy.c's tool on the C++ interface's coroutines, with the
// same behaviour: 16 slots, each a coroutine with a 256 KiB buffer, carry one
// chunk at a time on an io loop of the copy's own thread (so nothing needs a
// lock); a regular DST is written as a temporary file renamed over it once
// complete, a device or FIFO is written into directly, in order. SIGINT and
// SIGTERM, heard on the loop through signal watches, let the steps in
// flight end, remove the temporary file and exit with 128 plus the signal.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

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

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct copier {
  std::string src_path, dst_path, out_path, target, tmp_path;
  bool quiet = false, tty = false, in_order = false, created = false, failed = false;
  davevar::loop loop;
  davevar::file src, dst;
  long long size = 0, next = 0, copied = 0, written = 0, write_next = 0;
  int busy = slot_count, shown_percent = -1;
  int signo = 0;  // the signal that ended the copy, or 0
  // Started before the temporary file exists and kept until main has removed
  // it (they go with the copier), so that no Ctrl-C can leave it behind.
  davevar::signal_watch interrupt, terminate;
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
    const int percent = size > 0 ? static_cast<int>(copied * 100 / size) : 100, n = percent * 40 / 100;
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
    } else if (failure && why) {
      report("reading %s failed at byte %lld: %s", src_path.c_str(), failure->at, why);
    } else if (failure) {
      report("%s ended at byte %lld, before its size of %lld bytes (did it shrink?)", src_path.c_str(), failure->at,
             size);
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

// Moves the whole chunk across, carrying on after short transfers; false once
// this or another step has failed.
davevar::task<bool> across(copier& c, bool writing, std::span<std::byte> chunk, long long pos) {
  for (std::size_t done = 0; done < chunk.size();) {
    if (c.failure) co_return false;
    const auto rest = chunk.subspan(done);
    const long long at = pos + static_cast<long long>(done);
    std::size_t n = 0;
    try {
      n = !writing     ? co_await c.src.read_at(rest, at)
          : c.in_order ? co_await c.dst.write(rest)
                       : co_await c.dst.write_at(rest, at);
    } catch (const std::system_error& e) {
      c.fail(writing, e.code().value(), at);
      co_return false;
    }
    if (writing) c.written += static_cast<long long>(n);
    if (n == 0) {
      c.fail(writing, 0, at);
      co_return false;
    }
    done += n;
  }
  co_return true;
}

// One slot: takes the next chunk, reads it, writes it (in order when it must),
// until none is left or a step failed.
davevar::task<> slot(copier& c) {
  std::vector<std::byte> bytes(chunk_size);
  while (!c.failure && c.next < c.size) {
    const long long pos = c.next;
    const auto chunk = std::span(bytes).first(static_cast<std::size_t>(std::min(chunk_size, c.size - pos)));
    c.next += static_cast<long long>(chunk.size());
    if (!co_await across(c, false, chunk, pos)) break;
    if (c.in_order) co_await turn{c, pos};
    if (c.failure || !co_await across(c, true, chunk, pos)) break;
    c.copied += static_cast<long long>(chunk.size());
    if (c.in_order) {
      c.write_next += static_cast<long long>(chunk.size());
      c.wake();
    }
  }
  if (--c.busy == 0) c.finish();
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
  c.interrupt = davevar::signal_watch::create(c.loop, SIGINT).watch;
  c.terminate = davevar::signal_watch::create(c.loop, SIGTERM).watch;
  std::error_code e = c.interrupt.start(on_signal);
  if (!e) e = c.terminate.start(on_signal);
  if (e) {
    c.report("cannot watch SIGINT and SIGTERM: %s", e.message().c_str());
    c.loop = {};
    return;
  }
  using davevar::open_mode;
  auto [src, src_error] = davevar::file::open(c.loop, c.src_path.c_str(), open_mode::read);
  const auto out_mode = c.in_order ? open_mode::write : open_mode::write | open_mode::create | open_mode::excl;
  auto [dst, dst_error] = src ? davevar::file::open(c.loop, c.out_path.c_str(), out_mode) : davevar::file::opened{};
  if (!src) {
    c.report("cannot open %s: %s", c.src_path.c_str(), src_error.message().c_str());
  } else if (!dst && c.in_order) {
    c.report("cannot write %s: %s", c.dst_path.c_str(), dst_error.message().c_str());
  } else if (!dst) {
    c.report("cannot write %s (creating %s): %s", c.dst_path.c_str(), c.tmp_path.c_str(), dst_error.message().c_str());
  } else {
    c.created = !c.in_order;
    c.src = std::move(src);
    c.dst = std::move(dst);
    c.size = static_cast<long long>(c.src.size());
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
      "Copies the regular file SRC to DST, 4 MiB in flight.\n"
      "A regular DST is replaced only once the whole copy is across; a symlink is\n"
      "followed to its target; a device or FIFO is written into directly.\n"
      "  -q, --quiet  no progress and no summary, only errors\n"
      "  -h, --help   this text\n",
      out);
}

// Checks SRC and decides what DST means: a file to write in place (device,
// FIFO), or a regular file (perhaps behind symlinks) to replace through a
// temporary file beside it.
bool resolve(copier& c, struct stat& src_stat) {
  if (::stat(c.src_path.c_str(), &src_stat) != 0) {
    return c.report("cannot open %s: %s", c.src_path.c_str(), std::strerror(errno));
  }
  if (!S_ISREG(src_stat.st_mode)) return c.report("%s is not a regular file", c.src_path.c_str());
  struct stat dst_stat, link_stat;
  const char* dst = c.dst_path.c_str();
  if (c.dst_path.ends_with('/') || (::stat(dst, &dst_stat) == 0 && S_ISDIR(dst_stat.st_mode))) {
    return c.report("%s is a directory; name the file to write", dst);
  }
  c.target = c.dst_path;
  if (::stat(dst, &dst_stat) == 0) {
    if (dst_stat.st_dev == src_stat.st_dev && dst_stat.st_ino == src_stat.st_ino) {
      return c.report("%s and %s are the same file", c.src_path.c_str(), dst);
    }
    if (!S_ISREG(dst_stat.st_mode)) {
      c.in_order = true;
      c.out_path = c.dst_path;
      return true;
    }
    char resolved[PATH_MAX];
    if (::realpath(dst, resolved) == nullptr) {
      return c.report("cannot resolve %s: %s", dst, std::strerror(errno));
    }
    c.target = resolved;
  } else if (::lstat(dst, &link_stat) == 0 && S_ISLNK(link_stat.st_mode)) {
    return c.report("not writing through the dangling symlink %s", dst);
  }
  const auto name = c.target.rfind('/') + 1;  // 0 without a slash
  c.tmp_path = c.target.substr(0, name) + "." + c.target.substr(name) + "." + std::to_string(::getpid()) + ".part";
  if (c.tmp_path.size() >= PATH_MAX) {
    return c.report("%s: name too long", dst);
  }
  c.out_path = c.tmp_path;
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

  struct stat src_stat;
  if (!resolve(c, src_stat)) return 1;

  std::thread([&c] { run_copy(c); }).join();

  if (!c.in_order && !c.failed && ::chmod(c.tmp_path.c_str(), src_stat.st_mode & 07777) != 0) {
    c.report("cannot set the mode of %s: %s", c.tmp_path.c_str(), std::strerror(errno));
  }
  if (!c.in_order && !c.failed && std::rename(c.tmp_path.c_str(), c.target.c_str()) != 0) {
    c.report("cannot rename %s to %s: %s", c.tmp_path.c_str(), c.target.c_str(), std::strerror(errno));
  }
  if (c.failed && c.created) ::unlink(c.tmp_path.c_str());
  c.interrupt = {};
  c.terminate = {};
  if (c.signo != 0) return 128 + c.signo;
  if (c.failed) return 1;
  if (c.quiet) return 0;
  if (c.tty) std::fputc('\n', stderr);
  std::printf("copied %lld bytes in %.2f s (%.1f MB/s)\n", c.size, now() - c.started, c.megabytes_per_second());
  return 0;
}
