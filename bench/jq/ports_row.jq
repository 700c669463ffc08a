# The figures of the ports part's table, from its record (ports.jq), as one
# tab-separated line: default port, re-measured library and raw medians,
# the comparisons and verdicts, the 4 / 1 ratios; then the README's
# library / raw.
#
#   jq -r -f bench/jq/ports_row.jq build/bench/ports.json
def f(n): . * n | round / n;
def pct: (. - 1) * 100 | f(10) | if . >= 0 then "+\(.)" else tostring end;
def met: if . then "met" else "MISSED" end;
.comparison as $c
| [($c.default_port_median_us | f(10)), ($c.roundtrip_library_median_us | f(10)),
   ($c.roundtrip_raw_median_us | f(10)),
   ($c.default_over_roundtrip_library | pct),
   ($c.default_within_tolerance_of_roundtrip | met),
   ($c.library_over_raw | f(100)), ($c.library_over_raw_vs_readme | pct),
   ($c.library_over_raw_within_tolerance_of_readme | met),
   ($c.default_over_raw_single | f(100)), ($c.default_over_raw_single_vs_readme | pct),
   ($c.default_over_raw_single_within_tolerance_of_readme | met),
   ($c.default_over_readme_library | pct),
   (.ports_4_over_1_tps.median | f(100)), (.ports_4_over_1_tps.min | f(100)),
   (.ports_4_over_1_tps.max | f(100)), (.ports_4_over_1_met | met),
   (.raw_4_over_1_tps.median // 0 | f(100)),
   (.readme_before_ports.library_over_raw | f(100))] | @tsv
