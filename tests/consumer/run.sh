#!/usr/bin/env bash
# Installs the build tree under a fresh prefix, then builds and runs a C11
# program against it through pkg-config, as a consumer would.
set -euo pipefail
build=$1
prefix=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
pc_dir=$(dirname "$(find "$prefix" -name davevar.pc | head -n 1)")
export PKG_CONFIG_PATH="$pc_dir"
out="$prefix/consumer"
${CC:-cc} -std=c11 -Wall -Wextra -Werror "$here/consumer.c" -o "$out" $(pkg-config --cflags --libs davevar) \
  -Wl,-rpath,"$(pkg-config --variable=libdir davevar)"
"$out"
