#!/usr/bin/env bash
# Builds the benchmarks in a Release build dir (build/bench) and runs them:
#   roundtrip  round trips over the virtual bus: the library, a raw port and
#              libmodbus RTU, interleaved in rounds (bench/bench_roundtrip.cpp);
#   receive    the receive path: frame scanner, CRC-32C, hex rendering, and
#              the allocation count while scanning (bench/bench_receive.cpp);
#   device     CPU while a sender waits for a busy bus, a blocked sender's
#              start once the bus frees, serial_close with nobody sending,
#              CPU after the device went away (bench/bench_device.cpp);
#   cli        wall time of `vexo-serial send` against `vexo-serial bus
#              --station --echo`, beside the tool's bare process start
#              (`vexo-serial send --help`), timed by hyperfine.
# Prints the figures as tables and writes them all to build/bench/results.json
# (the parts that ran).
#
#   tools/bench.sh [roundtrip] [receive] [device] [cli]    (default: all)
#
# Environment: VEXO_BENCH_ROUNDS (default 30), VEXO_BENCH_PER_ROUND (1000),
# VEXO_BENCH_MIN_TIME (seconds per receive benchmark, default 0.2),
# VEXO_BENCH_DEVICE_ROUNDS (5), VEXO_BENCH_CLI_RUNS (20).
#
# Installs missing Debian packages first when run as root; otherwise prints
# the exact install line and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

ALL_PARTS=(roundtrip receive device cli)
parts=("$@")
if [ ${#parts[@]} -eq 0 ]; then
    parts=("${ALL_PARTS[@]}")
fi
for p in "${parts[@]}"; do
    case "$p" in
        roundtrip | receive | device | cli) ;;
        *)
            echo "usage: tools/bench.sh [roundtrip] [receive] [device] [cli]" >&2
            exit 2
            ;;
    esac
done
wanted() {
    local p
    for p in "${parts[@]}"; do
        [ "$p" = "$1" ] && return 0
    done
    return 1
}

# Build tools, the benchmark libraries, what configuring the project needs
# (liblog for Linux and a JDK: jni.h, javac), and for the tool's timing
# hyperfine and jq.
PACKAGES=(
    cmake g++ make pkg-config
    libbenchmark-dev libmodbus-dev
    android-liblog-dev openjdk-17-jdk-headless
    hyperfine jq
)
# shellcheck source=tools/packages.sh
. tools/packages.sh
ensure_packages bench "${PACKAGES[@]}"

rounds="${VEXO_BENCH_ROUNDS:-30}"
per_round="${VEXO_BENCH_PER_ROUND:-1000}"
min_time="${VEXO_BENCH_MIN_TIME:-0.2}"
device_rounds="${VEXO_BENCH_DEVICE_ROUNDS:-5}"
cli_runs="${VEXO_BENCH_CLI_RUNS:-20}"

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
        -DVEXO_BUILD_TOOLS=ON \
        -DVEXO_WERROR=OFF &&
        cmake --build "$build" -j "$(nproc)" \
            --target bench_roundtrip bench_receive bench_device vexo_serial_cli
} >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "bench: build failed (full log: $log)" >&2
    exit 1
fi

echo "bench: $(nproc) CPUs online; $(uname -srm); load average $(cut -d' ' -f1-3 /proc/loadavg)"
rc=0

if wanted roundtrip; then
    echo
    echo "== Round trip =="
    rm -f "$build/roundtrip.json"
    "$build/bench/bench_roundtrip" \
        --rounds "$rounds" --per-round "$per_round" \
        --json "$build/roundtrip.json"
fi

if wanted receive; then
    echo
    echo "== Receive path (Google Benchmark, min ${min_time}s each; 64 KiB fed per iteration) =="
    receive_rc=0
    rm -f "$build/receive.json" "$build/receive_gbench.json"
    "$build/bench/bench_receive" \
        --benchmark_min_time="$min_time" \
        --benchmark_out="$build/receive_gbench.json" \
        --benchmark_out_format=json \
        --summary-json="$build/receive.json" || receive_rc=$?
    [ "$receive_rc" -eq 0 ] || rc=$receive_rc
fi

if wanted device; then
    echo
    echo "== Device behaviour =="
    device_rc=0
    rm -f "$build/device.json"
    "$build/bench/bench_device" \
        --rounds "$device_rounds" \
        --json "$build/device.json" || device_rc=$?
    [ "$device_rc" -eq 0 ] || rc=$device_rc
fi

# The tool's bus runs in the background for the cli part; stopped by its pid.
bus_pid=""
stop_bus() {
    if [ -n "$bus_pid" ]; then
        kill "$bus_pid" 2>/dev/null || true
        wait "$bus_pid" 2>/dev/null || true
        bus_pid=""
    fi
}
trap stop_bus EXIT

# Times `vexo-serial send` against `vexo-serial bus --station --echo` and the
# tool's bare start; writes $build/cli.json.
run_cli() {
    local cli="$build/tools/vexo-serial"
    local out="$build/cli_bus.out"
    local frame=55101112131415161718191A1BEF
    local reply=AA101112131415161718191A1BEF
    local target_ms=10
    : >"$out"
    "$cli" bus --station --echo >"$out" 2>"$build/cli_bus.err" &
    bus_pid=$!
    local dev="" _
    for _ in $(seq 100); do
        dev=$(head -n 1 "$out")
        [ -n "$dev" ] && break
        sleep 0.05
    done
    if [ -z "$dev" ]; then
        echo "bench: vexo-serial bus printed no device" >&2
        return 1
    fi
    local got
    got=$("$cli" send "$dev" "$frame" --timeout 500) || true
    if [ "$got" != "$reply" ]; then
        echo "bench: vexo-serial send got '$got', wanted $reply" >&2
        return 1
    fi
    # No shell between hyperfine and the tool (-N): the start row is the
    # tool's own start (exec, dynamic linking of the library, argument
    # parsing); every send must exit 0 (a reply printed).
    hyperfine -N --style basic --warmup 3 --runs "$cli_runs" \
        --export-json "$build/cli_hyperfine.json" \
        -n send "$cli send $dev $frame --timeout 500" \
        -n start "$cli send --help"
    stop_bus
    jq --argjson target "$target_ms" --argjson runs "$cli_runs" '
        def r(name): .results[] | select(.command == name);
        (r("send").median * 1000) as $send
        | (r("start").median * 1000) as $start
        | {runs: $runs, warmup: 3, timeout_ms: 500,
           send_median_ms: $send, send_min_ms: (r("send").min * 1000),
           send_max_ms: (r("send").max * 1000),
           start_median_ms: $start, over_start_median_ms: ($send - $start),
           target_over_start_ms: $target, met: (($send - $start) <= $target),
           hyperfine: .}' "$build/cli_hyperfine.json" >"$build/cli.json"
    local send smin smax start over met
    read -r send smin smax start over met < <(jq -r '[
        (.send_median_ms, .send_min_ms, .send_max_ms, .start_median_ms,
         .over_start_median_ms | . * 100 | round / 100),
        (if .met then "met" else "MISSED" end)] | @tsv' "$build/cli.json")
    echo
    printf '%-42s %10s  %-18s %-10s %s\n' figure median "min .. max" target ""
    printf '%-42s %7s ms  %-18s\n' "vexo-serial send --timeout 500" "$send" "$smin .. $smax ms"
    printf '%-42s %7s ms\n' "vexo-serial send --help (process start)" "$start"
    printf '%-42s %7s ms  %-18s %-10s %s\n' "send less process start (medians)" "$over" "" \
        "<= $target_ms ms" "$met"
}

if wanted cli; then
    echo
    echo "== vexo-serial send against vexo-serial bus --station --echo (hyperfine, $cli_runs runs) =="
    cli_rc=0
    rm -f "$build/cli.json" "$build/cli_hyperfine.json"
    run_cli || cli_rc=$?
    stop_bus
    if [ "$cli_rc" -ne 0 ]; then
        echo "bench: the cli timing failed" >&2
        rc=$cli_rc
    fi
fi

# One file with everything that ran: the round trip, the receive summary and
# Google Benchmark's own report (context and every counter), the device
# figures and the tool's timing (with hyperfine's own report).
results="$build/results.json"
{
    printf '{\n'
    sep=""
    add() {
        if [ -s "$2" ]; then
            printf '%s"%s": ' "$sep" "$1"
            cat "$2"
            sep=$',\n'
        fi
    }
    if wanted roundtrip; then add roundtrip "$build/roundtrip.json"; fi
    if wanted receive; then
        add receive "$build/receive.json"
        add receive_gbench "$build/receive_gbench.json"
    fi
    if wanted device; then add device "$build/device.json"; fi
    if wanted cli; then add cli_send "$build/cli.json"; fi
    printf '}\n'
} >"$results"
echo
echo "bench: results in $results"
exit "$rc"
