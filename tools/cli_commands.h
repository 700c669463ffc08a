// The subcommands of vexo-serial. Each takes the whole argv with its own
// name at argv[first - 1], parses the rest, and returns the exit code
// (vcli::EXIT_OK, EXIT_FAILED, EXIT_USAGE).
#ifndef VEXO_TOOLS_CLI_COMMANDS_H
#define VEXO_TOOLS_CLI_COMMANDS_H

namespace vcli {

// verbose: --verbose was given before the subcommand's name.
int run_bus(int argc, char **argv, int first, bool verbose);
int run_send(int argc, char **argv, int first, bool verbose);
int run_monitor(int argc, char **argv, int first, bool verbose);
int run_station(int argc, char **argv, int first, bool verbose);

extern const char BUS_USAGE[];
extern const char SEND_USAGE[];
extern const char MONITOR_USAGE[];
extern const char STATION_USAGE[];

}  // namespace vcli

#endif  // VEXO_TOOLS_CLI_COMMANDS_H
