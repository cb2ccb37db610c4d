#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check-format.sh [--fix]
# Fails, naming the files, when clang-format (with the tree's .clang-format)
# would change a tracked C or C++ file; --fix rewrites them in place instead.
# The fuzz corpus is data and is left out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | grep -v '^tests/fuzz/corpus/')
if [[ ${1:-} == --fix ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
unformatted=()
for file in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done
if ((${#unformatted[@]} > 0)); then
  printf 'check-format: clang-format would change %s\n' "${unformatted[@]}" >&2
  echo "check-format: run scripts/check-format.sh --fix and commit the result" >&2
  exit 1
fi
