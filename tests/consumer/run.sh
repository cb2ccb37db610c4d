#!/usr/bin/env bash
# Installs davevar under a fresh prefix, moves the prefix (the package must not
# remember where it was installed), then builds and runs a C11 and a C++
# program against it twice: through pkg-config and through find_package.
#
# run.sh shared BUILD_DIR WORK_DIR   installs the shared library of BUILD_DIR
# run.sh static SOURCE_DIR WORK_DIR  builds the static library from SOURCE_DIR first
#
# DAVEVAR_VERSION is the version both packages must state. CC and CXX name
# the compilers (cc and c++ by default); CMAKE_GENERATOR is honoured by the
# builds made here.
set -euo pipefail
kind=$1
from=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
cc=${CC:-cc}
cxx=${CXX:-c++}

fail() {
  echo "consumer ($kind): $*" >&2
  exit 1
}

# Runs a command quietly, showing its output only when it fails.
quiet() {
  local log="$work/last.log"
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

rm -rf "$work"
mkdir -p "$work"
case $kind in
  shared)
    quiet cmake --install "$from" --prefix "$work/installed"
    ;;
  static)
    quiet cmake -S "$from" -B "$work/library" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
      -DDAVEVAR_BUILD_TESTS=OFF -DDAVEVAR_BUILD_EXAMPLES=OFF \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
    quiet cmake --build "$work/library"
    quiet cmake --install "$work/library" --prefix "$work/installed"
    ;;
  *)
    echo "run.sh: the first argument is shared or static" >&2
    exit 2
    ;;
esac
prefix="$work/prefix"
mv "$work/installed" "$prefix"


# Everything a consumer needs is in the prefix.
for header in davevar.h davevar_platform.h; do
  [[ -f "$prefix/include/$header" ]] || fail "include/$header not installed"
done
pc=$(find "$prefix" -name davevar.pc -path '*/pkgconfig/*')
[[ -n "$pc" ]] || fail "davevar.pc not installed"
libdir=$(dirname "$(dirname "$pc")")
config=$(find "$prefix" -name davevarConfig.cmake)
[[ -n "$config" ]] || fail "the CMake package is not installed"
[[ -f "$(dirname "$config")/davevarConfigVersion.cmake" ]] || fail "davevarConfigVersion.cmake not installed"
if [[ $kind == shared ]]; then
  [[ -e "$libdir/libdavevar.so" ]] || fail "libdavevar.so not installed in $libdir"
  [[ -e "$libdir/libdavevar.so.0" ]] || fail "the soname link libdavevar.so.0 not installed"
else
  [[ -f "$libdir/libdavevar.a" ]] || fail "libdavevar.a not installed in $libdir"
fi

# Links against libdavevar.so for the shared kind, and carries the library
# inside for the static one.
check_linkage() {
  local needed
  needed=$(readelf -d "$1" | grep NEEDED || true)
  if [[ $kind == shared ]]; then
    grep -q 'libdavevar\.so\.0' <<<"$needed" || fail "$1 does not load libdavevar.so.0"
  elif grep -q libdavevar <<<"$needed"; then
    fail "$1 loads libdavevar although it was linked statically"
  fi
}

run() {
  local out
  out=$("$1") || fail "$1 exited with $?"
  echo "$out"
}

# pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
version=$(pkg-config --modversion davevar)
[[ $version == "$DAVEVAR_VERSION" ]] || fail "davevar.pc says version $version, the project $DAVEVAR_VERSION"
read -r -a flags <<<"$(pkg-config --cflags --libs davevar)"
rpath=-Wl,-rpath,"$(pkg-config --variable=libdir davevar)"
quiet "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror "$here/consumer.c" -o "$work/pc_c" "${flags[@]}" "$rpath"
quiet "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$here/consumer.cpp" -o "$work/pc_cpp" "${flags[@]}" "$rpath"
for program in "$work/pc_c" "$work/pc_cpp"; do
  check_linkage "$program"
  run "$program"
done

# find_package, from a C and C++ project and from a project that enables C alone
for languages in "C;CXX" "C"; do
  dir="$work/cmake-${languages//;/-}"
  quiet cmake -S "$here" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" "-DCONSUMER_LANGUAGES=$languages" \
    -DEXPECTED_VERSION="$DAVEVAR_VERSION" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
  quiet cmake --build "$dir"
  for program in "$dir"/consumer_c "$dir"/consumer_cpp; do
    [[ -e $program ]] || continue
    check_linkage "$program"
    run "$program"
  done
done
echo "consumer ($kind): ok"
