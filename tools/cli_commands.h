// The subcommands of vexo-serial. Each takes the words after its own name,
// parses them, and returns the exit code (vcli::EXIT_OK, EXIT_FAILED,
// EXIT_USAGE, or its own).
#ifndef VEXO_TOOLS_CLI_COMMANDS_H
#define VEXO_TOOLS_CLI_COMMANDS_H

#include <string>
#include <vector>

namespace vcli {

using Words = std::vector<std::string>;

// verbose: --verbose was given before the subcommand's name.
int run_bus(const Words &args, bool verbose);
int run_send(const Words &args, bool verbose);
int run_monitor(const Words &args, bool verbose);
int run_station(const Words &args, bool verbose);
int run_list(const Words &args, bool verbose);
int run_replay(const Words &args, bool verbose);

extern const char BUS_USAGE[];
extern const char SEND_USAGE[];
extern const char MONITOR_USAGE[];
extern const char STATION_USAGE[];
extern const char LIST_USAGE[];
extern const char REPLAY_USAGE[];

}  // namespace vcli

#endif  // VEXO_TOOLS_CLI_COMMANDS_H
