#!/usr/bin/env bash
# Runs the copy example as a user would: copies that must match byte for byte,
# and failures that must exit non-zero, say why, and leave DST as it was with
# no temporary file behind.
set -euo pipefail
copy=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir/out"
cd "$dir"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Runs copy expecting a failure whose message matches $1.
expect_failure() {
  local pattern=$1
  shift
  if "$copy" "$@" >out.log 2>err.log; then fail "copy $* succeeded"; fi
  grep -q -- "$pattern" err.log || fail "copy $*: expected '$pattern', got: $(cat err.log)"
}

# More chunks than slots, and a last chunk shorter than the others.
head -c $((5 * 1024 * 1024 + 12345)) /dev/urandom >src
"$copy" src out/dst >out.log 2>err.log || fail "copy src out/dst: $(cat err.log)"
cmp src out/dst || fail "the copy differs from its source"
grep -q "copied $(stat -c %s src) bytes in .* MB/s" out.log || fail "no summary: $(cat out.log)"
grep -q "^100%$" err.log || fail "no percentage off a terminal: $(cat err.log)"

: >empty
"$copy" empty out/empty >/dev/null 2>&1 || fail "copying an empty file failed"
[[ -f out/empty && ! -s out/empty ]] || fail "the empty copy is missing or not empty"

chmod 750 src
echo old >out/replaced
"$copy" src out/replaced >/dev/null 2>&1 || fail "copying over an existing file failed"
cmp src out/replaced || fail "the replaced file differs from its source"
[[ $(stat -c %a out/replaced) == 750 ]] || fail "the copy did not keep the source's mode"

expect_failure "cannot open missing: No such file or directory" missing out/never
echo kept >out/kept
expect_failure "cannot open missing" missing out/kept
[[ $(cat out/kept) == kept ]] || fail "a failed copy changed DST"
expect_failure "cannot write nowhere/dst" src nowhere/dst
expect_failure "is not a regular file" out out/dir
expect_failure "is a directory" src out
expect_failure "usage: copy SRC DST" src

# A file size limit inside a chunk makes the writes near it come up short,
# then fail, as on a full disk (with SIGXFSZ ignored, the write reports EFBIG).
(
  trap '' XFSZ
  ulimit -f 2500
  expect_failure "writing out/limited failed at byte [0-9]*: File too large" src out/limited
) || exit 1
[[ ! -e out/limited ]] || fail "a failed copy left DST behind"

leftover=$(ls -A out | tr '\n' ' ')
[[ $leftover == "dst empty kept replaced " ]] || fail "unexpected files left: $leftover"
echo "copy: all cases passed"
