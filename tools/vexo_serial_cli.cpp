// vexo-serial: bring up a half-duplex serial bus, or test an app against
// one without hardware. The top level: global options and the choice of
// subcommand.
#include <stdio.h>

#include <CLI/CLI.hpp>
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

}  // namespace

int main(int argc, char **argv) {
    // Before anything can log: the library's debug lines stay hidden
    // unless --verbose asks for them.
    vcli::set_log_verbosity(false);
    // CLI11 throws on a command line it was set up wrongly for (a fault of
    // the tool's own), and anything may run out of memory.
    try {
        CLI::App top("", "vexo-serial");
        // --help and --version act as they are read: the first of them
        // wins, unless a word the top level does not know came before it.
        top.set_help_flag();
        top.add_flag_callback("-h,--help", [] { throw CLI::CallForHelp(); })->trigger_on_parse();
        top.add_flag_callback("--version", [] { throw CLI::CallForVersion(); })->trigger_on_parse();
        top.formatter_fn([](const CLI::App *, const std::string &, CLI::AppFormatMode) {
            return std::string(USAGE);
        });
        // Exactly one: a second subcommand's name is an argument of the
        // first ("monitor /dev/a send" monitors a device named send).
        top.require_subcommand(1);
        bool verbose = false;
        vcli::add_flag(&top, "--verbose", &verbose);
        const vcli::Command commands[] = {
            vcli::add_bus(&top, &verbose),     vcli::add_send(&top, &verbose),
            vcli::add_monitor(&top, &verbose), vcli::add_station(&top, &verbose),
            vcli::add_list(&top, &verbose),    vcli::add_replay(&top, &verbose),
        };
        int code = vcli::read_command_line(&top, argc, argv);
        if (code >= 0) {
            return code;
        }
        for (const vcli::Command &c : commands) {
            if (c.app->parsed()) {
                return c.run(verbose);
            }
        }
        return vcli::EXIT_FAILED;
    } catch (const std::exception &e) {
        (void)fprintf(stderr, "vexo-serial: %s\n", e.what());
        return vcli::EXIT_FAILED;
    }
}
