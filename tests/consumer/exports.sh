#!/usr/bin/env bash
# Fails if the shared library exports any symbol outside its C interface.
set -euo pipefail
library=$1
symbols=$(nm -D --defined-only "$library" | awk '{ print $NF }')
[[ -n "$symbols" ]] || { echo "$library exports nothing" >&2; exit 1; }
stray=$(grep -v '^gy_' <<<"$symbols" || true)
if [[ -n "$stray" ]]; then
  echo "$library exports symbols outside the gy_ interface:" >&2
  echo "$stray" >&2
  exit 1
fi
echo "$(wc -l <<<"$symbols") exported symbols, all gy_"
