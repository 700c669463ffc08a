#!/usr/bin/env bash
# Installs the library from a build tree into a scratch prefix and builds a
# C program against it twice: with pkg-config and with find_package.
#   check_install.sh BUILD_DIR CONSUMER_SOURCE_DIR C_COMPILER
set -euo pipefail
build="$1"
consumer="$2"
cc="$3"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

pc=$(find "$prefix" -name vexo_serial.pc)
libdir=$(dirname "$(find "$prefix" -name 'libvexo_serial.so*' | head -n 1)")
[ -n "$pc" ] && [ -f "$prefix/include/vexo_serial.h" ] && [ -n "$(find "$prefix" -name vexo_serial.jar)" ]

# pkg-config
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Werror -o "$tmp/with_pkg_config" "$consumer/main.c" \
    $(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs vexo_serial)
LD_LIBRARY_PATH="$libdir" "$tmp/with_pkg_config"

# find_package
cmake -S "$consumer" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
"$tmp/cmake/consumer"
