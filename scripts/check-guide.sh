#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check-guide.sh [WORK_DIR]
# Runs the commands of docs/guide.md as a reader would: in a clean copy of the
# source tree (WORK_DIR/src, default build-guide/src) with a HOME of its own,
# every ```sh block in order, in one shell that stops at the first failing
# command. A ```c block whose first line is a comment naming a file
# (/* hello.c */) is saved under that name first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/build-guide}
guide=$root/docs/guide.md
rm -rf "$work"
mkdir -p "$work/src" "$work/home"
tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -

awk -v dir="$work/src" -v script="$work/guide.sh" '
  /^```/ && fence == "" { fence = substr($0, 4); first = 1; file = ""; next }
  /^```$/ && fence != "" { fence = ""; if (file != "") close(file); next }
  fence == "c" && first && match($0, /^\/\* [A-Za-z0-9_.-]+ \*\/$/) {
    file = dir "/" substr($0, 4, RLENGTH - 6)
  }
  fence == "c" && file != "" { print > file }
  fence == "sh" { print > script }
  { first = 0 }
' "$guide"
[[ -s $work/guide.sh ]] || { echo "check-guide: no sh block in $guide" >&2; exit 1; }
cd "$work/src"
echo "check-guide: running the commands of docs/guide.md in $work/src"
HOME="$work/home" bash -euxo pipefail "$work/guide.sh" >"$work/guide.log" 2>&1 ||
  { cat "$work/guide.log" >&2; echo "check-guide: a command of docs/guide.md failed (above)" >&2; exit 1; }
grep -E '^\+ ' "$work/guide.log" | sed 's/^+ /check-guide: ran /'
