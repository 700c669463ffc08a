// vexo-serial replay: a capture played back on a serial port, as the
// station it recorded (each command answered with the reply recorded
// after the same command, after the recorded delay) or as the master (the
// recorded commands sent with their recorded spacing, every reply that
// differs from the recording reported).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <vexo_serial.h>

#include <CLI/CLI.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture_file.h"
#include "cli_args.h"
#include "cli_commands.h"
#include "cli_direction.h"
#include "cli_wait.h"
#include "replay_plan.h"

namespace vcli {

// Reads a capture, turns one port's records into a list of exchanges and plays one side of them on
// a real port. run_replay builds that plan and picks the side. As the station, on_command runs on
// the reader thread, queues each reply with its due time and wakes the main loop, where send_due
// writes it; station_lock guards what the two share. As the master, a single loop sends the
// commands on schedule and compares each reply. The stop signals are blocked before the port opens
// in both cases.
const char REPLAY_USAGE[] =
    "Usage: vexo-serial replay FILE DEVICE (--station | --master) [--speed X]\n"
    "                          [--port N] [--baud B] [--timeout MS] [--capture OUT]\n"
    "                          [--gpio N | --pin-path PATH | --gpiochip DEV --line N |\n"
    "                           --rs485 | --rts] [--level L] [--delay-before US]\n"
    "                          [--delay-after US] [--duration S] [--verbose]\n"
    "\n"
    "Plays the capture FILE (of vexo_port_capture_start, SerialCapture or\n"
    "monitor --pcap) back on the serial port DEVICE, e.g. a port of vexo-serial\n"
    "bus that an app, or its firmware's station, uses:\n"
    "\n"
    "  --station  as the station that answered in the recording: each command\n"
    "             frame heard is answered with the reply recorded after the\n"
    "             same command (the n-th time a command comes, the reply to its\n"
    "             n-th recording, round again after the last), after the delay\n"
    "             recorded between them; a command whose recording got no reply\n"
    "             gets none. Runs until SIGINT or SIGTERM, or --duration.\n"
    "  --master   as the master of the recording: sends its commands with the\n"
    "             spacing recorded between them, waits up to --timeout for each\n"
    "             reply, and prints a line for every reply that differs from the\n"
    "             recorded one (below). Ends after the last command.\n"
    "\n"
    "The recording's exchanges are read from the records of one port: a\n"
    "command (heard, or sent by the port: its echo counts once) and the reply\n"
    "heard after it, before the next command; replies nobody asked for and\n"
    "the frames waiting at the start are left out.\n"
    "\n"
    "Options:\n"
    "  --speed X         timing scaled by X, 0.01 to 100 (2: twice as fast;\n"
    "                    default 1)\n"
    "  --port N          the port of the capture's records to play (default: the\n"
    "                    port of its first command)\n"
    "  --baud B          line speed, a Linux termios rate (default 115200)\n"
    "  --timeout MS      --master: the wait for each reply, 1 to 3600000\n"
    "                    (default 500)\n"
    "  --capture OUT     record this run's own traffic into the capture OUT\n"
    "                    (vexo_port_capture_start), to hold against FILE\n" DIRECTION_USAGE
    "  --duration S      --station: exit after S seconds\n"
    "  --verbose         show the library's debug log lines on stderr\n"
    "  -h, --help        show this help\n"
    "\n"
    "A line of --master for a reply that differs, on stdout:\n"
    "\n"
    "  SECONDS differs: command HEX: heard HEX|nothing, recorded HEX|nothing\n"
    "\n"
    "  SECONDS  since the first command was sent\n"
    "\n"
    "At the end a summary goes to stderr. A FILE that is not such a capture\n"
    "(another link type, a record cut short, a version it does not know) is\n"
    "refused with a message saying what and where.\n"
    "\n"
    "Exit status: 0 done (--master: every reply as recorded), 1 a reply\n"
    "differed, FILE could not be read or DEVICE opened, 2 bad arguments.\n";

namespace {

// Two characters a byte, plus one for the terminator in the buffer: 14 bytes need 29 and give a
// string of 28.
std::string hex_of(const std::vector<uint8_t> &bytes) {
    std::string out(2 * bytes.size(), '\0');
    std::vector<char> buf(2 * bytes.size() + 1);
    charArrayToHexString(buf.data(), bytes.data(), static_cast<int32_t>(bytes.size()));
    out.assign(buf.data(), 2 * bytes.size());
    return out;
}

// --- the station --------------------------------------------------------

struct Due {
    // Absolute time on monotonic_seconds' clock, so it can be compared with now and handed to
    // run_until_stopped as it is.
    double at;
    std::vector<uint8_t> bytes;
};

// What the handler (on the library's reader thread) shares with the main
// loop, under station_lock.
std::mutex station_lock;
// Borrowed, not owned: it points at the StationAnswers in run_replay's frame and is set before the
// port opens, as on_command uses it without a check for null.
StationAnswers *answers = nullptr;
std::deque<Due> due;
// Set by --speed while parsing, before any reader thread runs, and only read after that. Recorded
// times are divided by it: a delay of 0.050 s at speed 2 becomes 0.025 s.
double speed = 1.0;
// Counts answers when they are queued, not when they are written.
int answered = 0;
// Commands that are in the recording but got no reply there.
int silent = 0;
int unknown = 0;
// Read end first. Both ends are non-blocking, so the handler cannot be held up by a full pipe.
int wake_pipe[2] = {-1, -1};

// Only queues the answer. Waiting out the delay here would hold up the reader thread, which has to
// go on hearing commands.
int32_t on_command(uint8_t *frame, int32_t len) {
    std::vector<uint8_t> cmd(frame, frame + len);
    // Taken before the lock, so time spent waiting for it does not add to the reply's delay.
    double now = monotonic_seconds();
    const Exchange *e = nullptr;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(station_lock);
        // Moves the plan on to the next recording of this command, hence the lock. known tells a
        // command recorded without a reply from one that is not in the recording.
        e = answers->next(cmd, &known);
        if (e != nullptr && e->answered) {
            // The reply is copied, so the queue does not depend on what e points to once the lock
            // is released.
            due.push_back({now + e->delay / speed, e->reply});
            answered++;
        } else if (known) {
            silent++;
        } else {
            unknown++;
        }
    }
    if (!known) {
        fprintf(stderr, "vexo-serial replay: no recording of command %s\n", hex_of(cmd).c_str());
    }
    // Wakes run_until_stopped, which then asks send_due for the new earliest time. A failed write
    // to a full pipe does no harm: the bytes already in it keep the read end readable.
    char one = 1;
    (void)!write(wake_pipe[1], &one, 1);
    return 0;
}

// Only the two command kinds, so replies are not taken for commands to answer. Columns are head,
// tail, length and handler.
cmd_entry station_rows[] = {
    {0x55, 0xEF, 14, on_command},
    {0xAA, 0xDF, 14, on_command},
};

// Writes the answers that are due; the time of the next one, or 0. Answers
// stay in order of their due time as they came in order of the commands
// (each command's delay may differ: the earliest is looked for).
double send_due(vexo_port *port) {
    for (;;) {
        std::vector<uint8_t> bytes;
        // Read afresh on each round, so an answer that falls due during a write goes out before
        // the function returns.
        double now = monotonic_seconds();
        {
            std::lock_guard<std::mutex> lock(station_lock);
            if (due.empty()) {
                return 0;
            }
            size_t first = 0;
            for (size_t i = 1; i < due.size(); i++) {
                // Strictly earlier, so of two answers due at the same time the one queued first
                // goes first.
                if (due[i].at < due[first].at) {
                    first = i;
                }
            }
            // With answers due at 10.30 and 10.10 and now at 10.05 this returns 10.10. Called
            // again at that time, it writes that answer, goes round and returns 10.30.
            if (due[first].at > now) {
                return due[first].at;
            }
            bytes = due[first].bytes;
            // Taken out of the queue before the write, so a failed write is reported and not tried
            // again. The write itself runs without the lock, which leaves the handler free to
            // queue more meanwhile.
            due.erase(due.begin() + static_cast<long>(first));
        }
        if (vexo_port_write(port, bytes.data(), static_cast<int32_t>(bytes.size())) !=
            static_cast<int32_t>(bytes.size())) {
            fprintf(stderr, "vexo-serial replay: a write failed\n");
        }
    }
}

// The port a replay runs on, capturing into capture_path when given; null
// (said on stderr) when it cannot be had.
vexo_port *open_replay_port(const vexo_port_options &options, const std::string &device,
                            const std::string &capture_path) {
    vexo_port *port = vexo_port_open_options(device.c_str(), &options);
    if (port == nullptr) {
        fprintf(stderr, "vexo-serial replay: cannot open %s\n", device.c_str());
        return nullptr;
    }
    // A run asked to capture does not go on without its capture: the port is closed again. On
    // success the caller owns the port and closes it.
    if (!capture_path.empty() && vexo_port_capture_start(port, capture_path.c_str()) != 0) {
        fprintf(stderr, "vexo-serial replay: cannot capture into %s\n", capture_path.c_str());
        vexo_port_close(port);
        return nullptr;
    }
    return port;
}

// options is a copy, so putting in the station's table leaves the caller's untouched.
int run_as_station(vexo_port_options options, const std::string &device, double duration,
                   StationAnswers *plan, const std::string &capture_path) {
    int sig_fd = stop_signal_fd();
    if (sig_fd < 0 || pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "vexo-serial replay: %s\n", strerror(errno));
        return EXIT_FAILED;
    }
    // Set before the port opens, because the first command may come as soon as its reader runs.
    answers = plan;
    options.table = station_rows;
    options.table_rows = 2;
    vexo_port *port = open_replay_port(options, device, capture_path);
    if (port == nullptr) {
        return EXIT_FAILED;
    }
    fprintf(stderr, "vexo-serial replay: answering on %s as the recorded station\n",
            device.c_str());
    run_until_stopped(duration, sig_fd, wake_pipe[0], [port] { return send_due(port); });
    // Closed before returning, since on_command uses the plan, which ends with the caller's block.
    vexo_port_close(port);
    close(sig_fd);
    // The counters are written by the handler under this lock, so they are read under it too.
    std::lock_guard<std::mutex> lock(station_lock);
    fprintf(stderr,
            "vexo-serial replay: %d commands answered as recorded, %d left unanswered as "
            "recorded, %d not in the recording\n",
            answered, silent, unknown);
    return EXIT_OK;
}

// --- the master ---------------------------------------------------------

int run_as_master(vexo_port_options options, const std::string &device,
                  const std::vector<Exchange> &plan, long timeout_ms,
                  const std::string &capture_path) {
    vexo_port *port = open_replay_port(options, device, capture_path);
    if (port == nullptr) {
        return EXIT_FAILED;
    }
    const double start = monotonic_seconds();
    int sent = 0;
    int differ = 0;
    bool stopped = false;
    for (const Exchange &e : plan) {
        // Each send time is measured from the start, so a slow reply does not shift all later
        // ones. Commands recorded at 12.0 and 12.5 go out 0 and 0.25 s after the start at speed 2.
        // A negative result means late: the command is sent at once. front() needs a plan that is
        // not empty, which run_replay ensures.
        double left = start + (e.at - plan.front().at) / speed - monotonic_seconds();
        if (left > 0 && wait_for_stop(left) != 0) {
            stopped = true;
            break;
        }
        // Where no reply was recorded there is still room for a 14-byte frame, so that an
        // unexpected one is noticed. The buffer has at least one byte.
        size_t size = e.answered ? e.reply.size() : 14;
        std::vector<uint8_t> reply(size > 0 ? size : 1, 0);
        int32_t r = vexo_port_transact(
            port, e.command.data(), static_cast<int32_t>(e.command.size()), reply.data(),
            static_cast<int32_t>(reply.size()), 0, static_cast<int32_t>(timeout_ms));
        sent++;
        // Any other result counts as nothing heard.
        bool heard = r == UART_REPLY;
        // Agreement is either silence in both, or a reply in both with equal bytes.
        if (heard == e.answered && (!heard || reply == e.reply)) {
            continue;
        }
        differ++;
        // Measured when the difference is found, thus after the wait for the reply. 1.5 s becomes
        // 1500000 and prints as 1.500000.
        double us = (monotonic_seconds() - start) * 1e6;
        long long t = static_cast<long long>(us);
        printf("%lld.%06lld differs: command %s: heard %s, recorded %s\n", t / 1000000, t % 1000000,
               hex_of(e.command).c_str(), heard ? hex_of(reply).c_str() : "nothing",
               e.answered ? hex_of(e.reply).c_str() : "nothing");
        fflush(stdout);
    }
    vexo_port_close(port);
    fprintf(stderr, "vexo-serial replay: %d commands sent, %d replies as recorded, %d differ%s\n",
            sent, sent - differ, differ, stopped ? " (stopped)" : "");
    // A run stopped early without a difference also ends with EXIT_OK.
    return differ == 0 ? EXIT_OK : EXIT_FAILED;
}

// The command line: the options and arguments CLI11 fills, each value
// checked by its validators.
struct ReplayArgs {
    std::string file;
    std::string device;
    long baud = 115200;
    // -1 means not given, as the option accepts only 0 and up; run_replay then takes the port of
    // the first command.
    long port_index = -1;
    long timeout_ms = 500;
    double duration = 0.0;
    bool as_station = false;
    bool as_master = false;
    std::string capture_path;
    DirectionOptions direction;
};

void declare_options(CLI::App *app, ReplayArgs *a) {
    app->add_option("FILE", a->file, "the capture")->required();
    app->add_option("DEVICE", a->device, "the serial port")->required()->check(device_path());
    add_baud(app, &a->baud);
    // Goes into the shared speed, which on_command and run_as_master both read.
    add_number(app, "--speed", "X", 0.01, 100.0, &speed);
    add_whole_number(app, "--port", "N", 0, 65534, &a->port_index);
    add_whole_number(app, "--timeout", "MS", 1, 3600000, &a->timeout_ms);
    add_number(app, "--duration", "S", 0.001, 31536000.0, &a->duration);
    add_text(app, "--capture", "OUT", &a->capture_path);
    add_flag(app, "--station", &a->as_station);
    add_flag(app, "--master", &a->as_master);
    a->direction.declare(app);
}

// The checks between the options, once app is parsed: "" when they hold,
// or the usage error.
std::string check_options(const CLI::App &app, ReplayArgs *a, Direction *direction) {
    std::string error;
    if (!a->direction.read(app, direction, &error)) {
        return error;
    }
    // Equal flags mean neither or both were given.
    if (a->as_station == a->as_master) {
        return "give one of --station and --master";
    }
    if (a->as_master && given(app, "--duration")) {
        return "--duration is for --station";
    }
    if (a->as_station && given(app, "--timeout")) {
        return "--timeout is for --master";
    }
    return "";
}

int run_replay(const CLI::App &app, ReplayArgs *a, bool verbose) {
    Direction direction;
    std::string error = check_options(app, a, &direction);
    if (!error.empty()) {
        return usage_error("replay", error);
    }
    set_log_verbosity(verbose);
    const long port_index = a->port_index;

    std::vector<CaptureRecord> records;
    if (!read_capture(a->file, &records, &error)) {
        fprintf(stderr, "vexo-serial replay: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    // A negative port, when no command is found, leads to an empty plan and so to the message
    // below.
    int port = port_index >= 0 ? static_cast<int>(port_index) : first_command_port(records);
    std::vector<Exchange> plan = port >= 0 ? exchanges_of(records, port) : std::vector<Exchange>();
    if (plan.empty()) {
        fprintf(stderr, "vexo-serial replay: %s: no command%s to play\n", a->file.c_str(),
                port_index >= 0 ? (" of port " + std::to_string(port_index)).c_str() : "");
        return EXIT_FAILED;
    }
    int answered_count = 0;
    for (const Exchange &e : plan) {
        answered_count += e.answered ? 1 : 0;
    }
    fprintf(stderr, "vexo-serial replay: %s: port %d, %zu commands, %d of them answered\n",
            a->file.c_str(), port, plan.size(), answered_count);

    // Before either mode opens its port, so the reader thread inherits the mask and the signal is
    // left for the wait.
    block_stop_signals();
    vexo_port_options options = port_options(direction, a->baud);
    if (a->as_station) {
        // Lives until run_as_station has returned, which covers the whole time the port is open.
        StationAnswers station(plan);
        return run_as_station(options, a->device, a->duration, &station, a->capture_path);
    }
    return run_as_master(options, a->device, plan, a->timeout_ms, a->capture_path);
}

}  // namespace

Command add_replay(CLI::App *top, bool *verbose) {
    return command_with(add_command(top, "replay", REPLAY_USAGE, verbose), declare_options,
                        run_replay);
}

}  // namespace vcli
