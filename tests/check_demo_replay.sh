#!/usr/bin/env bash
# A field capture replayed as the station answers the README's Java demo as
# the live station did. The demo runs as scripts/demo.sh runs it: against
# `vexo-serial bus --station --echo --reply-delay 200`, with a monitor on a
# second port of the bus recording the exchange (`monitor --pcap`). Then
# `vexo-serial replay FILE DEVICE --station` answers on a second port of a
# fresh bus (no station of its own, echoing too) and the demo runs once more
# on the first: it must end with exit 0 and print the same replies, write
# results and checks as with the live station (the library's log lines,
# which carry times and thread ids, are left out of the comparison).
#
# Usage: check_demo_replay.sh TOOL JAVA LIBRARY_DIR CLASSPATH
set -uo pipefail
tool=$1
java=$2
libdir=$3
classpath=$4
reply_delay_ms=200

scratch=$(mktemp -d /tmp/vexo-demo-replay.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    for f in "$scratch"/*.out "$scratch"/*.err; do
        [ -s "$f" ] && { echo "--- $f"; cat "$f"; }
    done
    exit 1
}

# Waits up to 10 s for a file to hold a line matching a pattern.
wait_for() {
    local file=$1 pattern=$2
    for _ in $(seq 200); do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

# A bus of two ports: their devices into BUS_A and BUS_B.
start_bus() {
    local name=$1
    shift
    "$tool" bus --ports 2 --echo --duration 60 "$@" >"$scratch/$name.out" 2>"$scratch/$name.err" &
    pids+=($!)
    for _ in $(seq 200); do
        [ "$(wc -l <"$scratch/$name.out")" -ge 2 ] && break
        sleep 0.05
    done
    BUS_A=$(sed -n 1p "$scratch/$name.out")
    BUS_B=$(sed -n 2p "$scratch/$name.out")
    if [ -z "$BUS_A" ] || [ -z "$BUS_B" ]; then
        fail "$name: no devices"
    fi
}

run_demo() {
    local name=$1 device=$2 rc=0
    timeout 60 "$java" -Djava.library.path="$libdir" -cp "$classpath" \
        demo.DemoApp "$device" "$reply_delay_ms" >"$scratch/$name.out" 2>&1 || rc=$?
    echo "$name: demo exit $rc"
    [ "$rc" -eq 0 ] || fail "$name: the demo ended with $rc"
    # The demo's own lines: replies, callbacks, the write results, the checks.
    grep -E '^(    reply: |    onCmdRecvCallback |    write(_wait)? returned |    ok: |    UNEXPECTED: |demo )' \
        "$scratch/$name.out" >"$scratch/$name.lines"
}

# The live station, recorded.
start_bus live --station --reply-delay "$reply_delay_ms"
capture=$scratch/field.pcap
"$tool" monitor "$BUS_B" --pcap "$capture" >"$scratch/monitor.out" 2>"$scratch/monitor.err" &
monitor_pid=$!
pids+=("$monitor_pid")
wait_for "$scratch/monitor.err" "listening on" || fail "the monitor did not start"
run_demo live-demo "$BUS_A"
# The late reply to write_wait's command: the demo waited for it, so the
# monitor heard it; the monitor's own loop may print it a moment later.
for _ in $(seq 100); do
    [ "$(grep -c reply "$scratch/monitor.out")" -ge 3 ] && break
    sleep 0.05
done
kill -TERM "$monitor_pid"
wait "$monitor_pid" || fail "the monitor ended with $?"
grep -q "capture written to $capture" "$scratch/monitor.err" || fail "no capture written"
echo "recorded:"
cat "$scratch/monitor.out"

# The recording as the station, on a fresh bus.
start_bus replayed
"$tool" replay "$capture" "$BUS_B" --station >"$scratch/replay.out" 2>"$scratch/replay.err" &
replay_pid=$!
pids+=("$replay_pid")
wait_for "$scratch/replay.err" "answering on" || fail "the replay did not start"
grep -q "3 commands, 3 of them answered" "$scratch/replay.err" ||
    fail "the capture does not hold the demo's three exchanges"
run_demo replayed-demo "$BUS_A"

grep -q 'demo finished: every step as expected' "$scratch/live-demo.lines" ||
    fail "the live demo did not finish as expected"
[ "$(grep -c '    reply: \|onCmdRecvCallback' "$scratch/live-demo.lines")" -ge 3 ] ||
    fail "the live demo printed fewer replies than its exchange makes"
if ! diff -u "$scratch/live-demo.lines" "$scratch/replayed-demo.lines"; then
    fail "the replayed station's answers differ from the live station's"
fi
kill -TERM "$replay_pid"
wait "$replay_pid" || fail "the replay ended with $?"
grep -q "3 commands answered as recorded, 0 left unanswered as recorded, 0 not in the recording" \
    "$scratch/replay.err" || fail "the replay did not answer the demo's three commands, and no more"
echo "the replayed station answered the demo as the live station did"
