#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check-layers.sh [--dot]
# Keeps the includes of src/ pointing down the layers, each a folder:
#   6 C interface        src/capi/      the exports of davevar.h and davevar_platform.h
#   5 loops and handles  src/apple/     the loops, timers and fibers the design names
#                        src/files/     files on descriptors
#                        src/io/        streams, sockets, processes and file events
#   4 core               src/core/      the abstract loop, dispatcher, observers, gates
#   3 Linux platform     src/linux/     epoll, eventfd, timerfd, signals: the run loop
#   2 portable platform  src/platform/  threads, queues, timer sources, trace, log
#   1 stdext             src/stdext/    counting, time, containers, locking rules
# A file may include its own layer or a lower one (and the public headers of
# include/); files depend on the fiber interface, so src/files/ and src/io/
# include nothing of src/apple/. Prints every include that breaks a rule and
# fails if there is one. With --dot, prints the include graph, one cluster per
# layer, for graphviz (dot -Tsvg) instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/src"

layer_of() {
  case $1 in
    capi/*) echo 6 ;;
    apple/* | files/* | io/*) echo 5 ;;
    core/*) echo 4 ;;
    linux/*) echo 3 ;;
    platform/*) echo 2 ;;
    stdext/*) echo 1 ;;
    *) echo 0 ;;  # a file no layer's folder holds: always reported
  esac
}
names=([6]="C interface" [5]="loops and handles" [4]=core [3]="Linux platform" [2]="portable platform" [1]=stdext)

dot=false
[[ ${1:-} == --dot ]] && dot=true
mapfile -t files < <(find . -name '*.h' -o -name '*.cpp' | sed 's#^\./##' | sort)
if ((${#files[@]} == 0)); then
  echo "check-layers: no sources under src/" >&2
  exit 1
fi

edges=()
faults=0
for file in "${files[@]}"; do
  from=$(layer_of "$file")
  if ((from == 0)); then
    echo "check-layers: $file: no layer holds it (put it in a layer's folder, or name the folder in scripts/check-layers.sh)"
    faults=$((faults + 1))
  fi
  while IFS= read -r included; do
    [[ -f $included ]] || continue  # a public header of include/
    to=$(layer_of "$included")
    edges+=("$file $included")
    if ((from == 0)); then
      continue
    elif ((to == 0)); then
      echo "check-layers: $file -> $included: no layer holds $included"
      faults=$((faults + 1))
    elif ((to > from)); then
      echo "check-layers: $file (${names[$from]}) includes $included (${names[$to]}), a layer above"
      faults=$((faults + 1))
    elif [[ $file == files/* || $file == io/* ]] && [[ $included == apple/* ]]; then
      echo "check-layers: $file includes $included: files and streams use the fiber interface (core/gy_fiber.h)"
      faults=$((faults + 1))
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done

if $dot; then
  echo 'digraph includes {'
  echo '  rankdir=TB; node [shape=box, fontsize=10];'
  for l in 6 5 4 3 2 1; do
    echo "  subgraph cluster_$l { label=\"${names[$l]}\";"
    for file in "${files[@]}"; do
      [[ $(layer_of "$file") == "$l" ]] && echo "    \"$file\";"
    done
    echo '  }'
  done
  for edge in "${edges[@]}"; do
    echo "  \"${edge% *}\" -> \"${edge#* }\";"
  done
  echo '}'
fi
if ((faults > 0)); then
  echo "check-layers: $faults fault(s) in the layering" >&2
  exit 1
fi
$dot || echo "check-layers: ${#files[@]} files, ${#edges[@]} includes, all pointing down"
