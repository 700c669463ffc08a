#!/usr/bin/env bash
# The demo: builds the library, starts a virtual bus with a simulated
# station, and runs a small Java app (a BaseSerialModule subclass) that
# makes the typical exchange on it. Installs the Debian packages it is
# missing first when run as root (only what the demo needs: the compiler,
# CMake, liblog, CLI11, libpcap and a JDK; scripts/test.sh installs the
# rest). Ends by itself; exit code 0 when every step went as expected.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh demo
echo "demo: building the library, the tool and the demo app (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vexo_serial vexo_serial_cli vexo_demo |
    { grep --line-buffered -E '^\[ *[0-9]+%\] (Building|Linking)' || true; }

build=build/release
reply_delay_ms=200
scratch=$(mktemp -d /tmp/vexo-demo.XXXXXX)
fifo="$scratch/bus"
mkfifo "$fifo"
"$build/tools/vexo-serial" bus --ports 1 --station --echo --reply-delay "$reply_delay_ms" \
    --duration 60 >"$fifo" &
bus_pid=$!
trap 'kill "$bus_pid" 2>/dev/null || true; wait "$bus_pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT
read -r device <"$fifo"
echo "virtual bus: $device (a station answers every command after ${reply_delay_ms} ms;"
echo "             the line echoes every transmission, as RS-485 does)"
echo "library log lines appear below as 'serial_core ...' and 'vexo_serial ...'"

java -Djava.library.path="$build" \
    -cp "$build/vexo_serial.jar:$build/examples/demo/vexo_demo.jar" \
    demo.DemoApp "$device" "$reply_delay_ms" 2>&1
