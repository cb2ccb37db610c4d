#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# install-deps.sh [PURPOSE...]
# Installs the Debian 12 packages a purpose needs, each purpose including the
# ones before it:
#   demo   a compiler, CMake and Ninja: enough to build the library and the tour
#   tests  + GoogleTest, pkg-config, nlohmann-json (the trace tests) and Python
#          (the traced tour's test): the test suite (the default)
#   bench  + the peers the benchmarks compare against, Google Benchmark, Python,
#          wrk (the http example's load, bench/http_hello)
#   ci     + bench, clang and its sanitizer runtimes, clang-tidy, valgrind,
#          Doxygen, GLib (one example), dpkg-dev and lintian (the Debian packages)
# Only missing packages are installed, so a machine that has them all returns
# at once without touching apt; installed packages are never upgraded. apt's
# output goes to a log, shown only when it fails.
set -euo pipefail

demo=(g++ cmake ninja-build)
tests=("${demo[@]}" libgtest-dev pkg-config nlohmann-json3-dev python3)
bench=("${tests[@]}" libbenchmark-dev libuv1-dev libevent-dev libboost-dev python3 wrk)
ci=("${bench[@]}" clang libclang-rt-14-dev clang-tidy clang-format valgrind doxygen libglib2.0-dev dpkg-dev lintian file)

packages=()
for purpose in "${@:-tests}"; do
  case $purpose in
    demo) packages+=("${demo[@]}") ;;
    tests) packages+=("${tests[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    ci) packages+=("${ci[@]}") ;;
    *)
      echo "install-deps: no purpose $purpose (demo, tests, bench or ci)" >&2
      exit 2
      ;;
  esac
done

missing=()
for package in $(printf '%s\n' "${packages[@]}" | sort -u); do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != installed ]]; then
    missing+=("$package")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]} (for ${*:-tests})" >&2
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
install() {
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends --no-upgrade "${missing[@]}" >>"$log" 2>&1
}
# The package lists are read as they are, and refreshed only when the install
# cannot go on without (a fresh machine has none). A mirror that fails for a
# moment, or apt locked by another install, should not fail the first build.
for attempt in 1 2 3; do
  if install || { "${sudo[@]}" apt-get update -qq >>"$log" 2>&1 && install; }; then
    exit 0
  fi
  echo "install-deps: apt-get failed (attempt $attempt of 3)" >&2
  sleep $((attempt * 10))
done
cat "$log" >&2
exit 1
