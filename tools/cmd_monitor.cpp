// vexo-serial monitor: prints every frame heard on one or more ports.
#include <stdio.h>
#include <time.h>
#include <vexo_serial.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli_args.h"
#include "cli_commands.h"
#include "cli_wait.h"

namespace vcli {

const char MONITOR_USAGE[] =
    "Usage: vexo-serial monitor DEVICE [DEVICE...] [--baud B] [--duration S]\n"
    "                           [--verbose]\n"
    "\n"
    "Opens each serial port DEVICE (a port of its own for each, with its own\n"
    "reader) and prints every frame of the default table's kinds that it\n"
    "hears, one line each. With one DEVICE:\n"
    "\n"
    "  SECONDS KIND HEX\n"
    "\n"
    "With several, each line names the port that heard the frame:\n"
    "\n"
    "  SECONDS DEVICE KIND HEX\n"
    "\n"
    "  SECONDS  time since the monitor started, on CLOCK_MONOTONIC, in\n"
    "           seconds with microseconds (e.g. 2.048311)\n"
    "  DEVICE   the port's DEVICE argument, as given\n"
    "  KIND     command (55..EF, AA..DF) or reply (AA..EF, AB..DF)\n"
    "  HEX      the frame in upper-case hex\n"
    "\n"
    "Lines of all ports come in the order of their timestamps. Two DEVICEs on\n"
    "one bus both hear its frames: each such frame gives a line for each.\n"
    "Runs until SIGINT or SIGTERM, or until --duration has passed. Once every\n"
    "port is open it says so on stderr, a line a port (\"listening on\n"
    "DEVICE\"), and prints every frame heard from then on; if one cannot be\n"
    "opened, none is monitored.\n"
    "\n"
    "Options:\n"
    "  --baud B          line speed of every port, a Linux termios rate\n"
    "                    (default 115200)\n"
    "  --duration S      exit after S seconds (a positive number, fractions\n"
    "                    allowed; default: run until stopped)\n"
    "  --verbose         show the library's debug log lines on stderr\n"
    "  -h, --help        show this help\n"
    "\n"
    "Exit status: 0 when stopped, 1 when a port cannot be opened (or two\n"
    "DEVICEs name the same port), 2 on bad arguments (a DEVICE given twice\n"
    "included).\n";

namespace {

// The longest frame a row of the default table can describe.
const int32_t MAX_FRAME = 2048;

// One monitored port. label and rows are set before the port opens and
// never change while it is open; port is published (release) before the
// monitor's table is installed on it, so a handler that finds its port
// here sees a complete entry.
struct Watched {
    std::string label;
    // The monitor's command table for this port alone: the port sorts its
    // rows in place and uses them by reference until it closes.
    std::vector<cmd_entry> rows;
    std::atomic<vexo_port *> port{nullptr};
};

// Written before the first port opens, read by the reader threads
// afterwards (pthread_create orders the two).
struct timespec monitor_start;
// Sized once before the first open and never resized: handlers on the
// reader threads read it while later ports are still being opened.
std::vector<std::unique_ptr<Watched>> watched;
// Whether lines carry the port's label (several ports).
bool labelled = false;
// Taken around a line's timestamp and its printing, so lines of several
// readers come in the order of their timestamps and never interleave.
std::mutex print_lock;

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

const Watched *watched_port(const vexo_port *port) {
    for (const std::unique_ptr<Watched> &w : watched) {
        if (port != nullptr && w->port.load(std::memory_order_acquire) == port) {
            return w.get();
        }
    }
    return nullptr;
}

// Runs on the reader thread of one of the ports, one frame at a time per
// port (rows are at most MAX_FRAME bytes long): one line, flushed, nothing
// else.
int32_t on_frame(uint8_t *frame, int32_t len) {
    if (len <= 0 || len > MAX_FRAME) {
        return 0;
    }
    const Watched *w = watched_port(vexo_current_port());
    if (w == nullptr) {
        return 0;
    }
    char hex[2 * MAX_FRAME + 1];
    charArrayToHexString(hex, frame, len);
    hex[2 * len] = '\0';
    const char *kind = frame_kind(frame, len);
    std::lock_guard<std::mutex> lock(print_lock);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long us = (static_cast<long long>(now.tv_sec) - monitor_start.tv_sec) * 1000000LL +
                   (now.tv_nsec - monitor_start.tv_nsec) / 1000;
    if (labelled) {
        printf("%lld.%06lld %s %s %s\n", us / 1000000, us % 1000000, w->label.c_str(), kind, hex);
    } else {
        printf("%lld.%06lld %s %s\n", us / 1000000, us % 1000000, kind, hex);
    }
    fflush(stdout);
    return 0;
}

void close_all() {
    for (const std::unique_ptr<Watched> &w : watched) {
        vexo_port *port = w->port.load();
        if (port != nullptr) {
            vexo_port_close(port);
        }
    }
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
    const std::vector<std::string> &devices = args.positional;
    if (devices.empty()) {
        return usage_error("monitor", "missing DEVICE");
    }
    for (size_t i = 0; i < devices.size(); i++) {
        if (devices[i].empty()) {
            return usage_error("monitor", "DEVICE is empty");
        }
        for (size_t j = 0; j < i; j++) {
            if (devices[j] == devices[i]) {
                return usage_error("monitor", "DEVICE '" + devices[i] + "' given twice");
            }
        }
    }
    set_log_verbosity(verbose || args.verbose);

    int32_t count = 0;
    cmd_entry *defaults = get_default_cmd_table(&count);
    labelled = devices.size() > 1;
    watched.reserve(devices.size());
    for (const std::string &device : devices) {
        std::unique_ptr<Watched> w(new Watched());
        w->label = device;
        w->rows.assign(defaults, defaults + (count > 0 ? count : 0));
        for (cmd_entry &row : w->rows) {
            row.handler = on_frame;
        }
        watched.push_back(std::move(w));
    }

    block_stop_signals();
    clock_gettime(CLOCK_MONOTONIC, &monitor_start);
    for (size_t i = 0; i < watched.size(); i++) {
        Watched &w = *watched[i];
        vexo_port *port = vexo_port_open(w.label.c_str(), nullptr, 0, static_cast<int32_t>(baud));
        if (port == nullptr) {
            fprintf(stderr, "vexo-serial monitor: cannot open %s\n", w.label.c_str());
            close_all();
            return EXIT_FAILED;
        }
        // Two names of one device (a link, say) give the open port again:
        // its frames would be printed under one of them only.
        for (size_t j = 0; j < i; j++) {
            if (watched[j]->port.load() == port) {
                fprintf(stderr, "vexo-serial monitor: %s is the same port as %s\n", w.label.c_str(),
                        watched[j]->label.c_str());
                vexo_port_close(port);
                close_all();
                return EXIT_FAILED;
            }
        }
        w.port.store(port, std::memory_order_release);
        vexo_port_set_cmd_table(port, w.rows.data(), static_cast<int32_t>(w.rows.size()));
    }
    for (const std::unique_ptr<Watched> &w : watched) {
        fprintf(stderr, "vexo-serial monitor: listening on %s\n", w->label.c_str());
    }
    wait_for_stop(duration);
    close_all();
    return EXIT_OK;
}

}  // namespace vcli
