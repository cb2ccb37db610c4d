#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# exports.sh LIBRARY             checks the shared library's exported symbols
# exports.sh --update LIBRARY    rewrites the checked-in list from LIBRARY
#
# Within one SONAME the exported symbols only grow: abi/SONAME.symbols lists
# every gy_ function the library has exported under that SONAME, and the
# library must export each of them (a removal needs a new SONAME) and nothing
# that is not listed (a new function is added to the list, one line, in the
# change that adds it). Anything outside the gy_ interface fails as well.
set -euo pipefail
update=0
if [[ $1 == --update ]]; then
  update=1
  shift
fi
library=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ -n $soname ]] || { echo "$library has no SONAME" >&2; exit 1; }
list="$root/abi/$soname.symbols"
symbols=$(nm -D --defined-only "$library" | awk '{ print $NF }' | sort -u)
[[ -n "$symbols" ]] || { echo "$library exports nothing" >&2; exit 1; }
stray=$(grep -v '^gy_' <<<"$symbols" || true)
if [[ -n "$stray" ]]; then
  echo "$library exports symbols outside the gy_ interface:" >&2
  echo "$stray" >&2
  exit 1
fi
if ((update)); then
  echo "$symbols" >"$list"
  echo "wrote $(wc -l <<<"$symbols") symbols to $list"
  exit 0
fi
regenerate="tests/consumer/exports.sh --update $library"
if [[ ! -f $list ]]; then
  echo "no list of exported symbols for $soname: abi/$soname.symbols starts a new SONAME; write it with" >&2
  echo "  $regenerate" >&2
  exit 1
fi
listed=$(grep -v '^#' "$list" | sort -u)
removed=$(comm -23 <(echo "$listed") <(echo "$symbols"))
added=$(comm -13 <(echo "$listed") <(echo "$symbols"))
status=0
if [[ -n $removed ]]; then
  echo "$soname no longer exports symbols it has exported (that needs a new SONAME, see the ABI policy in DEVELOPERS.md):" >&2
  echo "$removed" >&2
  status=1
fi
if [[ -n $added ]]; then
  echo "$library exports symbols missing from abi/$soname.symbols; add a line for each (or run $regenerate):" >&2
  echo "$added" >&2
  status=1
fi
# The release of each symbol (the Debian symbols file) may name listed ones only.
versions="$root/abi/$soname.versions"
if [[ -f $versions ]]; then
  unknown=$(comm -23 <(grep -v '^#' "$versions" | awk '{ print $1 }' | sort -u) <(echo "$listed"))
  if [[ -n $unknown ]]; then
    echo "abi/$soname.versions names symbols that abi/$soname.symbols does not list:" >&2
    echo "$unknown" >&2
    status=1
  fi
fi
((status == 0)) && echo "$(wc -l <<<"$symbols") exported symbols, as abi/$soname.symbols lists"
exit $status
