#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the copy example as a user would: copies that must match byte for byte,
# whatever kind of destination they go to, and failures that must exit
# non-zero, say why, and leave DST as it was with no temporary file behind.
set -euo pipefail
copy=$1
dir=$2
if mountpoint -q "$dir/full" 2>/dev/null; then umount "$dir/full"; fi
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
"$copy" --quiet src out/quiet >out.log 2>err.log || fail "copy --quiet: $(cat err.log)"
[[ ! -s out.log && ! -s err.log ]] || fail "copy --quiet printed: $(cat out.log err.log)"
rm out/quiet

: >empty
"$copy" empty out/empty >/dev/null 2>&1 || fail "copying an empty file failed"
[[ -f out/empty && ! -s out/empty ]] || fail "the empty copy is missing or not empty"

# An existing DST is written in place, as cp writes it: its inode and mode
# stay. (How each case compares with cp itself is copy_cp.sh's table.)
chmod 750 src
echo old >out/replaced
chmod 604 out/replaced
inode=$(stat -c %i out/replaced)
"$copy" src out/replaced >/dev/null 2>&1 || fail "copying over an existing file failed"
cmp src out/replaced || fail "the replaced file differs from its source"
[[ $(stat -c %a:%i out/replaced) == "604:$inode" ]] || fail "the copy did not keep DST's mode and inode"

# Destinations of every kind: each row names one, how to prepare it, what must
# hold afterwards. A device or FIFO is written into, never replaced; a symlink
# leads to the file that gets the copy.
mkdir -p kinds
mkfifo kinds/fifo
ln -s ../out/linked kinds/link
echo old >out/linked
# Root gets a null device of its own, which a copy that replaced device nodes
# would replace instead of the system's /dev/null.
null=/dev/null
if [[ $(id -u) -eq 0 ]] && mknod kinds/null c 1 3 2>/dev/null; then null=kinds/null; fi
check_null() { [[ -c $null ]] || fail "$null is no longer a character device"; }
check_fifo() {
  wait "$reader" || fail "the FIFO's reader failed"
  [[ -p kinds/fifo ]] || fail "the FIFO was replaced"
  cmp src kinds/from-fifo || fail "the FIFO's reader got other bytes"
}
check_link() {
  [[ -L kinds/link ]] || fail "the symlink was replaced"
  cmp src out/linked || fail "the symlink's target differs from the source"
}
start_reader() {
  timeout 60 cat kinds/fifo >kinds/from-fifo &
  reader=$!
}
destinations=(
  # destination  before        check
  "$null         :             check_null"
  "kinds/fifo    start_reader  check_fifo"
  "kinds/link    :             check_link"
)
for row in "${destinations[@]}"; do
  read -r destination before check <<<"$row"
  $before
  "$copy" src "$destination" >out.log 2>err.log || fail "copy src $destination: $(cat err.log)"
  $check
done

# Refusals: nothing is written and DST stays as it was.
expect_failure "cannot open missing: No such file or directory" missing out/never
echo kept >out/kept
expect_failure "cannot open missing" missing out/kept
[[ $(cat out/kept) == kept ]] || fail "a failed copy changed DST"
expect_failure "cannot write nowhere/dst" src nowhere/dst
expect_failure "is not a regular file" out out/dir
expect_failure "cannot write nowhere/: Not a directory" src nowhere/
mkdir -p holder/src
expect_failure "cannot overwrite the directory holder/src with a file" src holder
expect_failure "usage: copy \[-q\] SRC DST" src
expect_failure "usage: copy" --no-such-option src out/never
"$copy" --help | grep -q "^usage: copy" || fail "copy --help prints no usage line"
expect_failure "src and src are the same file" src src
ln -s src same-link
expect_failure "src and same-link are the same file" src same-link
cmp src out/dst || fail "the source changed"
ln -s nowhere/at-all kinds/dangling
expect_failure "not writing through the dangling symlink kinds/dangling" src kinds/dangling

# A directory the user may not write to. Root writes anywhere, so as root the
# copy runs as nobody.
mkdir -p locked
chmod 755 locked
chmod a+r src
chmod a+rx . "$(dirname "$copy")"
chmod 555 locked
as_user=()
if [[ $(id -u) -eq 0 ]]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
if "${as_user[@]}" "$copy" src locked/dst >out.log 2>err.log; then fail "copy into a read-only directory succeeded"; fi
grep -q "cannot write locked/dst (creating locked/.dst.[0-9]*.part): Permission denied" err.log ||
  fail "read-only directory: $(cat err.log)"
[[ -z $(ls -A locked) ]] || fail "a refused copy left files in the read-only directory"

# Full disks: a file size limit inside a chunk makes the writes near it come up
# short, then fail, as on a full disk (with SIGXFSZ ignored, the write reports
# EFBIG); a full device says ENOSPC at once; a small tmpfs (where root may
# mount one) fills up. Each message counts the bytes written, which never
# exceeds what the destination took.
(
  trap '' XFSZ
  ulimit -f 2500
  expect_failure "writing out/limited failed after [0-9]* bytes written: File too large" src out/limited
  written=$(sed -n 's/.*after \([0-9]*\) bytes written.*/\1/p' err.log)
  ((written <= 2500 * 1024)) || fail "the size limit let $written bytes through"
) || exit 1
[[ ! -e out/limited ]] || fail "a failed copy left DST behind"
expect_failure "writing /dev/full failed after 0 bytes written: No space left on device" src /dev/full
if [[ $(id -u) -eq 0 ]] && mkdir -p full && mount -t tmpfs -o size=1m tmpfs full 2>/dev/null; then
  trap 'umount "$dir/full"' EXIT
  expect_failure "writing full/dst failed after [0-9]* bytes written: No space left on device" src full/dst
  written=$(sed -n 's/.*after \([0-9]*\) bytes written.*/\1/p' err.log)
  ((written <= 1024 * 1024)) || fail "the full tmpfs took $written bytes, more than its size"
  [[ -z $(ls -A full) ]] || fail "a failed copy left files on the full tmpfs"
else
  echo "copy: no tmpfs could be mounted; the full filesystem case is left out"
fi

# Ctrl-C, a polite kill or a hang-up in the middle: the partial file goes,
# DST never appears, and the status is 128 plus the signal's number. The copy
# is held (SIGSTOP) once its partial file exists, so the signal lands
# mid-copy. The source has its blocks (allocated, not a sparse file, whose
# holes would make the copy too quick to catch).
fallocate -l 1G big 2>/dev/null || head -c 1G /dev/zero >big
for sig in INT TERM HUP; do
  "$copy" big out/interrupted >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1000); do
    compgen -G "out/.interrupted.$pid.part" >/dev/null && break
    sleep 0.01
  done
  kill -STOP $pid
  compgen -G "out/.interrupted.$pid.part" >/dev/null || fail "SIG$sig: no partial file to remove"
  kill -"$sig" $pid
  kill -CONT $pid
  status=0
  wait $pid || status=$?
  want=$((128 + $(kill -l "$sig")))
  [[ $status == "$want" ]] || fail "SIG$sig: exit status $status, want $want"
  [[ ! -e out/interrupted ]] || fail "SIG$sig: an interrupted copy left DST"
  ! compgen -G "out/.interrupted.*" >/dev/null || fail "SIG$sig: the partial file was left behind"
done
rm -f big

leftover=$(ls -A out | tr '\n' ' ')
[[ $leftover == "dst empty kept linked replaced " ]] || fail "unexpected files left: $leftover"
echo "copy: all cases passed"
