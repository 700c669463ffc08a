# The cli part's record (build/bench/cli.json) from hyperfine's report:
# `vexo-serial send` against the tool's bare start, and the target.
#
#   jq -f bench/jq/cli.jq --argjson target MS --argjson runs N HYPERFINE.json
def r(name): .results[] | select(.command == name);
(r("send").median * 1000) as $send
| (r("start").median * 1000) as $start
| {runs: $runs, warmup: 3, timeout_ms: 500,
   send_median_ms: $send, send_min_ms: (r("send").min * 1000),
   send_max_ms: (r("send").max * 1000),
   start_median_ms: $start, over_start_median_ms: ($send - $start),
   target_over_start_ms: $target, met: (($send - $start) <= $target),
   hyperfine: .}
