#!/usr/bin/env bash
# Builds the benchmarks in a Release build dir (build/bench) and runs them:
#   1. round trips over the virtual bus: the library, a raw port and
#      libmodbus RTU, interleaved in rounds (bench/bench_roundtrip.cpp);
#   2. the receive path: frame scanner, CRC-32C, hex rendering, and the
#      allocation count while scanning (bench/bench_receive.cpp).
# Prints the figures as tables and writes them all to build/bench/results.json.
#
#   tools/bench.sh
#
# Environment: VEXO_BENCH_ROUNDS (default 30), VEXO_BENCH_PER_ROUND (1000),
# VEXO_BENCH_MIN_TIME (seconds per receive benchmark, default 0.2).
#
# Installs missing Debian packages first when run as root; otherwise prints
# the exact install line and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# Build tools, the benchmark libraries, and what configuring the project
# needs: liblog for Linux and a JDK (jni.h, javac).
PACKAGES=(
    cmake g++ make pkg-config
    libbenchmark-dev libmodbus-dev
    android-liblog-dev openjdk-17-jdk-headless
)
# shellcheck source=tools/packages.sh
. tools/packages.sh
ensure_packages bench "${PACKAGES[@]}"

rounds="${VEXO_BENCH_ROUNDS:-30}"
per_round="${VEXO_BENCH_PER_ROUND:-1000}"
min_time="${VEXO_BENCH_MIN_TIME:-0.2}"

build=build/bench
mkdir -p "$build"
log="$build/build.log"
echo "bench: building $build (Release)"
# Warnings stay warnings here: the benchmarks measure; the test suite
# (tools/test.sh) is where the library's own code must build cleanly.
if ! {
    cmake -S . -B "$build" \
        -DCMAKE_BUILD_TYPE=Release \
        -DVEXO_BUILD_BENCH=ON \
        -DVEXO_BUILD_TESTS=OFF \
        -DVEXO_BUILD_TOOLS=OFF \
        -DVEXO_WERROR=OFF &&
        cmake --build "$build" --target bench_roundtrip bench_receive -j "$(nproc)"
} >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "bench: build failed (full log: $log)" >&2
    exit 1
fi

echo "bench: $(nproc) CPUs online; $(uname -srm)"
echo
echo "== Round trip =="
"$build/bench/bench_roundtrip" \
    --rounds "$rounds" --per-round "$per_round" \
    --json "$build/roundtrip.json"

echo
echo "== Receive path (Google Benchmark, min ${min_time}s each; 64 KiB fed per iteration) =="
receive_rc=0
"$build/bench/bench_receive" \
    --benchmark_min_time="$min_time" \
    --benchmark_out="$build/receive_gbench.json" \
    --benchmark_out_format=json \
    --summary-json="$build/receive.json" || receive_rc=$?

# One file with everything: the round trip, the receive summary and Google
# Benchmark's own report (context and every counter).
results="$build/results.json"
{
    printf '{\n"roundtrip": '
    cat "$build/roundtrip.json"
    printf ',\n"receive": '
    cat "$build/receive.json"
    printf ',\n"receive_gbench": '
    cat "$build/receive_gbench.json"
    printf '}\n'
} >"$results"
echo
echo "bench: results in $results"
exit "$receive_rc"
