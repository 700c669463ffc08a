// vexo-serial send: one request/reply transaction with the default
// command table.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <vexo_serial.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli_args.h"
#include "cli_commands.h"
#include "cli_wait.h"
#include "stats_line.h"

namespace vcli {

const char SEND_USAGE[] =
    "Usage: vexo-serial send DEVICE HEX [--baud B]\n"
    "                        [--gpio N [--level L] | --pin-path PATH [--level L]]\n"
    "                        [--sync] [--timeout MS] [--reply-size N] [--stats]\n"
    "                        [--verbose]\n"
    "\n"
    "Opens the serial port DEVICE with the default command table, sends the\n"
    "bytes HEX and waits for a reply frame (AA..EF or AB..DF, 14 bytes). Prints\n"
    "the reply in upper-case hex on stdout; a timeout or a failure is reported\n"
    "on stderr. SIGINT or SIGTERM ends the exchange at once (the wait for the\n"
    "reply included): the port is closed, --stats still prints its line, and\n"
    "stderr says \"interrupted by SIGINT\" (or SIGTERM).\n"
    "\n"
    "Arguments:\n"
    "  DEVICE            the serial port, e.g. /dev/ttyS1 or a path printed by\n"
    "                    vexo-serial bus\n"
    "  HEX               the bytes to send, two hex digits each, 1 to 2048\n"
    "                    bytes; spaces or colons may separate bytes, e.g.\n"
    "                    55101112131415161718191A1BEF\n"
    "\n"
    "Options:\n"
    "  --baud B          line speed, a Linux termios rate (default 115200)\n"
    "  --gpio N          RS-485 direction pin: sysfs GPIO N, written through\n"
    "                    /sys/class/gpio/gpioN/value (exported beforehand)\n"
    "  --pin-path PATH   RS-485 direction pin: this value file instead\n"
    "  --level L         the pin's receive level, 0 or 1 (default 0); the\n"
    "                    other level is driven while transmitting\n"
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
    "  --verbose         show the library's debug log lines on stderr\n"
    "  -h, --help        show this help\n"
    "\n"
    "The counter line of --stats:\n"
    "\n" STATS_LINE_USAGE
    "\n"
    "Exit status: 0 reply printed, 1 no reply, send failed or port not opened,\n"
    "2 bad arguments, 128+N stopped by signal N (130 SIGINT, 143 SIGTERM).\n";

namespace {

const size_t MAX_FRAME = 2048;

struct SendOptions {
    std::string device;
    std::vector<uint8_t> frame;
    long baud = 115200;
    std::string pin_path;  // empty: no direction pin
    long level = 0;
    bool sync = false;
    long timeout_ms = 500;
    long reply_size = 14;
    bool stats = false;
};

// Turns the parsed arguments into options; false with a message.
bool read_options(const Args &args, SendOptions *o, std::string *error) {
    if (args.positional.empty()) {
        *error = "missing DEVICE and HEX";
        return false;
    }
    if (args.positional.size() < 2) {
        *error = "missing HEX (the bytes to send)";
        return false;
    }
    if (args.positional.size() > 2) {
        *error = "unexpected argument '" + args.positional[2] + "'";
        return false;
    }
    o->device = args.positional[0];
    if (o->device.empty()) {
        *error = "DEVICE is empty";
        return false;
    }
    if (!parse_hex(args.positional[1], MAX_FRAME, &o->frame, error)) {
        return false;
    }
    long gpio = -1;
    if (!option_baud(args, &o->baud, error) ||
        !option_long(args, "--gpio", 0, 99999, &gpio, error) ||
        !option_long(args, "--level", 0, 1, &o->level, error) ||
        !option_long(args, "--timeout", 0, 3600000, &o->timeout_ms, error) ||
        !option_long(args, "--reply-size", 1, static_cast<long>(MAX_FRAME), &o->reply_size,
                     error)) {
        return false;
    }
    bool has_gpio = args.has("--gpio");
    bool has_pin_path = args.has("--pin-path");
    if (has_gpio && has_pin_path) {
        *error = "--gpio and --pin-path exclude each other (both name the direction pin)";
        return false;
    }
    if (args.has("--level") && !has_gpio && !has_pin_path) {
        *error = "--level needs a direction pin (--gpio or --pin-path)";
        return false;
    }
    if (has_gpio) {
        o->pin_path = "/sys/class/gpio/gpio" + std::to_string(gpio) + "/value";
    } else if (has_pin_path) {
        o->pin_path = args.values.at("--pin-path");
        if (o->pin_path.empty()) {
            *error = "--pin-path is empty";
            return false;
        }
    }
    o->sync = args.has("--sync");
    o->stats = args.has("--stats");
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
    // signal closes the port.
    bool begin_exchange() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (signal_ != 0) {
            return false;
        }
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
                    serial_close();
                }
            }
        }
    }

    std::mutex mutex_;
    Phase phase_ = Phase::opening;
    int signal_ = 0;
    std::thread thread_;  // last: it starts once the rest is set
};

const char *signal_name(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal";
}

// What a transaction's result says: the reply on stdout, or why there is
// none on stderr.
int report(const SendOptions &o, int32_t rc, const std::vector<uint8_t> &reply) {
    if (rc == 1) {
        std::string hex(reply.size() * 2, '\0');
        charArrayToHexString(&hex[0], reply.data(), static_cast<int32_t>(reply.size()));
        printf("%s\n", hex.c_str());
        fflush(stdout);
        return EXIT_OK;
    }
    if (rc == 0) {
        fprintf(stderr, "vexo-serial send: no reply within %ld ms\n", o.timeout_ms);
    } else {
        fprintf(stderr, "vexo-serial send: send failed (%d): %s\n", rc, write_failure(rc));
    }
    return EXIT_FAILED;
}

// The transaction proper, with the port open; the port is closed on
// return. A stop signal ends it with 128 + the signal, the shell's status
// of a process the signal ended, whatever the transaction gave meanwhile.
int exchange(const SendOptions &o, StopWatcher *watcher) {
    std::vector<uint8_t> reply(static_cast<size_t>(o.reply_size));
    bool started = watcher->begin_exchange();
    int32_t rc = 0;
    if (started) {
        rc = uart_write_and_recv(o.frame.data(), static_cast<int32_t>(o.frame.size()), reply.data(),
                                 static_cast<int32_t>(reply.size()), o.sync ? 1 : 0,
                                 static_cast<int32_t>(o.timeout_ms));
    }
    int sig = watcher->end_exchange();
    if (sig != 0) {
        // The watcher has closed the port if the exchange had started.
        if (!started) {
            serial_close();
        }
        fprintf(stderr, "vexo-serial send: interrupted by %s\n", signal_name(sig));
        return 128 + sig;
    }
    int code = report(o, rc, reply);
    serial_close();
    return code;
}

// The default port's counters, readable after its close until the next
// open: they cover exactly this exchange.
void print_stats(const std::string &device, double seconds, int32_t rows) {
    vexo_stats s;
    s.size = sizeof s;
    if (serial_get_stats(&s) == VEXO_STATS_OK) {
        fprintf(stderr, "%s\n", stats_line(device, seconds, s, rows).c_str());
    }
}

}  // namespace

int run_send(int argc, char **argv, int first, bool verbose) {
    static const std::vector<OptionDef> defs = {
        {"--baud", "B"},     {"--gpio", "N"},     {"--level", "L"},      {"--pin-path", "PATH"},
        {"--sync", nullptr}, {"--timeout", "MS"}, {"--reply-size", "N"}, {"--stats", nullptr},
    };
    Args args;
    std::string error;
    if (!parse_args(argc, argv, first, defs, &args, &error)) {
        return usage_error("send", error);
    }
    if (args.help) {
        fputs(SEND_USAGE, stdout);
        return EXIT_OK;
    }
    SendOptions o;
    if (!read_options(args, &o, &error)) {
        return usage_error("send", error);
    }
    set_log_verbosity(verbose || args.verbose);

    block_stop_signals();
    StopWatcher watcher;
    int32_t rows = 0;
    cmd_entry *table = get_default_cmd_table(&rows);
    serial_set_cmd_table(table, rows);
    if (uart_trx_create() != 0) {
        fprintf(stderr, "vexo-serial send: cannot create the transaction objects\n");
        return EXIT_FAILED;
    }
    const char *pin = o.pin_path.empty() ? nullptr : o.pin_path.c_str();
    double opened = monotonic_seconds();
    // A failed open cleans up after itself; a serial_close there would
    // only add a misleading "pthread_join failed" error line.
    if (serial_open(o.device.c_str(), pin, static_cast<int32_t>(o.level),
                    static_cast<int32_t>(o.baud)) != 1) {
        fprintf(stderr, "vexo-serial send: cannot open %s%s%s\n", o.device.c_str(),
                pin != nullptr ? " with the direction pin " : "", pin != nullptr ? pin : "");
        uart_trx_destroy();
        return EXIT_FAILED;
    }
    int code = exchange(o, &watcher);
    if (o.stats) {
        print_stats(o.device, monotonic_seconds() - opened, rows);
    }
    uart_trx_destroy();
    return code;
}

}  // namespace vcli
