// SPDX-License-Identifier: MIT
// The synchronous loops the asynchronous rows are held against: file_read's
// blocks read one after another with pread(2), and stat_many's files stated
// one after another, on the calling thread with no loop and no worker; for
// the copy rows, cp itself; and for spawn, posix_spawn and waitpid of that
// child, one after another.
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

}  // namespace

int main(int argc, char** argv) {
  return bench::main(argc, argv,
                     {
                         {"file_read", file_read},
                         {"stat_many", stat_many},
                         {"copy", [](const options& o) { copy_run(o, "copy").run("sync", {"cp"}); }},
                         {"copy_sparse", [](const options& o) { copy_run(o, "copy_sparse").run("sync", {"cp"}); }},
                         {"spawn", spawn},
                     });
}
