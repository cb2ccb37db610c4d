#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# copy_cp.sh COPY DIR: runs each case against cp itself. Every case is set up
# twice, in a sandbox for cp and one for COPY; both run `TOOL SRC DST` there,
# and the two sandboxes must then agree on the exit status and, file by
# file, on the content, the mode, the blocks on disk (within what the file
# system may allocate on its own) and whether each file
# that was there before kept its inode. A refusal must name DST. As root both
# run as nobody, so that what may not be written is refused.
set -euo pipefail
copy=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
as_user=()
if [[ $(id -u) -eq 0 ]]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chmod a+rx . "$(dirname "$copy")"
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Set-ups, run inside an empty sandbox as root (or the user running the
# test). The same bytes in both sandboxes: `data NAME SIZE [SKIP]` takes
# them from one pool.
head -c $((6 * 1024 * 1024)) /dev/urandom >pool
data() { dd if=../pool of="$1" iflag=skip_bytes,count_bytes skip="${3:-0}" count="$2" bs=64K status=none; }
new_file() { data src 300000; }
big_file() { data src $((5 * 1024 * 1024 + 4321)); }
into_dir() { new_file; mkdir d; }
existing() {
  new_file
  echo old >dst
  chmod 640 dst
  ln dst other-link
}
read_only() { existing; chmod 444 dst; }
locked_dir() { new_file; mkdir locked; chmod 555 locked; }
through_link() { existing; ln -s dst link; }
dangling() { new_file; ln -s nowhere dangling; }
sparse() {
  truncate -s 64M src
  for at in 0 10 40; do data chunk 70000 "$at" && dd if=chunk of=src bs=1M seek="$at" conv=notrunc status=none; done
  # Zeros written into the data, which a sparse copy leaves holes too.
  dd if=/dev/zero of=src bs=64K count=4 seek=500 conv=notrunc status=none
  rm chunk
}
sparse_over() {
  sparse
  data dst 3000000
}
empty() { : >src; }
proc() { :; }

# name       set-up        SRC                                DST
cases=(
  "new          new_file      src                                dst"
  "big          big_file      src                                dst"
  "into-dir     into_dir      src                                d"
  "into-slash   into_dir      src                                d/"
  "existing     existing      src                                dst"
  "read-only    read_only     src                                dst"
  "locked-dir   locked_dir    src                                locked/dst"
  "via-link     through_link  src                                link"
  "dangling     dangling      src                                dangling"
  "sparse       sparse        src                                dst"
  "sparse-over  sparse_over   src                                dst"
  "empty        empty         src                                dst"
  "proc         proc          /proc/version                      dst"
  "sys          proc          /sys/devices/system/cpu/possible   dst"
  "no-dir       new_file      src                                nowhere/"
)

# One line per file of the sandbox: name, content's sum, mode, blocks, and
# whether it is a file that was there before with the inode it had then.
describe() {
  local box=$1
  (
    cd "$box"
    find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort | while IFS= read -r f; do
      local sum=- kept=new
      [[ -f $f && ! -L $f ]] && sum=$(md5sum <"$f" | cut -c1-32)
      local inode
      inode=$(stat -c %i "$f")
      grep -qx "$f $inode" ../"$box".inodes && kept=kept
      echo "$f $sum $(stat -c '%A %b' "$f") $kept"
    done
  )
}

# Whether two descriptions agree: every field alike but the blocks, which
# may differ by what the file system chose to allocate for the same extents
# (a few blocks of a dense file, seen under ThreadSanitizer's timing), not by
# a hole kept or filled.
same_files() {
  awk 'NR == FNR { want[FNR] = $0; n = FNR; next }
       { split(want[FNR], a, " "); split($0, b, " ")
         if (a[1] != b[1] || a[2] != b[2] || a[3] != b[3] || a[5] != b[5]) exit 1
         d = a[4] - b[4]; if (d < 0) d = -d
         if (d > 16 + a[4] / 100) exit 1; seen = FNR }
       END { if (seen != n) exit 1 }' "$1" "$2"
}

for row in "${cases[@]}"; do
  read -r name setup src dst <<<"$row"
  declare -A status=()
  for tool in cp copy; do
    box="$name.$tool"
    mkdir "$box"
    (cd "$box" && $setup)
    chmod 777 "$box"
    if ((${#as_user[@]} > 0)); then chown -R -h 65534:65534 "$box"; fi
    (cd "$box" && find . -mindepth 1 -printf '%P %i\n') >"$box.inodes"
    program=cp
    [[ $tool == copy ]] && program=$copy
    status[$tool]=0
    (cd "$box" && "${as_user[@]}" "$program" "$src" "$dst" >/dev/null 2>"../$box.err") || status[$tool]=$?
    sync
  done
  if [[ ${status[cp]} != "${status[copy]}" ]]; then
    fail "$name: exit status ${status[copy]}, cp's ${status[cp]} ($(cat "$name.copy.err"))"
  elif [[ ${status[copy]} != 0 ]] && ! grep -qF -- "$dst" "$name.copy.err"; then
    fail "$name: the message does not name $dst: $(cat "$name.copy.err")"
  fi
  describe "$name.cp" >"$name.cp.files"
  describe "$name.copy" >"$name.copy.files"
  same_files "$name.cp.files" "$name.copy.files" ||
    fail "$name: the sandboxes differ (< cp, > copy):"$'\n'"$(diff "$name.cp.files" "$name.copy.files")"
done
if ((failures > 0)); then
  echo "copy_cp: $failures of ${#cases[@]} cases differ from cp" >&2
  exit 1
fi
echo "copy_cp: all ${#cases[@]} cases agree with cp"
