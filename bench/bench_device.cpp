// The serial core's behaviour as a device sees it, over the virtual bus, in
// rounds (a fresh bus and a fresh open for every round), one part a file:
//
//   busy_wait  CPU spent while a sender waits for a busy bus, on a quiet and
//              on a noisy line (device_busy_wait.cpp).
//   wakeup     a blocked sender's start once the bus frees, beside a thread
//              woken by a condition variable (device_wakeup.cpp).
//   close      serial_close with nobody sending (device_close.cpp).
//   gone       the device goes away under an open port: when the reader
//              logs it, its CPU afterwards, the close (device_gone.cpp).
//
// Prints a table and writes the figures as JSON.
//
//   bench_device [--rounds N] [--wakeups K] [--closes K] [--close-sleep-ms MS]
//                [--gone-ms MS] [--timeout-ms MS] [--json PATH]
//                [--parts busy_wait,wakeup,close,gone]
#include <android/log.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_cli.h"
#include "device_parts.h"
#include "device_rig.h"
#include "vexo_serial.h"

namespace {

using vbench::DeviceOptions;
using vbench::DevicePart;

int parse_args(int argc, char **argv, DeviceOptions *o) {
    CLI::App app{"The serial core's behaviour as a device sees it, over the virtual bus.",
                 "bench_device"};
    app.option_defaults()->always_capture_default();
    app.add_option("--rounds", o->rounds, "rounds, each on a fresh bus and a fresh open")
        ->check(vbench::at_least(1));
    app.add_option("--wakeups", o->wakeups, "wake-ups of each kind a round")
        ->check(vbench::at_least(1));
    app.add_option("--closes", o->closes, "closes a round")->check(vbench::at_least(1));
    app.add_option("--close-sleep-ms", o->close_sleep_ms, "idle time before each close")
        ->check(vbench::at_least(0));
    app.add_option("--gone-ms", o->gone_ms, "how long the CPU is measured after the hang-up")
        ->check(vbench::at_least(1));
    app.add_option("--timeout-ms", o->timeout_ms, "the senders' timeout")
        ->check(vbench::at_least(1));
    app.add_option("--json", o->json, "where the figures go");
    app.add_option("--parts", o->parts, "the parts to run, comma-separated");
    return vbench::parse_command_line(app, argc, argv);
}

bool wanted(const DeviceOptions &opt, const char *key) {
    return ("," + opt.parts + ",").find("," + std::string(key) + ",") != std::string::npos;
}

void print_header(const DeviceOptions &opt) {
    printf("Device behaviour over the virtual bus: pty ports, bytes passed at once, echo off,\n");
    printf("default command table, a fresh bus and open each round. %d rounds; %ld CPUs online.\n",
           opt.rounds, sysconf(_SC_NPROCESSORS_ONLN));
    printf("Medians over the rounds (busy wait, gone) or over every sample (wake-up, close).\n\n");
    printf("%-50s %12s  %-24s %-16s %s\n", "figure", "median", "spread", "target", "");
}

bool write_json(const DeviceOptions &opt, const std::vector<DevicePart *> &parts, int failures) {
    FILE *f = fopen(opt.json.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "bench_device: cannot write %s: %s\n", opt.json.c_str(), strerror(errno));
        return false;
    }
    struct utsname un;
    uname(&un);
    fprintf(f, "{\n");
    fprintf(f,
            "  \"config\": {\"rounds\": %d, \"wakeups_per_round\": %d, \"closes_per_round\": %d, "
            "\"close_sleep_ms\": %d, \"gone_ms\": %d, \"timeout_ms\": %d, \"parts\": \"%s\", "
            "\"echo\": false, \"cpus_online\": %ld, \"kernel\": \"%s %s\", \"machine\": \"%s\"},\n",
            opt.rounds, opt.wakeups, opt.closes, opt.close_sleep_ms, opt.gone_ms, opt.timeout_ms,
            opt.parts.c_str(), sysconf(_SC_NPROCESSORS_ONLN), un.sysname, un.release, un.machine);
    for (const DevicePart *p : parts) {
        if (wanted(opt, p->key())) {
            p->write_json(f, opt);
        }
    }
    fprintf(f, "  \"failures\": %d\n}\n", failures);
    fclose(f);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    DeviceOptions opt;
    int code = parse_args(argc, argv, &opt);
    if (code >= 0) {
        return code;
    }
    __android_log_set_logger(vbench::device_logger);

    int32_t rows = 0;
    cmd_entry *table = get_default_cmd_table(&rows);
    serial_set_cmd_table(table, rows);
    if (uart_trx_create() != 0) {
        fprintf(stderr, "bench_device: cannot create the transaction objects\n");
        return 1;
    }
    std::unique_ptr<DevicePart> busy_wait_part = vbench::make_busy_wait_part();
    std::unique_ptr<vbench::WakeupPart> wakeup_part = vbench::make_wakeup_part();
    std::unique_ptr<DevicePart> close_part = vbench::make_close_part();
    std::unique_ptr<DevicePart> gone_part = vbench::make_gone_part();
    const std::vector<DevicePart *> parts = {busy_wait_part.get(), wakeup_part.get(),
                                             close_part.get(), gone_part.get()};

    // Parts in turn, each round on a fresh bus; rounds of different parts
    // interleave so machine noise is spread over all of them.
    bool setup_ok = true;
    for (int r = 0; r < opt.rounds; r++) {
        for (DevicePart *p : parts) {
            if (wanted(opt, p->key()) && !p->run_round(opt)) {
                setup_ok = false;
            }
        }
    }
    uart_trx_destroy();
    if (!setup_ok) {
        fprintf(stderr, "bench_device: a bus could not be set up\n");
    }

    print_header(opt);
    int failures = 0;
    for (DevicePart *p : parts) {
        p->summarise();
        if (wanted(opt, p->key())) {
            p->print_rows(opt);
        }
        failures += p->failures();
    }
    printf("\n");
    printf("Notes:\n");
    for (const DevicePart *p : parts) {
        p->print_notes(opt);
    }
    printf("- failed rounds or samples: %d (wake-ups skipped, sender not yet asleep: %d).\n",
           failures, wakeup_part->skipped());
    if (!write_json(opt, parts, failures)) {
        return 1;
    }
    printf("\nJSON: %s\n", opt.json.c_str());
    return setup_ok ? 0 : 1;
}
