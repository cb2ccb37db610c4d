// SPDX-License-Identifier: MIT
// A C++20 program built against the installed davevar.hpp alone: it uses
// every piece of the C++ interface once and checks what each one gives.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <davevar.hpp>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A plain int is enough although two threads call check(): the runner's checks come after run()
// returns, which takes the stop main posts after its own earlier checks, and main's last check
// follows the join.
int failures = 0;
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "c++20 consumer: %s\n", what);
    ++failures;
  }
}

// The loop is taken by reference, so the caller must keep it alive across the suspension;
// round_trip does, as its own io parameter lives in its frame while it awaits.
davevar::task<int> twice(const davevar::loop& l, int n) {
  co_await davevar::sleep_for(l, 1ms);
  co_return 2 * n;
}

// Writes and reads back a file through co_await, on the fiber loop and then
// on the io loop.
davevar::task<std::string> round_trip(davevar::loop io, davevar::fiber_loop fiber, std::string path) {
  co_await davevar::resume_on(fiber);
  auto [f, error] = davevar::file::open(
      io, path.c_str(),
      davevar::open_mode::read | davevar::open_mode::write | davevar::open_mode::create | davevar::open_mode::trunc);
  if (error) throw std::system_error(error);
  const std::string text = "consumer";
  co_await f.write_at(std::as_bytes(std::span(text)), 0);
  co_await davevar::resume_on(io);
  std::string back(text.size(), '\0');
  // Shrinks to the count actually read, so a short read shows up as a wrong string.
  back.resize(co_await f.read_at(std::as_writable_bytes(std::span(back)), 0));
  // Twice 21 is appended as text, giving "consumer42", which main compares against.
  back += std::to_string(co_await twice(io, 21));
  co_return back;
}

}  // namespace

int main() {
  check(!davevar::loop::current(), "a thread starts without a loop");
  davevar::loop io;
  std::atomic<bool> ready{false};
  std::thread runner([&] {
    auto l = davevar::loop::create(davevar::loop_kind::io);
    int observed = 0;
    // The first callable's 1 is handed to the second as `one`, so observed counts finished
    // callbacks.
    davevar::observation token = l.observe([&](const davevar::callback_info&) { return 1; },
                                           [&](const davevar::callback_info&, int one) { observed += one; });
    davevar::timer tick = l.make_timer();
    int ticks = 0;
    tick.start(
        1ms, [&] { ++ticks; }, davevar::repeat);
    // Must precede the store to ready: main touches io only once it has seen the flag.
    io = l;
    ready = true;
    const int code = l.run();
    tick.stop();
    token = {};
    check(code == 9, "run returns the stop's code");
    check(observed > 0 && ticks > 0, "the observer saw callbacks, the timer fired");
  });
  while (!ready) std::this_thread::sleep_for(1ms);
  auto fiber = davevar::fiber_loop::create(davevar::fiber_kind::serial);
  std::atomic<int> async_runs{0};
  davevar::async wake = io.make_async([&] { ++async_runs; });
  wake.post();

  const char* dir = std::getenv("TMPDIR");
  // The process id keeps runs going on at the same time off each other's file.
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/davevar-consumer-hpp-" +
                           std::to_string(static_cast<long>(::getpid()));
  check(davevar::sync_wait(round_trip(io, fiber, path)) == "consumer42", "the file round trip");
  std::remove(path.c_str());

  std::atomic<bool> spawned{false};
  // The flag is a parameter, not a capture: parameters are kept in the coroutine's frame, while
  // the lambda object is gone after this statement.
  davevar::spawn(io, [](std::atomic<bool>& done) -> davevar::task<> {
    done = true;
    co_return;
  }(spawned));
  auto opened = davevar::file::open(io, "/nonexistent/davevar", davevar::open_mode::read);
  check(!opened && opened.error == std::errc::no_such_file_or_directory, "open reports ENOENT");
  fiber.post([] {});
  fiber.wait(10s);
  while (!spawned || async_runs == 0) std::this_thread::sleep_for(1ms);
  wake = {};
  // The task holds its own reference, so main can drop io at once; 9 is the code the runner
  // expects from run().
  io.post([l = io] { l.stop(9); });
  io = {};
  runner.join();
  check(gy_version() == DAVEVAR_VERSION_HEX, "the library is the version of the headers");
  if (failures != 0) return 1;
  std::printf("c++20 consumer ok, version %s\n", gy_version_string());
  return 0;
}
