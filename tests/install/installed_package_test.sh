#!/usr/bin/env bash
# Installs the SDK into a scratch prefix and builds the C example out of
# tree against it, once with find_package(ostrel) and once with pkg-config,
# then checks that the installed library carries its soname.
#
#   installed_package_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build=$1 source=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/ostrel.h"
lib=$(find "$prefix" -name 'libostrel.so.*.*.*' | head -n1)
test -n "$lib"
# grep reads to the end: with -q it could stop early and fail objdump with SIGPIPE.
objdump -p "$lib" | grep 'SONAME *libostrel.so.1$' >/dev/null

cmake -S "$source/examples/c" -B "$work/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
test -x "$work/with-cmake/ostrel_example"

pc_dir=$(dirname "$(find "$prefix" -name ostrel.pc | head -n1)")
cc -std=c99 -Wall -Werror -o "$work/with-pkg-config" "$source/examples/c/ostrel_example.c" \
  $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs ostrel)
# The example runs from the installed library alone.
usage=$(LD_LIBRARY_PATH=$(dirname "$lib") "$work/with-pkg-config" 2>&1 || true)
grep -q '^usage:' <<<"$usage"
