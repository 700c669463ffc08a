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
// A round of every part in turn, so machine noise spreads over all of
// them; then a table and the figures as JSON.
//
//   bench_device [--rounds N] [--json PATH]
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_cli.h"
#include "device_rig.h"
#include "serial_core/serial_internal.h"
#include "support/port_access.h"
#include "vexo_serial.h"

// The library's write() on the port, stamped: the binary is linked with
// --wrap=write, so every call made by the library's objects comes here.
extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);
extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    if (fd >= 0 && fd == port_access::serial_fd()) {
        int64_t zero = 0;
        vbench::g_port_write_ns.compare_exchange_strong(zero, vbench::now_ns());
    }
    return __real_write(fd, buf, n);
}

namespace vbench {

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    int64_t until = now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    while (!pred()) {
        if (now_ns() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

double us_between(int64_t from, int64_t to) {
    return static_cast<double>(to - from) / 1e3;
}

std::atomic<int> g_hung_up_lines{0};
std::atomic<int64_t> g_hung_up_ns{0};
std::atomic<int> g_stayed_busy_lines{0};
std::atomic<int64_t> g_port_write_ns{0};

bool reader_ready_and_bus_free() {
    return port_access::reader_ready() == 1 && get_bus_status() == 0;
}

Rig::Rig(bool with_station, bool open_port) : line_({1, false, 0, with_station}) {
    if (!line_.ok() || !open_port) {
        ok_ = line_.ok();
        return;
    }
    open_ = serial_open(line_.device().c_str(), nullptr, 0, 115200) == 1;
    ok_ = open_ && wait_until(reader_ready_and_bus_free, 2000);
}

void Rig::close_port() {
    if (open_) {
        serial_close();
        open_ = false;
    }
}

vsim::Bytes command(uint8_t fill) {
    return vsim::make_frame(0x55, 0xEF, fill);
}

vsim::Bytes foreign_command() {
    return vsim::make_frame(0x55, 0xEF, 0x60);
}

void Report::row(const std::string &figure, const std::string &median, const std::string &spread,
                 const char *target, const char *verdict) {
    rows += strf("%-50s %12s  %-24s %-16s %s\n", figure.c_str(), median.c_str(), spread.c_str(),
                 target, verdict);
}

const char *met(bool ok) {
    return ok ? "met" : "MISSED";
}

std::string json_summary(const Summary &s) {
    return strf("{\"n\": %zu, \"median\": %.4f, \"p99\": %.4f, \"min\": %.4f, \"max\": %.4f}", s.n,
                s.median, s.p99, s.min, s.max);
}

}  // namespace vbench

namespace {

const char HUNG_UP[] = "serial port hung up: ";
const char STAYED_BUSY[] = "uart send: bus stayed busy, nothing sent";

void device_logger(const struct __android_logger_data * /*data*/, const char *message) {
    if (message != nullptr && strncmp(message, HUNG_UP, sizeof HUNG_UP - 1) == 0) {
        int64_t zero = 0;
        vbench::g_hung_up_ns.compare_exchange_strong(zero, vbench::now_ns());
        vbench::g_hung_up_lines.fetch_add(1);
    } else if (message != nullptr && strcmp(message, STAYED_BUSY) == 0) {
        vbench::g_stayed_busy_lines.fetch_add(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 5;
    std::string json = VEXO_BENCH_OUTPUT_DIR "/device.json";
    CLI::App app{"The serial core's behaviour as a device sees it, over the virtual bus.",
                 "bench_device"};
    app.option_defaults()->always_capture_default();
    app.add_option("--rounds", rounds, "rounds, each on a fresh bus and a fresh open")
        ->check(vbench::at_least(1));
    app.add_option("--json", json, "where the figures go");
    int code = vbench::parse_command_line(app, argc, argv);
    if (code >= 0) {
        return code;
    }
    __android_log_set_logger(device_logger);

    int32_t rows = 0;
    cmd_entry *table = get_default_cmd_table(&rows);
    serial_set_cmd_table(table, rows);
    if (uart_trx_create() != 0) {
        fprintf(stderr, "bench_device: cannot create the transaction objects\n");
        return 1;
    }
    std::unique_ptr<vbench::DevicePart> parts[] = {
        vbench::make_busy_wait_part(), vbench::make_wakeup_part(), vbench::make_close_part(),
        vbench::make_gone_part()};
    // Parts in turn, each round on a fresh bus; rounds of different parts
    // interleave so machine noise is spread over all of them.
    bool setup_ok = true;
    for (int r = 0; r < rounds; r++) {
        for (auto &p : parts) {
            setup_ok = p->run_round() && setup_ok;
        }
    }
    uart_trx_destroy();
    if (!setup_ok) {
        fprintf(stderr, "bench_device: a bus could not be set up\n");
    }
    vbench::Report report;
    for (auto &p : parts) {
        p->report(report);
    }

    printf("Device behaviour over the virtual bus: pty ports, bytes passed at once, echo off,\n");
    printf("default command table, a fresh bus and open each round. %d rounds; %ld CPUs online.\n",
           rounds, sysconf(_SC_NPROCESSORS_ONLN));
    printf("Medians over the rounds (busy wait, gone) or over every sample (wake-up, close).\n\n");
    printf("%-50s %12s  %-24s %-16s %s\n", "figure", "median", "spread", "target", "");
    printf("%s\nNotes:\n%s", report.rows.c_str(), report.notes.c_str());
    printf("- failed rounds or samples: %d (wake-ups skipped, sender not yet asleep: %d).\n",
           report.failures, report.skipped);

    FILE *f = vbench::open_output("bench_device", json);
    if (f == nullptr) {
        return 1;
    }
    fprintf(f,
            "{\n  \"config\": {\"rounds\": %d, \"wakeups_per_round\": %d, \"closes_per_round\": "
            "%d, \"close_sleep_ms\": %d, \"gone_ms\": %d, \"timeout_ms\": %d, \"parts\": "
            "\"busy_wait,wakeup,close,gone\", \"echo\": false, %s},\n",
            rounds, vbench::WAKEUPS, vbench::CLOSES, vbench::CLOSE_SLEEP_MS, vbench::GONE_MS,
            vbench::TIMEOUT_MS, vbench::machine_json().c_str());
    fprintf(f, "%s  \"failures\": %d\n}\n", report.json.c_str(), report.failures);
    fclose(f);
    printf("\nJSON: %s\n", json.c_str());
    return setup_ok ? 0 : 1;
}
