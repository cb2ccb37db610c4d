// A C++ program built against the installed headers and library: the headers
// must compile as C++ and the C functions link without name mangling.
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
  gy_set_log_sink(nullptr, nullptr);
  std::printf("c++ consumer ok\n");
  return 0;
}
