#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fuzz.sh [SECONDS] [BUILD_DIR]
# Builds the random API driver's libFuzzer target (clang, with AddressSanitizer
# and UndefinedBehaviorSanitizer) in BUILD_DIR (default build-fuzz), replays
# the corpus kept in tests/fuzz/corpus, then fuzzes for SECONDS (default 60).
# New inputs go to BUILD_DIR/fuzz-corpus, findings to BUILD_DIR/fuzz-finding-*;
# the kept corpus is only read. Exits non-zero on a finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build-fuzz}
DAVEVAR_DEPS=ci "$root/scripts/configure.sh" "$build" -DDAVEVAR_SANITIZE=address -DDAVEVAR_FUZZ=ON -DDAVEVAR_BUILD_EXAMPLES=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build "$build" --target driver_fuzz -j "$(nproc)"
mkdir -p "$build/fuzz-corpus"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
# One input runs a few milliseconds; one that takes 30 s has hung (a lost
# wake-up or a deadlock), which counts as a finding, as does a leak.
"$build/tests/driver_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$build/fuzz-finding-" "$build/fuzz-corpus" "$root/tests/fuzz/corpus"
