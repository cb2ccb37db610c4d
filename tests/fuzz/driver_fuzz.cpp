// SPDX-License-Identifier: MIT
// libFuzzer entry of the random API driver: the input chooses the scenario.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  driver::bytes_chooser choices(data, size);
  const std::string difference = driver::run(choices);
  if (!difference.empty()) {
    std::fprintf(stderr, "driver difference: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
