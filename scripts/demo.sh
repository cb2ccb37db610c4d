#!/usr/bin/env bash
# Builds examples/tour.c in build/ (or $BUILD_DIR) and runs it: a short walk
# through what the library does. Installs missing Debian packages first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
echo "Building the tour in $build ..."
"$root/scripts/configure.sh" "$build"
cmake --build "$build" -j "$(nproc)" --target tour >"$build/demo-build.log" 2>&1 ||
  { cat "$build/demo-build.log" >&2; exit 1; }
echo
exec "$build/examples/tour"
