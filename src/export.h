/* SPDX-License-Identifier: MIT */
// Marks the functions of the C interface as the only symbols the shared
// library exports; everything else is built with hidden visibility. And the
// one way those functions turn a thrown failure into a result.
#pragma once

#include <cerrno>
#include <new>
#include <system_error>

#define GY_EXPORT extern "C" __attribute__((visibility("default")))

namespace gyre {

// Runs `body`; memory running out becomes `failure` with ENOMEM, a refused
// thread or lock the error it carries.
template <class R, class F>
R or_failure(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (const std::system_error& e) {
    errno = e.code().value();
  }
  return failure;
}

}  // namespace gyre
