// Two masters that send an echo-verified command at the same instant on one
// echoing line: how many attempts each needs, and how long until both have
// their replies, round after round.
//
//   A virtual bus of two ports (echo on, timed at --baud) with a station
//   answering every command at once; one port object per master
//   (vexo_port_open), each driven by its own thread through
//   vexo_port_transact(port, cmd, 14, dst, 14, 1, timeout). Each round both
//   threads wake at one instant (within half a byte time), their frames
//   meet on the wire, and the backoff parts them. Figures: the rounds in
//   which both got their replies, the echo attempts per master and round
//   (from the ports' counters), and the time from the instant to the later
//   master's return (median, 90th percentile, most).
//
// Prints a table and writes the figures as JSON.
//
//   bench_collisions [--rounds R] [--baud B] [--timeout-ms MS] [--json PATH]
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_cli.h"
#include "figures.h"
#include "rig.h"
#include "vexo_serial.h"

namespace {

using namespace vbench;

struct Options {
    int rounds = 100;
    int baud = 9600;
    int timeout_ms = 300;
    std::string json = VEXO_BENCH_OUTPUT_DIR "/collisions.json";
};

uint64_t attempts_of(vexo_port *port) {
    vexo_stats s = {};
    s.size = sizeof s;
    return vexo_port_stats(port, &s) == VEXO_STATS_OK ? s.echo_attempts : 0;
}

// One round: both masters' transactions, each thread waking at one instant
// (within half a byte time). Adds each master's echo attempts to attempts
// and the time until the later one returned to ms; true when both replied.
bool run_round(vexo_port *const ports[2], int round, const Options &opt, std::mt19937 *rng,
               std::vector<double> *attempts, std::vector<double> *ms) {
    uint64_t before[2] = {attempts_of(ports[0]), attempts_of(ports[1])};
    int64_t start = now_ns() + 20000000 + std::uniform_int_distribution<int64_t>(0, 30000000)(*rng);
    int32_t results[2] = {0, 0};
    int64_t ended[2] = {0, 0};
    std::vector<std::thread> masters;
    for (int m = 0; m < 2; m++) {
        int64_t at = start + std::uniform_int_distribution<int64_t>(0, 500000)(*rng);
        masters.emplace_back([&, m, at] {
            vsim::Bytes cmd = vsim::make_frame(0x55, 0xEF, 0x10);
            cmd[1] = static_cast<uint8_t>(m + 1);
            cmd[2] = static_cast<uint8_t>(round);
            uint8_t rep[14] = {0};
            std::this_thread::sleep_until(
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
            results[m] = vexo_port_transact(ports[m], cmd.data(), 14, rep, 14, 1, opt.timeout_ms);
            ended[m] = now_ns();
        });
    }
    for (std::thread &t : masters) {
        t.join();
    }
    for (int m = 0; m < 2; m++) {
        attempts->push_back(static_cast<double>(attempts_of(ports[m]) - before[m]));
    }
    ms->push_back(static_cast<double>(std::max(ended[0], ended[1]) - start) / 1e6);
    return results[0] == UART_REPLY && results[1] == UART_REPLY;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    CLI::App app{"Two masters sending at once on one echoing line"};
    app.add_option("--rounds", opt.rounds, "rounds of simultaneous sends")->check(at_least(1));
    app.add_option("--baud", opt.baud, "the line's rate")->check(at_least(50));
    app.add_option("--timeout-ms", opt.timeout_ms, "each transaction's reply timeout")
        ->check(at_least(1));
    app.add_option("--json", opt.json, "where the figures go");
    int code = parse_command_line(app, argc, argv);
    if (code >= 0) {
        return code;
    }
    __android_log_set_logger(drop_log);
    Line line({2, true, opt.baud, true});
    vexo_port *ports[2] = {nullptr, nullptr};
    for (int m = 0; m < 2 && line.ok(); m++) {
        ports[m] = vexo_port_open(line.device(m).c_str(), nullptr, 0, opt.baud);
    }
    if (ports[0] == nullptr || ports[1] == nullptr) {
        fprintf(stderr, "bench_collisions: setup failed\n");
        return 1;
    }
    std::mt19937 rng(static_cast<uint32_t>(now_ns()));
    int both = 0;
    std::vector<double> attempts;
    std::vector<double> ms;
    for (int i = 0; i < opt.rounds; i++) {
        both += run_round(ports, i, opt, &rng, &attempts, &ms) ? 1 : 0;
    }
    vexo_port_close(ports[0]);
    vexo_port_close(ports[1]);

    Summary a = summarise(attempts);
    Summary t = summarise(ms);
    printf("two masters at once, %d baud, %d rounds\n", opt.baud, opt.rounds);
    printf("  both replied          %d of %d\n", both, opt.rounds);
    printf("  attempts per master   mean %.2f, median %.0f, most %.0f\n", a.mean, a.median, a.max);
    printf("  until both were done  median %.1f ms, p90 %.1f ms, most %.1f ms\n", t.median, t.p90,
           t.max);

    FILE *f = open_output("bench_collisions", opt.json);
    if (f == nullptr) {
        return 1;
    }
    fprintf(f, "{\n  \"baud\": %d,\n  \"rounds\": %d,\n  \"both_replied\": %d,\n", opt.baud,
            opt.rounds, both);
    fprintf(f, "  \"attempts_mean\": %.4f,\n  \"attempts_max\": %.4f,\n", a.mean, a.max);
    fprintf(f,
            "  \"done_ms_median\": %.4f,\n  \"done_ms_p90\": %.4f,\n  \"done_ms_max\": %.4f\n}\n",
            t.median, t.p90, t.max);
    fclose(f);
    printf("\nJSON: %s\n", opt.json.c_str());
    return both == opt.rounds ? 0 : 1;
}
