// Several ports in parallel, and the default port's round trip beside them.
//
//   default    uart_write_and_recv on the default port (serial_open,
//              default table, a bus and station of its own), one thread, a
//              fixed number of round trips: the path bench_roundtrip's
//              "library" row measures, here with the other ports open.
//   ports N    N port objects (vexo_port_open), each on a virtual bus of its
//              own (one port, echo on) with a station that answers at once,
//              each driven by its own sender thread(s) through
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
//   bench_ports [--rounds R] [--segment-ms MS] [--per-round K]
//               [--counts 1,2,4] [--senders S] [--timeout-ms MS]
//               [--json PATH] [--raw on|off]
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_cli.h"
#include "figures.h"
#include "raw_port.h"
#include "sim/station.h"
#include "sim/virtual_bus.h"
#include "vexo_serial.h"

namespace {

using vbench::clock_ns;
using vbench::json_number;
using vbench::max_of;
using vbench::median_of;
using vbench::min_of;
using vbench::now_ns;
using vbench::open_raw_port;
using vbench::percentile;
using vbench::raw_transact;

// The machine's CPU time from /proc/stat's "cpu" line, in ticks: all of it
// and the part stolen by the hypervisor (time the VM wanted and did not
// get). Zeros when the file cannot be read.
struct CpuTicks {
    uint64_t total = 0;
    uint64_t steal = 0;
};

CpuTicks cpu_ticks() {
    CpuTicks t;
    FILE *f = fopen("/proc/stat", "r");
    if (f == nullptr) {
        return t;
    }
    unsigned long long v[8] = {0};
    if (fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
               &v[5], &v[6], &v[7]) == 8) {
        for (unsigned long long x : v) {
            t.total += x;
        }
        t.steal = v[7];
    }
    fclose(f);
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

// The library logs every frame at info priority; the messages are still
// formatted, as on a device, then dropped instead of going to stderr (as in
// bench_roundtrip).
void drop_log(const struct __android_logger_data * /*data*/, const char * /*message*/) {}

// A bus of one port with echo on and a station answering every command at
// once.
struct Line {
    Line() {
        vsim::BusOptions o;
        o.ports = 1;
        o.echo = true;
        bus = std::make_unique<vsim::VirtualBus>(o);
        if (bus->ok()) {
            station = std::make_unique<vsim::Station>(*bus);
            station->set_behaviour([](vsim::Station &st, const vsim::Bytes &cmd, int) {
                st.send_after(0, vsim::reply_to(cmd));
            });
        }
    }
    ~Line() {
        station.reset();
        bus.reset();
    }
    bool ok() const { return bus->ok() && station != nullptr; }

    std::unique_ptr<vsim::VirtualBus> bus;
    std::unique_ptr<vsim::Station> station;
};

// The n-th command of sender s: the body differs from one to the next.
vsim::Bytes command_for(int s, uint32_t n) {
    return vsim::make_frame(0x55, 0xEF, static_cast<uint8_t>(0x10 * (s & 0x7) + (n & 0x0F)));
}

// One run of a segment.
struct Sample {
    double tps = 0;
    double median_us = 0;
    double p99_us = 0;
    double cpu_us_per_tx = 0;
    uint64_t transactions = 0;
    uint64_t failures = 0;
    // Every transaction's latency in the segment, sorted.
    std::vector<double> latency_us;
};

// The figures of one segment kind over all rounds.
struct Series {
    std::string key;
    int ports = 0;
    // The reference without the library: raw ports.
    bool raw = false;
    std::vector<Sample> samples;

    std::vector<double> field(double Sample::*f) const {
        std::vector<double> v;
        for (const Sample &s : samples) {
            v.push_back(s.*f);
        }
        return v;
    }
    uint64_t failures() const {
        uint64_t n = 0;
        for (const Sample &s : samples) {
            n += s.failures;
        }
        return n;
    }
    // Percentile over every transaction of every round (as bench_roundtrip
    // reports its figures).
    double overall_us(double p) const {
        std::vector<double> all;
        for (const Sample &s : samples) {
            all.insert(all.end(), s.latency_us.begin(), s.latency_us.end());
        }
        std::sort(all.begin(), all.end());
        return percentile(all, p);
    }
    uint64_t transactions() const {
        uint64_t n = 0;
        for (const Sample &s : samples) {
            n += s.transactions;
        }
        return n;
    }
};

struct Options {
    int rounds = 10;
    int segment_ms = 1000;
    int per_round = 1000;
    std::vector<int> counts = {1, 2, 4};
    int senders = 1;
    int timeout_ms = 1000;
    std::string json = VEXO_BENCH_OUTPUT_DIR "/ports.json";
    // The raw reference segments.
    bool raw = true;
};

// The ports of the run: up to the largest count, opened once, and as many
// raw ports on buses of their own for the reference.
class Rig {
public:
    Rig(int ports, int raw_ports) {
        for (int i = 0; i < raw_ports; i++) {
            raw_lines_.push_back(std::make_unique<Line>());
            if (!raw_lines_.back()->ok()) {
                return;
            }
            int fd = open_raw_port(raw_lines_.back()->bus->device(0));
            if (fd < 0) {
                return;
            }
            raw_fds_.push_back(fd);
        }
        raw_ok_ = static_cast<int>(raw_fds_.size()) == raw_ports;
        for (int i = 0; i < ports; i++) {
            lines_.push_back(std::make_unique<Line>());
            if (!lines_.back()->ok()) {
                return;
            }
            vexo_port *p =
                vexo_port_open(lines_.back()->bus->device(0).c_str(), nullptr, 0, 115200);
            if (p == nullptr) {
                return;
            }
            ports_.push_back(p);
        }
        default_line_ = std::make_unique<Line>();
        if (!default_line_->ok()) {
            return;
        }
        int32_t count = 0;
        cmd_entry *rows = get_default_cmd_table(&count);
        serial_set_cmd_table(rows, count);
        if (uart_trx_create() != 0) {
            return;
        }
        default_open_ = serial_open(default_line_->bus->device(0).c_str(), nullptr, 0, 115200) == 1;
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
    bool ok(int ports) const {
        return raw_ok_ && default_open_ && static_cast<int>(ports_.size()) == ports;
    }

    // N ports, senders threads on each (raw: one), for segment_ms. A
    // transaction counts when it completed, with the right reply, before
    // the end.
    Sample run_ports(int n, bool raw, const Options &opt) {
        const int senders = raw ? 1 : opt.senders;
        const int threads = n * senders;
        std::atomic<bool> go{false};
        std::atomic<int64_t> end_ns{0};
        std::vector<uint64_t> done(static_cast<size_t>(threads), 0);
        std::vector<uint64_t> failed(static_cast<size_t>(threads), 0);
        std::vector<std::vector<double>> latency(static_cast<size_t>(threads));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++) {
            latency[static_cast<size_t>(t)].reserve(16384);
            workers.emplace_back([&, t] {
                const size_t line = static_cast<size_t>(t / senders);
                vexo_port *port = raw ? nullptr : ports_[line];
                const int fd = raw ? raw_fds_[line] : -1;
                while (!go.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
                const int64_t end = end_ns.load();
                size_t i = static_cast<size_t>(t);
                for (uint32_t k = 0;; k++) {
                    vsim::Bytes cmd = command_for(t, k);
                    uint8_t dst[14];
                    int64_t t0 = now_ns();
                    if (t0 >= end) {
                        break;
                    }
                    bool ok;
                    if (raw) {
                        ok = raw_transact(fd, cmd, opt.timeout_ms);
                    } else {
                        int32_t r =
                            vexo_port_transact(port, cmd.data(), 14, dst, 14, 0, opt.timeout_ms);
                        vsim::Bytes want = vsim::reply_to(cmd);
                        ok = r == 1 && memcmp(dst, want.data(), 14) == 0;
                    }
                    int64_t t1 = now_ns();
                    if (t1 > end) {
                        break;
                    }
                    if (ok) {
                        done[i]++;
                        latency[i].push_back(static_cast<double>(t1 - t0) / 1e3);
                    } else {
                        failed[i]++;
                    }
                }
            });
        }
        int64_t cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        int64_t start = now_ns();
        end_ns.store(start + static_cast<int64_t>(opt.segment_ms) * 1000000);
        go.store(true, std::memory_order_release);
        for (std::thread &w : workers) {
            w.join();
        }
        int64_t cpu1 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        Sample s;
        std::vector<double> all;
        for (int t = 0; t < threads; t++) {
            s.transactions += done[static_cast<size_t>(t)];
            s.failures += failed[static_cast<size_t>(t)];
            all.insert(all.end(), latency[static_cast<size_t>(t)].begin(),
                       latency[static_cast<size_t>(t)].end());
        }
        std::sort(all.begin(), all.end());
        s.tps = static_cast<double>(s.transactions) * 1000.0 / opt.segment_ms;
        s.median_us = percentile(all, 50);
        s.p99_us = percentile(all, 99);
        s.latency_us = std::move(all);
        s.cpu_us_per_tx = s.transactions > 0 ? static_cast<double>(cpu1 - cpu0) / 1e3 /
                                                   static_cast<double>(s.transactions)
                                             : 0;
        return s;
    }

    // k round trips, one after the other on this thread: through
    // uart_write_and_recv on the default port, or (raw) on the first raw
    // port without the library.
    Sample run_single(int k, bool raw, const Options &opt) {
        std::vector<double> latency;
        latency.reserve(static_cast<size_t>(k));
        Sample s;
        int64_t cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        int64_t start = now_ns();
        for (int i = 0; i < k; i++) {
            vsim::Bytes cmd = command_for(0, static_cast<uint32_t>(i));
            uint8_t dst[14];
            int64_t t0 = now_ns();
            bool ok;
            if (raw) {
                ok = raw_transact(raw_fds_[0], cmd, opt.timeout_ms);
            } else {
                int32_t r = uart_write_and_recv(cmd.data(), 14, dst, 14, 0, opt.timeout_ms);
                vsim::Bytes want = vsim::reply_to(cmd);
                ok = r == 1 && memcmp(dst, want.data(), 14) == 0;
            }
            int64_t t1 = now_ns();
            if (ok) {
                s.transactions++;
            } else {
                s.failures++;
            }
            latency.push_back(static_cast<double>(t1 - t0) / 1e3);
        }
        int64_t wall = now_ns() - start;
        int64_t cpu1 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        std::sort(latency.begin(), latency.end());
        s.tps = wall > 0 ? static_cast<double>(k) * 1e9 / static_cast<double>(wall) : 0;
        s.median_us = percentile(latency, 50);
        s.p99_us = percentile(latency, 99);
        s.latency_us = std::move(latency);
        s.cpu_us_per_tx = static_cast<double>(cpu1 - cpu0) / 1e3 / k;
        return s;
    }

private:
    std::vector<std::unique_ptr<Line>> raw_lines_;
    std::vector<int> raw_fds_;
    bool raw_ok_ = false;
    std::vector<std::unique_ptr<Line>> lines_;
    std::vector<vexo_port *> ports_;
    std::unique_ptr<Line> default_line_;
    bool default_open_ = false;
};

int parse_args(int argc, char **argv, Options *o) {
    CLI::App app{
        "Several ports in parallel over the virtual bus, and the default port's round "
        "trip beside them.",
        "bench_ports"};
    app.option_defaults()->always_capture_default();
    app.add_option("--rounds", o->rounds, "rounds of each phase")->check(vbench::at_least(1));
    app.add_option("--segment-ms", o->segment_ms, "how long each parallel segment runs")
        ->check(vbench::at_least(10));
    app.add_option("--per-round", o->per_round, "round trips of a single-port segment")
        ->check(vbench::at_least(1));
    app.add_option("--counts", o->counts, "the numbers of ports run in parallel")
        ->delimiter(',')
        ->check(CLI::Range(1, 64));
    app.add_option("--senders", o->senders, "sender threads a port")->check(vbench::at_least(1));
    app.add_option("--timeout-ms", o->timeout_ms, "every transaction's timeout")
        ->check(vbench::at_least(1));
    app.add_option("--json", o->json, "where the figures go");
    std::string raw = o->raw ? "on" : "off";
    app.add_option("--raw", raw, "the raw reference segments")->check(CLI::IsMember({"on", "off"}));
    int code = vbench::parse_command_line(app, argc, argv);
    o->raw = raw == "on";
    return code;
}

void write_series_json(FILE *f, const Series &s, bool last) {
    std::vector<double> tps = s.field(&Sample::tps);
    std::vector<double> med = s.field(&Sample::median_us);
    fprintf(f,
            "    \"%s\": {\"ports\": %d, \"raw\": %s, \"rounds\": %zu, \"transactions\": %llu, "
            "\"failures\": %llu, \"tps_median\": %.1f, \"tps_min\": %.1f, \"tps_max\": %.1f, "
            "\"median_us\": %.2f, \"median_us_min\": %.2f, \"median_us_max\": %.2f, "
            "\"p99_us\": %.2f, \"overall_median_us\": %.2f, \"overall_p99_us\": %.2f, "
            "\"cpu_us_per_tx\": %.2f, \"tps_per_round\": [",
            s.key.c_str(), s.ports, s.raw ? "true" : "false", s.samples.size(),
            static_cast<unsigned long long>(s.transactions()),
            static_cast<unsigned long long>(s.failures()), median_of(tps), min_of(tps), max_of(tps),
            median_of(med), min_of(med), max_of(med), median_of(s.field(&Sample::p99_us)),
            s.overall_us(50), s.overall_us(99), median_of(s.field(&Sample::cpu_us_per_tx)));
    for (size_t i = 0; i < tps.size(); i++) {
        fprintf(f, "%s%.1f", i == 0 ? "" : ", ", tps[i]);
    }
    fprintf(f, "], \"median_us_per_round\": [");
    for (size_t i = 0; i < med.size(); i++) {
        fprintf(f, "%s%.2f", i == 0 ? "" : ", ", med[i]);
    }
    fprintf(f, "]}%s\n", last ? "" : ",");
}

// The ratio of two series' median tx/s, and its spread over the rounds
// (each round's own ratio).
struct Ratio {
    bool have = false;
    double median = 0, min = 0, max = 0;
};

Ratio tps_ratio(const Series *a, const Series *b) {
    Ratio r;
    if (a == nullptr || b == nullptr) {
        return r;
    }
    double base = median_of(b->field(&Sample::tps));
    if (base <= 0) {
        return r;
    }
    r.have = true;
    r.median = median_of(a->field(&Sample::tps)) / base;
    std::vector<double> rounds;
    for (size_t i = 0; i < a->samples.size() && i < b->samples.size(); i++) {
        if (b->samples[i].tps > 0) {
            rounds.push_back(a->samples[i].tps / b->samples[i].tps);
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
    size_t single = 0;  // series[0, single): the single-port phase
    std::string load_before, load_after;
    double steal_pct = 0;

    const Series *find(const std::string &key) const {
        for (const Series &s : series) {
            if (s.key == key) {
                return &s;
            }
        }
        return nullptr;
    }
};

Run make_run(const Options &opt) {
    Run run;
    run.series.push_back({"default", 1, false, {}});
    run.series.push_back({"raw_single", 1, true, {}});
    run.single = run.series.size();
    for (int n : opt.counts) {
        run.series.push_back({"ports_" + std::to_string(n), n, false, {}});
    }
    for (int n : opt.counts) {
        if (opt.raw) {
            run.series.push_back({"raw_" + std::to_string(n), n, true, {}});
        }
    }
    return run;
}

void measure(Rig &rig, Run &run, const Options &opt) {
    auto segment = [&](const Series &s, const Options &o) {
        return s.key == "default" || s.key == "raw_single" ? rig.run_single(o.per_round, s.raw, o)
                                                           : rig.run_ports(s.ports, s.raw, o);
    };
    run.load_before = load_average();
    const CpuTicks ticks_before = cpu_ticks();
    // Warm-up: every segment once, short, discarded.
    {
        Options warm = opt;
        warm.segment_ms = std::max(50, opt.segment_ms / 5);
        warm.per_round = std::max(50, opt.per_round / 5);
        for (const Series &s : run.series) {
            segment(s, warm);
        }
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
            s.samples.push_back(segment(s, opt));
        }
    }
    for (int r = 0; r < opt.rounds; r++) {
        for (size_t j = 0; j < parallel; j++) {
            Series &s = run.series[single + (j + static_cast<size_t>(r)) % parallel];
            s.samples.push_back(segment(s, opt));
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
    const double def_median = median_of(run.find("default")->field(&Sample::median_us));
    const double raw_median = median_of(run.find("raw_single")->field(&Sample::median_us));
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
    std::vector<double> tps = s.field(&Sample::tps);
    std::vector<double> med = s.field(&Sample::median_us);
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
        char buf[16];
        snprintf(buf, sizeof buf, "%.2f", r.median);
        scale = r.have ? buf : "-";
    }
    char tps_range[32];
    char med_range[32];
    snprintf(tps_range, sizeof tps_range, "[%.0f .. %.0f]", min_of(tps), max_of(tps));
    snprintf(med_range, sizeof med_range, "[%.1f .. %.1f]", min_of(med), max_of(med));
    printf("%-34s %7.0f %17s %8.1f %16s %7.0f %7.1f %5s %5llu\n", title.c_str(), median_of(tps),
           tps_range, median_of(med), med_range, median_of(s.field(&Sample::p99_us)),
           median_of(s.field(&Sample::cpu_us_per_tx)), scale.c_str(),
           static_cast<unsigned long long>(s.failures()));
}

void print_report(const Run &run, const Verdicts &v, const Options &opt) {
    printf("Ports over the virtual bus: a bus of its own for every port (echo on, a station\n");
    printf("answering at once, bytes passed at once), ports at 115200, all open throughout.\n");
    printf("Single port: %d rounds of %d round trips through uart_write_and_recv on the\n",
           opt.rounds, opt.per_round);
    printf("default port and as many on a raw port. Then in parallel: %d rounds of N ports\n",
           opt.rounds);
    printf("for %d ms each, %d sender thread(s) a port through vexo_port_transact (raw: one\n",
           opt.segment_ms, opt.senders);
    printf("thread a raw port, no library). Medians over the rounds [min .. max].\n");
    printf("%ld CPUs online. Load average %s before, %s after;\n", sysconf(_SC_NPROCESSORS_ONLN),
           run.load_before.c_str(), run.load_after.c_str());
    printf("CPU time stolen by the hypervisor meanwhile: %.1f %% of the machine's.\n\n",
           run.steal_pct);
    printf("%-34s %7s %17s %8s %16s %7s %7s %5s %5s\n", "segment", "tx/s", "[min .. max]", "median",
           "[min .. max]", "p99", "CPU/tx", "xN=1", "fail");
    printf("%-34s %7s %17s %8s %16s %7s %7s %5s %5s\n", "", "", "", "us", "us", "us", "us", "", "");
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

bool write_json(const Run &run, const Verdicts &v, uint64_t failures, const Options &opt) {
    FILE *f = fopen(opt.json.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "bench_ports: cannot write %s: %s\n", opt.json.c_str(), strerror(errno));
        return false;
    }
    std::string counts;
    for (int n : opt.counts) {
        counts += (counts.empty() ? "" : ",") + std::to_string(n);
    }
    struct utsname un;
    uname(&un);
    fprintf(f, "{\n");
    fprintf(f,
            "  \"config\": {\"rounds\": %d, \"segment_ms\": %d, \"per_round\": %d, "
            "\"counts\": \"%s\", \"senders_per_port\": %d, \"timeout_ms\": %d, \"raw\": %s, "
            "\"baud\": 115200, \"echo\": true, \"line_pacing\": false, \"frame_bytes\": 14, "
            "\"cpus_online\": %ld, \"kernel\": \"%s %s\", \"machine\": \"%s\", "
            "\"load_average_before\": \"%s\", \"load_average_after\": \"%s\", "
            "\"steal_percent\": %.2f},\n",
            opt.rounds, opt.segment_ms, opt.per_round, counts.c_str(), opt.senders, opt.timeout_ms,
            opt.raw ? "true" : "false", sysconf(_SC_NPROCESSORS_ONLN), un.sysname, un.release,
            un.machine, run.load_before.c_str(), run.load_after.c_str(), run.steal_pct);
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
            v.lib4.have ? (v.ratio_ok ? "true" : "false") : "null");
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
    const int most = *std::max_element(opt.counts.begin(), opt.counts.end());
    // The single-port phase needs one raw port; the parallel raw segments
    // as many as the most ports.
    auto rig = std::make_unique<Rig>(most, opt.raw ? most : 1);
    if (!rig->ok(most)) {
        fprintf(stderr, "bench_ports: setup failed (%d ports and the default port)\n", most);
        return 1;
    }
    Run run = make_run(opt);
    measure(*rig, run, opt);
    rig.reset();

    Verdicts verdicts = judge(run);
    print_report(run, verdicts, opt);
    uint64_t failures = 0;
    for (const Series &s : run.series) {
        failures += s.failures();
    }
    if (!write_json(run, verdicts, failures, opt)) {
        return 1;
    }
    printf("\nJSON: %s\n", opt.json.c_str());
    return failures == 0 ? 0 : 1;
}
