#!/usr/bin/env bash
# Runs the C example (examples/c_api/c_api_example.c, built as EXAMPLE)
# against a virtual bus with an answering station:
# run_c_example.sh TOOL EXAMPLE
set -euo pipefail
tool="$1"
example="$2"
out=$(mktemp)
"$tool" bus --station --duration 10 >"$out" &
bus=$!
trap 'kill $bus 2>/dev/null; rm -f "$out"' EXIT
for _ in 1 2 3 4 5 6 7 8 9 10; do
    [ -s "$out" ] && break
    sleep 0.2
done
device=$(head -n 1 "$out")
run="$out.run"
trap 'kill $bus 2>/dev/null; rm -f "$out" "$run"' EXIT
# The device comes from the command line: none given is a usage error.
rc=0
"$example" 2>"$run" || rc=$?
if [ "$rc" -ne 2 ] || ! grep -q "^usage: .* DEVICE$" "$run"; then
    echo "without DEVICE: exit $rc, not 2 with its usage line" >&2
    cat "$run" >&2
    exit 1
fi
"$example" "$device" >"$run"
cat "$run" >&2
grep -q "^result 1$" "$run"
grep -q "^port result 1$" "$run"
