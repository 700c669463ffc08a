// Several ports in parallel, and the default port's round trip beside them.
//
//   default    uart_write_and_recv on the default port (serial_open,
//              default table, a bus and station of its own), one thread, a
//              fixed number of round trips: the path bench_roundtrip's
//              "library" row measures, here with the other ports open.
//   ports N    N port objects (vexo_port_open), each on a virtual bus of its
//              own (one port, echo on) with a station that answers at once,
//              each driven by its own sender thread through
//              vexo_port_transact(port, cmd, 14, dst, 14, 0, timeout) for a
//              fixed time. Figure: the transactions completed by all senders
//              within that time, per second (aggregate), and their latency.
//   raw        the references without the library: the same exchange on
//              raw ports of buses alike (write, drain, poll and read the
//              echo and the reply on the sender's thread), one port beside
//              the default port, N ports beside N port objects.
//
// Two phases, each in rounds that run every segment of the phase once, the
// order rotated from round to round, so machine noise hits them alike: the
// single port (default, raw), then in parallel (N = 1, 2, 4 ports, then as
// many raw ports). The figures are medians over the rounds. All ports stay
// open for the whole run: the ports not in a segment are idle (their
// readers sleep).
//
// Prints a table and writes the figures as JSON.
//
//   bench_ports [--rounds R] [--segment-ms MS] [--per-round K] [--json PATH]
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_cli.h"
#include "figures.h"
#include "rig.h"
#include "vexo_serial.h"

namespace {

using namespace vbench;

// The numbers of ports run in parallel, and every transaction's timeout.
const int COUNTS[] = {1, 2, 4};
const int MOST = 4;
const int TIMEOUT_MS = 1000;

// The machine's CPU time from /proc/stat's "cpu" line, in ticks: all of it
// and the part stolen by the hypervisor (time the VM wanted and did not
// get). Zeros when the file cannot be read.
struct CpuTicks {
    uint64_t total = 0;
    uint64_t steal = 0;
};

CpuTicks cpu_ticks() {
    CpuTicks t;
    unsigned long long v[8] = {0};
    FILE *f = fopen("/proc/stat", "r");
    if (f != nullptr && fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                               &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) == 8) {
        for (unsigned long long x : v) {
            t.total += x;
        }
        t.steal = v[7];
    }
    if (f != nullptr) {
        fclose(f);
    }
    return t;
}

// The three load averages of /proc/loadavg, as text.
std::string load_average() {
    char a[16] = "?", b[16] = "?", c[16] = "?";
    FILE *f = fopen("/proc/loadavg", "r");
    if (f != nullptr) {
        if (fscanf(f, "%15s %15s %15s", a, b, c) != 3) {
            snprintf(a, sizeof a, "?");
        }
        fclose(f);
    }
    return std::string(a) + " " + b + " " + c;
}

// One exchange of the n-th command of sender s (the body differs from one
// to the next): on a raw port (fd >= 0), on a port object, or on the
// default port (port null).
bool exchange(int fd, vexo_port *port, int s, uint32_t n) {
    vsim::Bytes cmd =
        vsim::make_frame(0x55, 0xEF, static_cast<uint8_t>(0x10 * (s & 0x7) + (n & 0x0F)));
    if (fd >= 0) {
        return raw_transact(fd, cmd, TIMEOUT_MS);
    }
    uint8_t dst[14];
    int32_t r = port != nullptr ? vexo_port_transact(port, cmd.data(), 14, dst, 14, 0, TIMEOUT_MS)
                                : uart_write_and_recv(cmd.data(), 14, dst, 14, 0, TIMEOUT_MS);
    vsim::Bytes want = vsim::reply_to(cmd);
    return r == 1 && memcmp(dst, want.data(), 14) == 0;
}

// One run of a segment: its transactions' latencies, the good and the
// failed ones, tx/s and the process CPU time per transaction.
struct Round {
    std::vector<double> latency_us;
    uint64_t done = 0, failed = 0;
    double tps = 0, cpu_us_per_tx = 0;
};

// The figures of one segment kind, a round at a time.
struct Series {
    Series(std::string k, int n, bool r) : key(std::move(k)), ports(n), raw(r) {}
    std::string key;
    int ports;
    bool raw;  // the reference without the library: raw ports
    std::vector<double> tps, median_us, p99_us, cpu_us_per_tx;
    uint64_t transactions = 0, failures = 0;
    // Every transaction of every round (as bench_roundtrip reports its
    // figures).
    std::vector<double> latency_us;

    void add(const Round &r) {
        Summary l = summarise(r.latency_us);
        tps.push_back(r.tps);
        median_us.push_back(l.median);
        p99_us.push_back(l.p99);
        cpu_us_per_tx.push_back(r.cpu_us_per_tx);
        transactions += r.done;
        failures += r.failed;
        latency_us.insert(latency_us.end(), r.latency_us.begin(), r.latency_us.end());
    }
};

struct Options {
    int rounds = 10;
    int segment_ms = 1000;
    int per_round = 1000;
    std::string json = VEXO_BENCH_OUTPUT_DIR "/ports.json";
};

// The ports of the run: as many as the most run in parallel, opened once,
// as many raw ports on buses of their own for the reference, and the
// default port.
class Rig {
public:
    Rig() {
        for (int i = 0; i < MOST; i++) {
            raw_lines_.push_back(std::make_unique<Line>());
            int fd = raw_lines_.back()->ok() ? open_raw_port(raw_lines_.back()->device()) : -1;
            if (fd >= 0) {
                raw_fds_.push_back(fd);
            }
            lines_.push_back(std::make_unique<Line>());
            vexo_port *p = lines_.back()->ok()
                               ? vexo_port_open(lines_.back()->device().c_str(), nullptr, 0, 115200)
                               : nullptr;
            if (p != nullptr) {
                ports_.push_back(p);
            }
        }
        int32_t count = 0;
        cmd_entry *rows = get_default_cmd_table(&count);
        serial_set_cmd_table(rows, count);
        default_open_ = default_line_.ok() && uart_trx_create() == 0 &&
                        serial_open(default_line_.device().c_str(), nullptr, 0, 115200) == 1;
    }
    ~Rig() {
        if (default_open_) {
            serial_close();
        }
        uart_trx_destroy();
        for (vexo_port *p : ports_) {
            vexo_port_close(p);
        }
        for (int fd : raw_fds_) {
            close(fd);
        }
    }
    bool ok() const {
        const size_t most = MOST;
        return default_open_ && ports_.size() == most && raw_fds_.size() == most;
    }

    // N ports, a sender thread on each, for segment_ms. A transaction
    // counts when it completed, with the right reply, before the end.
    Round run_ports(int n, bool raw, int segment_ms) {
        std::atomic<bool> go{false};
        std::atomic<int64_t> end_ns{0};
        std::vector<uint64_t> done(static_cast<size_t>(n), 0);
        std::vector<uint64_t> failed(static_cast<size_t>(n), 0);
        std::vector<std::vector<double>> latency(static_cast<size_t>(n));
        std::vector<std::thread> workers;
        for (size_t t = 0; t < static_cast<size_t>(n); t++) {
            latency[t].reserve(16384);
            workers.emplace_back([&, t] {
                while (!go.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
                const int64_t end = end_ns.load();
                for (uint32_t k = 0;; k++) {
                    int64_t t0 = now_ns();
                    if (t0 >= end) {
                        break;
                    }
                    bool ok = exchange(raw ? raw_fds_[t] : -1, raw ? nullptr : ports_[t],
                                       static_cast<int>(t), k);
                    int64_t t1 = now_ns();
                    if (t1 > end) {
                        break;
                    }
                    if (ok) {
                        done[t]++;
                        latency[t].push_back(static_cast<double>(t1 - t0) / 1e3);
                    } else {
                        failed[t]++;
                    }
                }
            });
        }
        int64_t cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        end_ns.store(now_ns() + static_cast<int64_t>(segment_ms) * 1000000);
        go.store(true, std::memory_order_release);
        for (std::thread &w : workers) {
            w.join();
        }
        int64_t cpu1 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        Round r;
        for (size_t t = 0; t < static_cast<size_t>(n); t++) {
            r.done += done[t];
            r.failed += failed[t];
            r.latency_us.insert(r.latency_us.end(), latency[t].begin(), latency[t].end());
        }
        r.tps = static_cast<double>(r.done) * 1000.0 / segment_ms;
        r.cpu_us_per_tx =
            r.done > 0 ? static_cast<double>(cpu1 - cpu0) / 1e3 / static_cast<double>(r.done) : 0;
        return r;
    }

    // k round trips, one after the other on this thread: through
    // uart_write_and_recv on the default port, or (raw) on the first raw
    // port without the library.
    Round run_single(int k, bool raw) {
        Round r;
        r.latency_us.reserve(static_cast<size_t>(k));
        int64_t cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        int64_t start = now_ns();
        for (int i = 0; i < k; i++) {
            int64_t t0 = now_ns();
            r.done +=
                exchange(raw ? raw_fds_[0] : -1, nullptr, 0, static_cast<uint32_t>(i)) ? 1 : 0;
            r.latency_us.push_back(static_cast<double>(now_ns() - t0) / 1e3);
        }
        int64_t wall = now_ns() - start;
        int64_t cpu1 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        r.failed = static_cast<uint64_t>(k) - r.done;
        r.tps = wall > 0 ? static_cast<double>(k) * 1e9 / static_cast<double>(wall) : 0;
        r.cpu_us_per_tx = static_cast<double>(cpu1 - cpu0) / 1e3 / k;
        return r;
    }

private:
    std::vector<std::unique_ptr<Line>> raw_lines_;
    std::vector<int> raw_fds_;
    std::vector<std::unique_ptr<Line>> lines_;
    std::vector<vexo_port *> ports_;
    Line default_line_;
    bool default_open_ = false;
};

int parse_args(int argc, char **argv, Options *o) {
    CLI::App app{
        "Several ports in parallel over the virtual bus, and the default port's round "
        "trip beside them.",
        "bench_ports"};
    app.option_defaults()->always_capture_default();
    app.add_option("--rounds", o->rounds, "rounds of each phase")->check(at_least(1));
    app.add_option("--segment-ms", o->segment_ms, "how long each parallel segment runs")
        ->check(at_least(10));
    app.add_option("--per-round", o->per_round, "round trips of a single-port segment")
        ->check(at_least(1));
    app.add_option("--json", o->json, "where the figures go");
    return parse_command_line(app, argc, argv);
}

// The ratio of two series' median tx/s, and its spread over the rounds
// (each round's own ratio).
struct Ratio {
    bool have = false;
    double median = 0, min = 0, max = 0;
};

Ratio tps_ratio(const Series *a, const Series *b) {
    Ratio r;
    double base = b != nullptr ? median_of(b->tps) : 0;
    if (a == nullptr || base <= 0) {
        return r;
    }
    r.have = true;
    r.median = median_of(a->tps) / base;
    std::vector<double> rounds;
    for (size_t i = 0; i < a->tps.size() && i < b->tps.size(); i++) {
        if (b->tps[i] > 0) {
            rounds.push_back(a->tps[i] / b->tps[i]);
        }
    }
    r.min = min_of(rounds);
    r.max = max_of(rounds);
    return r;
}

std::string ratio_json(const Ratio &r) {
    return "{\"median\": " + json_number(r.have, r.median) +
           ", \"min\": " + json_number(r.have, r.min) + ", \"max\": " + json_number(r.have, r.max) +
           "}";
}

// Every segment of the run: the single-port phase (the default port and
// the raw reference, one thread, a fixed number of round trips each), then
// the parallel phase (the ports, then the raw reference, for a fixed time
// each).
struct Run {
    std::vector<Series> series;
    size_t single = 2;  // series[0, single): the single-port phase
    std::string load_before, load_after;
    double steal_pct = 0;

    Run() {
        series.emplace_back("default", 1, false);
        series.emplace_back("raw_single", 1, true);
        for (bool raw : {false, true}) {
            for (int n : COUNTS) {
                series.emplace_back((raw ? "raw_" : "ports_") + std::to_string(n), n, raw);
            }
        }
    }
    const Series *find(const std::string &key) const {
        for (const Series &s : series) {
            if (s.key == key) {
                return &s;
            }
        }
        return nullptr;
    }
};

void measure(Rig &rig, Run &run, const Options &opt) {
    auto segment = [&](const Series &s, int per_round, int segment_ms) {
        return s.key == "default" || s.key == "raw_single"
                   ? rig.run_single(per_round, s.raw)
                   : rig.run_ports(s.ports, s.raw, segment_ms);
    };
    run.load_before = load_average();
    const CpuTicks ticks_before = cpu_ticks();
    // Warm-up: every segment once, short, discarded.
    for (const Series &s : run.series) {
        segment(s, std::max(50, opt.per_round / 5), std::max(50, opt.segment_ms / 5));
    }
    // Each phase in rounds, the order within a round rotated from one
    // round to the next. The single-port phase runs apart from the parallel
    // one: right after several busy threads the machine's wake-ups are
    // quicker, which would flatter a single port's round trip.
    const size_t single = run.single;
    const size_t parallel = run.series.size() - single;
    for (int r = 0; r < opt.rounds; r++) {
        for (size_t j = 0; j < single; j++) {
            Series &s = run.series[(j + static_cast<size_t>(r)) % single];
            s.add(segment(s, opt.per_round, opt.segment_ms));
        }
    }
    for (int r = 0; r < opt.rounds; r++) {
        for (size_t j = 0; j < parallel; j++) {
            Series &s = run.series[single + (j + static_cast<size_t>(r)) % parallel];
            s.add(segment(s, opt.per_round, opt.segment_ms));
        }
    }
    const CpuTicks ticks_after = cpu_ticks();
    run.load_after = load_average();
    const uint64_t ticks = ticks_after.total - ticks_before.total;
    run.steal_pct = ticks > 0
                        ? 100.0 * static_cast<double>(ticks_after.steal - ticks_before.steal) /
                              static_cast<double>(ticks)
                        : 0.0;
}

// The figures held against each other: 4 ports against 1 (library and
// raw), the default port against the raw one.
struct Verdicts {
    Ratio lib4, raw4;
    bool ratio_ok = false;
    bool have_single = false;
    double single_ratio = 0;
};

Verdicts judge(const Run &run) {
    Verdicts v;
    v.lib4 = tps_ratio(run.find("ports_4"), run.find("ports_1"));
    v.raw4 = tps_ratio(run.find("raw_4"), run.find("raw_1"));
    v.ratio_ok = v.lib4.have && v.lib4.median >= 3.0;
    const double def_median = median_of(run.find("default")->median_us);
    const double raw_median = median_of(run.find("raw_single")->median_us);
    v.have_single = raw_median > 0;
    v.single_ratio = v.have_single ? def_median / raw_median : 0;
    return v;
}

void print_series(const Run &run, size_t i) {
    const Series &s = run.series[i];
    if (i == 0 || i == run.single) {
        printf("%s\n", i == 0 ? "-- single port, one round trip after the other"
                              : "-- in parallel, for a fixed time");
    }
    std::string title;
    std::string scale = "-";
    if (s.key == "default") {
        title = "default port, uart_write_and_recv";
    } else if (s.key == "raw_single") {
        title = "1 port, ref: raw, no library";
    } else {
        title = std::to_string(s.ports) + (s.ports == 1 ? " port, " : " ports, ") +
                (s.raw ? "ref: raw, no library" : "vexo_port_transact");
        Ratio r = tps_ratio(&s, run.find((s.raw ? "raw_1" : "ports_1")));
        scale = r.have ? strf("%.2f", r.median) : "-";
    }
    printf("%-34s %7.0f %17s %8.1f %16s %7.0f %7.1f %5s %5llu\n", title.c_str(), median_of(s.tps),
           strf("[%.0f .. %.0f]", min_of(s.tps), max_of(s.tps)).c_str(), median_of(s.median_us),
           strf("[%.1f .. %.1f]", min_of(s.median_us), max_of(s.median_us)).c_str(),
           median_of(s.p99_us), median_of(s.cpu_us_per_tx), scale.c_str(),
           static_cast<unsigned long long>(s.failures));
}

void print_report(const Run &run, const Verdicts &v, const Options &opt) {
    printf("Ports over the virtual bus: a bus of its own for every port (echo on, a station\n");
    printf("answering at once, bytes passed at once), ports at 115200, all open throughout.\n");
    printf("Single port: %d rounds of %d round trips through uart_write_and_recv on the\n",
           opt.rounds, opt.per_round);
    printf("default port and as many on a raw port. Then in parallel: %d rounds of N ports\n",
           opt.rounds);
    printf("for %d ms each, 1 sender thread(s) a port through vexo_port_transact (raw: one\n",
           opt.segment_ms);
    printf("thread a raw port, no library). Medians over the rounds [min .. max].\n");
    printf("%ld CPUs online. Load average %s before, %s after;\n", sysconf(_SC_NPROCESSORS_ONLN),
           run.load_before.c_str(), run.load_after.c_str());
    printf("CPU time stolen by the hypervisor meanwhile: %.1f %% of the machine's.\n\n",
           run.steal_pct);
    const char *header = "%-34s %7s %17s %8s %16s %7s %7s %5s %5s\n";
    printf(header, "segment", "tx/s", "[min .. max]", "median", "[min .. max]", "p99", "CPU/tx",
           "xN=1", "fail");
    printf(header, "", "", "", "us", "us", "us", "us", "", "");
    for (size_t i = 0; i < run.series.size(); i++) {
        print_series(run, i);
    }
    printf("\n");
    if (v.have_single) {
        printf("default port / raw median (single port)   %.3f\n", v.single_ratio);
    }
    if (v.lib4.have) {
        printf("4 ports / 1 port tx/s   %.2f [%.2f .. %.2f per round]   target >= 3.00   %s\n",
               v.lib4.median, v.lib4.min, v.lib4.max, v.ratio_ok ? "PASS" : "FAIL");
    }
    if (v.raw4.have) {
        printf("ref: raw 4 / raw 1      %.2f [%.2f .. %.2f per round]\n", v.raw4.median, v.raw4.min,
               v.raw4.max);
    }
    printf("\nNotes:\n");
    printf("- single port: median latency of each round, then the median over the rounds;\n");
    printf("  tx/s there is round trips over the round's wall time.\n");
    printf("- tx/s of N ports: transactions completed with the right reply by all senders\n");
    printf("  within the segment, per second. Latency: call to return of each one. xN=1:\n");
    printf("  tx/s over that of one port of the same kind.\n");
    printf("- CPU/tx: process CPU time (all threads: senders, readers, bus pumps, stations)\n");
    printf("  over the segment, per transaction.\n");
    printf("- ref rows: the same exchange on raw ports without the library (write, drain,\n");
    printf("  poll and read echo and reply on the sender's thread): what the virtual bus\n");
    printf("  and the machine allow in parallel.\n");
}

void write_series_json(FILE *f, const Series &s, bool last) {
    Summary all = summarise(s.latency_us);
    fprintf(f,
            "    \"%s\": {\"ports\": %d, \"raw\": %s, \"rounds\": %zu, \"transactions\": %llu, "
            "\"failures\": %llu, \"tps_median\": %.1f, \"tps_min\": %.1f, \"tps_max\": %.1f, "
            "\"median_us\": %.2f, \"median_us_min\": %.2f, \"median_us_max\": %.2f, "
            "\"p99_us\": %.2f, \"overall_median_us\": %.2f, \"overall_p99_us\": %.2f, "
            "\"cpu_us_per_tx\": %.2f, \"tps_per_round\": %s, \"median_us_per_round\": %s}%s\n",
            s.key.c_str(), s.ports, s.raw ? "true" : "false", s.tps.size(),
            static_cast<unsigned long long>(s.transactions),
            static_cast<unsigned long long>(s.failures), median_of(s.tps), min_of(s.tps),
            max_of(s.tps), median_of(s.median_us), min_of(s.median_us), max_of(s.median_us),
            median_of(s.p99_us), all.median, all.p99, median_of(s.cpu_us_per_tx),
            json_list(s.tps, "%.1f").c_str(), json_list(s.median_us, "%.2f").c_str(),
            last ? "" : ",");
}

bool write_json(const Run &run, const Verdicts &v, uint64_t failures, const Options &opt) {
    FILE *f = open_output("bench_ports", opt.json);
    if (f == nullptr) {
        return false;
    }
    fprintf(f, "{\n");
    fprintf(f,
            "  \"config\": {\"rounds\": %d, \"segment_ms\": %d, \"per_round\": %d, "
            "\"counts\": \"1,2,4\", \"senders_per_port\": 1, \"timeout_ms\": %d, \"raw\": true, "
            "\"baud\": 115200, \"echo\": true, \"line_pacing\": false, \"frame_bytes\": 14, "
            "%s, \"load_average_before\": \"%s\", \"load_average_after\": \"%s\", "
            "\"steal_percent\": %.2f},\n",
            opt.rounds, opt.segment_ms, opt.per_round, TIMEOUT_MS, machine_json().c_str(),
            run.load_before.c_str(), run.load_after.c_str(), run.steal_pct);
    fprintf(f, "  \"segments\": {\n");
    for (size_t i = 0; i < run.series.size(); i++) {
        write_series_json(f, run.series[i], i + 1 == run.series.size());
    }
    fprintf(f, "  },\n");
    fprintf(f,
            "  \"ratios\": {\"ports_4_over_1_tps\": %s, \"raw_4_over_1_tps\": %s, "
            "\"default_over_raw_single_median\": %s},\n",
            ratio_json(v.lib4).c_str(), ratio_json(v.raw4).c_str(),
            json_number(v.have_single, v.single_ratio).c_str());
    fprintf(f, "  \"targets\": {\"ports_4_over_1_at_least_3\": %s},\n",
            json_bool(v.lib4.have, v.ratio_ok).c_str());
    fprintf(f, "  \"failures\": %llu\n", static_cast<unsigned long long>(failures));
    fprintf(f, "}\n");
    fclose(f);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    int code = parse_args(argc, argv, &opt);
    if (code >= 0) {
        return code;
    }
    __android_log_set_logger(drop_log);
    auto rig = std::make_unique<Rig>();
    if (!rig->ok()) {
        fprintf(stderr, "bench_ports: setup failed (%d ports and the default port)\n", MOST);
        return 1;
    }
    Run run;
    measure(*rig, run, opt);
    rig.reset();

    Verdicts verdicts = judge(run);
    print_report(run, verdicts, opt);
    uint64_t failures = 0;
    for (const Series &s : run.series) {
        failures += s.failures;
    }
    if (!write_json(run, verdicts, failures, opt)) {
        return 1;
    }
    printf("\nJSON: %s\n", opt.json.c_str());
    return failures == 0 ? 0 : 1;
}
