# The ports part's record (build/bench/ports.json): bench_ports' figures,
# the round trip re-measured before and after it, and the comparisons, all
# on medians over rounds.
#
#   jq -n -f bench/jq/ports.jq --slurpfile p PORTS_BENCH.json
#      --slurpfile before RT_BEFORE.json --slurpfile after RT_AFTER.json
#      --slurpfile baseline bench/baseline.json
def median: sort | .[((length / 2) | ceil) - 1];
def rounds(key): ($before[0].methods[key].median_us_per_round
                  + $after[0].methods[key].median_us_per_round);
($baseline[0]) as $b
| ($b.roundtrip_before_ports.library_median_us) as $readme_lib
| ($b.roundtrip_before_ports.raw_median_us) as $readme_raw
| ($b.ports_roundtrip_tolerance_pct / 100) as $tol
| ($p[0]) as $p
| ($p.segments.default.median_us) as $d
| (rounds("library") | median) as $lib
| (rounds("raw") | median) as $raw
| ($readme_lib / $readme_raw) as $readme_ratio
| {bench: $p,
   roundtrip_before: $before[0],
   roundtrip_after: $after[0],
   readme_before_ports: {date: $b.roundtrip_before_ports.date, library_median_us: $readme_lib,
                         raw_median_us: $readme_raw, library_over_raw: $readme_ratio},
   comparison: {
     tolerance: $tol,
     default_port_median_us: $d,
     default_port_median_us_per_round: $p.segments.default.median_us_per_round,
     roundtrip_rounds: (rounds("library") | length),
     roundtrip_library_median_us: $lib,
     roundtrip_library_median_us_per_round: rounds("library"),
     roundtrip_raw_median_us: $raw,
     roundtrip_raw_median_us_per_round: rounds("raw"),
     default_over_roundtrip_library: ($d / $lib),
     default_within_tolerance_of_roundtrip: (($d / $lib - 1) | fabs <= $tol),
     library_over_raw: ($lib / $raw),
     library_over_raw_vs_readme: (($lib / $raw) / $readme_ratio),
     library_over_raw_within_tolerance_of_readme:
       ((($lib / $raw) / $readme_ratio - 1) | fabs <= $tol),
     default_over_raw_single: $p.ratios.default_over_raw_single_median,
     default_over_raw_single_vs_readme:
       ($p.ratios.default_over_raw_single_median / $readme_ratio),
     default_over_raw_single_within_tolerance_of_readme:
       (($p.ratios.default_over_raw_single_median / $readme_ratio - 1) | fabs <= $tol),
     default_over_readme_library: ($d / $readme_lib)},
   ports_4_over_1_tps: $p.ratios.ports_4_over_1_tps,
   raw_4_over_1_tps: $p.ratios.raw_4_over_1_tps,
   ports_4_over_1_target: 3,
   ports_4_over_1_met: $p.targets.ports_4_over_1_at_least_3}
