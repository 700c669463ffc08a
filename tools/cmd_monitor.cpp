// vexo-serial monitor: prints every frame heard on a port.
#include <stdio.h>
#include <time.h>
#include <vexo_serial.h>

#include <vector>

#include "cli_args.h"
#include "cli_commands.h"
#include "cli_wait.h"

namespace vcli {

const char MONITOR_USAGE[] =
    "Usage: vexo-serial monitor DEVICE [--baud B] [--duration S] [--verbose]\n"
    "\n"
    "Opens the serial port DEVICE and prints every frame of the default\n"
    "table's kinds that it hears, one line each:\n"
    "\n"
    "  SECONDS KIND HEX\n"
    "\n"
    "  SECONDS  time since the monitor started, on CLOCK_MONOTONIC, in\n"
    "           seconds with microseconds (e.g. 2.048311)\n"
    "  KIND     command (55..EF, AA..DF) or reply (AA..EF, AB..DF)\n"
    "  HEX      the frame in upper-case hex\n"
    "\n"
    "Runs until SIGINT or SIGTERM, or until --duration has passed. Once the\n"
    "port is open it says so on stderr.\n"
    "\n"
    "Options:\n"
    "  --baud B          line speed, a Linux termios rate (default 115200)\n"
    "  --duration S      exit after S seconds (a positive number, fractions\n"
    "                    allowed; default: run until stopped)\n"
    "  --verbose         show the library's debug log lines on stderr\n"
    "  -h, --help        show this help\n"
    "\n"
    "Exit status: 0 when stopped, 1 when the port cannot be opened, 2 on bad\n"
    "arguments.\n";

namespace {

// Written before the port opens, read by the reader thread afterwards
// (pthread_create orders the two).
struct timespec monitor_start;
// The monitor's command table: the default table's rows with on_frame as
// their handler. Kept for the life of the process (used by reference).
std::vector<cmd_entry> monitor_rows;

const char *frame_kind(const uint8_t *frame, int32_t len) {
    uint8_t head = frame[0];
    uint8_t tail = frame[len - 1];
    if (tail == 0xEF) {
        return head == 0x55 ? "command" : head == 0xAA ? "reply" : "frame";
    }
    if (tail == 0xDF) {
        return head == 0xAA ? "command" : head == 0xAB ? "reply" : "frame";
    }
    return "frame";
}

// Runs on the library's reader thread, one frame at a time (rows are at
// most 2048 bytes long): one line, flushed, nothing else.
int32_t on_frame(uint8_t *frame, int32_t len) {
    static char hex[2 * 2048 + 1];
    if (len <= 0 || len > 2048) {
        return 0;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long us = (static_cast<long long>(now.tv_sec) - monitor_start.tv_sec) * 1000000LL +
                   (now.tv_nsec - monitor_start.tv_nsec) / 1000;
    charArrayToHexString(hex, frame, len);
    hex[2 * len] = '\0';
    printf("%lld.%06lld %s %s\n", us / 1000000, us % 1000000, frame_kind(frame, len), hex);
    fflush(stdout);
    return 0;
}

}  // namespace

int run_monitor(int argc, char **argv, int first, bool verbose) {
    static const std::vector<OptionDef> defs = {{"--baud", "B"}, {"--duration", "S"}};
    Args args;
    std::string error;
    if (!parse_args(argc, argv, first, defs, &args, &error)) {
        return usage_error("monitor", error);
    }
    if (args.help) {
        fputs(MONITOR_USAGE, stdout);
        return EXIT_OK;
    }
    long baud = 115200;
    double duration = 0.0;
    if (!option_baud(args, &baud, &error) ||
        !option_double(args, "--duration", 0.001, 31536000.0, &duration, &error)) {
        return usage_error("monitor", error);
    }
    if (args.positional.empty()) {
        return usage_error("monitor", "missing DEVICE");
    }
    if (args.positional.size() > 1) {
        return usage_error("monitor", "unexpected argument '" + args.positional[1] + "'");
    }
    const std::string &device = args.positional[0];
    if (device.empty()) {
        return usage_error("monitor", "DEVICE is empty");
    }
    set_log_verbosity(verbose || args.verbose);

    int32_t count = 0;
    cmd_entry *defaults = get_default_cmd_table(&count);
    monitor_rows.assign(defaults, defaults + (count > 0 ? count : 0));
    for (cmd_entry &row : monitor_rows) {
        row.handler = on_frame;
    }
    serial_set_cmd_table(monitor_rows.data(), static_cast<int32_t>(monitor_rows.size()));

    block_stop_signals();
    clock_gettime(CLOCK_MONOTONIC, &monitor_start);
    if (serial_open(device.c_str(), nullptr, 0, static_cast<int32_t>(baud)) != 1) {
        fprintf(stderr, "vexo-serial monitor: cannot open %s\n", device.c_str());
        return EXIT_FAILED;
    }
    fprintf(stderr, "vexo-serial monitor: listening on %s\n", device.c_str());
    wait_for_stop(duration);
    serial_close();
    return EXIT_OK;
}

}  // namespace vcli
