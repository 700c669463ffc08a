// vexo-serial: bring up a half-duplex serial bus, or test an app against
// one without hardware. The top level: global options and the choice of
// subcommand.
#include <stdio.h>
#include <string.h>

#include <vexo_serial.h>

#include "cli_args.h"
#include "cli_commands.h"

namespace {

const char USAGE[] =
    "Usage: vexo-serial [--verbose] COMMAND [ARGUMENTS] [--verbose]\n"
    "       vexo-serial COMMAND --help\n"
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
    "\n"
    "Options:\n"
    "  --verbose   show the library's debug log lines on stderr (by default\n"
    "              only its warnings and errors); before or after COMMAND\n"
    "  -h, --help  show this help; COMMAND --help shows the command's own\n"
    "  --version   print the library's version\n"
    "\n"
    "Example, without hardware:\n"
    "  vexo-serial bus --ports 2 --station        # prints two device paths\n"
    "  vexo-serial monitor /dev/pts/5             # second path, another terminal\n"
    "  vexo-serial send /dev/pts/4 55101112131415161718191A1BEF\n"
    "\n"
    "Exit status: 0 success, 1 failure (no reply, port not opened), 2 bad\n"
    "arguments.\n";

struct Command {
    const char *name;
    int (*run)(int argc, char **argv, int first, bool verbose);
};

const Command COMMANDS[] = {
    {"bus", vcli::run_bus},
    {"send", vcli::run_send},
    {"monitor", vcli::run_monitor},
    {"station", vcli::run_station},
};

}  // namespace

int main(int argc, char **argv) {
    // Before anything can log: the library's debug lines stay hidden
    // unless --verbose asks for them.
    vcli::set_log_verbosity(false);
    bool verbose = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(USAGE, stdout);
            return vcli::EXIT_OK;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("vexo-serial %s\n", vexo_serial_version());
            return vcli::EXIT_OK;
        }
        if (strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
            continue;
        }
        return vcli::usage_error(nullptr, std::string("unknown option '") + argv[i] + "'");
    }
    if (i >= argc) {
        return vcli::usage_error(nullptr, "missing COMMAND (bus, send, monitor or station)");
    }
    for (const Command &c : COMMANDS) {
        if (strcmp(argv[i], c.name) == 0) {
            return c.run(argc, argv, i + 1, verbose);
        }
    }
    return vcli::usage_error(
        nullptr, std::string("unknown command '") + argv[i] + "' (bus, send, monitor or station)");
}
