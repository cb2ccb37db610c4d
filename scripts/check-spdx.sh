#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check-spdx.sh [--list]
# Checks that every tracked file that can carry a comment starts with the
# license line, written as its kind comments:
#   C and C++ sources and headers (.c .h .cpp .hpp, and .h.in templates)
#                               /* SPDX-License-Identifier: MIT */  (C headers and .c files)
#                               // SPDX-License-Identifier: MIT     (.cpp and .hpp files)
#   the linker version script (.map)
#                               /* SPDX-License-Identifier: MIT */
#   shell, Python and awk scripts and valgrind suppressions (.sh .py .awk .supp, and bench/run, bench/http_hello, .ci/run,
#   tools/trace-report)
#                               # SPDX-License-Identifier: MIT      (after the #! line)
#   the release each exported symbol came in (abi/*.versions)
#                               # SPDX-License-Identifier: MIT
#   CMake files (CMakeLists.txt .cmake .cmake.in), the .pc template, the
#   Doxyfile, the sed filter, .clang-format, .clang-tidy, .gitignore, .editorconfig
#                               # SPDX-License-Identifier: MIT
# Left out, being data or the license itself: LICENSE, Markdown, the SVG chart,
# the fuzz corpora and the lists of exported symbols.
# The line must be within a file's first three lines. --list prints each
# checked file with the comment it needs. Exits 1 naming the files without it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
list=0
[[ ${1:-} == --list ]] && list=1

line='SPDX-License-Identifier: MIT'
# The comment a file needs, or nothing for a file left out.
comment_of() {
  case $1 in
    LICENSE | *.md | *.svg | tests/fuzz/corpus/* | tests/fuzz/http-corpus/* | abi/*.symbols) ;;
    *.cpp | *.hpp) echo "// $line" ;;
    *.c | *.h | *.h.in | *.map) echo "/* $line */" ;;
    *.sh | *.py | *.awk | *.supp | bench/run | bench/http_hello | .ci/run | tools/trace-report) echo "# $line" ;;
    abi/*.versions) echo "# $line" ;;
    CMakeLists.txt | */CMakeLists.txt | *.cmake | *.cmake.in | *.pc.in | *Doxyfile.in | *.sed) echo "# $line" ;;
    .clang-format | .clang-tidy | .gitignore | .editorconfig) echo "# $line" ;;
    *) echo "unknown" ;;
  esac
}

missing=()
unknown=()
while IFS= read -r file; do
  expected=$(comment_of "$file")
  [[ -z $expected ]] && continue
  if [[ $expected == unknown ]]; then
    unknown+=("$file")
    continue
  fi
  ((list)) && printf '%-50s %s\n' "$file" "$expected"
  head -n 3 "$file" | grep -qxF -- "$expected" || missing+=("$file")
done < <(git ls-files)

status=0
if ((${#unknown[@]})); then
  echo "check-spdx: no rule for these files (add their kind to scripts/check-spdx.sh):" >&2
  printf '  %s\n' "${unknown[@]}" >&2
  status=1
fi
if ((${#missing[@]})); then
  echo "check-spdx: ${#missing[@]} files lack their license line in the first three lines:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  status=1
fi
((status == 0)) && echo "check-spdx: every file carries its license line"
exit $status
