// SPDX-License-Identifier: MIT
#include "platform/assert_handler.h"

#include <cstdlib>
#include <string>

#include "platform/log.h"

namespace gyre::platform {
namespace {

struct handler_slot {
  gy_assert_handler handler = nullptr;
  void* context = nullptr;
};

// Each thread starts with a null handler, so one set on another thread has no effect here and the
// default applies.
thread_local handler_slot current_handler;

}  // namespace

void handle_failure(const char* function, const char* file, int line, const char* description) {
  const handler_slot h = current_handler;
  if (h.handler != nullptr) {
    h.handler(function, file, line, description, h.context);
    return;
  }
  // Builds, for example, "*** Assertion failure in f, a.cpp:12: x > 0". The three strings must not
  // be null on this path, as append reads them as C strings.
  std::string text = "*** Assertion failure in ";
  text.append(function).append(", ").append(file).append(":").append(std::to_string(line));
  text.append(": ").append(description);
  log_line(text);
  std::abort();
}

void set_assert_handler(gy_assert_handler handler, void* context) {
  current_handler = {handler, handler ? context : nullptr};
}

}  // namespace gyre::platform
