/* SPDX-License-Identifier: MIT */
// What the files of the C interface share: turning the library's exceptions
// into a call's failure, so that none crosses into C.
#pragma once

#include <cerrno>
#include <new>
#include <system_error>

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
