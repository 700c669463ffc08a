// Request/reply round trips over the virtual bus, interleaved in rounds
// (library, raw, libmodbus, ..., library, raw, libmodbus, ...) so machine
// noise hits every method alike:
//
//   library    uart_write_and_recv(cmd, 14, dst, 14, 0, timeout) through the
//              exported API, default command table, one port with echo on
//              (the library hears its own command, then the reply) and a
//              simulated station that answers at once.
//   raw        the limit of that path: one thread on a port of an equal bus
//              (own station, echo on) writes the 14 bytes, drains, then
//              polls and reads until the echo and the reply are in.
//   libmodbus  RTU client reading 4 holding registers from a libmodbus RTU
//              server thread, each on a port of a 2-port bus with echo off
//              (libmodbus cannot skip its own echo).
//
// Two reference paths show what a reader thread costs by itself: the raw
// exchange with the bytes read on a second thread and handed to the caller
// through a condition variable (as the library does) or through a flag the
// caller spins on.
//
// Each round trip is also split where the request is heard on the line (by
// the station, or the bus for libmodbus): the way out (call to heard) and
// the way back (heard to return); and, where a second thread reads, at the
// moment that thread has the reply: the hand-off (reply in the reader's
// hands to return). For the library that moment is its "BUS_RECV: " log
// line, which the reader thread emits just before waking the caller.
//
// Prints a table and writes the figures as JSON; with --latencies, every
// measured exchange's latency as well (a tab-separated file that
// bench/latency_plot.cpp draws).
//
// Stall check: the station answers at once, so a library exchange slower
// than --stall-ms (50 ms unless told; 0 turns the check off) is a stall,
// whatever the machine's tails (an exchange that failed after waiting out
// its timeout counts too): the bench prints a STALL line and exits 3 once
// its files are written. It takes the slowest exchange, not a percentile:
// one stall in thousands of exchanges leaves every percentile as it was.
//
// With --costs it also prints what a transaction costs besides its time:
// the context switches, futex calls and CPU time of the calling thread and
// of the threads the method started (the library's reader), beside the
// simulated line's and the whole process's (roundtrip_costs.h); the JSON
// has them always, the futex calls only with --costs. --baud paces the
// virtual bus's line instead of passing bytes at once.
//
//   bench_roundtrip [--rounds N] [--per-round K] [--json PATH]
//                   [--methods a,b,...] [--latencies PATH] [--stall-ms MS]
//                   [--baud B] [--costs]
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_cli.h"
#include "figures.h"
#include "roundtrip_costs.h"
#include "roundtrip_paths.h"

namespace {

using namespace vbench;

// Warm-up transactions of each method before the rounds, and every
// transaction's timeout.
const int WARMUP = 300;
const int TIMEOUT_MS = 1000;

int64_t context_switches() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

struct Method {
    std::string key;
    std::string title;
    bool reference = false;
    std::unique_ptr<Path> path;
    std::vector<double> latency_us;
    std::vector<double> out_us;      // call to request heard
    std::vector<double> back_us;     // request heard to return
    std::vector<double> handoff_us;  // reply in the reader thread's hands to return
    int64_t wall_ns = 0;
    int64_t cpu_ns = 0;
    int64_t switches = 0;
    uint64_t failures = 0;
    // The median, p99 and slowest latency of each round, in order.
    std::vector<double> round_median_us, round_p99_us, round_max_us;
    MethodCosts costs;

    // Filled by summarise().
    Summary lat;
    double out_median = 0, back_median = 0, handoff_median = 0;
    double tps = 0, cpu_us_per_tx = 0, switches_per_tx = 0;

    void summarise() {
        lat = vbench::summarise(latency_us);
        out_median = median_of(out_us);
        back_median = median_of(back_us);
        handoff_median = median_of(handoff_us);
        double n = static_cast<double>(latency_us.size());
        tps = wall_ns > 0 ? n * 1e9 / static_cast<double>(wall_ns) : 0;
        cpu_us_per_tx = n > 0 ? static_cast<double>(cpu_ns) / 1e3 / n : 0;
        switches_per_tx = n > 0 ? static_cast<double>(switches) / n : 0;
    }
};

// Runs k transactions of one method, timing each; measure=false discards.
void run_segment(Method &m, int k, bool measure) {
    m.costs.begin(measure);
    int64_t switches0 = context_switches();
    int64_t wall0 = now_ns();
    int64_t cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < k; i++) {
        m.path->reset_stamps();
        int64_t t0 = now_ns();
        bool ok = m.path->transact();
        int64_t t1 = now_ns();
        if (!measure) {
            continue;
        }
        if (!ok) {
            m.failures++;
        }
        m.latency_us.push_back(static_cast<double>(t1 - t0) / 1e3);
        int64_t heard = m.path->heard_ns();
        if (heard >= t0 && heard <= t1) {
            m.out_us.push_back(static_cast<double>(heard - t0) / 1e3);
            m.back_us.push_back(static_cast<double>(t1 - heard) / 1e3);
        }
        int64_t delivered = m.path->delivered_ns();
        if (delivered >= t0 && delivered <= t1) {
            m.handoff_us.push_back(static_cast<double>(t1 - delivered) / 1e3);
        }
    }
    int64_t cpu1 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    int64_t wall1 = now_ns();
    int64_t switches1 = context_switches();
    m.costs.end(measure);
    if (measure) {
        m.wall_ns += wall1 - wall0;
        m.cpu_ns += cpu1 - cpu0;
        m.switches += switches1 - switches0;
    }
}

struct Options {
    int rounds = 30;
    int per_round = 1000;
    std::string json = VEXO_BENCH_OUTPUT_DIR "/roundtrip.json";
    std::string methods = "library,raw,libmodbus,handoff_cv,handoff_spin";
    // Every exchange's latency goes here when set.
    std::string latencies;
    // A library exchange slower than this is a stall (0: no check).
    int stall_ms = 50;
    // 0: the virtual bus passes bytes at once; otherwise it paces the line.
    int baud = 0;
    // The costs table, and futex calls counted by perf.
    bool costs = false;
};

int parse_args(int argc, char **argv, Options *o) {
    CLI::App app{
        "Request/reply round trips over the virtual bus: the library, a raw port and "
        "libmodbus RTU, interleaved in rounds.",
        "bench_roundtrip"};
    app.option_defaults()->always_capture_default();
    app.add_option("--rounds", o->rounds, "rounds; each runs every method once")
        ->check(at_least(1));
    app.add_option("--per-round", o->per_round, "transactions of each method a round")
        ->check(at_least(1));
    app.add_option("--json", o->json, "where the figures go");
    app.add_option("--methods", o->methods,
                   "comma-separated, of library, raw, libmodbus, handoff_cv, handoff_spin");
    app.add_option("--latencies", o->latencies,
                   "where every measured exchange's latency goes (for latency_plot)");
    app.add_option("--stall-ms", o->stall_ms,
                   "a library exchange slower than this fails the run with exit 3 (0: no check)")
        ->check(at_least(0));
    app.add_option("--baud", o->baud,
                   "pace the virtual bus's line at this speed (0: bytes pass at once); not with "
                   "libmodbus")
        ->check(at_least(0));
    app.add_flag("--costs", o->costs,
                 "print what a transaction costs: context switches, futex calls (counted by "
                 "perf), CPU time, by thread");
    int code = parse_command_line(app, argc, argv);
    if (code < 0 && o->baud > 0 && listed(o->methods, "libmodbus")) {
        // Its exchanges over the paced virtual bus do not complete.
        fprintf(stderr,
                "bench_roundtrip: --baud paces the library, raw and hand-off rows only: leave "
                "libmodbus out of --methods\n");
        return 2;
    }
    return code;
}

const Method *find_method(const std::vector<Method> &methods, const char *key) {
    for (const Method &m : methods) {
        if (m.key == key) {
            return &m;
        }
    }
    return nullptr;
}

// The methods asked for, in the table's order; empty when a setup failed.
std::vector<Method> make_methods(const Options &opt) {
    const struct {
        const char *key, *title;
        bool reference;
    } kinds[] = {
        {"library", "library uart_write_and_recv (echo on)", false},
        {"raw", "raw port, one thread (echo on)", false},
        {"libmodbus", "libmodbus RTU, read 4 regs (echo off)", false},
        {"handoff_cv", "ref: raw + reader thread, condvar hand-off", true},
        {"handoff_spin", "ref: raw + reader thread, spin hand-off", true},
    };
    std::vector<Method> methods;
    for (const auto &k : kinds) {
        if (!listed(opt.methods, k.key)) {
            continue;
        }
        Method m;
        m.key = k.key;
        m.title = k.title;
        m.reference = k.reference;
        // The threads the path started are the method's own but for those
        // of the simulated line.
        std::vector<pid_t> before = thread_ids();
        m.path = make_path(k.key, TIMEOUT_MS, opt.baud);
        m.costs.sim_threads = m.path->sim_threads();
        for (pid_t t : threads_since(before)) {
            const std::vector<pid_t> &sim = m.costs.sim_threads;
            if (std::find(sim.begin(), sim.end(), t) == sim.end()) {
                m.costs.own_threads.push_back(t);
            }
        }
        methods.push_back(std::move(m));
    }
    bool setup_ok = !methods.empty();
    for (const Method &m : methods) {
        if (!m.path->ok()) {
            fprintf(stderr, "bench_roundtrip: setup of %s failed\n", m.key.c_str());
            setup_ok = false;
        }
    }
    if (!setup_ok) {
        methods.clear();
    }
    return methods;
}

// The warm-up, then the rounds: every method in turn, so machine noise hits
// them alike.
void run_rounds(std::vector<Method> &methods, const Options &opt) {
    for (Method &m : methods) {
        run_segment(m, WARMUP, false);
        m.latency_us.reserve(static_cast<size_t>(opt.rounds) * opt.per_round);
    }
    count_modbus_sleeps(true);
    for (int r = 0; r < opt.rounds; r++) {
        for (Method &m : methods) {
            size_t before = m.latency_us.size();
            run_segment(m, opt.per_round, true);
            Summary round = summarise(std::vector<double>(
                m.latency_us.begin() + static_cast<long>(before), m.latency_us.end()));
            m.round_median_us.push_back(round.median);
            m.round_p99_us.push_back(round.p99);
            m.round_max_us.push_back(round.max);
        }
    }
    count_modbus_sleeps(false);
    for (Method &m : methods) {
        m.summarise();
    }
}

// The library's slowest exchanges against the stall limit.
struct StallCheck {
    bool checked = false;  // a limit and a library row
    double max_us = 0;
    int max_round = -1;       // the round of the slowest exchange
    size_t over = 0;          // exchanges over the limit
    double worst_p99_us = 0;  // the highest p99 of a round
    bool stalled = false;
};

// The library against its targets: the raw port's median and libmodbus's
// transactions per second; and its slowest exchange against the stall limit.
struct Verdicts {
    bool have_median = false, have_tps = false;
    double median_ratio = 0, tps_ratio = 0;
    bool median_ok = false, tps_ok = false;
    StallCheck stall;
};

Verdicts judge(const std::vector<Method> &methods, const Options &opt) {
    const Method *a = find_method(methods, "library");
    const Method *b = find_method(methods, "raw");
    const Method *c = find_method(methods, "libmodbus");
    Verdicts v;
    v.have_median = a != nullptr && b != nullptr && b->lat.median > 0;
    v.have_tps = a != nullptr && c != nullptr && c->tps > 0;
    v.median_ratio = v.have_median ? a->lat.median / b->lat.median : 0;
    v.tps_ratio = v.have_tps ? a->tps / c->tps : 0;
    v.median_ok = v.have_median && a->lat.median <= 1.25 * b->lat.median;
    v.tps_ok = v.have_tps && a->tps >= c->tps;
    StallCheck &s = v.stall;
    if (a != nullptr && opt.stall_ms > 0) {
        auto slowest = std::max_element(a->round_max_us.begin(), a->round_max_us.end());
        s.checked = true;
        s.max_us = *slowest;
        s.max_round = static_cast<int>(slowest - a->round_max_us.begin());
        s.worst_p99_us = max_of(a->round_p99_us);
        s.over = std::count_if(a->latency_us.begin(), a->latency_us.end(),
                               [&](double us) { return us > opt.stall_ms * 1000.0; });
        s.stalled = s.over > 0;
    }
    return v;
}

void print_table(const std::vector<Method> &methods, const Options &opt) {
    if (opt.baud > 0) {
        printf("Round trip over the virtual bus: pty ports, the line paced at %d baud,\n",
               opt.baud);
    } else {
        printf(
            "Round trip over the virtual bus: pty ports, bytes passed at once (no line "
            "pacing),\n");
    }
    printf("ports set to 115200 baud, station answers at once. %d rounds x %d transactions,\n",
           opt.rounds, opt.per_round);
    printf("interleaved %s; %d warm-up each. %ld CPUs online.\n\n", opt.methods.c_str(), WARMUP,
           sysconf(_SC_NPROCESSORS_ONLN));
    const char *header = "%-44s %6s %7s %7s %7s %8s %6s %6s %7s %7s %7s %6s %4s\n";
    printf(header, "method", "tx", "median", "p90", "p99", "max", "out", "back", "handoff", "tx/s",
           "CPU/tx", "csw/tx", "fail");
    printf(header, "", "", "us", "us", "us", "us", "us", "us", "us", "", "us", "", "");
    for (bool reference : {false, true}) {
        for (const Method &m : methods) {
            if (m.reference != reference) {
                continue;
            }
            std::string handoff =
                m.path->has_reader_thread() ? strf("%.1f", m.handoff_median) : "-";
            printf("%-44s %6zu %7.1f %7.1f %7.1f %8.1f %6.1f %6.1f %7s %7.0f %7.1f %6.2f %4llu\n",
                   m.title.c_str(), m.latency_us.size(), m.lat.median, m.lat.p90, m.lat.p99,
                   m.lat.max, m.out_median, m.back_median, handoff.c_str(), m.tps, m.cpu_us_per_tx,
                   m.switches_per_tx, static_cast<unsigned long long>(m.failures));
        }
    }
    printf("\n");
}

void print_verdicts(const std::vector<Method> &methods, const Verdicts &v, const Options &opt) {
    if (v.have_median) {
        printf("library / raw median      %.3f   target <= 1.25   %s\n", v.median_ratio,
               v.median_ok ? "PASS" : "FAIL");
    }
    if (v.have_tps) {
        printf("library / libmodbus tx/s  %.3f   target >= 1.00   %s\n", v.tps_ratio,
               v.tps_ok ? "PASS" : "FAIL");
    }
    const StallCheck &stall = v.stall;
    if (stall.checked) {
        printf("library slowest exchange  %.2f ms (round %d)   stall limit %d ms   %s\n",
               stall.max_us / 1e3, stall.max_round + 1, opt.stall_ms,
               stall.stalled ? "STALL" : "PASS");
    }
    if (!stall.stalled) {
        return;
    }
    // The other rows' slowest exchanges tell a stall of the library's own
    // from the machine pausing the whole process.
    std::string others;
    for (const Method &m : methods) {
        if (m.key != "library") {
            others +=
                strf("%s%s %.2f ms", others.empty() ? "" : ", ", m.key.c_str(), m.lat.max / 1e3);
        }
    }
    fflush(stdout);
    fprintf(stderr,
            "STALL: %zu library exchange%s over %d ms, the slowest %.1f ms (round %d);"
            " highest round p99 %.2f ms. The station answers at once.%s%s%s\n",
            stall.over, stall.over == 1 ? "" : "s", opt.stall_ms, stall.max_us / 1e3,
            stall.max_round + 1, stall.worst_p99_us / 1e3,
            others.empty() ? "" : " Slowest of the other rows: ", others.c_str(),
            others.empty() ? "" : ".");
}

void print_notes(const Method *modbus) {
    printf("\n");
    printf("Notes:\n");
    printf("- out/back: medians of call-to-request-heard and request-heard-to-return; the\n");
    printf("  request is heard by the station (by the bus for libmodbus). handoff: median\n");
    printf("  from the reader thread having the reply (library: its BUS_RECV log line) to the\n");
    printf("  caller's return. csw/tx: context switches of this process per transaction\n");
    printf("  (getrusage), kernel workers aside.\n");
    printf("- CPU/tx: process CPU time (all threads) over the measured loops; it includes the\n");
    printf("  bus pump and station (or libmodbus server) threads, the same kind for all.\n");
    printf("- ref rows are not targets: the raw exchange with a second thread doing the reads,\n");
    printf("  handing over as the library's reader does (condvar) or to a spinning caller.\n");
    if (modbus != nullptr) {
        printf("%s", modbus->path->timing_notes().c_str());
    }
}

void write_method_json(FILE *f, const Method &m, bool last) {
    const Summary &l = m.lat;
    fprintf(f,
            "    \"%s\": {\"title\": \"%s\", \"reference\": %s, \"transactions\": %zu, "
            "\"failures\": %llu, \"median_us\": %.2f, \"p90_us\": %.2f, \"p99_us\": %.2f, "
            "\"min_us\": %.2f, \"max_us\": %.2f, \"mean_us\": %.2f, \"out_median_us\": %.2f, "
            "\"back_median_us\": %.2f, \"handoff_median_us\": %s, \"tps\": %.1f, "
            "\"cpu_us_per_tx\": %.2f, "
            "\"context_switches_per_tx\": %.3f, \"wall_s\": %.3f, \"cpu_s\": %.3f, "
            "\"median_us_median_of_rounds\": %.2f, \"median_us_per_round\": %s, "
            "\"p99_us_per_round\": %s, \"max_us_per_round\": %s, \"costs\": %s}%s\n",
            m.key.c_str(), m.title.c_str(), m.reference ? "true" : "false", m.latency_us.size(),
            static_cast<unsigned long long>(m.failures), l.median, l.p90, l.p99, l.min, l.max,
            l.mean, m.out_median, m.back_median,
            json_number(m.path->has_reader_thread(), m.handoff_median).c_str(), m.tps,
            m.cpu_us_per_tx, m.switches_per_tx, static_cast<double>(m.wall_ns) / 1e9,
            static_cast<double>(m.cpu_ns) / 1e9, median_of(m.round_median_us),
            json_list(m.round_median_us, "%.2f").c_str(), json_list(m.round_p99_us, "%.2f").c_str(),
            json_list(m.round_max_us, "%.2f").c_str(),
            m.costs.json(static_cast<double>(m.latency_us.size())).c_str(), last ? "" : ",");
}

bool write_json(const std::vector<Method> &methods, const Verdicts &v, const Method *modbus,
                const std::string &futex_error, const Options &opt) {
    FILE *f = open_output("bench_roundtrip", opt.json);
    if (f == nullptr) {
        return false;
    }
    fprintf(f, "{\n");
    fprintf(f,
            "  \"config\": {\"rounds\": %d, \"per_round\": %d, \"warmup\": %d, "
            "\"timeout_ms\": %d, \"baud\": 115200, \"line_pacing\": %s, \"line_baud\": %d, "
            "\"frame_bytes\": 14, \"methods\": \"%s\", \"library_echo\": true, %s, "
            "\"stall_ms\": %d, \"latencies_file\": %s, \"costs\": %s, \"futex_counter\": %s},\n",
            opt.rounds, opt.per_round, WARMUP, TIMEOUT_MS, opt.baud > 0 ? "true" : "false",
            opt.baud, opt.methods.c_str(), machine_json().c_str(), opt.stall_ms,
            opt.latencies.empty() ? "null" : ("\"" + opt.latencies + "\"").c_str(),
            opt.costs ? "true" : "false",
            futex_error.empty() && opt.costs
                ? "\"perf stat -e syscalls:sys_enter_futex --per-thread\""
                : "null");
    fprintf(f, "  \"methods\": {\n");
    for (size_t i = 0; i < methods.size(); i++) {
        write_method_json(f, methods[i], i + 1 == methods.size());
    }
    fprintf(f, "  },\n");
    if (modbus != nullptr) {
        fprintf(f, "  \"libmodbus\": %s,\n", modbus->path->timing_json().c_str());
    }
    fprintf(f,
            "  \"ratios\": {\"library_over_raw_median\": %s, "
            "\"library_over_libmodbus_tps\": %s},\n",
            json_number(v.have_median, v.median_ratio).c_str(),
            json_number(v.have_tps, v.tps_ratio).c_str());
    fprintf(f,
            "  \"targets\": {\"median_within_1_25_of_raw\": %s, \"tps_at_least_libmodbus\": %s},\n",
            json_bool(v.have_median, v.median_ok).c_str(), json_bool(v.have_tps, v.tps_ok).c_str());
    const StallCheck &s = v.stall;
    if (s.checked) {
        fprintf(f,
                "  \"stall\": {\"method\": \"library\", \"limit_ms\": %d, \"max_us\": %.2f, "
                "\"max_round\": %d, \"over_limit\": %zu, \"worst_round_p99_us\": %.2f, "
                "\"stalled\": %s}\n",
                opt.stall_ms, s.max_us, s.max_round + 1, s.over, s.worst_p99_us,
                s.stalled ? "true" : "false");
    } else {
        fprintf(f, "  \"stall\": null\n");
    }
    fprintf(f, "}\n");
    fclose(f);
    return true;
}

// Every measured exchange, one a line in the order run, with what a plot
// needs to label it.
bool write_latencies(const std::string &path, const Options &opt,
                     const std::vector<Method> &methods) {
    FILE *f = open_output("bench_roundtrip", path);
    if (f == nullptr) {
        return false;
    }
    fprintf(f, "# bench_roundtrip: every measured exchange's latency, in the order run.\n");
    fprintf(f, "# Lines #NAME<TAB>value... describe the run; #method: key, reference, title.\n");
    fprintf(f, "# Rounds count from 1.\n");
    fprintf(f, "#rounds\t%d\n#per_round\t%d\n#stall_ms\t%d\n", opt.rounds, opt.per_round,
            opt.stall_ms);
    for (const Method &m : methods) {
        fprintf(f, "#method\t%s\t%d\t%s\n", m.key.c_str(), m.reference ? 1 : 0, m.title.c_str());
    }
    fprintf(f, "method\tround\tlatency_us\n");
    for (const Method &m : methods) {
        for (size_t i = 0; i < m.latency_us.size(); i++) {
            fprintf(f, "%s\t%zu\t%.2f\n", m.key.c_str(), i / static_cast<size_t>(opt.per_round) + 1,
                    m.latency_us[i]);
        }
    }
    bool ok = fflush(f) == 0 && ferror(f) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        fprintf(stderr, "bench_roundtrip: writing %s failed\n", path.c_str());
    }
    return ok;
}

// With --costs: a futex counter for each method, on during its measured
// segments only, so one process runs them all interleaved. "" or why the
// futex calls are not counted.
std::string start_futex_counters(std::vector<Method> &methods) {
    std::string error;
    for (Method &m : methods) {
        if (!m.costs.start_futex(&error)) {
            for (Method &o : methods) {
                o.costs.finish_futex();
            }
            return error;
        }
    }
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    int code = parse_args(argc, argv, &opt);
    if (code >= 0) {
        return code;
    }
    // The library logs every frame at info priority ("BUS_CMD: ...",
    // "BUS_RECV: ..."). The messages are still formatted, as on a device,
    // then dropped (after stamping the reply's) instead of going to stderr.
    __android_log_set_logger(probe_log);

    std::vector<Method> methods = make_methods(opt);
    if (methods.empty()) {
        return 1;
    }
    std::string futex_error = opt.costs ? start_futex_counters(methods) : "";
    run_rounds(methods, opt);
    for (Method &m : methods) {
        std::string error = m.costs.finish_futex();
        futex_error = futex_error.empty() ? error : futex_error;
    }
    const Method *modbus = find_method(methods, "libmodbus");
    Verdicts verdicts = judge(methods, opt);

    print_table(methods, opt);
    print_verdicts(methods, verdicts, opt);
    print_notes(modbus);
    if (opt.costs) {
        std::vector<CostColumn> columns;
        for (const Method &m : methods) {
            columns.push_back({m.key, &m.costs, static_cast<double>(m.latency_us.size())});
        }
        print_costs(columns, futex_error);
    }
    if (!write_json(methods, verdicts, modbus, futex_error, opt)) {
        return 1;
    }
    printf("\nJSON: %s\n", opt.json.c_str());
    if (!opt.latencies.empty()) {
        if (!write_latencies(opt.latencies, opt, methods)) {
            return 1;
        }
        printf("Latencies: %s\n", opt.latencies.c_str());
    }
    return verdicts.stall.stalled ? 3 : 0;
}
