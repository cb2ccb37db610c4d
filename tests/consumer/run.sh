#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs davevar under a fresh prefix, moves the prefix (the package must not
# remember where it was installed), then builds and runs a C11 and a C++
# program against each installed kind of library: through pkg-config (davevar,
# davevar-static) and through find_package (davevar::davevar,
# davevar::davevar_static).
#
# run.sh both BUILD_DIR WORK_DIR
#     installs BUILD_DIR (both kinds) and checks each kind from that one prefix
# run.sh installed PREFIX WORK_DIR
#     checks both kinds already installed under PREFIX (/usr from the Debian
#     packages)
# run.sh static-only SOURCE_DIR WORK_DIR BUILD_DIR
#     builds a static-only library (BUILD_SHARED_LIBS=OFF) from SOURCE_DIR and
#     installs it twice: alone, where davevar::davevar names the static
#     library, and over BUILD_DIR's install, whose shared package files it
#     must leave alone
#
# DAVEVAR_VERSION is the version the packages and the library must state. CC
# and CXX name the compilers (cc and c++ by default); CMAKE_GENERATOR is
# honoured by the builds made here.
set -euo pipefail
mode=$1
from=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
cc=${CC:-cc}
cxx=${CXX:-c++}

fail() {
  echo "consumer ($mode): $*" >&2
  exit 1
}

# Runs a command quietly, showing its output only when it fails.
quiet() {
  local log="$work/last.log"
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

# Links against libdavevar.so.0 for the shared kind, carries the library
# inside for the static one.
check_linkage() {
  local program=$1 kind=$2 needed
  needed=$(readelf -d "$program" | grep NEEDED || true)
  if [[ $kind == shared ]]; then
    grep -q 'libdavevar\.so\.0' <<<"$needed" || fail "$program does not load libdavevar.so.0"
  elif grep -q libdavevar <<<"$needed"; then
    fail "$program loads libdavevar although it was linked statically"
  fi
}

# Runs a consumer, which checks the library's version against its header's.
run() {
  local out
  out=$("$1") || fail "$1 exited with $?"
  echo "$out"
  [[ $1 == *cpp || $out == *"version $DAVEVAR_VERSION"* ]] || fail "$1 does not report version $DAVEVAR_VERSION"
}

# consume PREFIX KIND... builds and runs the consumers of each kind.
consume() {
  local prefix=$1
  shift
  local kind header pc module target languages dir libdir
  for header in davevar.h davevar_platform.h davevar_version.h davevar.hpp \
    davevar/{base,loop,timer,async,file,watch,process,stream,datagram}.h \
    davevar/{common,loop,timer,async,observer,watch,signal,fs_watch,process,transfer,file,fs,stream,listener,resolve,udp,task,awaitables,join}.hpp; do
    [[ -f "$prefix/include/$header" ]] || fail "include/$header not installed"
  done
  config=$(find "$prefix" -maxdepth 5 -path '*/cmake/davevar/davevarConfig.cmake' | head -n 1)
  [[ -n "$config" ]] || fail "the CMake package is not installed"
  [[ -f "$(dirname "$config")/davevarConfigVersion.cmake" ]] || fail "davevarConfigVersion.cmake not installed"
  libdir=$(dirname "$(dirname "$(dirname "$config")")")
  for kind in "$@"; do
    if [[ $kind == shared ]]; then
      module=davevar target=davevar::davevar
      [[ -e "$libdir/libdavevar.so" ]] || fail "libdavevar.so not installed in $libdir"
      [[ -e "$libdir/libdavevar.so.0" ]] || fail "the soname link libdavevar.so.0 not installed"
    else
      module=davevar-static target=davevar::davevar_static
      [[ -f "$libdir/libdavevar.a" ]] || fail "libdavevar.a not installed in $libdir"
    fi
    pc="$libdir/pkgconfig/$module.pc"
    [[ -f $pc ]] || fail "$module.pc not installed"

    # pkg-config
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    local version flags rpath
    version=$(pkg-config --modversion "$module")
    [[ $version == "$DAVEVAR_VERSION" ]] || fail "$module.pc says version $version, the project $DAVEVAR_VERSION"
    read -r -a flags <<<"$(pkg-config --cflags --libs "$module")"
    rpath=-Wl,-rpath,"$(pkg-config --variable=libdir "$module")"
    dir="$work/pc-$kind"
    mkdir -p "$dir"
    quiet "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror "$here/consumer.c" -o "$dir/consumer_c" "${flags[@]}" "$rpath"
    quiet "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$here/consumer.cpp" -o "$dir/consumer_cpp" "${flags[@]}" \
      "$rpath"
    for program in "$dir/consumer_c" "$dir/consumer_cpp"; do
      check_linkage "$program" "$kind"
      run "$program"
    done
    # The C++ interface, under each C++20 compiler at hand.
    for compiler in g++ clang++; do
      command -v "$compiler" >/dev/null || continue
      quiet "$compiler" -std=c++20 -Wall -Wextra -Wpedantic -Werror "$here/consumer_hpp.cpp" \
        -o "$dir/consumer_hpp_$compiler" "${flags[@]}" "$rpath"
      check_linkage "$dir/consumer_hpp_$compiler" "$kind"
      run "$dir/consumer_hpp_$compiler"
    done

    # find_package, from a C and C++ project and from a project that enables C alone
    for languages in "C;CXX" "C"; do
      dir="$work/cmake-$kind-${languages//;/-}"
      quiet cmake -S "$here" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" "-DCONSUMER_LANGUAGES=$languages" \
        -DEXPECTED_VERSION="$DAVEVAR_VERSION" -DCONSUMER_TARGET="$target" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
      quiet cmake --build "$dir"
      for program in "$dir"/consumer_c "$dir"/consumer_cpp "$dir"/consumer_hpp; do
        [[ -e $program ]] || continue
        check_linkage "$program" "$kind"
        run "$program"
      done
    done
  done
}

rm -rf "$work"
mkdir -p "$work"
case $mode in
  both)
    quiet cmake --install "$from" --prefix "$work/installed"
    mv "$work/installed" "$work/prefix"
    consume "$work/prefix" shared static
    # While the major version is 0 a minor version promises nothing about the
    # one before it: a request for an older minor version finds no package.
    IFS=. read -r major minor _ <<<"$DAVEVAR_VERSION"
    if ((major == 0 && minor > 0)); then
      if cmake -S "$here" -B "$work/cmake-older" -DCMAKE_PREFIX_PATH="$work/prefix" -DCONSUMER_LANGUAGES=C \
        -DREQUESTED_VERSION="0.$((minor - 1))" -DCONSUMER_TARGET=davevar::davevar -DCMAKE_C_COMPILER="$cc" \
        >"$work/older.log" 2>&1; then
        fail "find_package(davevar 0.$((minor - 1))) accepted version $DAVEVAR_VERSION"
      fi
      grep -q "compatible with requested version" "$work/older.log" ||
        fail "find_package(davevar 0.$((minor - 1))) failed for another reason: $(cat "$work/older.log")"
    fi
    ;;
  installed)
    consume "$from" shared static
    ;;
  static-only)
    build=$4
    quiet cmake -S "$from" -B "$work/library" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
      -DDAVEVAR_BUILD_TESTS=OFF -DDAVEVAR_BUILD_EXAMPLES=OFF \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
    quiet cmake --build "$work/library"
    quiet cmake --install "$work/library" --prefix "$work/installed"
    mv "$work/installed" "$work/static"
    [[ ! -e $work/static/lib/libdavevar.so && ! -e $work/static/lib/pkgconfig/davevar.pc ]] ||
      fail "a static-only install holds shared package files"
    consume "$work/static" static
    # Where only the static library is installed, davevar::davevar is it.
    dir="$work/cmake-static-only"
    quiet cmake -S "$here" -B "$dir" -DCMAKE_PREFIX_PATH="$work/static" -DCONSUMER_LANGUAGES=C \
      -DEXPECTED_VERSION="$DAVEVAR_VERSION" -DCONSUMER_TARGET=davevar::davevar -DCMAKE_C_COMPILER="$cc"
    quiet cmake --build "$dir"
    check_linkage "$dir/consumer_c" static
    run "$dir/consumer_c"
    # The static-only install over a full one keeps the shared library's files.
    rm -rf "$work"/pc-* "$work"/cmake-*
    quiet cmake --install "$build" --prefix "$work/both"
    quiet cmake --install "$work/library" --prefix "$work/both"
    consume "$work/both" shared static
    ;;
  *)
    echo "run.sh: the first argument is both, installed or static-only" >&2
    exit 2
    ;;
esac
echo "consumer ($mode): ok"
