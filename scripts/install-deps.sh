#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing, sanitizing and
# benchmarking davevar need. Only missing packages are installed, so a machine
# that has them all returns at once without touching apt.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  valgrind clang-tidy clang-format
  libclang-rt-14-dev  # sanitizer and fuzzer runtimes for clang 14
  libuv1-dev libevent-dev libboost-dev  # peers the benchmarks compare against
  libglib2.0-dev                        # the GLib embedding example
  python3                               # bench/run
)

missing=()
for package in "${packages[@]}"; do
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
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# A mirror that fails for a moment should not fail a fresh machine's first build.
for attempt in 1 2 3; do
  if "${sudo[@]}" apt-get update -q && "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    exit 0
  fi
  echo "install-deps: apt-get failed (attempt $attempt of 3)" >&2
  sleep $((attempt * 10))
done
exit 1
