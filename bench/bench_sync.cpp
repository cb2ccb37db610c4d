// SPDX-License-Identifier: MIT
// The synchronous loops the asynchronous rows are held against: file_read's
// blocks read one after another with pread(2), and stat_many's files stated
// one after another, on the calling thread with no loop and no worker; for
// the copy rows, cp itself; for spawn, posix_spawn and waitpid of that
// child, one after another; for tcp_stream, blocking send and recv on two
// threads.
#include <spawn.h>
#include <sys/wait.h>

#include "bench_common.h"

namespace {

using namespace bench;

void file_read(const options& o) {
  read_file file(o);
  int fd = ::open(file.path().c_str(), O_RDONLY);
  if (fd < 0) fail("file_read", "cannot open " + file.path());
  read_plan plan;
  plan.size = file.size();
  std::vector<unsigned char> data(kFileBlock);
  double t0 = now_s();
  for (long long pos; (pos = plan.take()) >= 0;)
    plan.done("file_read", ::pread(fd, data.data(), plan.length(pos), pos), data.data(), pos);
  double elapsed = now_s() - t0;
  ::close(fd);
  plan.verify("file_read");
  report("file_read", "sync", static_cast<double>(plan.size) / elapsed / 1e6, "MB/s");
}

void stat_many(const options& o) {
  stat_tree tree(o);
  double t0 = now_s();
  struct stat st;
  for (long long i = 0; i < tree.count(); ++i) {
    const int result = ::stat(tree.paths()[i].c_str(), &st);
    tree.done(i, result, st.st_size);
  }
  double elapsed = now_s() - t0;
  tree.verify();
  report("stat_many", "sync", static_cast<double>(tree.count()) / elapsed / 1e3, "k/s");
}

void spawn(const options& o) {
  const long long n = scaled(kSpawns, o);
  char* argv[] = {const_cast<char*>(kSpawnProgram), nullptr};
  double t0 = now_s();
  for (long long i = 0; i < n; ++i) {
    pid_t pid;
    if (::posix_spawn(&pid, kSpawnProgram, nullptr, nullptr, argv, environ) != 0) fail("spawn", "posix_spawn failed");
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("spawn", "the child did not exit 0");
  }
  report("spawn", "sync", (now_s() - t0) / static_cast<double>(n) * 1e6, "us");
}

// The ceiling of tcp_stream: a blocking send loop on one thread, a blocking
// recv loop on another.
void tcp_stream(const options& o) {
  stream_count c(o);
  sockaddr_in at{};
  const int listening = loopback_listener(at, false);
  std::thread sender([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) fail("tcp_stream", "connect failed");
    for (long long n; (n = c.next_write()) > 0;) {
      for (long long done = 0; done < n;) {
        const ssize_t w = ::send(fd, c.chunk.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (w <= 0) fail("tcp_stream", "send failed");
        done += w;
      }
    }
    ::close(fd);
  });
  const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  std::vector<char> buf(kStreamChunk);
  for (;;) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) fail("tcp_stream", "recv ended early");
    if (c.got(r)) break;
  }
  sender.join();
  ::close(fd);
  ::close(listening);
  c.report_result("sync");
}

}  // namespace

int main(int argc, char** argv) {
  return bench::main(argc, argv,
                     {
                         {"file_read", file_read},
                         {"stat_many", stat_many},
                         {"copy", [](const options& o) { copy_run(o, "copy").run("sync", {"cp"}); }},
                         {"copy_sparse", [](const options& o) { copy_run(o, "copy_sparse").run("sync", {"cp"}); }},
                         {"spawn", spawn},
                         {"tcp_stream", tcp_stream},
                     });
}
