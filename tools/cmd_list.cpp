// vexo-serial list: the machine's serial ports, as vexo_list_ports finds
// them.
#include <stdio.h>
#include <vexo_serial.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <vector>

#include "cli_args.h"
#include "cli_commands.h"
#include "port_table.h"

namespace vcli {

// Asks the library for the serial ports, sizing the buffer from its count, and prints them on
// stdout as a table or as one JSON object a line. add_list declares --json and returns the
// function that calls run_list after parsing. Messages go to stderr, so stdout holds port data
// alone.
const char LIST_USAGE[] =
    "Usage: vexo-serial list [--json] [--verbose]\n"
    "\n"
    "Lists the serial ports of this machine, so their names need no guessing:\n"
    "every tty with a device behind it (a UART, a USB adapter), from sysfs,\n"
    "without opening any (an open would raise DTR and RTS), in the order of\n"
    "their names. The 8250 driver's placeholder ports without a UART are left\n"
    "out, and so are the virtual consoles.\n"
    "\n"
    "By default a table: PATH, DRIVER (the kernel driver: ftdi_sio, cp210x,\n"
    "cdc_acm, uart-pl011, serial8250 ...), USB (vendor:product id), PRODUCT\n"
    "(the USB product name), BY-ID (udev's /dev/serial/by-id link, which names\n"
    "an adapter whatever socket it is in) and IN-USE (the process holding the\n"
    "port's exclusive lock, as an open by libvexo_serial takes it: pid and\n"
    "command name); \"-\" where there is nothing.\n"
    "\n"
    "Options:\n"
    "  --json     one JSON object a line instead, with the keys path, driver,\n"
    "             by_id, by_path, usb (true/false), vendor_id, product_id\n"
    "             (\"0403\"), interface, serial, manufacturer, product, in_use\n"
    "             (true/false), holder_pid and holder_name, always in this\n"
    "             order; null where there is nothing\n"
    "  --verbose  show the library's debug log lines on stderr\n"
    "  -h, --help show this help\n"
    "\n"
    "Exit status: 0, also when there are no ports (stderr says so), 1 when\n"
    "sysfs cannot be read, 2 on bad arguments.\n";

namespace {

int run_list(bool json, bool verbose) {
    set_log_verbosity(verbose);

    // Room for what the first count found, and again while ports appear
    // between the calls (an adapter plugged in).
    std::vector<vexo_port_info> ports;
    int32_t count = vexo_list_ports(nullptr, 0);
    // The count may exceed the room given. With 3 found first, 7 entries are offered: a second
    // answer of 5 ends the loop, one of 9 goes round again with 13. A negative count, the error,
    // ends it as well, since the comparison is signed.
    while (count > static_cast<int32_t>(ports.size())) {
        ports.assign(static_cast<size_t>(count) + 4, vexo_port_info{});
        // Set again on each round, as assign has just zeroed every entry.
        ports[0].size = sizeof(vexo_port_info);
        count = vexo_list_ports(ports.data(), static_cast<int32_t>(ports.size()));
    }
    // Must come before the resize: a negative count cast to size_t would ask for an enormous
    // vector.
    if (count < 0) {
        fprintf(stderr, "vexo-serial list: cannot read the serial ports from /sys/class/tty\n");
        return EXIT_FAILED;
    }
    // Drops the spare entries, which hold no port.
    ports.resize(static_cast<size_t>(count));
    if (ports.empty()) {
        fprintf(stderr, "vexo-serial list: no serial ports found\n");
        return EXIT_OK;
    }
    if (json) {
        for (const vexo_port_info &p : ports) {
            printf("%s\n", port_json(p).c_str());
        }
    } else {
        fputs(port_table(ports).c_str(), stdout);
    }
    return EXIT_OK;
}

}  // namespace

Command add_list(CLI::App *top, bool *verbose) {
    CLI::App *app = add_command(top, "list", LIST_USAGE, verbose);
    // Shared with the lambda because CLI11 sets the flag after add_list has returned.
    std::shared_ptr<bool> json = std::make_shared<bool>(false);
    add_flag(app, "--json", json.get());
    return {app, [json](bool v) { return run_list(*json, v); }};
}

}  // namespace vcli
