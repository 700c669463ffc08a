# The costs part's table from its record (costs.jq): a tab-separated line a
# figure: its name, then library, raw and library / raw on the instant
# line, then the same at 115200 baud ("-" where there is none).
#
#   jq -r -f bench/jq/costs_rows.jq build/bench/costs.json
def f(n): if . == null then "-" else . * n | round / n | tostring end;
def rows: [["context switches, client", "client", "context_switches"],
           ["  voluntary", "client", "voluntary"],
           ["  involuntary", "client", "involuntary"],
           ["futex calls, client", "client", "futex_calls"],
           ["CPU us, client", "client", "cpu_us"],
           ["context switches, process", "process", "context_switches"],
           ["futex calls, process", "process", "futex_calls"],
           ["CPU us, process", "process", "cpu_us"]];
. as $c
| rows[] as [$name, $role, $fig]
| [$name]
  + ([$c.instant, $c.baud_115200]
     | map(.library[$role][$fig], .raw[$role][$fig], .library_over_raw[$role][$fig])
     | map(f(100)))
| @tsv
