// SPDX-License-Identifier: MIT
// A C++ program built against the installed headers and library: the headers
// compile as C++, the C functions link unmangled, and a task runs on a ui loop.
#include <davevar.h>
#include <davevar_platform.h>

#include <cstdio>
#include <cstring>

int main() {
  if (gy_loop_current() != nullptr) return 1;
  if (gy_loop_create(0) != nullptr) return 2;
  int lines = 0;
  gy_set_log_sink(
      [](const char* line, void* context) {
        if (std::strstr(line, "[libgyre]") != nullptr) ++*static_cast<int*>(context);
      },
      &lines);
  gy_loop_opaque* loop = gy_loop_create(loop_ui);
  if (loop == nullptr) return 3;
  gy_loop_submit(
      loop, [](void* arg) { gy_loop_stop(static_cast<gy_loop_opaque*>(arg), 7); }, loop);
  if (gy_loop_run(loop) != 7) return 4;
  if (gy_loop_release(loop) != 0) return 5;
  gy_set_log_sink(nullptr, nullptr);
  if (lines != 0) return 6;  // without loop_debug the library logs nothing
  std::printf("c++ consumer ok\n");
  return 0;
}
