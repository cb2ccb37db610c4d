#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fuzz.sh [SECONDS] [BUILD_DIR]
# Builds the libFuzzer targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) in BUILD_DIR (default build-fuzz): the random API
# driver's (driver_fuzz, corpus kept in tests/fuzz/corpus) and the http
# example's request parser (http_parse_fuzz, tests/fuzz/http-corpus). Each
# replays its kept corpus, then fuzzes for half of SECONDS (default 60 in all).
# New inputs go to BUILD_DIR/fuzz-corpus-TARGET, findings to
# BUILD_DIR/fuzz-finding-TARGET-*; the kept corpora are only read. Exits
# non-zero on a finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build-fuzz}
DAVEVAR_DEPS=ci "$root/scripts/configure.sh" "$build" -DDAVEVAR_SANITIZE=address -DDAVEVAR_FUZZ=ON -DDAVEVAR_BUILD_EXAMPLES=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build "$build" --target driver_fuzz http_parse_fuzz -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
# One input runs a few milliseconds; one that takes 30 s has hung (a lost
# wake-up or a deadlock), which counts as a finding, as does a leak.
run() {
  local target=$1 corpus=$2
  mkdir -p "$build/fuzz-corpus-$target"
  "$build/tests/$target" -max_total_time=$(((seconds + 1) / 2)) -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-finding-$target-" "$build/fuzz-corpus-$target" "$corpus"
}
run driver_fuzz "$root/tests/fuzz/corpus"
run http_parse_fuzz "$root/tests/fuzz/http-corpus"
