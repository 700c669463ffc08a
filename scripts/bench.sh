#!/usr/bin/env bash
# Builds the benchmarks in a Release build dir (build/bench) and runs them:
#   roundtrip  round trips over the virtual bus: the library, a raw port and
#              libmodbus RTU, interleaved in rounds (bench/bench_roundtrip.cpp);
#              beside the table one picture of their latency distributions
#              (share of exchanges done within a latency, log latency axis,
#              median, p99 and slowest marked), drawn by bench/latency_plot.cpp
#              from every exchange's latency (build/bench/roundtrip_latencies.tsv)
#              to build/bench/roundtrip_latency.svg and, by rsvg-convert,
#              build/bench/roundtrip_latency.png. Fails when a library exchange
#              takes longer than VEXO_BENCH_STALL_MS (a stall: the station
#              answers at once);
#   receive    the receive path: frame scanner, CRC-32C, hex rendering, and
#              the allocation count while scanning (bench/bench_receive.cpp);
#   device     CPU while a sender waits for a busy bus, a blocked sender's
#              start once the bus frees, serial_close with nobody sending,
#              CPU after the device went away (bench/bench_device.cpp, a
#              part a file: bench/device_*.cpp);
#   ports      1, 2 and 4 port objects in parallel, each on a virtual bus of
#              its own with its own station and sender thread: aggregate
#              transactions per second and the 4 / 1 ratio; beside them the
#              default port's round trip through uart_write_and_recv, held
#              against the round-trip bench re-measured in the same part
#              (library and raw rows, half the rounds before and half after)
#              and against the documented figure (docs/benchmarks.md) from before the port object
#              (bench/bench_ports.cpp; the figures it is held against in
#              bench/baseline.json, the record made by bench/jq/ports.jq);
#   costs      (not run by default) what a round trip costs besides its time,
#              per transaction, for the library and the raw port, on an
#              instant line and on one paced at 115200 baud: context switches
#              and CPU time of the calling thread and the library's reader
#              (the client), of the simulated line and of the process, and
#              futex calls (perf stat -e syscalls:sys_enter_futex, counting
#              only the measured rounds), with library / raw
#              (bench_roundtrip --costs; the record made by bench/jq/costs.jq);
#   capture    what a capture costs a transaction: CPU of the library's
#              threads and latency without a capture, into a file and into a
#              pipe that takes nothing; the capture's own cost a record; the
#              file's size an hour at 100 transactions a second; the buffer's
#              bound (bench/bench_capture.cpp);
#   cli        wall time of `vexo-serial send` against `vexo-serial bus
#              --station --echo`, beside the tool's bare process start
#              (`vexo-serial send --help`), timed by hyperfine (its record
#              made by bench/jq/cli.jq);
#   jvm        BaseSerialModule in a real JVM against a station that answers
#              at once: write_wait (the reply through onCmdRecvCallback)
#              against send_recv (the reply returned), interleaved in rounds
#              after a warm-up: the process's and the calling thread's CPU
#              time per call, median and p99 latency, and write_wait /
#              send_recv of the process CPU per call against its target
#              (bench/java/vexobench/CallbackCost.java).
# Prints the figures as tables and writes them all to build/bench/results.json
# (the parts that ran).
#
#   scripts/bench.sh [roundtrip] [receive] [device] [ports] [capture] [cli] [jvm] [costs]
#                                              (default: all but costs)
#
# Environment: VEXO_BENCH_ROUNDS (default 30), VEXO_BENCH_PER_ROUND (1000),
# VEXO_BENCH_STALL_MS (the round trip's stall limit, default 50; 0: no check),
# VEXO_BENCH_MIN_TIME (seconds per receive benchmark, default 0.2),
# VEXO_BENCH_DEVICE_ROUNDS (5), VEXO_BENCH_PORTS_ROUNDS (20),
# VEXO_BENCH_PORTS_SEGMENT_MS (500), VEXO_BENCH_PORTS_RT_ROUNDS (rounds of the
# round-trip re-measure in the ports part, 10), VEXO_BENCH_CLI_RUNS (20),
# VEXO_BENCH_COSTS_ROUNDS (rounds of each line in the costs part, 10),
# VEXO_BENCH_JVM_ROUNDS (10), VEXO_BENCH_JVM_PER_ROUND (calls of each method
# a round, 2000), VEXO_BENCH_JVM_WARMUP (calls of each before the rounds, 2000),
# VEXO_BENCH_CAPTURE_ROUNDS (30),
# VEXO_BENCH_BUILD (the build dir, default build/bench).
#
# Installs missing Debian packages first when run as root; otherwise prints
# the exact install line and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

ALL_PARTS=(roundtrip receive device ports capture cli jvm)
parts=("$@")
if [ ${#parts[@]} -eq 0 ]; then
    parts=("${ALL_PARTS[@]}")
fi
for p in "${parts[@]}"; do
    case "$p" in
        roundtrip | receive | device | ports | capture | cli | jvm | costs) ;;
        *)
            echo "usage: scripts/bench.sh [roundtrip] [receive] [device] [ports] [capture] [cli]" \
                "[jvm] [costs]" >&2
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

# Build tools, the benchmark libraries, CLI11 for the benchmarks' command
# lines, what configuring the project needs (liblog for Linux and a JDK:
# jni.h, javac), for the tool's timing hyperfine and jq, rsvg-convert for
# the round trip's PNG, and perf for the costs part's futex calls.
PACKAGES=(
    cmake g++ make pkg-config
    libbenchmark-dev libmodbus-dev libcli11-dev
    android-liblog-dev openjdk-17-jdk-headless
    hyperfine jq librsvg2-bin linux-perf libpcap-dev
)
# shellcheck source=scripts/packages.sh
. scripts/packages.sh
ensure_packages bench "${PACKAGES[@]}"

rounds="${VEXO_BENCH_ROUNDS:-30}"
per_round="${VEXO_BENCH_PER_ROUND:-1000}"
stall_ms="${VEXO_BENCH_STALL_MS:-50}"
min_time="${VEXO_BENCH_MIN_TIME:-0.2}"
device_rounds="${VEXO_BENCH_DEVICE_ROUNDS:-5}"
ports_rounds="${VEXO_BENCH_PORTS_ROUNDS:-20}"
ports_segment_ms="${VEXO_BENCH_PORTS_SEGMENT_MS:-500}"
ports_rt_rounds="${VEXO_BENCH_PORTS_RT_ROUNDS:-10}"
cli_runs="${VEXO_BENCH_CLI_RUNS:-20}"
costs_rounds="${VEXO_BENCH_COSTS_ROUNDS:-10}"
jvm_rounds="${VEXO_BENCH_JVM_ROUNDS:-10}"
jvm_per_round="${VEXO_BENCH_JVM_PER_ROUND:-2000}"
jvm_warmup="${VEXO_BENCH_JVM_WARMUP:-2000}"
capture_rounds="${VEXO_BENCH_CAPTURE_ROUNDS:-30}"

build="${VEXO_BENCH_BUILD:-build/bench}"
mkdir -p "$build"
log="$build/build.log"
echo "bench: building $build (Release)"
# The JVM part's jar and natives (bench/CMakeLists.txt: with the Java side).
jvm_targets=()
if wanted jvm; then
    jvm_targets=(vexo_jvm_bench)
fi
# Warnings stay warnings here: the benchmarks measure; the test suite
# (scripts/test.sh) is where the library's own code must build cleanly.
if ! {
    cmake -S . -B "$build" \
        -DCMAKE_BUILD_TYPE=Release \
        -DVEXO_BUILD_BENCH=ON \
        -DVEXO_BUILD_TESTS=OFF \
        -DVEXO_BUILD_TOOLS=ON \
        -DVEXO_WERROR=OFF &&
        cmake --build "$build" -j "$(nproc)" \
            --target bench_roundtrip bench_receive bench_device bench_ports bench_capture \
            latency_plot vexo_serial_cli "${jvm_targets[@]}"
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
    roundtrip_rc=0
    latencies="$build/roundtrip_latencies.tsv"
    svg="$build/roundtrip_latency.svg"
    png="$build/roundtrip_latency.png"
    rm -f "$build/roundtrip.json" "$latencies" "$svg" "$png"
    # Exit 3: the bench ran and wrote its files, and a library exchange took
    # longer than the stall limit. The picture is drawn all the same.
    "$build/bench/bench_roundtrip" \
        --rounds "$rounds" --per-round "$per_round" --stall-ms "$stall_ms" \
        --json "$build/roundtrip.json" --latencies "$latencies" || roundtrip_rc=$?
    if [ -s "$latencies" ]; then
        if "$build/bench/latency_plot" "$latencies" "$svg" &&
            rsvg-convert -o "$png" "$svg"; then
            echo "Picture: $svg ($png)"
        else
            echo "bench: drawing the round trip's latencies failed" >&2
            [ "$roundtrip_rc" -ne 0 ] || roundtrip_rc=1
        fi
    fi
    if [ "$roundtrip_rc" -eq 3 ]; then
        echo "bench: the round trip stalled: a library exchange over $stall_ms ms" >&2
    elif [ "$roundtrip_rc" -ne 0 ]; then
        echo "bench: the round trip failed" >&2
    fi
    [ "$roundtrip_rc" -eq 0 ] || rc=$roundtrip_rc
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

if wanted capture; then
    echo
    echo "== Capture =="
    capture_rc=0
    rm -f "$build/capture.json"
    "$build/bench/bench_capture" --rounds "$capture_rounds" \
        --json "$build/capture.json" || capture_rc=$?
    [ "$capture_rc" -eq 0 ] || rc=$capture_rc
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

# The figures the runs are held against (bench/baseline.json): the README's
# round trip of the default port from before the port object (dated), the
# tolerance of the default port's round trip against the round-trip bench,
# and the tool's target.
BASELINE=bench/baseline.json
baseline() {
    jq -r "$1" "$BASELINE"
}
README_LIBRARY_MEDIAN_US=$(printf '%.1f' "$(baseline .roundtrip_before_ports.library_median_us)")
README_RAW_MEDIAN_US=$(printf '%.1f' "$(baseline .roundtrip_before_ports.raw_median_us)")
README_DATE=$(baseline .roundtrip_before_ports.date)
PORTS_ROUNDTRIP_TOLERANCE_PCT=$(baseline .ports_roundtrip_tolerance_pct)

# Runs bench_roundtrip's library and raw rows for $2 rounds into $1.
ports_roundtrip() {
    echo "-- the round trip re-measured ($3): bench_roundtrip library,raw, $2 rounds" \
        "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
    "$build/bench/bench_roundtrip" \
        --methods library,raw --rounds "$2" --per-round "$per_round" \
        --stall-ms "$stall_ms" --json "$1" >"$1.txt" || return 1
    sed -n '/^method/,/^$/p' "$1.txt"
}

# Runs bench_ports between two halves of a re-measure of the round trip
# (bench_roundtrip's library and raw rows: the path and the reference of the
# README's figure), so the reference spans the same stretch of a noisy
# machine; writes $build/ports.json: bench_ports' figures, the re-measured
# round trip and the comparisons, all on medians over rounds.
run_ports() {
    local first=$(((ports_rt_rounds + 1) / 2))
    local second=$((ports_rt_rounds - first))
    [ "$second" -gt 0 ] || second=1
    ports_roundtrip "$build/ports_roundtrip_before.json" "$first" before || return 1
    echo "-- bench_ports, $ports_rounds rounds (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    local ports_rc=0
    "$build/bench/bench_ports" \
        --rounds "$ports_rounds" --segment-ms "$ports_segment_ms" --per-round "$per_round" \
        --json "$build/ports_bench.json" || ports_rc=$?
    [ -s "$build/ports_bench.json" ] || return 1
    ports_roundtrip "$build/ports_roundtrip_after.json" "$second" after || return 1
    jq -n -f bench/jq/ports.jq --slurpfile p "$build/ports_bench.json" \
        --slurpfile before "$build/ports_roundtrip_before.json" \
        --slurpfile after "$build/ports_roundtrip_after.json" \
        --slurpfile baseline "$BASELINE" >"$build/ports.json"
    local d lib raw rd dm rr rrr rm sr srr srm da r4 r4min r4max m4 w4 readme_ratio
    read -r d lib raw rd dm rr rrr rm sr srr srm da r4 r4min r4max m4 w4 readme_ratio < <(
        jq -r -f bench/jq/ports_row.jq "$build/ports.json")
    echo
    echo "Medians over rounds; the round trip's from both halves of its re-measure."
    echo "README: $README_LIBRARY_MEDIAN_US us, raw $README_RAW_MEDIAN_US us, library / raw" \
        "$readme_ratio ($README_DATE, before the port object)."
    local row='%-50s %-30s %-13s %s\n'
    # shellcheck disable=SC2059
    {
        printf "$row" figure measured target ""
        printf "$row" "4 ports / 1 port, aggregate tx/s" "$r4 (rounds $r4min .. $r4max)" \
            ">= 3" "$m4"
        printf "$row" "  raw ports without the library, same rounds" "$w4" "" ""
        printf "$row" "default port / re-measured round trip" "$d / $lib us: $rd %" \
            "within $PORTS_ROUNDTRIP_TOLERANCE_PCT %" "$dm"
        printf "$row" "re-measured library / raw, against the README's" \
            "$lib / $raw = $rr: $rrr %" "within $PORTS_ROUNDTRIP_TOLERANCE_PCT %" "$rm"
        printf "$row" "bench_ports default / raw, against the README's" "$sr: $srr %" \
            "within $PORTS_ROUNDTRIP_TOLERANCE_PCT %" "$srm"
        printf "$row" "default port / README's $README_LIBRARY_MEDIAN_US us (another day)" \
            "$da %" "shown only" ""
    }
    return "$ports_rc"
}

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
    local target_ms
    target_ms=$(baseline .cli_send_over_start_target_ms)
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
    jq -f bench/jq/cli.jq --argjson target "$target_ms" --argjson runs "$cli_runs" \
        "$build/cli_hyperfine.json" >"$build/cli.json"
    local send smin smax start over met
    read -r send smin smax start over met < <(jq -r -f bench/jq/cli_row.jq "$build/cli.json")
    echo
    printf '%-42s %10s  %-18s %-10s %s\n' figure median "min .. max" target ""
    printf '%-42s %7s ms  %-18s\n' "vexo-serial send --timeout 500" "$send" "$smin .. $smax ms"
    printf '%-42s %7s ms\n' "vexo-serial send --help (process start)" "$start"
    printf '%-42s %7s ms  %-18s %-10s %s\n' "send less process start (medians)" "$over" "" \
        "<= $target_ms ms" "$met"
}

if wanted ports; then
    echo
    echo "== Ports in parallel; the default port's round trip =="
    ports_rc=0
    rm -f "$build/ports.json" "$build/ports_bench.json" \
        "$build/ports_roundtrip_before.json" "$build/ports_roundtrip_after.json"
    run_ports || ports_rc=$?
    if [ "$ports_rc" -ne 0 ]; then
        echo "bench: the ports part failed" >&2
        rc=$ports_rc
    fi
fi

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

# write_wait against send_recv in a JVM (bench/java/vexobench/CallbackCost.java);
# writes $build/jvm.json.
run_jvm() {
    local java
    java=$(sed -n 's/^Java_JAVA_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")
    [ -n "$java" ] || java=java
    "$java" -Djava.library.path="$build:$build/bench" \
        -cp "$build/bench/vexo_jvm_bench.jar:$build/vexo_serial.jar" \
        vexobench.CallbackCost --rounds "$jvm_rounds" --per-round "$jvm_per_round" \
        --warmup "$jvm_warmup" --json "$build/jvm.json"
}

if wanted jvm; then
    echo
    echo "== JVM: write_wait (reply to onCmdRecvCallback) against send_recv (reply returned) =="
    jvm_rc=0
    rm -f "$build/jvm.json"
    run_jvm || jvm_rc=$?
    if [ "$jvm_rc" -ne 0 ]; then
        echo "bench: the jvm part failed" >&2
        rc=$jvm_rc
    fi
fi

# The costs of a transaction, library and raw interleaved in one process on
# each line (instant, then 115200 baud); writes $build/costs.json.
run_costs() {
    local line name
    for line in 0 115200; do
        name=instant
        [ "$line" -eq 0 ] || name="baud_$line"
        echo "-- line: $([ "$line" -eq 0 ] && echo "bytes passed at once" || echo "paced at $line baud"):" \
            "bench_roundtrip --methods library,raw --costs --baud $line, $costs_rounds rounds" \
            "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
        "$build/bench/bench_roundtrip" --methods library,raw --costs --baud "$line" \
            --rounds "$costs_rounds" --per-round "$per_round" --stall-ms 0 \
            --json "$build/costs_$name.json" >"$build/costs_$name.txt" || return 1
        sed -n '/^method/,/^$/p' "$build/costs_$name.txt"
        sed -n '/^Futex calls not counted/p' "$build/costs_$name.txt"
    done
    jq -n -f bench/jq/costs.jq --slurpfile instant "$build/costs_instant.json" \
        --slurpfile paced "$build/costs_baud_115200.json" >"$build/costs.json"
    local row='%-28s %9s %9s %8s   %9s %9s %8s\n'
    # shellcheck disable=SC2059
    {
        printf "$row" "per transaction" "instant:" "" "" "115200:" "" ""
        printf "$row" "" library raw lib/raw library raw lib/raw
        local fields
        while IFS=$'\t' read -r -a fields; do
            printf "$row" "${fields[@]}"
        done < <(jq -r -f bench/jq/costs_rows.jq "$build/costs.json")
    }
    echo "client: the calling thread and the library's reader (raw: the calling thread);"
    echo "process: every thread, the virtual bus and the station included. Per thread:"
    echo "$build/costs_instant.txt, $build/costs_baud_115200.txt."
}

if wanted costs; then
    echo
    echo "== What a round trip costs: library and raw port, instant line and 115200 baud =="
    costs_rc=0
    rm -f "$build/costs.json" "$build"/costs_*.json "$build"/costs_*.txt
    run_costs || costs_rc=$?
    if [ "$costs_rc" -ne 0 ]; then
        echo "bench: the costs part failed" >&2
        rc=$costs_rc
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
    if wanted ports; then add ports "$build/ports.json"; fi
    if wanted capture; then add capture "$build/capture.json"; fi
    if wanted cli; then add cli_send "$build/cli.json"; fi
    if wanted jvm; then add jvm "$build/jvm.json"; fi
    if wanted costs; then add costs "$build/costs.json"; fi
    printf '}\n'
} >"$results"
echo
echo "bench: results in $results"
exit "$rc"
