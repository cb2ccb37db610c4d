#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# configure.sh BUILD_DIR [CMAKE_ARGS...]
# Installs missing Debian packages (those of $DAVEVAR_DEPS, a purpose of
# install-deps.sh: tests by default), then configures a Ninja build of davevar in
# BUILD_DIR with warnings as errors and a compilation database (for
# clang-tidy). Extra arguments go to cmake, e.g. -DDAVEVAR_SANITIZE=thread.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
"$root/scripts/install-deps.sh" "${DAVEVAR_DEPS:-tests}"
mkdir -p "$build"
generator=()
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  generator=(-G Ninja)
fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAVEVAR_WERROR=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
