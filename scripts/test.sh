#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds davevar with its tests and examples in build/ (or $BUILD_DIR) and
# runs every test. Installs missing Debian packages first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=$(nproc)
"$root/scripts/configure.sh" "$build" -DDAVEVAR_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
