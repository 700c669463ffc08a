// The subcommands of vexo-serial. Each add_* declares its subcommand's
// options and arguments on the top level's CLI::App (add_command) and
// gives the function that runs it once the command line is parsed: that
// checks what CLI11 cannot (options that exclude or need each other) and
// returns the exit code (vcli::EXIT_OK, EXIT_FAILED, EXIT_USAGE, or its
// own).
#ifndef VEXO_TOOLS_CLI_COMMANDS_H
#define VEXO_TOOLS_CLI_COMMANDS_H

#include <functional>
#include <memory>

namespace CLI {
class App;
}

namespace vcli {

struct Command {
    CLI::App *app;
    // verbose: --verbose was given, before or after the subcommand's name.
    std::function<int(bool verbose)> run;
};

// The subcommand app whose options are read into an Args of its own, kept
// alive by the command's run: declare puts them on app, run runs it once
// the command line is parsed.
template <typename Args>
Command command_with(CLI::App *app, void (*declare)(CLI::App *, Args *),
                     int (*run)(const CLI::App &, Args *, bool)) {
    std::shared_ptr<Args> args = std::make_shared<Args>();
    declare(app, args.get());
    return {app, [app, args, run](bool verbose) { return run(*app, args.get(), verbose); }};
}

// verbose: the variable the subcommand's --verbose sets.
Command add_bus(CLI::App *top, bool *verbose);
Command add_send(CLI::App *top, bool *verbose);
Command add_monitor(CLI::App *top, bool *verbose);
Command add_station(CLI::App *top, bool *verbose);
Command add_list(CLI::App *top, bool *verbose);
Command add_replay(CLI::App *top, bool *verbose);

extern const char BUS_USAGE[];
extern const char SEND_USAGE[];
extern const char MONITOR_USAGE[];
extern const char STATION_USAGE[];
extern const char LIST_USAGE[];
extern const char REPLAY_USAGE[];

}  // namespace vcli

#endif  // VEXO_TOOLS_CLI_COMMANDS_H
