#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check-layers.sh [--dot]
# Keeps the includes of src/ pointing down the layers:
#   5 C interface      src/c_api.cpp, src/c_api_fs.cpp, src/c_api_net.cpp, src/c_api_proc.cpp,
#                      src/c_api_support.h, src/platform_api.cpp, src/export.h
#   4 loops and files  src/apple/, src/posix/, src/io/
#   3 core classes     the rest of src/ (gy_*, dispatcher, debug)
#   2 platform layer   src/linux/
#   1 stdext           src/stdext/
# A file may include its own layer or a lower one (and the public headers of
# include/); files depend on the fiber interface, so src/posix/ and src/io/
# include nothing of src/apple/. Prints every include that breaks a rule and fails if
# there is one. With --dot, prints the include graph, one cluster per layer,
# for graphviz (dot -Tsvg) instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/src"

layer_of() {
  case $1 in
    c_api.cpp | c_api_fs.cpp | c_api_net.cpp | c_api_proc.cpp | c_api_support.h | platform_api.cpp | export.h) echo 5 ;;
    apple/* | posix/* | io/*) echo 4 ;;
    linux/*) echo 2 ;;
    stdext/*) echo 1 ;;
    */*) echo 0 ;;  # a directory no layer names: always reported
    *) echo 3 ;;
  esac
}
names=([5]="C interface" [4]="loops and files" [3]="core classes" [2]="platform layer" [1]=stdext)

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
  while IFS= read -r included; do
    [[ -f $included ]] || continue  # a public header of include/
    to=$(layer_of "$included")
    edges+=("$file $included")
    if ((from == 0 || to == 0)); then
      echo "check-layers: $file -> $included: no layer holds it (add it to scripts/check-layers.sh)"
      faults=$((faults + 1))
    elif ((to > from)); then
      echo "check-layers: $file (${names[$from]}) includes $included (${names[$to]}), a layer above"
      faults=$((faults + 1))
    elif [[ ($file == posix/* || $file == io/*) && $included == apple/* ]]; then
      echo "check-layers: $file includes $included: files use the fiber interface (gy_fiber.h)"
      faults=$((faults + 1))
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done

if $dot; then
  echo 'digraph includes {'
  echo '  rankdir=TB; node [shape=box, fontsize=10];'
  for l in 5 4 3 2 1; do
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
  echo "check-layers: $faults include(s) break the layering" >&2
  exit 1
fi
$dot || echo "check-layers: ${#files[@]} files, ${#edges[@]} includes, all pointing down"
