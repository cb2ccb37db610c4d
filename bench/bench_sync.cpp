// SPDX-License-Identifier: MIT
// The ceiling of file_read: the same blocks read one after another with
// pread(2) on the calling thread, no loop and no worker in between.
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

}  // namespace

int main(int argc, char** argv) { return bench::main(argc, argv, {{"file_read", file_read}}); }
