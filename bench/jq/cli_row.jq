# The figures of the cli part's table, from its record (cli.jq), as one
# tab-separated line: send median, min, max, start median, send less start,
# verdict.
#
#   jq -r -f bench/jq/cli_row.jq build/bench/cli.json
[(.send_median_ms, .send_min_ms, .send_max_ms, .start_median_ms,
  .over_start_median_ms | . * 100 | round / 100),
 (if .met then "met" else "MISSED" end)] | @tsv
