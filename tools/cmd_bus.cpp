// vexo-serial bus: a virtual bus of pseudo-terminal ports, optionally with
// a station that answers every command frame.
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <memory>

#include "cli_args.h"
#include "cli_commands.h"
#include "cli_wait.h"
#include "sim/station.h"
#include "sim/virtual_bus.h"

namespace vcli {

// Creates a set of linked pseudo-terminals, prints their paths and keeps them alive until a signal
// or the time limit ends the wait. add_bus declares the options against a shared BusArgs, and the
// function it returns calls run_bus once they are parsed. run_bus blocks the stop signals first,
// then builds the bus, attaches the optional station, prints the paths and waits. Teardown goes
// the other way round, the station before the bus.
const char BUS_USAGE[] =
    "Usage: vexo-serial bus [--ports N] [--station [--reply-delay MS]] [--baud B]\n"
    "                       [--noise RATE] [--echo] [--duration S] [--verbose]\n"
    "\n"
    "Creates a virtual bus of pseudo-terminal ports and prints their device\n"
    "paths on stdout, one a line; open them as serial ports (send, monitor, or\n"
    "your app). Every byte a port transmits is heard by the other ports. A\n"
    "port that no program has open hears nothing, as a station switched off:\n"
    "a program that opens it reads only what the line carries from then on.\n"
    "Runs until SIGINT or SIGTERM, or until --duration has passed, then\n"
    "exits 0.\n"
    "\n"
    "Options:\n"
    "  --ports N         number of ports, 1 to 64 (default 1)\n"
    "  --station         add a station that answers every command frame with\n"
    "                    its reply: the same bytes with the reply head\n"
    "                    (55..EF is answered by AA..EF, AA..DF by AB..DF)\n"
    "  --reply-delay MS  the station answers MS milliseconds after the\n"
    "                    command, 0 to 60000 (default 0; needs --station)\n"
    "  --baud B          carry bytes at the speed of a B baud line (10 bits a\n"
    "                    byte); senders transmitting at once then collide.\n"
    "                    0 to 4000000; 0, the default, passes bytes at once\n"
    "  --noise RATE      random noise bytes a second on the idle line, 0 to\n"
    "                    100000 (default 0)\n"
    "  --echo            every port also hears its own transmissions, as on\n"
    "                    an RS-485 line (needed by send --sync)\n"
    "  --duration S      exit after S seconds (a positive number, fractions\n"
    "                    allowed; default: run until stopped)\n"
    "  --verbose         show the library's debug log lines on stderr\n"
    "  -h, --help        show this help\n"
    "\n"
    "Exit status: 0 when stopped, 1 when the ports cannot be created,\n"
    "2 on bad arguments.\n";

namespace {

// The parsed values. The ranges set in add_bus keep each long within an int, so the casts in
// run_bus lose nothing: --baud ends at 4000000, --ports at 64.
struct BusArgs {
    long ports = 1;
    long reply_delay = 0;
    long baud = 0;
    double noise = 0.0;
    // 0 stands for no time limit; --duration itself accepts nothing below 0.001, so 0 comes only
    // from this default.
    double duration = 0.0;
    bool station_wanted = false;
    bool echo = false;
};

int run_bus(const CLI::App &app, const BusArgs &a, bool verbose) {
    // Asks whether the option was typed, not what it holds: --reply-delay 0 without --station is
    // refused too, though 0 is also the default.
    if (given(app, "--reply-delay") && !a.station_wanted) {
        return usage_error("bus", "--reply-delay needs --station");
    }
    set_log_verbosity(verbose);
    const long ports = a.ports;
    const bool station_wanted = a.station_wanted;

    block_stop_signals();
    vsim::BusOptions options;
    options.ports = static_cast<int>(ports);
    options.echo = a.echo;
    options.baud = static_cast<int>(a.baud);
    options.noise_per_second = a.noise;
    vsim::VirtualBus bus(options);
    if (!bus.ok()) {
        fprintf(stderr, "vexo-serial bus: cannot create %ld pseudo-terminal ports\n", ports);
        return EXIT_FAILED;
    }
    std::unique_ptr<vsim::Station> station;
    if (station_wanted) {
        station = std::make_unique<vsim::Station>(bus);
        station->answer_after(static_cast<int>(a.reply_delay));
    }
    for (int i = 0; i < bus.ports(); i++) {
        printf("%s\n", bus.device(i).c_str());
    }
    // A stdout that is a pipe or a file is block-buffered: without the flush, a script reading the
    // paths would get them only at exit.
    fflush(stdout);

    // The result is dropped, as a signal and the time limit both end in exit status 0.
    wait_for_stop(a.duration);
    // The station listens to the bus: it goes first.
    station.reset();
    return EXIT_OK;
}

}  // namespace

Command add_bus(CLI::App *top, bool *verbose) {
    CLI::App *app = add_command(top, "bus", BUS_USAGE, verbose);
    // CLI11 writes through these pointers after add_bus has returned; the lambda's copy of the
    // shared_ptr keeps the values alive until the command runs.
    std::shared_ptr<BusArgs> a = std::make_shared<BusArgs>();
    add_whole_number(app, "--ports", "N", 1, 64, &a->ports);
    add_whole_number(app, "--reply-delay", "MS", 0, 60000, &a->reply_delay);
    add_whole_number(app, "--baud", "B", 0, 4000000, &a->baud);
    add_number(app, "--noise", "RATE", 0.0, 100000.0, &a->noise);
    add_number(app, "--duration", "S", 0.001, 31536000.0, &a->duration);
    add_flag(app, "--station", &a->station_wanted);
    add_flag(app, "--echo", &a->echo);
    return {app, [app, a](bool v) { return run_bus(*app, *a, v); }};
}

}  // namespace vcli
