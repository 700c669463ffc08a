// vexo-serial: bring up a half-duplex serial bus, or test an app against
// one without hardware. The top level: global options and the choice of
// subcommand.
#include <stdio.h>
#include <string.h>
#include <vexo_serial.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <string>

#include "cli_args.h"
#include "cli_commands.h"

namespace {

const char USAGE[] =
    "Usage: vexo-serial [--verbose] COMMAND [ARGUMENTS] [--verbose]\n"
    "   or: vexo-serial COMMAND --help\n"
    "\n"
    "Talks to a half-duplex serial bus of 14-byte frames (commands 55..EF and\n"
    "AA..DF, replies AA..EF and AB..DF) through libvexo_serial, or simulates\n"
    "one on pseudo-terminals.\n"
    "\n"
    "Commands:\n"
    "  bus       create a virtual bus of pseudo-terminal ports, optionally with\n"
    "            a station that answers every command frame\n"
    "  send      send one frame on a serial port and print the reply\n"
    "  monitor   print every frame heard on one or more serial ports, with a\n"
    "            timestamp (and the port, when there are several)\n"
    "  station   answer every command frame heard on a serial port with its\n"
    "            reply, as a peer on the line would\n"
    "  list      list the machine's serial ports: driver, USB ids, udev's\n"
    "            links, the process using each\n"
    "  replay    play a capture back on a serial port: as its station (the\n"
    "            recorded replies) or as its master (the recorded commands)\n"
    "\n"
    "Options:\n"
    "  --verbose   show the library's debug log lines on stderr (by default\n"
    "              only its warnings and errors); before or after COMMAND\n"
    "  -h, --help  show this help; COMMAND --help shows the command's own\n"
    "  --version   print the library's version\n"
    "\n"
    "Exit status: 0 success, 1 failure (no reply, port not opened), 2 bad\n"
    "arguments.\n"
    "\n"
    "Examples:\n"
    "  $ vexo-serial bus --ports 2 --station   # virtual bus: prints 2 ports\n"
    "  $ vexo-serial monitor /dev/pts/5        # the second, another terminal\n"
    "  $ vexo-serial send /dev/pts/4 55101112131415161718191A1BEF\n";

struct Command {
    const char *name;
    int (*run)(const vcli::Words &args, bool verbose);
};

const Command COMMANDS[] = {
    {"bus", vcli::run_bus},         {"send", vcli::run_send}, {"monitor", vcli::run_monitor},
    {"station", vcli::run_station}, {"list", vcli::run_list}, {"replay", vcli::run_replay},
};

// The options before COMMAND, read with CLI11 up to the first word that is
// none (prefix_command leaves it and every word after it over). --help and
// --version act as they are read, so the first of them wins, unless an
// unknown option came before it.
class TopLevel {
public:
    TopLevel() {
        app_.set_help_flag();
        app_.prefix_command();
        app_.add_flag("--verbose", verbose_)->disable_flag_override();
        app_.add_flag_callback("-h,--help", [] { throw CLI::CallForHelp(); })
            ->trigger_on_parse()
            ->disable_flag_override();
        app_.add_flag_callback("--version", [] { throw CLI::CallForVersion(); })
            ->trigger_on_parse()
            ->disable_flag_override();
    }

    int run(int argc, char **argv) {
        // Only exact names are options here: CLI11 would take
        // "--verbose=true" for "--verbose". It reads up to the first such
        // word, which is an unknown option unless one before it decided.
        int end = 1;
        while (end < argc && argv[end][0] == '-' && strchr(argv[end], '=') == nullptr) {
            end++;
        }
        vcli::Words words(argv + 1, argv + (end < argc && argv[end][0] == '-' ? end : argc));
        std::reverse(words.begin(), words.end());  // CLI11 takes them from the back
        enum { none, help, version } asked = none;
        try {
            app_.parse(words);
        } catch (const CLI::CallForHelp &) {
            asked = help;
        } catch (const CLI::CallForVersion &) {
            asked = version;
        }
        vcli::Words rest = app_.remaining();
        if (!rest.empty() && rest[0][0] == '-') {
            return vcli::usage_error(nullptr, "unknown option '" + rest[0] + "'");
        }
        if (asked == help) {
            fputs(USAGE, stdout);
            return vcli::EXIT_OK;
        }
        if (asked == version) {
            printf("vexo-serial %s\n", vexo_serial_version());
            return vcli::EXIT_OK;
        }
        if (end < argc && argv[end][0] == '-') {
            return vcli::usage_error(nullptr, std::string("unknown option '") + argv[end] + "'");
        }
        if (rest.empty()) {
            return vcli::usage_error(
                nullptr, "missing COMMAND (bus, send, monitor, station, list or replay)");
        }
        for (const Command &c : COMMANDS) {
            if (rest[0] == c.name) {
                return c.run(vcli::Words(rest.begin() + 1, rest.end()), verbose_);
            }
        }
        return vcli::usage_error(nullptr, "unknown command '" + rest[0] +
                                              "' (bus, send, monitor, station, list or replay)");
    }

private:
    CLI::App app_;
    bool verbose_ = false;
};

}  // namespace

int main(int argc, char **argv) {
    // Before anything can log: the library's debug lines stay hidden
    // unless --verbose asks for them.
    vcli::set_log_verbosity(false);
    // CLI11 throws on a command line it was set up wrongly for (a fault of
    // the tool's own), and anything may run out of memory.
    try {
        TopLevel top;
        return top.run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "vexo-serial: %s\n", e.what());
        return vcli::EXIT_FAILED;
    }
}
