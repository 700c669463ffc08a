#!/usr/bin/env bash
# Installs the library from a build tree into a scratch prefix and builds a
# C program against it twice: with pkg-config and with find_package; and
# with pkg-config a program that uses liblog too (the .pc file's liblog
# variables). JAVA: ON when the build made the jar (it is then installed).
#   check_install.sh BUILD_DIR CONSUMER_SOURCE_DIR C_COMPILER [JAVA]
set -euo pipefail
build="$1"
consumer="$2"
cc="$3"
java="${4:-ON}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

pc=$(find "$prefix" -name vexo_serial.pc)
libdir=$(dirname "$(find "$prefix" -name 'libvexo_serial.so*' | head -n 1)")
[ -n "$pc" ] && [ -f "$prefix/include/vexo_serial.h" ]
# The keep rules under the name the README tells apps to list beside their
# own proguard-rules.pro.
[ -f "$prefix/share/vexo_serial/vexo_serial-rules.pro" ]
if [ "$java" = ON ]; then
    [ -n "$(find "$prefix" -name vexo_serial.jar)" ]
fi
# The tool comes with the dissector of its captures.
if [ -x "$prefix/bin/vexo-serial" ]; then
    [ -f "$prefix/share/vexo_serial/wireshark/vexo_serial.lua" ]
fi

# pkg-config
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Werror -o "$tmp/with_pkg_config" "$consumer/main.c" \
    $(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs vexo_serial)
LD_LIBRARY_PATH="$libdir" "$tmp/with_pkg_config"

# pkg-config, with liblog's header and library too
pc_var() {
    PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --variable="$1" vexo_serial
}
[ -n "$(pc_var liblog_libs)" ]
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Werror -o "$tmp/with_liblog" "$consumer/with_log.c" \
    $(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs vexo_serial) \
    $(pc_var liblog_cflags) $(pc_var liblog_libs)
LD_LIBRARY_PATH="$libdir" "$tmp/with_liblog"

# find_package
cmake -S "$consumer" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
"$tmp/cmake/consumer"
