// The benchmarks' command lines, parsed by CLI11 as the tool's are.
#ifndef VEXO_BENCH_BENCH_CLI_H
#define VEXO_BENCH_BENCH_CLI_H

#include <CLI/CLI.hpp>
#include <limits>

namespace vbench {

// An integer option's check: min or more.
inline CLI::Range at_least(int min) {
    return CLI::Range(min, std::numeric_limits<int>::max());
}

// Parses argv into app. -1: go on; otherwise the exit code: 0 after --help
// (printed on stdout), 2 after a bad argument (the message and the help on
// stderr).
inline int parse_command_line(CLI::App &app, int argc, char **argv) {
    app.failure_message(CLI::FailureMessage::help);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    return -1;
}

}  // namespace vbench

#endif  // VEXO_BENCH_BENCH_CLI_H
