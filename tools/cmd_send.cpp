// vexo-serial send: one request/reply transaction with the default
// command table.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <vexo_serial.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli_args.h"
#include "cli_commands.h"
#include "cli_direction.h"
#include "cli_wait.h"
#include "stats_line.h"

namespace vcli {

const char SEND_USAGE[] =
    "Usage: vexo-serial send DEVICE HEX [--baud B] [--line FORMAT]\n"
    "                        [--gpio N | --pin-path PATH | --gpiochip DEV --line N |\n"
    "                         --rs485 | --rts] [--level L] [--delay-before US]\n"
    "                        [--delay-after US] [--sync] [--timeout MS]\n"
    "                        [--reply-size N] [--stats [--stats-format F]]\n"
    "                        [--json] [--verbose]\n"
    "\n"
    "Opens the serial port DEVICE with the default command table, sends the\n"
    "bytes HEX and waits for a reply frame (AA..EF or AB..DF, 14 bytes). Prints\n"
    "the reply in upper-case hex on stdout; a timeout or a failure is reported\n"
    "on stderr. SIGINT or SIGTERM ends the exchange at once (the wait for the\n"
    "reply included): the port is closed, --stats still prints its line, and\n"
    "stderr says \"interrupted by SIGINT\" (or SIGTERM). HEX that is no frame of\n"
    "the default table (14 bytes from a row's head to its tail) is sent as\n"
    "given, with a warning on stderr.\n"
    "\n"
    "Arguments:\n"
    "  DEVICE            the serial port, e.g. /dev/ttyS1 or a path printed by\n"
    "                    vexo-serial bus\n"
    "  HEX               the bytes to send, two hex digits each, 1 to 2048\n"
    "                    bytes; spaces or colons may separate bytes, e.g.\n"
    "                    55101112131415161718191A1BEF\n"
    "\n"
    "Options:\n"
    "  --baud B          line speed, a Linux termios rate (default 115200)\n" LINE_FORMAT_USAGE
        DIRECTION_USAGE
    "  --sync            echo-verified write: the frame counts as sent once\n"
    "                    its own echo is heard (needs a line that echoes,\n"
    "                    e.g. bus --echo)\n"
    "  --timeout MS      wait up to MS milliseconds for the reply, 0 to\n"
    "                    3600000 (default 500)\n"
    "  --reply-size N    print the first N bytes of the reply, zero-filled\n"
    "                    beyond a shorter one, 1 to 2048 (default 14)\n"
    "  --stats           once the port is closed again, print its counters\n"
    "                    of this exchange on stderr (stdout keeps the reply\n"
    "                    alone), in one line (below); the exit status stays\n"
    "                    that of the exchange\n"
    "  --stats-format F  line (default: the line below), text (a block of\n"
    "                    \"key value\" lines) or json (one object; n/a as null)\n"
    "  --json            stdout in JSON only, one object a line: the outcome,\n"
    "                    then with --stats the counters (below; not with\n"
    "                    --stats-format); stderr stays as without it\n"
    "  --verbose         show the library's debug log lines on stderr\n"
    "  -h, --help        show this help\n"
    "\n"
    "The counter line of --stats:\n"
    "\n" STATS_LINE_USAGE
    "\n"
    "With --json the outcome is one of\n"
    "\n"
    "  {\"type\":\"reply\",\"device\":\"/dev/pts/3\",\"hex\":\"AA01..3CEF\"}\n"
    "  {\"type\":\"no_reply\",\"device\":\"/dev/pts/3\",\"timeout_ms\":500}\n"
    "  {\"type\":\"failed\",\"device\":\"/dev/pts/3\",\"code\":-2,\"reason\":\"..\"}\n"
    "  {\"type\":\"not_opened\",\"device\":\"/dev/pts/3\"}\n"
    "  {\"type\":\"interrupted\",\"device\":\"/dev/pts/3\",\"signal\":\"SIGINT\"}\n"
    "\n"
    "and the counters follow on stdout as {\"type\":\"stats\", then the members\n"
    "of --stats-format json}.\n"
    "\n"
    "Exit status: 0 reply printed, 1 no reply, send failed or port not opened,\n"
    "2 bad arguments, 128+N stopped by signal N (130 SIGINT, 143 SIGTERM).\n";

namespace {

const size_t MAX_FRAME = 2048;

struct SendOptions {
    std::string device;
    std::vector<uint8_t> frame;
    long baud = 115200;
    Direction direction;
    bool sync = false;
    long timeout_ms = 500;
    long reply_size = 14;
    bool stats = false;
    StatsFormat stats_format = StatsFormat::line;
    bool json = false;
};

// The command line: the options and arguments CLI11 fills, each value
// checked by its validators.
struct SendArgs {
    SendOptions o;
    DirectionOptions direction;
    std::string hex;
    std::string stats_format;
};

void declare_options(CLI::App *app, SendArgs *a) {
    SendOptions *o = &a->o;
    app->add_option("DEVICE", o->device, "the serial port")->required()->check(device_path());
    app->add_option("HEX", a->hex, "the bytes to send")->required()->check(hex_bytes(MAX_FRAME));
    add_baud(app, &o->baud);
    add_whole_number(app, "--timeout", "MS", 0, 3600000, &o->timeout_ms);
    add_whole_number(app, "--reply-size", "N", 1, static_cast<long>(MAX_FRAME), &o->reply_size);
    a->direction.declare(app);
    add_flag(app, "--sync", &o->sync);
    add_flag(app, "--stats", &o->stats);
    add_text(app, "--stats-format", "F", &a->stats_format)->check(stats_format_name());
    add_flag(app, "--json", &o->json);
}

// The checks between the options, once app is parsed; false with a
// message.
bool read_arguments(const CLI::App &app, SendArgs *a, std::string *error) {
    SendOptions *o = &a->o;
    parse_hex(a->hex, MAX_FRAME, &o->frame, error);
    if (!a->direction.read(app, &o->direction, error)) {
        return false;
    }
    if (o->json && given(app, "--stats-format")) {
        *error = "--json and --stats-format exclude each other";
        return false;
    }
    if (given(app, "--stats-format")) {
        parse_stats_format(a->stats_format, &o->stats_format);
    }
    return true;
}

const char *write_failure(int32_t code) {
    switch (code) {
        case -1:
            return "the frame was not sent whole";
        case -2:
            return "no echo heard (--sync needs a line that echoes)";
        case -3:
            return "another frame was heard instead of the echo";
        default:
            return "the transmission failed";
    }
}

// The port of the exchange: the default port, as serial_open opens it
// (8N1 with no direction control, or the sysfs pin), or for the other
// direction controls, delays and character formats a port of
// vexo_port_open_options.
struct SendPort {
    vexo_port *handle = nullptr;

    int32_t transact(const SendOptions &o, std::vector<uint8_t> *reply) const {
        const int32_t n = static_cast<int32_t>(o.frame.size());
        const int32_t size = static_cast<int32_t>(reply->size());
        const int32_t sync = o.sync ? 1 : 0;
        const int32_t timeout = static_cast<int32_t>(o.timeout_ms);
        return handle != nullptr
                   ? vexo_port_transact(handle, o.frame.data(), n, reply->data(), size, sync,
                                        timeout)
                   : uart_write_and_recv(o.frame.data(), n, reply->data(), size, sync, timeout);
    }
    void close() const {
        if (handle != nullptr) {
            vexo_port_close(handle);
        } else {
            serial_close();
        }
    }
    // The counters, readable after the close until the port opens again.
    bool stats(vexo_stats *s) const {
        s->size = sizeof *s;
        return (handle != nullptr ? vexo_port_stats(handle, s) : serial_get_stats(s)) ==
               VEXO_STATS_OK;
    }
};

// SIGINT and SIGTERM, as the monitor takes them: blocked in every thread
// (block_stop_signals, before the library starts its reader) and taken by
// wait_for_stop, here on a watcher thread of its own, as the main thread is
// busy with the exchange. A signal during the exchange makes the watcher
// close the port, which releases the sender at once (serial_close is no
// call for a signal handler, but an ordinary thread may make it any time).
// One that comes while the port opens keeps the exchange from starting;
// once the exchange is over they change nothing.
class StopWatcher {
public:
    StopWatcher() : thread_([this] { run(); }) {}
    ~StopWatcher() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            phase_ = Phase::over;
        }
        // A stop signal of its own wakes the watcher, which then sees the
        // exchange is over. One that came from outside meanwhile does the
        // same; the other stays pending, blocked, until the exit.
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    StopWatcher(const StopWatcher &) = delete;
    StopWatcher &operator=(const StopWatcher &) = delete;

    // With the port open, right before the exchange: false when a signal
    // has come already, and the exchange is not to start. From now on a
    // signal closes port.
    bool begin_exchange(const SendPort &port) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (signal_ != 0) {
            return false;
        }
        port_ = port;
        phase_ = Phase::exchange;
        return true;
    }
    // Right after the exchange (or instead of it): the signal that came
    // before, or 0. Signals from now on change nothing.
    int end_exchange() {
        std::lock_guard<std::mutex> lock(mutex_);
        phase_ = Phase::over;
        return signal_;
    }

private:
    enum class Phase { opening, exchange, over };

    void run() {
        for (;;) {
            int sig = wait_for_stop(0);
            std::lock_guard<std::mutex> lock(mutex_);
            if (sig == 0 || phase_ == Phase::over) {
                return;
            }
            // A second signal finds the port closed already.
            if (signal_ == 0) {
                signal_ = sig;
                if (phase_ == Phase::exchange) {
                    port_.close();
                }
            }
        }
    }

    std::mutex mutex_;
    Phase phase_ = Phase::opening;
    SendPort port_;
    int signal_ = 0;
    std::thread thread_;  // last: it starts once the rest is set
};

const char *signal_name(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal";
}

// --json: the outcome as one object on stdout, of type and device with the
// members given ("" for none: ,"key":value...).
void print_outcome(const SendOptions &o, const char *type, const std::string &members) {
    if (o.json) {
        printf("{\"type\":\"%s\",\"device\":%s%s}\n", type, json_string(o.device).c_str(),
               members.c_str());
        fflush(stdout);
    }
}

// What a transaction's result says: the reply on stdout, or why there is
// none on stderr (with --json also as an object on stdout).
int report(const SendOptions &o, int32_t rc, const std::vector<uint8_t> &reply) {
    if (rc == 1) {
        std::string hex(reply.size() * 2, '\0');
        charArrayToHexString(&hex[0], reply.data(), static_cast<int32_t>(reply.size()));
        if (o.json) {
            print_outcome(o, "reply", ",\"hex\":\"" + hex + "\"");
        } else {
            printf("%s\n", hex.c_str());
            fflush(stdout);
        }
        return EXIT_OK;
    }
    if (rc == 0) {
        fprintf(stderr, "vexo-serial send: no reply within %ld ms\n", o.timeout_ms);
        print_outcome(o, "no_reply", ",\"timeout_ms\":" + std::to_string(o.timeout_ms));
    } else {
        fprintf(stderr, "vexo-serial send: send failed (%d): %s\n", rc, write_failure(rc));
        print_outcome(
            o, "failed",
            ",\"code\":" + std::to_string(rc) + ",\"reason\":" + json_string(write_failure(rc)));
    }
    return EXIT_FAILED;
}

// The transaction proper, with the port open; the port is closed on
// return. A stop signal ends it with 128 + the signal, the shell's status
// of a process the signal ended, whatever the transaction gave meanwhile.
int exchange(const SendOptions &o, const SendPort &port, StopWatcher *watcher) {
    std::vector<uint8_t> reply(static_cast<size_t>(o.reply_size));
    bool started = watcher->begin_exchange(port);
    int32_t rc = 0;
    if (started) {
        rc = port.transact(o, &reply);
    }
    int sig = watcher->end_exchange();
    if (sig != 0) {
        // The watcher has closed the port if the exchange had started.
        if (!started) {
            port.close();
        }
        fprintf(stderr, "vexo-serial send: interrupted by %s\n", signal_name(sig));
        print_outcome(o, "interrupted",
                      std::string(",\"signal\":") + json_string(signal_name(sig)));
        return 128 + sig;
    }
    int code = report(o, rc, reply);
    port.close();
    return code;
}

// The port's counters, readable after its close until the next open: they
// cover exactly this exchange. On stderr, or with --json on stdout as an
// object of type "stats".
void print_stats(const SendPort &port, const SendOptions &o, double seconds, const cmd_entry *table,
                 int32_t rows) {
    vexo_stats s;
    if (port.stats(&s)) {
        std::string line = stats_line(o.device, seconds, s, table, rows);
        if (o.json) {
            printf("%s\n", json_typed("stats", stats_render(line, StatsFormat::json)).c_str());
            fflush(stdout);
        } else {
            fprintf(stderr, "%s\n", stats_render(line, o.stats_format).c_str());
        }
    }
}

// Says on stderr when frame is no frame of the table's rows (count of
// them): no row's head starts it, or the row it starts is of another
// length or has another tail. It is sent all the same (a device may take
// what the table does not know), but most such HEX is a typing slip.
void warn_unless_frame(const std::vector<uint8_t> &frame, const cmd_entry *rows, int32_t count) {
    const int32_t len = static_cast<int32_t>(frame.size());
    int32_t row = vexo_match_frame(rows, count, frame.data(), len);
    if (row >= 0 && rows[row].length == len) {
        return;
    }
    std::string known;
    for (int32_t i = 0; i < count; i++) {
        char text[16];
        snprintf(text, sizeof text, "%s%02X..%02X", i > 0 ? ", " : "", rows[i].head, rows[i].tail);
        known += text;
    }
    fprintf(stderr,
            "vexo-serial send: warning: HEX (%d bytes) is no frame of the default table (%s, "
            "%d bytes each); sending it as given\n",
            static_cast<int>(len), known.c_str(), count > 0 ? static_cast<int>(rows[0].length) : 0);
}

int run_send(const CLI::App &app, SendArgs *a, bool verbose) {
    std::string error;
    if (!read_arguments(app, a, &error)) {
        return usage_error("send", error);
    }
    const SendOptions &o = a->o;
    set_log_verbosity(verbose);

    block_stop_signals();
    StopWatcher watcher;
    int32_t rows = 0;
    cmd_entry *table = get_default_cmd_table(&rows);
    warn_unless_frame(o.frame, table, rows);
    serial_set_cmd_table(table, rows);
    if (uart_trx_create() != 0) {
        fprintf(stderr, "vexo-serial send: cannot create the transaction objects\n");
        return EXIT_FAILED;
    }
    const Direction &d = o.direction;
    double opened = monotonic_seconds();
    SendPort port;
    bool open = false;
    if (is_8n1(d.format) &&
        (d.kind == VEXO_DIRECTION_NONE ||
         (d.kind == VEXO_DIRECTION_SYSFS && d.delay_before_us == 0 && d.delay_after_us == 0))) {
        // A failed open cleans up after itself; a serial_close there would
        // only add a misleading "pthread_join failed" error line.
        open = serial_open(o.device.c_str(), d.pin.empty() ? nullptr : d.pin.c_str(),
                           static_cast<int32_t>(d.level), static_cast<int32_t>(o.baud)) == 1;
    } else {
        vexo_port_options options = port_options(d, o.baud);
        port.handle = vexo_port_open_options(o.device.c_str(), &options);
        open = port.handle != nullptr;
    }
    if (!open) {
        fprintf(stderr, "vexo-serial send: cannot open %s%s\n", o.device.c_str(),
                describe_direction(d).c_str());
        print_outcome(o, "not_opened", "");
        uart_trx_destroy();
        return EXIT_FAILED;
    }
    int code = exchange(o, port, &watcher);
    if (o.stats) {
        print_stats(port, o, monotonic_seconds() - opened, table, rows);
    }
    uart_trx_destroy();
    return code;
}

}  // namespace

Command add_send(CLI::App *top, bool *verbose) {
    return command_with(add_command(top, "send", SEND_USAGE, verbose), declare_options, run_send);
}

}  // namespace vcli
