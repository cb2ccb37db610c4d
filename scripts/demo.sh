#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds examples/tour.c in build/ (or $BUILD_DIR) and runs it: a short walk
# through what the library does. Installs the missing Debian packages it
# needs first (a compiler, CMake and Ninja).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
echo "Building the tour in $build ..."
# A fresh build directory is configured without the tests, which would need
# GoogleTest; one that exists keeps its settings.
tests=()
[[ -f "$build/CMakeCache.txt" ]] || tests=(-DDAVEVAR_BUILD_TESTS=OFF)
DAVEVAR_DEPS=demo "$root/scripts/configure.sh" "$build" "${tests[@]}"
cmake --build "$build" -j "$(nproc)" --target tour >"$build/demo-build.log" 2>&1 ||
  { cat "$build/demo-build.log" >&2; exit 1; }
echo
exec "$build/examples/tour"
