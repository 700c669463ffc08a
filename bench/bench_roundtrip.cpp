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
//   bench_roundtrip [--rounds N] [--per-round K] [--warmup W]
//                   [--timeout-ms MS] [--json PATH] [--methods a,b,...]
//                   [--latencies PATH] [--stall-ms MS] [--baud B]
//                   [--costs] [--perf PATH]
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_cli.h"
#include "figures.h"
#include "roundtrip_costs.h"
#include "roundtrip_paths.h"

namespace {

using vbench::clock_ns;
using vbench::json_number;
using vbench::median_of;
using vbench::now_ns;
using vbench::Path;
using vbench::percentile;
using vbench::ThreadCounts;

int64_t context_switches() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

// ---------------------------------------------------------------------------
// Measurement
// ---------------------------------------------------------------------------

// What one kind of thread of a method spent over the measured rounds.
struct RoleCosts {
    ThreadCounts counts;
    uint64_t futex = 0;  // with --costs and perf
};

// A method's costs by the threads that bear them: caller, the thread that
// calls (the bench's main thread); own, the threads the method started
// for itself (the library's reader); sim, the simulated line's (the bus
// pump and the station or libmodbus server); process, every thread.
struct Costs {
    std::vector<pid_t> own_threads;
    std::vector<pid_t> sim_threads;
    RoleCosts caller, own, sim, process;
    std::unique_ptr<vbench::FutexCounter> futex;  // while counting
    bool have_futex = false;
};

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
    std::vector<double> round_median_us;
    std::vector<double> round_p99_us;
    std::vector<double> round_max_us;
    Costs costs;

    // Filled by summarise().
    double median = 0, p90 = 0, p99 = 0, min = 0, max = 0, mean = 0;
    double out_median = 0, back_median = 0, handoff_median = 0;
    double tps = 0, cpu_us_per_tx = 0, switches_per_tx = 0;

    void summarise() {
        std::vector<double> s = latency_us;
        std::sort(s.begin(), s.end());
        median = percentile(s, 50);
        p90 = percentile(s, 90);
        p99 = percentile(s, 99);
        min = s.empty() ? 0 : s.front();
        max = s.empty() ? 0 : s.back();
        double sum = 0;
        for (double v : s) {
            sum += v;
        }
        mean = s.empty() ? 0 : sum / static_cast<double>(s.size());
        out_median = median_of(out_us);
        back_median = median_of(back_us);
        handoff_median = median_of(handoff_us);
        double n = static_cast<double>(latency_us.size());
        tps = wall_ns > 0 ? n * 1e9 / static_cast<double>(wall_ns) : 0;
        cpu_us_per_tx = n > 0 ? static_cast<double>(cpu_ns) / 1e3 / n : 0;
        switches_per_tx = n > 0 ? static_cast<double>(switches) / n : 0;
    }
};

// The counts of a method's threads at one moment.
struct CostSnapshot {
    ThreadCounts caller, own, sim, process;
};

CostSnapshot snapshot(const Costs &c, pid_t caller) {
    CostSnapshot s;
    s.caller = vbench::thread_counts(caller);
    s.own = vbench::sum_of(c.own_threads);
    s.sim = vbench::sum_of(c.sim_threads);
    s.process = vbench::process_counts();
    return s;
}

// Runs k transactions of one method, timing each; measure=false discards.
void run_segment(Method &m, int k, bool measure) {
    static const pid_t caller = vbench::thread_id();
    if (measure && m.costs.futex) {
        m.costs.futex->enable();
    }
    CostSnapshot costs0 = snapshot(m.costs, caller);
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
    CostSnapshot costs1 = snapshot(m.costs, caller);
    if (measure && m.costs.futex) {
        m.costs.futex->disable();
    }
    if (measure) {
        m.wall_ns += wall1 - wall0;
        m.cpu_ns += cpu1 - cpu0;
        m.switches += switches1 - switches0;
        m.costs.caller.counts += costs1.caller - costs0.caller;
        m.costs.own.counts += costs1.own - costs0.own;
        m.costs.sim.counts += costs1.sim - costs0.sim;
        m.costs.process.counts += costs1.process - costs0.process;
    }
}

struct Options {
    int rounds = 30;
    int per_round = 1000;
    int warmup = 300;
    int timeout_ms = 1000;
    std::string json = VEXO_BENCH_OUTPUT_DIR "/roundtrip.json";
    std::string methods = "library,raw,libmodbus,handoff_cv,handoff_spin";
    // Every exchange's latency goes here when set.
    std::string latencies;
    // A library exchange slower than this is a stall (0: no check).
    int stall_ms = 50;
    // Echo on the library's bus (off only to see what hearing the echo costs).
    bool library_echo = true;
    // 0: the virtual bus passes bytes at once; otherwise it paces the line.
    int baud = 0;
    // The costs table, and futex calls counted by perf.
    bool costs = false;
    std::string perf = "perf";
};

int parse_args(int argc, char **argv, Options *o) {
    CLI::App app{
        "Request/reply round trips over the virtual bus: the library, a raw port and "
        "libmodbus RTU, interleaved in rounds.",
        "bench_roundtrip"};
    app.option_defaults()->always_capture_default();
    app.add_option("--rounds", o->rounds, "rounds; each runs every method once")
        ->check(vbench::at_least(1));
    app.add_option("--per-round", o->per_round, "transactions of each method a round")
        ->check(vbench::at_least(1));
    app.add_option("--warmup", o->warmup, "transactions of each method before the rounds")
        ->check(vbench::at_least(0));
    app.add_option("--timeout-ms", o->timeout_ms, "every transaction's timeout")
        ->check(vbench::at_least(1));
    app.add_option("--json", o->json, "where the figures go");
    app.add_option("--methods", o->methods,
                   "comma-separated, of library, raw, libmodbus, handoff_cv, handoff_spin");
    std::string echo = o->library_echo ? "on" : "off";
    app.add_option("--library-echo", echo, "echo on the library's line")
        ->check(CLI::IsMember({"on", "off"}));
    app.add_option("--latencies", o->latencies,
                   "where every measured exchange's latency goes (for latency_plot)");
    app.add_option("--stall-ms", o->stall_ms,
                   "a library exchange slower than this fails the run with exit 3 (0: no check)")
        ->check(vbench::at_least(0));
    app.add_option("--baud", o->baud,
                   "pace the virtual bus's line at this speed (0: bytes pass at once); not with "
                   "libmodbus")
        ->check(vbench::at_least(0));
    app.add_flag("--costs", o->costs,
                 "print what a transaction costs: context switches, futex calls (counted by "
                 "perf), CPU time, by thread");
    app.add_option("--perf", o->perf, "the perf program that counts the futex calls");
    int code = vbench::parse_command_line(app, argc, argv);
    o->library_echo = echo == "on";
    if (code < 0 && o->baud > 0 &&
        ("," + o->methods + ",").find(",libmodbus,") != std::string::npos) {
        // Its exchanges over the paced virtual bus do not complete.
        fprintf(stderr,
                "bench_roundtrip: --baud paces the library, raw and hand-off rows only: leave "
                "libmodbus out of --methods\n");
        return 2;
    }
    return code;
}

// ---------------------------------------------------------------------------
// Report
// ---------------------------------------------------------------------------

const char *pass_fail(bool ok) {
    return ok ? "PASS" : "FAIL";
}

void print_row(const Method &m) {
    char handoff[16] = "-";
    if (m.path->has_reader_thread()) {
        snprintf(handoff, sizeof handoff, "%.1f", m.handoff_median);
    }
    printf("%-44s %6zu %7.1f %7.1f %7.1f %8.1f %6.1f %6.1f %7s %7.0f %7.1f %6.2f %4llu\n",
           m.title.c_str(), m.latency_us.size(), m.median, m.p90, m.p99, m.max, m.out_median,
           m.back_median, handoff, m.tps, m.cpu_us_per_tx, m.switches_per_tx,
           static_cast<unsigned long long>(m.failures));
}

// "a, b, c" with two decimals.
std::string json_list(const std::vector<double> &values) {
    std::string out;
    for (double v : values) {
        char buf[32];
        snprintf(buf, sizeof buf, "%s%.2f", out.empty() ? "" : ", ", v);
        out += buf;
    }
    return out;
}

// Per transaction: a role's context switches, futex calls (null when not
// counted) and CPU time.
std::string role_json(const RoleCosts &r, bool have_futex, double n) {
    const ThreadCounts &c = r.counts;
    char buf[320];
    snprintf(buf, sizeof buf,
             "{\"context_switches\": %.3f, \"voluntary\": %.3f, \"involuntary\": %.3f, "
             "\"futex_calls\": %s, \"cpu_us\": %.2f}",
             static_cast<double>(c.voluntary + c.involuntary) / n,
             static_cast<double>(c.voluntary) / n, static_cast<double>(c.involuntary) / n,
             json_number(have_futex, static_cast<double>(r.futex) / n).c_str(),
             static_cast<double>(c.cpu_ns) / 1e3 / n);
    return buf;
}

std::string costs_json(const Method &m) {
    const Costs &c = m.costs;
    double n = std::max<double>(1, static_cast<double>(m.latency_us.size()));
    RoleCosts client = c.caller;
    client.counts += c.own.counts;
    client.futex += c.own.futex;
    return "{\"per_transaction\": true, \"own_threads\": " + std::to_string(c.own_threads.size()) +
           ", \"sim_threads\": " + std::to_string(c.sim_threads.size()) +
           ", \"caller\": " + role_json(c.caller, c.have_futex, n) +
           ", \"own\": " + role_json(c.own, c.have_futex, n) +
           ", \"client\": " + role_json(client, c.have_futex, n) +
           ", \"sim\": " + role_json(c.sim, c.have_futex, n) +
           ", \"process\": " + role_json(c.process, c.have_futex, n) + "}";
}

void write_method_json(FILE *f, const Method &m, bool last) {
    std::string rounds = json_list(m.round_median_us);
    fprintf(f,
            "    \"%s\": {\"title\": \"%s\", \"reference\": %s, \"transactions\": %zu, "
            "\"failures\": %llu, \"median_us\": %.2f, \"p90_us\": %.2f, \"p99_us\": %.2f, "
            "\"min_us\": %.2f, \"max_us\": %.2f, \"mean_us\": %.2f, \"out_median_us\": %.2f, "
            "\"back_median_us\": %.2f, \"handoff_median_us\": %s, \"tps\": %.1f, "
            "\"cpu_us_per_tx\": %.2f, "
            "\"context_switches_per_tx\": %.3f, \"wall_s\": %.3f, \"cpu_s\": %.3f, "
            "\"median_us_median_of_rounds\": %.2f, \"median_us_per_round\": [%s], "
            "\"p99_us_per_round\": [%s], \"max_us_per_round\": [%s], \"costs\": %s}%s\n",
            m.key.c_str(), m.title.c_str(), m.reference ? "true" : "false", m.latency_us.size(),
            static_cast<unsigned long long>(m.failures), m.median, m.p90, m.p99, m.min, m.max,
            m.mean, m.out_median, m.back_median,
            json_number(m.path->has_reader_thread(), m.handoff_median).c_str(), m.tps,
            m.cpu_us_per_tx, m.switches_per_tx, static_cast<double>(m.wall_ns) / 1e9,
            static_cast<double>(m.cpu_ns) / 1e9, median_of(m.round_median_us), rounds.c_str(),
            json_list(m.round_p99_us).c_str(), json_list(m.round_max_us).c_str(),
            costs_json(m).c_str(), last ? "" : ",");
}

std::string json_bool(bool have, bool v) {
    return have ? std::string(v ? "true" : "false") : std::string("null");
}

// The library's slowest exchanges against the stall limit.
struct StallCheck {
    bool checked = false;  // a limit and a library row
    double limit_us = 0;
    double max_us = 0;
    int max_round = -1;       // the round of the slowest exchange
    size_t over = 0;          // exchanges over the limit
    double worst_p99_us = 0;  // the highest p99 of a round
    bool stalled = false;
};

StallCheck check_stall(const Method *library, int stall_ms) {
    StallCheck c;
    if (library == nullptr || stall_ms <= 0) {
        return c;
    }
    c.checked = true;
    c.limit_us = stall_ms * 1000.0;
    for (size_t r = 0; r < library->round_max_us.size(); r++) {
        if (c.max_round < 0 || library->round_max_us[r] > c.max_us) {
            c.max_us = library->round_max_us[r];
            c.max_round = static_cast<int>(r);
        }
        c.worst_p99_us = std::max(c.worst_p99_us, library->round_p99_us[r]);
    }
    for (double v : library->latency_us) {
        c.over += v > c.limit_us ? 1 : 0;
    }
    c.stalled = c.over > 0;
    return c;
}

// Every measured exchange, one a line in the order run, with what a plot
// needs to label it.
bool write_latencies(const std::string &path, const Options &opt,
                     const std::vector<Method> &methods) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "bench_roundtrip: cannot write %s: %s\n", path.c_str(), strerror(errno));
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

// The methods asked for, in the table's order; empty when a setup failed.
std::vector<Method> make_methods(const Options &opt) {
    auto wanted = [&](const char *key) {
        return ("," + opt.methods + ",").find("," + std::string(key) + ",") != std::string::npos;
    };
    std::vector<Method> methods;
    // make() starts the path; the threads it started are the method's own
    // but for those of the simulated line.
    auto add = [&](const char *key, const char *title, bool reference, auto make) {
        Method m;
        m.key = key;
        m.title = title;
        m.reference = reference;
        std::vector<pid_t> before = vbench::thread_ids();
        m.path = make();
        m.costs.sim_threads = m.path->sim_threads();
        for (pid_t t : vbench::threads_since(before)) {
            const std::vector<pid_t> &sim = m.costs.sim_threads;
            if (std::find(sim.begin(), sim.end(), t) == sim.end()) {
                m.costs.own_threads.push_back(t);
            }
        }
        methods.push_back(std::move(m));
    };
    const int timeout = opt.timeout_ms;
    const int baud = opt.baud;
    if (wanted("library")) {
        add("library",
            opt.library_echo ? "library uart_write_and_recv (echo on)"
                             : "library uart_write_and_recv (ECHO OFF)",
            false, [&] { return vbench::make_library_path(timeout, opt.library_echo, baud); });
    }
    if (wanted("raw")) {
        add("raw", "raw port, one thread (echo on)", false,
            [&] { return vbench::make_raw_path(timeout, baud); });
    }
    if (wanted("libmodbus")) {
        add("libmodbus", "libmodbus RTU, read 4 regs (echo off)", false,
            [&] { return vbench::make_modbus_path(timeout, baud); });
    }
    if (wanted("handoff_cv")) {
        add("handoff_cv", "ref: raw + reader thread, condvar hand-off", true,
            [&] { return vbench::make_handoff_path(timeout, vbench::Handoff::condvar, baud); });
    }
    if (wanted("handoff_spin")) {
        add("handoff_spin", "ref: raw + reader thread, spin hand-off", true,
            [&] { return vbench::make_handoff_path(timeout, vbench::Handoff::spin, baud); });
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
        run_segment(m, opt.warmup, false);
        m.latency_us.reserve(static_cast<size_t>(opt.rounds) * opt.per_round);
    }
    vbench::count_modbus_sleeps(true);
    for (int r = 0; r < opt.rounds; r++) {
        for (Method &m : methods) {
            size_t before = m.latency_us.size();
            run_segment(m, opt.per_round, true);
            std::vector<double> round(m.latency_us.begin() + static_cast<long>(before),
                                      m.latency_us.end());
            std::sort(round.begin(), round.end());
            m.round_median_us.push_back(percentile(round, 50));
            m.round_p99_us.push_back(percentile(round, 99));
            m.round_max_us.push_back(round.empty() ? 0 : round.back());
        }
    }
    vbench::count_modbus_sleeps(false);
    for (Method &m : methods) {
        m.summarise();
    }
}

const Method *find_method(const std::vector<Method> &methods, const char *key) {
    for (const Method &m : methods) {
        if (m.key == key) {
            return &m;
        }
    }
    return nullptr;
}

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
    v.have_median = a != nullptr && b != nullptr && b->median > 0;
    v.have_tps = a != nullptr && c != nullptr && c->tps > 0;
    v.median_ratio = v.have_median ? a->median / b->median : 0;
    v.tps_ratio = v.have_tps ? a->tps / c->tps : 0;
    v.median_ok = v.have_median && a->median <= 1.25 * b->median;
    v.tps_ok = v.have_tps && a->tps >= c->tps;
    v.stall = check_stall(a, opt.stall_ms);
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
    printf("interleaved %s; %d warm-up each. %ld CPUs online.\n\n", opt.methods.c_str(), opt.warmup,
           sysconf(_SC_NPROCESSORS_ONLN));
    printf("%-44s %6s %7s %7s %7s %8s %6s %6s %7s %7s %7s %6s %4s\n", "method", "tx", "median",
           "p90", "p99", "max", "out", "back", "handoff", "tx/s", "CPU/tx", "csw/tx", "fail");
    printf("%-44s %6s %7s %7s %7s %8s %6s %6s %7s %7s %7s %6s %4s\n", "", "", "us", "us", "us",
           "us", "us", "us", "us", "", "us", "", "");
    for (bool reference : {false, true}) {
        for (const Method &m : methods) {
            if (m.reference == reference) {
                print_row(m);
            }
        }
    }
    printf("\n");
}

void print_verdicts(const std::vector<Method> &methods, const Verdicts &v, const Options &opt) {
    if (v.have_median) {
        printf("library / raw median      %.3f   target <= 1.25   %s\n", v.median_ratio,
               pass_fail(v.median_ok));
    }
    if (v.have_tps) {
        printf("library / libmodbus tx/s  %.3f   target >= 1.00   %s\n", v.tps_ratio,
               pass_fail(v.tps_ok));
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
            char buf[96];
            snprintf(buf, sizeof buf, "%s%s %.2f ms", others.empty() ? "" : ", ", m.key.c_str(),
                     m.max / 1e3);
            others += buf;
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

void print_notes(const Path *modbus) {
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
    if (modbus == nullptr) {
        return;
    }
    vbench::ModbusTiming mt = vbench::modbus_timing(*modbus);
    printf("- libmodbus runs with echo off: it cannot ignore its own transmission.\n");
    printf("- libmodbus at 115200 8N1: RTS mode %d (%s), RTS delay %d us, serial mode %s.\n",
           mt.rts_mode, mt.rts_mode == MODBUS_RTU_RTS_NONE ? "none" : "driven", mt.rts_delay_us,
           mt.serial_mode == MODBUS_RTU_RS485 ? "RS-485" : "RS-232");
    printf("  It sleeps around a write only in RTS mode (RTS delay before; one byte time per\n");
    printf("  byte plus the RTS delay after) and inserts no inter-frame gap otherwise. Sleeps\n");
    printf("  called from libmodbus during the run: %llu (%llu us). Response timeout %.0f ms,\n",
           static_cast<unsigned long long>(vbench::modbus_sleeps()),
           static_cast<unsigned long long>(vbench::modbus_sleep_us()), mt.response_timeout_ms);
    printf("  byte timeout %.0f ms: upper bounds of waits that end when bytes arrive.\n",
           mt.byte_timeout_ms);
}

bool write_json(const std::vector<Method> &methods, const Verdicts &v, const Path *modbus,
                const std::string &futex_error, const Options &opt) {
    FILE *f = fopen(opt.json.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "bench_roundtrip: cannot write %s: %s\n", opt.json.c_str(),
                strerror(errno));
        return false;
    }
    struct utsname un;
    uname(&un);
    fprintf(f, "{\n");
    fprintf(
        f,
        "  \"config\": {\"rounds\": %d, \"per_round\": %d, \"warmup\": %d, "
        "\"timeout_ms\": %d, \"baud\": 115200, \"line_pacing\": %s, \"line_baud\": %d, "
        "\"frame_bytes\": 14, "
        "\"methods\": \"%s\", \"library_echo\": %s, \"cpus_online\": %ld, \"kernel\": \"%s %s\", "
        "\"machine\": \"%s\", \"stall_ms\": %d, \"latencies_file\": %s, \"costs\": %s, "
        "\"futex_counter\": %s},\n",
        opt.rounds, opt.per_round, opt.warmup, opt.timeout_ms, opt.baud > 0 ? "true" : "false",
        opt.baud, opt.methods.c_str(), opt.library_echo ? "true" : "false",
        sysconf(_SC_NPROCESSORS_ONLN), un.sysname, un.release, un.machine, opt.stall_ms,
        opt.latencies.empty() ? "null" : ("\"" + opt.latencies + "\"").c_str(),
        opt.costs ? "true" : "false",
        futex_error.empty() && opt.costs ? "\"perf stat -e syscalls:sys_enter_futex --per-thread\""
                                         : "null");
    fprintf(f, "  \"methods\": {\n");
    for (size_t i = 0; i < methods.size(); i++) {
        write_method_json(f, methods[i], i + 1 == methods.size());
    }
    fprintf(f, "  },\n");
    if (modbus != nullptr) {
        vbench::ModbusTiming mt = vbench::modbus_timing(*modbus);
        fprintf(f,
                "  \"libmodbus\": {\"echo\": false, \"rts_mode\": %d, \"rts_delay_us\": %d, "
                "\"serial_mode\": %d, \"response_timeout_ms\": %.1f, \"byte_timeout_ms\": %.1f, "
                "\"sleeps\": %llu, \"sleep_us\": %llu},\n",
                mt.rts_mode, mt.rts_delay_us, mt.serial_mode, mt.response_timeout_ms,
                mt.byte_timeout_ms, static_cast<unsigned long long>(vbench::modbus_sleeps()),
                static_cast<unsigned long long>(vbench::modbus_sleep_us()));
    }
    fprintf(f,
            "  \"ratios\": {\"library_over_raw_median\": %s, "
            "\"library_over_libmodbus_tps\": %s},\n",
            json_number(v.have_median, v.median_ratio).c_str(),
            json_number(v.have_tps, v.tps_ratio).c_str());
    fprintf(f,
            "  \"targets\": {\"median_within_1_25_of_raw\": %s, \"tps_at_least_libmodbus\": %s},\n",
            json_bool(v.have_median, v.median_ok).c_str(), json_bool(v.have_tps, v.tps_ok).c_str());
    const StallCheck &stall = v.stall;
    if (stall.checked) {
        fprintf(f,
                "  \"stall\": {\"method\": \"library\", \"limit_ms\": %d, \"max_us\": %.2f, "
                "\"max_round\": %d, \"over_limit\": %zu, \"worst_round_p99_us\": %.2f, "
                "\"stalled\": %s}\n",
                opt.stall_ms, stall.max_us, stall.max_round + 1, stall.over, stall.worst_p99_us,
                stall.stalled ? "true" : "false");
    } else {
        fprintf(f, "  \"stall\": null\n");
    }
    fprintf(f, "}\n");
    fclose(f);
    return true;
}

// With --costs: a futex counter for each method, on during its measured
// segments only, so one process runs them all interleaved. "" or why the
// futex calls are not counted.
std::string start_futex_counters(std::vector<Method> &methods, const Options &opt) {
    for (Method &m : methods) {
        auto counter = std::make_unique<vbench::FutexCounter>(opt.perf);
        std::string error;
        if (!counter->start(&error)) {
            for (Method &o : methods) {
                o.costs.futex.reset();
            }
            return error;
        }
        m.costs.futex = std::move(counter);
    }
    return "";
}

// Reads the counters: each thread's calls to its method's role.
std::string finish_futex_counters(std::vector<Method> &methods) {
    static const pid_t caller = vbench::thread_id();
    std::string failed;
    for (Method &m : methods) {
        Costs &c = m.costs;
        if (!c.futex) {
            continue;
        }
        std::map<pid_t, uint64_t> calls;
        std::string error;
        bool ok = c.futex->finish(&calls, &error);
        c.futex.reset();
        if (!ok) {
            failed = error;
            continue;
        }
        auto in = [](const std::vector<pid_t> &v, pid_t t) {
            return std::find(v.begin(), v.end(), t) != v.end();
        };
        for (const auto &tc : calls) {
            c.process.futex += tc.second;
            if (tc.first == caller) {
                c.caller.futex += tc.second;
            } else if (in(c.own_threads, tc.first)) {
                c.own.futex += tc.second;
            } else if (in(c.sim_threads, tc.first)) {
                c.sim.futex += tc.second;
            }
        }
        c.have_futex = true;
    }
    return failed;
}

// One row of the costs table: the figure of each method, per transaction,
// and library / raw.
void cost_row(const std::vector<Method> &methods, const char *figure, const char *format,
              double (*value)(const Method &, bool *have)) {
    printf("%-40s", figure);
    double lib = 0, raw = 0;
    bool have_lib = false, have_raw = false;
    bool both =
        find_method(methods, "library") != nullptr && find_method(methods, "raw") != nullptr;
    for (const Method &m : methods) {
        bool have = true;
        double v = value(m, &have);
        char buf[32] = "-";
        if (have) {
            snprintf(buf, sizeof buf, format, v);
        }
        printf(" %12s", buf);
        if (m.key == "library") {
            lib = v;
            have_lib = have;
        } else if (m.key == "raw") {
            raw = v;
            have_raw = have;
        }
    }
    if (have_lib && have_raw && raw > 0) {
        printf(" %12.2f", lib / raw);
    } else if (both) {
        printf(" %12s", "-");
    }
    printf("\n");
}

double per_tx(const Method &m, double v) {
    return v / std::max<double>(1, static_cast<double>(m.latency_us.size()));
}

RoleCosts client_of(const Costs &c) {
    RoleCosts r = c.caller;
    r.counts += c.own.counts;
    r.futex += c.own.futex;
    return r;
}

void print_costs(const std::vector<Method> &methods, const std::string &futex_error) {
    printf("\nCosts per transaction, over the measured rounds. client: the calling thread and\n");
    printf("the threads the method started for itself (the library's reader thread; raw has\n");
    printf("none); sim: the virtual bus and the station; process: every thread.\n");
    if (!futex_error.empty()) {
        printf("Futex calls not counted: %s\n", futex_error.c_str());
    }
    printf("\n%-40s", "per transaction");
    bool ratio = false;
    for (const Method &m : methods) {
        printf(" %12s", m.key.c_str());
        ratio = ratio || m.key == "raw";
    }
    printf("%s\n", ratio && find_method(methods, "library") ? "  library/raw" : "");
    using V = double (*)(const Method &, bool *);
    const struct {
        const char *figure;
        const char *format;
        V value;
    } rows[] = {
        {"context switches, client", "%.3f",
         [](const Method &m, bool *) {
             const ThreadCounts &c = client_of(m.costs).counts;
             return per_tx(m, static_cast<double>(c.voluntary + c.involuntary));
         }},
        {"  voluntary (blocked)", "%.3f",
         [](const Method &m, bool *) {
             return per_tx(m, static_cast<double>(client_of(m.costs).counts.voluntary));
         }},
        {"  involuntary (preempted)", "%.3f",
         [](const Method &m, bool *) {
             return per_tx(m, static_cast<double>(client_of(m.costs).counts.involuntary));
         }},
        {"  of which the calling thread", "%.3f",
         [](const Method &m, bool *) {
             const ThreadCounts &c = m.costs.caller.counts;
             return per_tx(m, static_cast<double>(c.voluntary + c.involuntary));
         }},
        {"futex calls, client", "%.3f",
         [](const Method &m, bool *have) {
             *have = m.costs.have_futex;
             return per_tx(m, static_cast<double>(client_of(m.costs).futex));
         }},
        {"  of which the calling thread", "%.3f",
         [](const Method &m, bool *have) {
             *have = m.costs.have_futex;
             return per_tx(m, static_cast<double>(m.costs.caller.futex));
         }},
        {"CPU us, client", "%.2f",
         [](const Method &m, bool *) {
             return per_tx(m, static_cast<double>(client_of(m.costs).counts.cpu_ns) / 1e3);
         }},
        {"context switches, sim", "%.3f",
         [](const Method &m, bool *) {
             const ThreadCounts &c = m.costs.sim.counts;
             return per_tx(m, static_cast<double>(c.voluntary + c.involuntary));
         }},
        {"futex calls, sim", "%.3f",
         [](const Method &m, bool *have) {
             *have = m.costs.have_futex;
             return per_tx(m, static_cast<double>(m.costs.sim.futex));
         }},
        {"CPU us, sim", "%.2f",
         [](const Method &m, bool *) {
             return per_tx(m, static_cast<double>(m.costs.sim.counts.cpu_ns) / 1e3);
         }},
        {"context switches, process", "%.3f",
         [](const Method &m, bool *) {
             const ThreadCounts &c = m.costs.process.counts;
             return per_tx(m, static_cast<double>(c.voluntary + c.involuntary));
         }},
        {"futex calls, process", "%.3f",
         [](const Method &m, bool *have) {
             *have = m.costs.have_futex;
             return per_tx(m, static_cast<double>(m.costs.process.futex));
         }},
        {"CPU us, process", "%.2f",
         [](const Method &m, bool *) {
             return per_tx(m, static_cast<double>(m.costs.process.counts.cpu_ns) / 1e3);
         }},
    };
    for (const auto &r : rows) {
        cost_row(methods, r.figure, r.format, r.value);
    }
    printf("\n- Context switches: the threads' voluntary and involuntary switches (/proc);\n");
    printf("  CPU: their CPU clocks; futex calls: perf stat -e syscalls:sys_enter_futex\n");
    printf("  --per-thread, counting only while the method's rounds run. The process rows\n");
    printf("  add the other methods' idle threads and the bench's own.\n");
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
    __android_log_set_logger(vbench::probe_log);

    std::vector<Method> methods = make_methods(opt);
    if (methods.empty()) {
        return 1;
    }
    std::string futex_error;
    if (opt.costs) {
        futex_error = start_futex_counters(methods, opt);
    }
    run_rounds(methods, opt);
    if (opt.costs && futex_error.empty()) {
        futex_error = finish_futex_counters(methods);
    }
    const Method *modbus = find_method(methods, "libmodbus");
    const Path *modbus_path = modbus != nullptr ? modbus->path.get() : nullptr;
    Verdicts verdicts = judge(methods, opt);

    print_table(methods, opt);
    print_verdicts(methods, verdicts, opt);
    print_notes(modbus_path);
    if (opt.costs) {
        print_costs(methods, futex_error);
    }
    if (!write_json(methods, verdicts, modbus_path, futex_error, opt)) {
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
