// SPDX-License-Identifier: MIT
// The ceilings: of file_read, the same blocks read one after another with
// pread(2) on the calling thread, no loop and no worker in between; of
// tcp_stream, blocking send and recv on two threads.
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
  return bench::main(argc, argv, {{"file_read", file_read}, {"tcp_stream", tcp_stream}});
}
