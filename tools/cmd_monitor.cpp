// vexo-serial monitor: prints every frame heard on one or more ports;
// optionally their counters now and then, and a timeline picture at the end.
// This file reads its command line and runs it; monitor_frames.cpp prints
// the frames, monitor_loop.cpp keeps the ports until the stop, and
// monitor_raw.cpp is --raw.
#include <stdio.h>
#include <time.h>
#include <vexo_serial.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "capture_file.h"
#include "cli_args.h"
#include "cli_commands.h"
#include "cli_direction.h"
#include "cli_wait.h"
#include "monitor_common.h"
#include "monitor_ports.h"
#include "monitor_raw.h"
#include "output_file.h"
#include "raw_tty.h"
#include "stats_line.h"
#include "timeline.h"
#include "timeline_sampler.h"
#include "timeline_svg.h"

namespace vcli {

// Turns the command line into a listening session and its exit status. declare_options binds the
// options, run_monitor checks them and opens the output files, and then either run_raw hands the
// devices to the raw reader or watch opens a library port for each. In watch, frames reach
// on_frame through each port's own command table, while shared settings such as json_output,
// bus_handler and capture_out steer what happens to them. Those settings must be in place before
// the first port opens. The ports are closed before the final counters, the capture and the
// picture are completed.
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

// The command line, as read and checked.
struct MonitorOptions {
    // In command-line order. A DEVICE's place here becomes its Watched index, so the first one is
    // 0.
    std::vector<std::string> devices;
    long baud = 115200;
    // 0 means no time limit; the option's own range starts at 0.001, so 0 can only mean it was not
    // given.
    double duration = 0.0;
    // 0 means no counter lines, told apart from a given period in the same way, as --stats starts
    // at 0.01.
    double stats_period = 0.0;
    std::string timeline_path;
    std::string pcap_path;
    bool flush = false;
    bool raw = false;
    // Also carries the line format (direction.format), which run_raw needs although it drives no
    // direction control.
    Direction direction;
};

// The checks of the options between them and of the DEVICEs, once app is
// parsed: "" when they hold, or the usage error.
std::string check_options(const CLI::App &app, const MonitorOptions &o,
                          const std::string &stats_format_name) {
    if (o.raw) {
        // The monitor reads the devices itself: no port of the library
        // counts, draws or switches a transceiver.
        // (--line N needs --gpiochip; --line FORMAT sets the line.)
        for (const char *name :
             {"--stats", "--stats-format", "--timeline", "--reopen", "--gpio", "--pin-path",
              "--gpiochip", "--rs485", "--rts", "--level", "--delay-before", "--delay-after"}) {
            // The first name in the list that was given is the one reported: --raw with both --rts
            // and --stats complains about --stats.
            if (given(app, name)) {
                return std::string("--raw and ") + name + " exclude each other";
            }
        }
    }
    // The two kinds that drive one particular pin. The other kinds may apply to several DEVICEs at
    // once, so they pass the next check.
    bool pinned =
        o.direction.kind == VEXO_DIRECTION_SYSFS || o.direction.kind == VEXO_DIRECTION_GPIOCHIP;
    if (pinned && o.devices.size() > 1) {
        return "a direction pin names one DEVICE only";
    }
    if (json_output && given(app, "--stats-format")) {
        return "--json and --stats-format exclude each other";
    }
    // Stores the format in the shared setting. The name has already passed the stats_format_name
    // validator during parsing, so the result is not looked at here.
    if (given(app, "--stats-format")) {
        parse_stats_format(stats_format_name, &stats_format);
    }
    if (reopen_ports && given(app, "--timeline")) {
        // The picture follows each port's first open only.
        return "--reopen and --timeline exclude each other";
    }
    // Compares the text only, each DEVICE with those before it. Two different names of one device
    // pass here and are caught in open_all, once both are open.
    for (size_t i = 0; i < o.devices.size(); i++) {
        for (size_t j = 0; j < i; j++) {
            if (o.devices[j] == o.devices[i]) {
                return "DEVICE '" + o.devices[i] + "' given twice";
            }
        }
    }
    return "";
}

// The command line: the options and arguments CLI11 fills (the monitor's
// shared settings among them), each value checked by its validators.
struct MonitorArgs {
    MonitorOptions o;
    // Kept as text during parsing; check_options turns it into stats_format, and only when the
    // option was given.
    std::string stats_format_name;
    // The direction options as typed. run_monitor has them read into o.direction before anything
    // uses that field.
    DirectionOptions direction;
};

// Binds each option to its variable. CLI11 keeps the addresses and writes to them while parsing,
// so *a has to outlive the parse. --reopen and --json go straight into the monitor's shared
// settings instead of MonitorOptions.
void declare_options(CLI::App *app, MonitorArgs *a) {
    MonitorOptions *o = &a->o;
    app->add_option("DEVICE", o->devices, "the serial ports")->required()->check(device_path());
    add_baud(app, &o->baud);
    add_number(app, "--duration", "S", 0.001, 31536000.0, &o->duration);
    add_number(app, "--stats", "SECONDS", 0.01, 86400.0, &o->stats_period);
    add_text(app, "--stats-format", "F", &a->stats_format_name)->check(stats_format_name());
    add_text(app, "--timeline", "FILE", &o->timeline_path);
    add_text(app, "--pcap", "FILE", &o->pcap_path);
    add_flag(app, "--reopen", &reopen_ports);
    add_flag(app, "--flush", &o->flush);
    add_flag(app, "--raw", &o->raw);
    add_flag(app, "--json", &json_output);
    a->direction.declare(app);
}

// --raw: the monitor reads the devices itself.
int run_raw(const MonitorOptions &o, CaptureWriter *pcap) {
    RawMonitorOptions options;
    // A null capture tells the raw monitor that no --pcap was given.
    options.capture = pcap->is_open() ? pcap : nullptr;
    options.devices = o.devices;
    options.baud = o.baud;
    options.format = o.direction.format;
    options.duration = o.duration;
    options.flush = o.flush;
    options.json = json_output;
    int status = run_raw_monitor(options);
    bool captured = finish_capture(pcap, o.pcap_path);
    // A failed session keeps its own status, whatever became of the capture. Only a session that
    // ended with EXIT_OK is turned into EXIT_FAILED by a capture that could not be finished.
    return status != EXIT_OK || captured ? status : EXIT_FAILED;
}

// An entry of watched for each DEVICE, with its own copy of the default
// table whose rows all go to on_frame.
void watch_devices(const std::vector<std::string> &devices) {
    int32_t count = 0;
    cmd_entry *defaults = get_default_cmd_table(&count);
    // Frame lines name their DEVICE only when there are several.
    labelled = devices.size() > 1;
    watched.reserve(devices.size());
    for (const std::string &device : devices) {
        std::unique_ptr<Watched> w(new Watched());
        w->label = device;
        w->index = static_cast<int>(watched.size());
        // The copy is what lets the handlers be replaced below without touching the library's
        // default table. A count of zero or less gives an empty table instead of a reversed range.
        w->rows.assign(defaults, defaults + (count > 0 ? count : 0));
        for (cmd_entry &row : w->rows) {
            row.handler = on_frame;
        }
        // Each entry is held by a unique_ptr, so its address stays the same for as long as the
        // entry lives; the sampler's callbacks and the pointer returned by run_until_stopped rely
        // on that.
        watched.push_back(std::move(w));
    }
}

// Opens every watched port in turn; false, said on stderr and with the
// ports opened so far closed again, when one cannot be opened or is one
// opened already.
bool open_all(const MonitorOptions &o) {
    for (size_t i = 0; i < watched.size(); i++) {
        Watched &w = *watched[i];
        // open_port is handed only the Watched, so the line settings are put in place before the
        // call.
        reopen_options = port_options(o.direction, o.baud);
        // Held open from the count of the waiting bytes until the port has its own descriptor, so
        // the device is not fully closed in between. Closing the last descriptor of a tty can lose
        // the input that was just counted.
        RawTty before;
        w.waiting = waiting_input(&before, w.label, o.baud, o.direction.format, o.flush);
        // With nothing waiting, the first frame already counts as live traffic. Both fields are
        // set before open_port, since the port's reader may deliver frames as soon as it exists.
        w.past_waiting = w.waiting == 0;
        vexo_port *port = open_port(&w);
        before.close();
        if (port == nullptr) {
            fprintf(stderr, "vexo-serial monitor: cannot open %s\n", w.label.c_str());
            // The ports opened in earlier rounds are closed too: it is all of the DEVICEs or none.
            close_all();
            return false;
        }
        // Two names of one device (a link, say) give the open port again:
        // its frames would be printed under one of them only.
        for (size_t j = 0; j < i; j++) {
            if (vexo_port_same(watched[j]->port.load(), port) == 1) {
                fprintf(stderr, "vexo-serial monitor: %s is the same port as %s\n", w.label.c_str(),
                        watched[j]->label.c_str());
                // This port is not stored in its Watched yet, so close_all could not reach it and
                // it is closed here first.
                vexo_port_close(port);
                close_all();
                return false;
            }
        }
        // The release order makes what was written to w before this visible to a thread that loads
        // the pointer with acquire. The store comes after the duplicate check, so a port seen here
        // is one the monitor keeps.
        w.port.store(port, std::memory_order_release);
    }
    return true;
}

// --timeline: the sampler of the ports' counters and bus flags, started.
std::unique_ptr<TimelineSampler> start_sampler(Timeline *timeline) {
    std::vector<SampledPort> ports;
    for (const std::unique_ptr<Watched> &w : watched) {
        const Watched *p = w.get();
        ports.push_back({p->port.load(), [p] { return p->waiting - p->waiting_in_frames; }});
    }
    // Shares origin_seconds with the Timeline, so samples and frames lie on one time axis.
    auto sampler = std::make_unique<TimelineSampler>(*timeline, ports, origin_seconds());
    sampler->start();
    return sampler;
}

// --timeline: the picture of the session that ended at end, into file.
bool write_timeline(Timeline *timeline, double end, OutputFile *file, const std::string &path) {
    // Closes the timeline at end, renders it as SVG and writes it to the file opened before the
    // session. false, with the reason on stderr, when the write fails; the caller then exits with
    // EXIT_FAILED.
    std::string error;
    if (!file->write(timeline_svg(timeline->finish(end)), &error)) {
        fprintf(stderr, "vexo-serial monitor: %s\n", error.c_str());
        return false;
    }
    fprintf(stderr, "vexo-serial monitor: timeline written to %s\n", path.c_str());
    return true;
}

// The monitor with ports of the library, its files open: watches until
// stopped, then closes the ports and writes the counters and files.
int watch(const MonitorOptions &o, CaptureWriter *pcap, OutputFile *timeline_file) {
    // The counters, the picture and the capture need the library's own frame handler, which tracks
    // commands, replies and the bus flag. Plain printing does without it.
    bus_handler = o.stats_period > 0 || !o.timeline_path.empty() || pcap->is_open();
    capture_out = pcap->is_open() ? pcap : nullptr;
    watch_devices(o.devices);
    // Before open_all, so the readers started there inherit the blocked mask.
    block_stop_signals();
    // Zero of the printed times and of the timeline; it has to be set before origin_seconds is
    // used just below.
    clock_gettime(CLOCK_MONOTONIC, &monitor_start);
    std::unique_ptr<Timeline> timeline;
    if (!o.timeline_path.empty()) {
        timeline = std::make_unique<Timeline>(o.devices, origin_seconds());
        // The timeline is still owned here; recording only lends it to the code that handles
        // frames.
        recording = timeline.get();
    }
    if (!open_all(o)) {
        return EXIT_FAILED;
    }
    if (capture_out != nullptr) {
        // Puts each port's flag at the start into the capture, so that later changes have a state
        // to start from.
        for (const std::unique_ptr<Watched> &w : watched) {
            record_bus_flag(w.get(), w->port.load());
        }
    }
    std::unique_ptr<TimelineSampler> sampler;
    if (timeline) {
        sampler = start_sampler(timeline.get());
    }
    for (const std::unique_ptr<Watched> &w : watched) {
        say_listening(w->label, w->waiting, "their frames' lines");
    }
    // Comes back on a signal, at the time limit, or with the port whose device went away; null
    // means an ordinary stop.
    const Watched *gone = run_until_stopped(o.duration, o.stats_period);
    if (gone != nullptr) {
        fprintf(stderr, "vexo-serial monitor: %s went away; stopping\n", gone->label.c_str());
    }
    // Stopped while the ports are still open, as it samples through their pointers.
    if (sampler) {
        sampler->stop();
    }
    // Ends the ports before the capture is finished, so that records from their last frames still
    // go into it.
    close_all();
    bool captured = finish_capture(pcap, o.pcap_path);
    // The counters stay readable after the close, which has added the
    // bytes of a frame cut short to the discarded ones.
    if (sampler) {
        sampler->sample_discarded_after_close();
    }
    // Taken after the close, so the picture's time axis also covers what the close itself added.
    // 2048311 microseconds give 2.048311.
    double end = static_cast<double>(micros_since_start()) / 1e6;
    if (o.stats_period > 0) {
        print_stats();
    }
    // A picture that cannot be written outranks the other results: the exit status is 1 even when
    // a device went away.
    if (timeline && !write_timeline(timeline.get(), end, timeline_file, o.timeline_path)) {
        return EXIT_FAILED;
    }
    // A lost device in turn outranks a failed capture: with both, the status is EXIT_HUNG_UP.
    if (gone != nullptr) {
        return EXIT_HUNG_UP;
    }
    return captured ? EXIT_OK : EXIT_FAILED;
}

// Runs after parsing and sorts out failures in order: bad combinations of options first, with a
// usage error and no file touched, then files that cannot be opened, then the session itself.
int run_monitor(const CLI::App &app, MonitorArgs *a, bool verbose) {
    std::string error;
    // The direction is read first, as check_options looks at its kind. When the read fails, its
    // own message is reported and the other checks are skipped.
    if (a->direction.read(app, &a->o.direction, &error)) {
        error = check_options(app, a->o, a->stats_format_name);
    }
    if (!error.empty()) {
        return usage_error("monitor", error);
    }
    set_log_verbosity(verbose);
    const MonitorOptions &o = a->o;
    // Before any port opens, as the timeline's file.
    CaptureWriter pcap;
    if (!o.pcap_path.empty() && !pcap.open(o.pcap_path, &error)) {
        fprintf(stderr, "vexo-serial monitor: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    // Branches off before the timeline file is opened, since check_options has already refused
    // --timeline with --raw.
    if (o.raw) {
        return run_raw(o, &pcap);
    }
    // Before any port opens: a picture that could never be written is
    // better refused now than after a session of listening.
    OutputFile timeline_file;
    if (!o.timeline_path.empty() && !timeline_file.open(o.timeline_path, &error)) {
        fprintf(stderr, "vexo-serial monitor: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    return watch(o, &pcap, &timeline_file);
}

}  // namespace

// command_with ties the declaration, the MonitorArgs and run_monitor together, so the values
// parsed by the first are those handed to the last.
Command add_monitor(CLI::App *top, bool *verbose) {
    return command_with(add_command(top, "monitor", MONITOR_USAGE, verbose), declare_options,
                        run_monitor);
}

}  // namespace vcli
