#!/bin/sh
# Runs the C example against a virtual bus with an answering station:
# run_c_example.sh TOOL EXAMPLE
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
"$example" "$device" >"$out.run"
cat "$out.run" >&2
grep -q "^result 1$" "$out.run" && grep -q "^port result 1$" "$out.run"
status=$?
rm -f "$out.run"
exit $status
