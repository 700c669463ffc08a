// Command-line parsing for vexo-serial: options of a subcommand, strict
// numbers, hex frames and the usage-error convention (message, hint, exit 2).
#ifndef VEXO_TOOLS_CLI_ARGS_H
#define VEXO_TOOLS_CLI_ARGS_H

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vcli {

// Exit codes of every subcommand.
const int EXIT_OK = 0;
const int EXIT_FAILED = 1;
const int EXIT_USAGE = 2;

// One option a subcommand accepts. value names the option's argument in
// messages ("MS"); nullptr marks a flag. --help, -h and --verbose are
// accepted by every subcommand without being listed.
struct OptionDef {
    const char *name;
    const char *value;
};

struct Args {
    std::vector<std::string> positional;
    // Last value given for each option that takes one.
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    bool help = false;
    bool verbose = false;

    bool has(const std::string &name) const { return values.count(name) || flags.count(name); }
};

// Splits argv[first..argc) into options and positional arguments.
// "--name=value" and "--name value" are both accepted; "--" ends the
// options. A value may not start with "--" (that is a forgotten value).
// --help anywhere wins over every other problem. On failure returns false
// with a message in *error.
bool parse_args(int argc, char **argv, int first, const std::vector<OptionDef> &defs, Args *out,
                std::string *error);

// Parses all of text as a decimal integer in [min, max].
bool parse_long(const std::string &text, long min, long max, long *out);
// Parses all of text as a finite decimal number in [min, max].
bool parse_double(const std::string &text, double min, double max, double *out);

// Reads option name into *out when it was given (leaving *out otherwise);
// false with a message naming the option on a bad value.
bool option_long(const Args &args, const char *name, long min, long max, long *out,
                 std::string *error);
bool option_double(const Args &args, const char *name, double min, double max, double *out,
                   std::string *error);
// A baud rate the serial port accepts: a Linux termios rate.
bool option_baud(const Args &args, long *out, std::string *error);

// Hex digits, two per byte; spaces or colons may separate bytes. Between
// 1 and max_bytes bytes.
bool parse_hex(const std::string &text, size_t max_bytes, std::vector<uint8_t> *out,
               std::string *error);

// Prints "vexo-serial COMMAND: message" and the --help hint on stderr and
// returns EXIT_USAGE. command may be nullptr for the top level.
int usage_error(const char *command, const std::string &message);

// Lets the library's debug lines through (verbose) or only warnings and
// errors; liblog prints them on stderr on this host.
void set_log_verbosity(bool verbose);

}  // namespace vcli

#endif  // VEXO_TOOLS_CLI_ARGS_H
