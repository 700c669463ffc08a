# The costs part's record (build/bench/costs.json): what a transaction costs
# the library and the raw port, per transaction, on an instant line and on
# one paced at 115200 baud, with library / raw (null where raw's is 0).
#
#   jq -n -f bench/jq/costs.jq --slurpfile instant COSTS_INSTANT.json
#      --slurpfile paced COSTS_115200.json
def ratio(a; b): if a == null or b == null or b == 0 then null else a / b end;
def roles: ["caller", "own", "client", "sim", "process"];
def figures: ["context_switches", "voluntary", "involuntary", "futex_calls", "cpu_us"];
def line($run):
  ($run[0]) as $r
  | ($r.methods.library.costs) as $lib
  | ($r.methods.raw.costs) as $raw
  | {config: $r.config,
     transactions: {library: $r.methods.library.transactions,
                    raw: $r.methods.raw.transactions},
     median_us: {library: $r.methods.library.median_us, raw: $r.methods.raw.median_us},
     library: $lib, raw: $raw,
     library_over_raw: (reduce roles[] as $role ({};
       .[$role] = (reduce figures[] as $f ({};
         .[$f] = ratio($lib[$role][$f]; $raw[$role][$f])))))};
{instant: line($instant), baud_115200: line($paced)}
