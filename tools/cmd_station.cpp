// vexo-serial station: a station on an existing tty (a second USB adapter
// on a desk, the host side of a virtual machine's UART) that answers every
// command frame, as the virtual bus's station does on its ports.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <vexo_serial.h>

#include <CLI/CLI.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli_args.h"
#include "cli_commands.h"
#include "cli_direction.h"
#include "cli_wait.h"
#include "sim/station.h"

namespace vcli {

const char STATION_USAGE[] =
    "Usage: vexo-serial station DEVICE [--baud B] [--line FORMAT] [--echo]\n"
    "                           [--reply-delay MS]\n"
    "                           [--gpio N | --pin-path PATH | --gpiochip DEV --line N |\n"
    "                            --rs485 | --rts] [--level L] [--delay-before US]\n"
    "                           [--delay-after US] [--duration S] [--verbose]\n"
    "\n"
    "Answers every command frame heard on the serial port DEVICE with its\n"
    "reply: the same bytes with the reply head (55..EF is answered by AA..EF,\n"
    "AA..DF by AB..DF). Other bytes are ignored. Runs until SIGINT or SIGTERM,\n"
    "or until --duration has passed, then prints how many commands it\n"
    "answered on stderr and exits 0.\n"
    "\n"
    "Arguments:\n"
    "  DEVICE            the serial port the station sits on, e.g. a second\n"
    "                    USB adapter wired to the bus\n"
    "\n"
    "Options:\n"
    "  --baud B          line speed, one of the termios rates (default\n"
    "                    115200); a rate the port does not take is an error\n" LINE_FORMAT_USAGE
    "  --echo            send each command back before its reply, as an\n"
    "                    RS-485 line returns a sender's own frame (for a\n"
    "                    point-to-point line and send --sync)\n"
    "  --reply-delay MS  answer MS milliseconds after the command, 0 to 60000\n"
    "                    (default 0)\n" DIRECTION_USAGE
    "  --duration S      exit after S seconds (default: run until stopped)\n"
    "  --verbose         show the library's debug log lines on stderr\n"
    "  -h, --help        show this help\n"
    "\n"
    "Exit status: 0 when stopped, 1 when DEVICE cannot be opened or\n"
    "configured, 2 on bad arguments.\n";

namespace {

struct Due {
    double at;
    vsim::Bytes bytes;
};

// The station's port (written before its reader starts).
vexo_port *station_port = nullptr;

// What the handler (on the library's reader thread) hands the main loop:
// answers with their due times, and a pipe that wakes the loop.
std::mutex due_lock;
std::deque<Due> due;
int wake_pipe[2] = {-1, -1};
bool echo_commands = false;
double reply_delay_s = 0.0;
int heard = 0;

// Handler of the command rows: queues the echo (when asked for) and the
// reply. The frame is valid only during the call: it is copied.
int32_t on_command(uint8_t *frame, int32_t len) {
    vsim::Bytes cmd(frame, frame + len);
    if (!vsim::is_command(cmd)) {
        return 0;
    }
    double now = monotonic_seconds();
    {
        std::lock_guard<std::mutex> lock(due_lock);
        if (echo_commands) {
            due.push_back({now, cmd});
        }
        due.push_back({now + reply_delay_s, vsim::reply_to(cmd)});
        heard++;
    }
    char one = 1;
    (void)!write(wake_pipe[1], &one, 1);
    return 0;
}

// The commands of the default table (replies are the station's own).
cmd_entry station_rows[] = {
    {0x55, 0xEF, 14, on_command},
    {0xAA, 0xDF, 14, on_command},
};

// Writes the answers that are due; the time of the next one, or 0.
double send_due(void) {
    for (;;) {
        vsim::Bytes bytes;
        double now = monotonic_seconds();
        {
            std::lock_guard<std::mutex> lock(due_lock);
            if (due.empty()) {
                return 0;
            }
            if (due.front().at > now) {
                return due.front().at;
            }
            bytes = due.front().bytes;
            due.pop_front();
        }
        if (vexo_port_write(station_port, bytes.data(), static_cast<int32_t>(bytes.size())) !=
            static_cast<int32_t>(bytes.size())) {
            fprintf(stderr, "vexo-serial station: a write failed\n");
        }
    }
}

// The command line, as read and checked.
struct StationOptions {
    std::string device;
    long baud = 115200;
    long reply_delay = 0;
    double duration = 0.0;
    bool echo = false;
    Direction direction;
};

// The command line: the options and arguments CLI11 fills, each value
// checked by its validators.
struct StationArgs {
    StationOptions o;
    DirectionOptions direction;
};

void declare_options(CLI::App *app, StationArgs *a) {
    StationOptions *o = &a->o;
    app->add_option("DEVICE", o->device, "the serial port")->required()->check(device_path());
    add_whole_number(app, "--baud", "B", 1, 4000000, &o->baud);
    add_whole_number(app, "--reply-delay", "MS", 0, 60000, &o->reply_delay);
    add_number(app, "--duration", "S", 0.001, 31536000.0, &o->duration);
    add_flag(app, "--echo", &o->echo);
    a->direction.declare(app);
}

int run_station(const CLI::App &app, StationArgs *a, bool verbose) {
    std::string error;
    if (!a->direction.read(app, &a->o.direction, &error)) {
        return usage_error("station", error);
    }
    set_log_verbosity(verbose);
    const StationOptions &o = a->o;
    echo_commands = o.echo;
    reply_delay_s = static_cast<double>(o.reply_delay) / 1000.0;

    // Before the library's reader starts: it inherits the blocked signals.
    int sig_fd = stop_signal_fd();
    if (sig_fd < 0 || pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "vexo-serial station: %s\n", strerror(errno));
        return EXIT_FAILED;
    }
    vexo_port_options options = port_options(o.direction, o.baud);
    // Installed before the reader scans a byte: a command already waiting
    // in the device is answered too.
    options.table = station_rows;
    options.table_rows = 2;
    station_port = vexo_port_open_options(o.device.c_str(), &options);
    if (station_port == nullptr) {
        fprintf(stderr, "vexo-serial station: cannot open %s%s\n", o.device.c_str(),
                describe_direction(o.direction).c_str());
        return EXIT_FAILED;
    }
    fprintf(stderr, "vexo-serial station: answering on %s\n", o.device.c_str());
    run_until_stopped(o.duration, sig_fd, wake_pipe[0], [] { return send_due(); });
    vexo_port_close(station_port);
    close(sig_fd);
    std::lock_guard<std::mutex> lock(due_lock);
    fprintf(stderr, "vexo-serial station: %d commands answered\n", heard);
    return EXIT_OK;
}

}  // namespace

Command add_station(CLI::App *top, bool *verbose) {
    return command_with(add_command(top, "station", STATION_USAGE, verbose), declare_options,
                        run_station);
}

}  // namespace vcli
