// vexo-serial monitor: prints every frame heard on one or more ports;
// optionally their counters now and then, and a timeline picture at the end.
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <vexo_serial.h>

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture_file.h"
#include "cli_args.h"
#include "cli_commands.h"
#include "cli_direction.h"
#include "cli_wait.h"
#include "monitor_raw.h"
#include "output_file.h"
#include "raw_tty.h"
#include "stats_line.h"
#include "timeline.h"
#include "timeline_sampler.h"
#include "timeline_svg.h"

namespace vcli {

const char MONITOR_USAGE[] =
    "Usage: vexo-serial monitor DEVICE [DEVICE...] [--baud B] [--line FORMAT]\n"
    "                           [--duration S]\n"
    "                           [--stats SECONDS [--stats-format F]]\n"
    "                           [--timeline FILE] [--pcap FILE] [--reopen] [--flush]\n"
    "                           [--raw] [--json]\n"
    "                           [--gpio N | --pin-path PATH | --gpiochip DEV --line N |\n"
    "                            --rs485 | --rts] [--level L] [--delay-before US]\n"
    "                           [--delay-after US] [--verbose]\n"
    "\n"
    "Opens each serial port DEVICE (a port of its own for each, with its own\n"
    "reader) and prints every frame of the default table's kinds that it\n"
    "hears, one line each. With one DEVICE:\n"
    "\n"
    "  SECONDS KIND HEX [waiting-at-start]\n"
    "\n"
    "With several, each line names the port that heard the frame:\n"
    "\n"
    "  SECONDS DEVICE KIND HEX [waiting-at-start]\n"
    "\n"
    "  SECONDS  time since the monitor started, on CLOCK_MONOTONIC, in\n"
    "           seconds with microseconds (e.g. 2.048311)\n"
    "  DEVICE   the port's DEVICE argument, as given\n"
    "  KIND     command (55..EF, AA..DF) or reply (AA..EF, AB..DF)\n"
    "  HEX      the frame in upper-case hex\n"
    "  waiting-at-start\n"
    "           the frame was in the device's input before the monitor\n"
    "           started (left from earlier traffic; --flush drops such bytes)\n"
    "\n"
    "Lines of all ports come in the order of their timestamps. Two DEVICEs on\n"
    "one bus both hear its frames: each such frame gives a line for each.\n"
    "Runs until SIGINT or SIGTERM, or until --duration has passed. Once every\n"
    "port is open it says so on stderr, a line a port (\"listening on\n"
    "DEVICE\"), and prints every frame heard from then on, after those of the\n"
    "bytes that were waiting in its input (stderr says how many there were);\n"
    "if one cannot be opened, none is monitored.\n"
    "\n"
    "Options:\n"
    "  --baud B          line speed of every port, a Linux termios rate\n"
    "                    (default 115200)\n" LINE_FORMAT_USAGE
    "  direction control, so the transceiver listens (a pin names one DEVICE\n"
    "  only; --rs485 and --rts apply to every DEVICE):\n" DIRECTION_USAGE
    "  --duration S      exit after S seconds (a positive number, fractions\n"
    "                    allowed; default: run until stopped)\n"
    "  --stats SECONDS   every SECONDS (0.01 to 86400, fractions allowed) and\n"
    "                    once more when it stops, print each port's counters\n"
    "                    on stdout, a line a port (below)\n"
    "  --stats-format F  line (default: the line below), text (the same as a\n"
    "                    block of \"key value\" lines) or json (one object a\n"
    "                    line; n/a as null)\n"
    "  --reopen          open a DEVICE that went away again once it is back\n"
    "                    (not with --timeline)\n"
    "  --flush           drop the bytes waiting in each DEVICE's input when the\n"
    "                    monitor starts, before its port reads any\n"
    "  --raw             print every byte as it comes, a line a read, with the\n"
    "                    frames and the discarded bytes marked (below); not\n"
    "                    with --stats, --timeline, --reopen or a direction\n"
    "                    control (--pcap is fine)\n"
    "  --json            stdout in JSON only, one object a line: the frames,\n"
    "                    the counter lines and --raw's reads alike (below;\n"
    "                    not with --stats-format)\n"
    "  --timeline FILE   when it stops, write an SVG picture of the bus over\n"
    "                    time to FILE (below); FILE is opened first, and one\n"
    "                    that cannot be written ends the monitor with exit 1\n"
    "  --pcap FILE       record every frame heard (with its kind, its row of the\n"
    "                    table and waiting-at-start), each change of a port's bus\n"
    "                    flag and a device going away into FILE, a pcap capture\n"
    "                    of the library's own records (link type DLT_USER0, time\n"
    "                    in nanoseconds; docs/capture.md), each record naming\n"
    "                    the DEVICE by its place on the command line from 0;\n"
    "                    with --raw also the bytes discarded. Wireshark reads it\n"
    "                    with the library's dissector; vexo-serial replay plays\n"
    "                    it back. FILE is opened first, and one that cannot be\n"
    "                    written ends the monitor with exit 1\n"
    "  --verbose         show the library's debug log lines on stderr\n"
    "  -h, --help        show this help\n"
    "\n"
    "With --stats, --timeline or --pcap every frame also goes through the library's\n"
    "own frame handler, so each port counts commands and replies and keeps its\n"
    "bus flag as a sender's port does (--verbose then shows its BUS_CMD and\n"
    "BUS_RECV lines too). A counter line of --stats:\n"
    "\n" STATS_LINE_USAGE
    "\n"
    "With --raw the monitor reads each DEVICE itself instead of opening a port\n"
    "of the library on it (it takes the device's lock as a port does, sets the\n"
    "line raw at --baud and --line, drives no direction control) and prints a\n"
    "line for each read:\n"
    "\n"
    "  SECONDS [DEVICE] raw [waiting-at-start] HH HH .. [MARK] HH ..\n"
    "\n"
    "  HH       a byte read, in upper-case hex, in the order heard\n"
    "  MARK     what the bytes just before it are, those no earlier mark\n"
    "           stands for, as a port with the default table cuts them:\n"
    "           [command 55..EF], [reply AB..DF] and the like: a frame of\n"
    "           14 bytes, its head and tail (its first bytes are on an\n"
    "           earlier line when it came in two reads);\n"
    "           [discarded N]: N bytes that start no frame\n"
    "  waiting-at-start\n"
    "           the bytes were in the device's input before the monitor\n"
    "           started (--flush drops them)\n"
    "\n"
    "Bytes after a line's last mark wait for the rest of a frame; a mark on a\n"
    "later line stands for them (a line that starts with a mark: for bytes of\n"
    "the lines before). When the monitor stops, bytes still waiting get a last\n"
    "line with their [discarded N]. A wrong --baud or a foreign protocol shows\n"
    "as bytes discarded.\n"
    "\n"
    "With --json each line of stdout is one JSON object whose \"type\" says\n"
    "what it is: a frame\n"
    "\n"
    "  {\"type\":\"frame\",\"seconds\":2.048311,\"device\":\"/dev/pts/4\",\n"
    "   \"kind\":\"command\",\"hex\":\"55010133..3CEF\",\"waiting_at_start\":false}\n"
    "\n"
    "(kind command, reply or frame; device also with one DEVICE), a counter\n"
    "line (\"type\":\"stats\", then the members of --stats-format json), or\n"
    "with --raw a read\n"
    "\n"
    "  {\"type\":\"raw\",\"seconds\":0.502861,\"device\":\"/dev/pts/4\",\n"
    "   \"waiting_at_start\":false,\"hex\":\"550101..3CEF7F\",\"marks\":[\n"
    "   {\"after\":14,\"kind\":\"command\",\"head\":\"55\",\"tail\":\"EF\",\"length\":14},\n"
    "   {\"after\":15,\"kind\":\"discarded\",\"length\":1}]}\n"
    "\n"
    "where each mark stands after that many of the read's bytes (0: it stands\n"
    "for bytes of earlier reads alone). stderr stays as without --json.\n"
    "\n"
    "The --timeline picture has, per port, a band of the bus flag (busy,\n"
    "free), its silent stretches (labelled with their length where there is\n"
    "room) and a lane each for commands, replies, other frames and discarded\n"
    "bytes, over a time axis in seconds since the monitor started. Marks\n"
    "closer than about two pixels merge into one that counts them all (its\n"
    "tooltip says how many); those of bytes that were waiting at the start\n"
    "are grey (\"waiting at start\"). The bus flag shows from when the port's\n"
    "reader runs. A browser opens it.\n"
    "\n"
    "A port whose device goes away (an adapter unplugged, a tty hung up) ends\n"
    "the monitor: it says which, prints its counters (with --stats) and its\n"
    "timeline (with --timeline) as at any stop, and exits 3. With --reopen it\n"
    "goes on instead, says so once, and opens the DEVICE again as soon as it\n"
    "is back (its path is looked for every 0.2 s; a path that is there but\n"
    "cannot be opened is tried again at growing intervals, up to 5 s), and\n"
    "says that once too; the counters then count from the reopen.\n"
    "\n"
    "Exit status: 0 when stopped, 1 when a port cannot be opened (or two\n"
    "DEVICEs name the same port) or the timeline or the capture cannot be\n"
    "written, 2 on bad arguments (a DEVICE given twice included), 3 when a\n"
    "device went away.\n";

namespace {

// The longest frame a row of the default table can describe.
const int32_t MAX_FRAME = 2048;

// One monitored port. label, index, rows and waiting are set before the
// port opens and never change while it is open (its reader thread starts
// after them); the port opens with rows installed, so its handler finds
// the entry by its rows before the open has returned the handle.
struct Watched {
    std::string label;
    int index = 0;  // its place among the DEVICEs, and in the timeline
    // The monitor's command table for this port alone: the port sorts its
    // rows in place and uses them by reference until it closes.
    std::vector<cmd_entry> rows;
    std::atomic<vexo_port *> port{nullptr};
    // The bytes that were waiting in the device's input when the monitor
    // started (0 with --flush, after a reopen, or when they could not be
    // counted): the port's reader scans them first.
    uint64_t waiting = 0;
    // The reader thread's own: bytes of the frames handed over since the
    // open, and whether they have passed the waiting ones.
    uint64_t frame_bytes = 0;
    bool past_waiting = false;
    // Of the waiting bytes, those the frames that began among them took
    // (written by the reader thread, read by the timeline's sampler).
    std::atomic<uint64_t> waiting_in_frames{0};
    // --pcap: the bus flag last recorded (-1: none yet), by the reader
    // thread after a frame and by the main loop's look every 0.1 s.
    std::atomic<int> recorded_flag{-1};
    // --reopen, while the device is away (the main thread's): when its
    // path, there again, is next tried, the pause after a failed try, and
    // whether the monitor has said it cannot be opened.
    double next_open = 0;
    double retry_s = 0;
    bool said_unopenable = false;
};

// Written before the first port opens, read by the reader threads
// afterwards (pthread_create orders the two).
struct timespec monitor_start;
// Sized once before the first open and never resized: handlers on the
// reader threads read it while later ports are still being opened.
std::vector<std::unique_ptr<Watched>> watched;
// Whether lines carry the port's label (several ports).
bool labelled = false;
// --json: stdout carries JSON objects only.
bool json_output = false;
// --stats or --timeline: frames also go through the library's handler, so
// the port counts them and keeps its bus flag.
bool bus_handler = false;
// --timeline: where the handlers record their frames (null otherwise).
Timeline *recording = nullptr;
// --pcap: where the handlers and the main loop record (null otherwise).
CaptureWriter *capture_out = nullptr;
// Taken around a line's timestamp and its printing, so lines of several
// readers come in the order of their timestamps and never interleave.
std::mutex print_lock;

// The lane of a frame: its kind by the default table's rules.
Lane frame_lane(const uint8_t *frame, int32_t len) {
    switch (vexo_frame_kind(frame, len)) {
        case VEXO_FRAME_COMMAND:
            return Lane::command;
        case VEXO_FRAME_REPLY:
            return Lane::reply;
        default:
            return Lane::other;
    }
}

const char *lane_kind(Lane lane) {
    return lane == Lane::command ? "command" : lane == Lane::reply ? "reply" : "frame";
}

uint8_t lane_capture_kind(Lane lane) {
    return lane == Lane::command ? VEXO_CAPTURE_COMMAND
           : lane == Lane::reply ? VEXO_CAPTURE_REPLY
                                 : VEXO_CAPTURE_FRAME;
}

// --pcap: the port's bus flag, when it changed since the last record.
void record_bus_flag(Watched *w, vexo_port *port) {
    int flag = vexo_port_bus_status(port);
    if (w->recorded_flag.exchange(flag) != flag) {
        uint8_t value = static_cast<uint8_t>(flag);
        capture_out->record(static_cast<uint16_t>(w->index), VEXO_CAPTURE_BUS, 0,
                            VEXO_CAPTURE_NO_ROW, &value, 1);
    }
}

// --pcap: a frame, with its row of the port's table (the monitor's rows,
// which the port has sorted in place).
void record_frame(Watched *w, Lane lane, bool waiting, const uint8_t *frame, int32_t len) {
    int32_t row =
        vexo_match_frame(w->rows.data(), static_cast<int32_t>(w->rows.size()), frame, len);
    capture_out->record(static_cast<uint16_t>(w->index), lane_capture_kind(lane),
                        waiting ? VEXO_CAPTURE_WAITING : 0,
                        row >= 0 ? static_cast<uint16_t>(row) : VEXO_CAPTURE_NO_ROW, frame,
                        static_cast<size_t>(len));
}

void record_gone(const Watched *w) {
    static const char WHY[] = "went away";
    capture_out->record(static_cast<uint16_t>(w->index), VEXO_CAPTURE_HANGUP, 0,
                        VEXO_CAPTURE_NO_ROW, reinterpret_cast<const uint8_t *>(WHY),
                        sizeof WHY - 1);
}

// The watched entry of a handler's port: the one whose rows are the
// port's table.
Watched *watched_port() {
    cmd_entry *rows = nullptr;
    serial_get_cmd_table(&rows, nullptr);
    for (const std::unique_ptr<Watched> &w : watched) {
        if (rows != nullptr && w->rows.data() == rows) {
            return w.get();
        }
    }
    return nullptr;
}

// Whether the frame of len bytes the reader of w's port hands over now
// began among the bytes waiting at the start. The port counts the bytes it
// discarded ahead of a frame before the frame's handler runs, so the bytes
// before it are those discarded and those of the frames handed over.
bool began_waiting(Watched *w, vexo_port *port, int32_t len) {
    bool waiting = false;
    if (!w->past_waiting) {
        vexo_stats s;
        s.size = sizeof s;
        uint64_t before = w->frame_bytes;
        if (vexo_port_stats(port, &s) == VEXO_STATS_OK) {
            before += s.discarded;
        }
        waiting = before < w->waiting;
        w->past_waiting = !waiting;
        if (waiting) {
            uint64_t within = w->waiting - before;
            w->waiting_in_frames += within < static_cast<uint64_t>(len) ? within : len;
        }
    }
    w->frame_bytes += static_cast<uint64_t>(len);
    return waiting;
}

double origin_seconds() {
    return static_cast<double>(monitor_start.tv_sec) +
           static_cast<double>(monitor_start.tv_nsec) / 1e9;
}

long long micros_since_start() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(now.tv_sec) - monitor_start.tv_sec) * 1000000LL +
           (now.tv_nsec - monitor_start.tv_nsec) / 1000;
}

// Runs on the reader thread of one of the ports, one frame at a time per
// port (rows are at most MAX_FRAME bytes long): one line, flushed, and
// with --timeline the frame and the bus flag after it recorded.
int32_t on_frame(uint8_t *frame, int32_t len) {
    if (len <= 0 || len > MAX_FRAME) {
        return 0;
    }
    vexo_port *port = vexo_current_port();
    Watched *w = watched_port();
    if (w == nullptr) {
        return 0;
    }
    bool waiting = began_waiting(w, port, len);
    if (bus_handler) {
        vexo_cmd_callback(frame, len);
    }
    char hex[2 * MAX_FRAME + 1];
    charArrayToHexString(hex, frame, len);
    hex[2 * len] = '\0';
    Lane lane = frame_lane(frame, len);
    const char *kind = lane_kind(lane);
    if (capture_out != nullptr) {
        record_frame(w, lane, waiting, frame, len);
        record_bus_flag(w, port);
    }
    std::lock_guard<std::mutex> lock(print_lock);
    long long us = micros_since_start();
    const char *mark = waiting ? " waiting-at-start" : "";
    if (json_output) {
        printf(
            "{\"type\":\"frame\",\"seconds\":%lld.%06lld,\"device\":%s,\"kind\":\"%s\","
            "\"hex\":\"%s\",\"waiting_at_start\":%s}\n",
            us / 1000000, us % 1000000, json_string(w->label).c_str(), kind, hex,
            waiting ? "true" : "false");
    } else if (labelled) {
        printf("%lld.%06lld %s %s %s%s\n", us / 1000000, us % 1000000, w->label.c_str(), kind, hex,
               mark);
    } else {
        printf("%lld.%06lld %s %s%s\n", us / 1000000, us % 1000000, kind, hex, mark);
    }
    fflush(stdout);
    if (recording != nullptr) {
        recording->frame(w->index, static_cast<double>(us) / 1e6, lane, waiting);
        recording->bus_flag(w->index, [port] { return vexo_port_bus_status(port); });
    }
    return 0;
}

// --stats-format.
StatsFormat stats_format = StatsFormat::line;

// One counter line for each port, together.
void print_stats() {
    std::lock_guard<std::mutex> lock(print_lock);
    double seconds = static_cast<double>(micros_since_start()) / 1e6;
    for (const std::unique_ptr<Watched> &w : watched) {
        vexo_stats s;
        s.size = sizeof s;
        if (vexo_port_stats(w->port.load(), &s) == VEXO_STATS_OK) {
            std::string line =
                stats_line(w->label, seconds, s, w->rows.data(), static_cast<int>(w->rows.size()));
            if (json_output) {
                printf("%s\n", json_typed("stats", stats_render(line, StatsFormat::json)).c_str());
            } else {
                printf("%s\n", stats_render(line, stats_format).c_str());
            }
        }
    }
    fflush(stdout);
}

// The exit status of a monitor whose device went away.
const int EXIT_HUNG_UP = 3;
// How often the monitor looks for a device that went away.
const double HANG_UP_CHECK_S = 0.1;

// --reopen: how a port is opened again after its device went away, and how
// often that is tried.
bool reopen_ports = false;
vexo_port_options reopen_options;
const double REOPEN_RETRY_S = 0.2;
// The longest pause between tries of a device whose path is back but that
// cannot be opened (each try logs the library's reason).
const double REOPEN_RETRY_MAX_S = 5.0;

// Opens w's device with the monitor's table installed before its reader
// scans a byte; null while it cannot.
vexo_port *open_port(Watched *w) {
    vexo_port_options options = reopen_options;
    options.table = w->rows.data();
    options.table_rows = static_cast<int32_t>(w->rows.size());
    return vexo_port_open_options(w->label.c_str(), &options);
}

// --reopen: opens w's device again; false while it cannot. What waits in
// it now is no longer from before the start.
bool open_watched(Watched *w) {
    w->waiting = 0;
    w->frame_bytes = 0;
    w->past_waiting = true;
    vexo_port *port = open_port(w);
    if (port == nullptr) {
        return false;
    }
    w->port.store(port, std::memory_order_release);
    return true;
}

// Right before the port opens: with flush, drops what waits in the input
// of device, otherwise counts it. Done on a descriptor of the monitor's own
// (tty: kept open until the port has the device, so the input cannot go
// with a last close) while it holds the device's lock; a device another
// process holds, or one that cannot be opened, is left alone, and the
// port's open then says why.
uint64_t waiting_input(RawTty *tty, const std::string &device, long baud, const LineFormat &format,
                       bool flush) {
    std::string ignored;
    if (!tty->open(device, baud, format, &ignored)) {
        return 0;
    }
    uint64_t n = 0;
    if (flush) {
        tty->flush();
    } else {
        n = tty->waiting();
    }
    tty->unlock();  // the port's to take
    return n;
}

// --reopen: closes the ports whose device went away, and opens again those
// whose device is back. Their paths are looked for every REOPEN_RETRY_S,
// and only a path that is there is opened: a device that is away costs no
// failed open, so nothing is logged while it is away, however long. A path
// that is there but cannot be opened (its node not yet given to us, say)
// is tried again at doubling intervals up to REOPEN_RETRY_MAX_S, the
// library's lines saying why each time; the monitor says so once.
void reopen_gone_ports(double now, double *next_try) {
    for (const std::unique_ptr<Watched> &w : watched) {
        vexo_port *port = w->port.load();
        vexo_stats s;
        s.size = sizeof s;
        if (port != nullptr && vexo_port_stats(port, &s) == VEXO_STATS_OK && s.hangups > 0) {
            if (capture_out != nullptr) {
                record_gone(w.get());
            }
            w->port.store(nullptr, std::memory_order_release);
            vexo_port_close(port);
            w->next_open = 0;
            w->retry_s = REOPEN_RETRY_S;
            w->said_unopenable = false;
            fprintf(stderr, "vexo-serial monitor: %s went away; reopening once it is back\n",
                    w->label.c_str());
        }
    }
    if (now < *next_try) {
        return;
    }
    *next_try = now + REOPEN_RETRY_S;
    for (const std::unique_ptr<Watched> &w : watched) {
        if (w->port.load() != nullptr) {
            continue;
        }
        struct stat st;
        if (stat(w->label.c_str(), &st) != 0) {
            w->next_open = 0;  // away: tried at once when its path is back
            w->retry_s = REOPEN_RETRY_S;
            continue;
        }
        if (now < w->next_open) {
            continue;
        }
        if (open_watched(w.get())) {
            w->said_unopenable = false;
            fprintf(stderr, "vexo-serial monitor: reopened %s\n", w->label.c_str());
            continue;
        }
        if (!w->said_unopenable) {
            w->said_unopenable = true;
            fprintf(stderr,
                    "vexo-serial monitor: %s is back but cannot be opened (see above); trying "
                    "again at growing intervals\n",
                    w->label.c_str());
        }
        w->next_open = now + w->retry_s;
        w->retry_s = w->retry_s * 2 < REOPEN_RETRY_MAX_S ? w->retry_s * 2 : REOPEN_RETRY_MAX_S;
    }
}

// The first watched port whose device has gone away, or null.
const Watched *hung_up_port() {
    for (const std::unique_ptr<Watched> &w : watched) {
        vexo_stats s;
        s.size = sizeof s;
        if (vexo_port_stats(w->port.load(), &s) == VEXO_STATS_OK && s.hangups > 0) {
            return w.get();
        }
    }
    return nullptr;
}

// Waits for SIGINT, SIGTERM, the end of duration (0: none) or a device that
// goes away, printing the counters every stats_period seconds meanwhile
// (0: never). The port that went away, or null.
const Watched *run_until_stopped(double duration, double stats_period) {
    const double never = std::numeric_limits<double>::infinity();
    const double start = origin_seconds();
    const double end = duration > 0 ? start + duration : never;
    double next_stats = stats_period > 0 ? start + stats_period : never;
    double next_reopen = 0;
    for (;;) {
        if (reopen_ports) {
            reopen_gone_ports(monotonic_seconds(), &next_reopen);
        }
        const Watched *gone = reopen_ports ? nullptr : hung_up_port();
        if (gone != nullptr) {
            if (capture_out != nullptr) {
                record_gone(gone);
            }
            return gone;
        }
        if (capture_out != nullptr) {
            // The idle rule frees a bus with no frame to tell it.
            for (const std::unique_ptr<Watched> &w : watched) {
                vexo_port *port = w->port.load();
                if (port != nullptr) {
                    record_bus_flag(w.get(), port);
                }
            }
            capture_out->flush();
        }
        double until = end < next_stats ? end : next_stats;
        double left = until - monotonic_seconds();
        if (left > HANG_UP_CHECK_S) {
            left = HANG_UP_CHECK_S;
        }
        if (left > 0 && wait_for_stop(left) != 0) {
            return nullptr;
        }
        double now = monotonic_seconds();
        if (now >= end) {
            return nullptr;
        }
        if (now >= next_stats) {
            print_stats();
            next_stats += stats_period;
            // A line late by more than a period is not made up for.
            if (next_stats <= now) {
                next_stats = now + stats_period;
            }
        }
    }
}

// --pcap: closes the capture (nothing without one); false, said on
// stderr, when its file could not take it all.
bool finish_capture(CaptureWriter *pcap, const std::string &path) {
    if (!pcap->is_open()) {
        return true;
    }
    std::string error;
    if (!pcap->close(&error)) {
        fprintf(stderr, "vexo-serial monitor: %s\n", error.c_str());
        return false;
    }
    fprintf(stderr, "vexo-serial monitor: capture written to %s\n", path.c_str());
    return true;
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

int run_monitor(const Words &words, bool verbose) {
    CommandLine cli("monitor", MONITOR_USAGE);
    long baud = 115200;
    double duration = 0.0;
    double stats_period = 0.0;
    std::string stats_format_name;
    std::string timeline_path;
    std::string pcap_path;
    DirectionOptions direction_options;
    cli.baud(&baud);
    cli.number("--duration", "S", 0.001, 31536000.0, &duration);
    cli.number("--stats", "SECONDS", 0.01, 86400.0, &stats_period);
    cli.text("--stats-format", "F", &stats_format_name);
    cli.text("--timeline", "FILE", &timeline_path);
    cli.text("--pcap", "FILE", &pcap_path);
    cli.flag("--reopen", &reopen_ports);
    bool flush = false;
    cli.flag("--flush", &flush);
    bool raw = false;
    cli.flag("--raw", &raw);
    cli.flag("--json", &json_output);
    direction_options.declare(&cli);
    int code = EXIT_OK;
    if (!cli.parse(words, &code)) {
        return code;
    }
    if (cli.given("--timeline") && timeline_path.empty()) {
        return cli.usage_error("--timeline: FILE is empty");
    }
    if (cli.given("--pcap") && pcap_path.empty()) {
        return cli.usage_error("--pcap: FILE is empty");
    }
    const std::vector<std::string> &devices = cli.positional();
    if (devices.empty()) {
        return cli.usage_error("missing DEVICE");
    }
    Direction direction;
    std::string error;
    if (!direction_options.read(cli, &direction, &error)) {
        return cli.usage_error(error);
    }
    if (raw) {
        // The monitor reads the devices itself: no port of the library
        // counts, draws or switches a transceiver.
        // (--line N needs --gpiochip; --line FORMAT sets the line.)
        for (const char *name :
             {"--stats", "--stats-format", "--timeline", "--reopen", "--gpio", "--pin-path",
              "--gpiochip", "--rs485", "--rts", "--level", "--delay-before", "--delay-after"}) {
            if (cli.given(name)) {
                return cli.usage_error(std::string("--raw and ") + name + " exclude each other");
            }
        }
    }
    bool pinned =
        direction.kind == VEXO_DIRECTION_SYSFS || direction.kind == VEXO_DIRECTION_GPIOCHIP;
    if (pinned && devices.size() > 1) {
        return cli.usage_error("a direction pin names one DEVICE only");
    }
    if (json_output && cli.given("--stats-format")) {
        return cli.usage_error("--json and --stats-format exclude each other");
    }
    if (cli.given("--stats-format") && !parse_stats_format(stats_format_name, &stats_format)) {
        return cli.usage_error("--stats-format: '" + stats_format_name +
                               "' is none of line, text, json");
    }
    if (reopen_ports && cli.given("--timeline")) {
        // The picture follows each port's first open only.
        return cli.usage_error("--reopen and --timeline exclude each other");
    }
    for (size_t i = 0; i < devices.size(); i++) {
        if (devices[i].empty()) {
            return cli.usage_error("DEVICE is empty");
        }
        for (size_t j = 0; j < i; j++) {
            if (devices[j] == devices[i]) {
                return cli.usage_error("DEVICE '" + devices[i] + "' given twice");
            }
        }
    }
    set_log_verbosity(verbose || cli.verbose());
    // Before any port opens, as the timeline's file.
    CaptureWriter pcap;
    if (!pcap_path.empty() && !pcap.open(pcap_path, &error)) {
        fprintf(stderr, "vexo-serial monitor: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    if (raw) {
        RawMonitorOptions options;
        options.capture = pcap.is_open() ? &pcap : nullptr;
        options.devices = devices;
        options.baud = baud;
        options.format = direction.format;
        options.duration = duration;
        options.flush = flush;
        options.json = json_output;
        int status = run_raw_monitor(options);
        bool captured = finish_capture(&pcap, pcap_path);
        return status != EXIT_OK || captured ? status : EXIT_FAILED;
    }

    // Before any port opens: a picture that could never be written is
    // better refused now than after a session of listening.
    OutputFile timeline_file;
    if (!timeline_path.empty() && !timeline_file.open(timeline_path, &error)) {
        fprintf(stderr, "vexo-serial monitor: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    bus_handler = stats_period > 0 || !timeline_path.empty() || pcap.is_open();
    capture_out = pcap.is_open() ? &pcap : nullptr;

    int32_t count = 0;
    cmd_entry *defaults = get_default_cmd_table(&count);
    labelled = devices.size() > 1;
    watched.reserve(devices.size());
    for (const std::string &device : devices) {
        std::unique_ptr<Watched> w(new Watched());
        w->label = device;
        w->index = static_cast<int>(watched.size());
        w->rows.assign(defaults, defaults + (count > 0 ? count : 0));
        for (cmd_entry &row : w->rows) {
            row.handler = on_frame;
        }
        watched.push_back(std::move(w));
    }

    block_stop_signals();
    clock_gettime(CLOCK_MONOTONIC, &monitor_start);
    std::unique_ptr<Timeline> timeline;
    if (!timeline_path.empty()) {
        timeline = std::make_unique<Timeline>(devices, origin_seconds());
        recording = timeline.get();
    }
    for (size_t i = 0; i < watched.size(); i++) {
        Watched &w = *watched[i];
        reopen_options = port_options(direction, baud);
        RawTty before;
        w.waiting = waiting_input(&before, w.label, baud, direction.format, flush);
        w.past_waiting = w.waiting == 0;
        vexo_port *port = open_port(&w);
        before.close();
        if (port == nullptr) {
            fprintf(stderr, "vexo-serial monitor: cannot open %s\n", w.label.c_str());
            close_all();
            return EXIT_FAILED;
        }
        // Two names of one device (a link, say) give the open port again:
        // its frames would be printed under one of them only.
        for (size_t j = 0; j < i; j++) {
            if (vexo_port_same(watched[j]->port.load(), port) == 1) {
                fprintf(stderr, "vexo-serial monitor: %s is the same port as %s\n", w.label.c_str(),
                        watched[j]->label.c_str());
                vexo_port_close(port);
                close_all();
                return EXIT_FAILED;
            }
        }
        w.port.store(port, std::memory_order_release);
    }
    if (capture_out != nullptr) {
        for (const std::unique_ptr<Watched> &w : watched) {
            record_bus_flag(w.get(), w->port.load());
        }
    }
    std::unique_ptr<TimelineSampler> sampler;
    if (timeline) {
        std::vector<SampledPort> ports;
        for (const std::unique_ptr<Watched> &w : watched) {
            const Watched *p = w.get();
            ports.push_back({p->port.load(), [p] { return p->waiting - p->waiting_in_frames; }});
        }
        sampler = std::make_unique<TimelineSampler>(*timeline, ports, origin_seconds());
        sampler->start();
    }
    for (const std::unique_ptr<Watched> &w : watched) {
        if (w->waiting > 0) {
            fprintf(stderr,
                    "vexo-serial monitor: %llu bytes were waiting in %s (heard before the "
                    "monitor started): their frames' lines say waiting-at-start\n",
                    static_cast<unsigned long long>(w->waiting), w->label.c_str());
        }
        fprintf(stderr, "vexo-serial monitor: listening on %s\n", w->label.c_str());
    }
    const Watched *gone = run_until_stopped(duration, stats_period);
    if (gone != nullptr) {
        fprintf(stderr, "vexo-serial monitor: %s went away; stopping\n", gone->label.c_str());
    }
    if (sampler) {
        sampler->stop();
    }
    close_all();
    bool captured = finish_capture(&pcap, pcap_path);
    // The counters stay readable after the close, which has added the
    // bytes of a frame cut short to the discarded ones.
    if (sampler) {
        sampler->sample_discarded_after_close();
    }
    double end = static_cast<double>(micros_since_start()) / 1e6;
    if (stats_period > 0) {
        print_stats();
    }
    if (timeline) {
        std::string svg = timeline_svg(timeline->finish(end));
        if (!timeline_file.write(svg, &error)) {
            fprintf(stderr, "vexo-serial monitor: %s\n", error.c_str());
            return EXIT_FAILED;
        }
        fprintf(stderr, "vexo-serial monitor: timeline written to %s\n", timeline_path.c_str());
    }
    if (gone != nullptr) {
        return EXIT_HUNG_UP;
    }
    return captured ? EXIT_OK : EXIT_FAILED;
}

}  // namespace vcli
