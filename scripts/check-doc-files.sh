#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check-doc-files.sh [DOC...]
# Checks that every file of the tree that README.md and docs/guide.md (or the
# documents named) mention exists: paths under the tree's directories
# (include/davevar.h, scripts/test.sh, bench/, ...) anywhere in the text, the
# Markdown and header names written in backticks (`CHANGELOG.md`,
# `davevar.hpp`), and the targets of relative links. What a build makes
# (build/..., build-deb) and what the reader writes (hello.c, ./hello) are no
# files of the tree and are not looked for. Exits 1 naming each missing file
# and the document that names it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
docs=("$@")
((${#docs[@]})) || docs=(README.md docs/guide.md)

# Where a bare file name may live.
found() {
  local name=$1 dir=$2
  [[ -e $name || -e $dir/$name || -e include/$name || -e cmake/$name.in ]]
}

missing=()
for doc in "${docs[@]}"; do
  dir=$(dirname "$doc")
  while IFS= read -r name; do
    [[ -z $name ]] || found "$name" "$dir" || missing+=("$doc names $name")
  done < <({
    # Paths under the tree's own directories, in prose and in commands.
    grep -oE '(^|[^A-Za-z0-9_./~$-])(\./)?(\.ci|abi|bench|cmake|docs|examples|include|scripts|src|tests|tools)/[A-Za-z0-9_./-]*' \
      "$doc" | sed -E 's|^[^.a-z]||; s|^\./||; s|[.]+$||' || true
    # Markdown and header names in backticks.
    grep -oE '`[A-Za-z0-9_.-]+\.(md|h|hpp)`' "$doc" | tr -d '`' || true
    # Relative link targets (not URLs, not anchors), without their anchor.
    grep -oE '\]\([^)#:]+(#[^)]*)?\)' "$doc" | sed -E 's/^\]\(//; s/\)$//; s/#.*//' || true
  } | sort -u)
done
if ((${#missing[@]})); then
  echo "check-doc-files: these files do not exist:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "check-doc-files: every file that ${docs[*]} name exists"
