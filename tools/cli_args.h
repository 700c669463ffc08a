// Command-line pieces shared by vexo-serial's subcommands, read with CLI11:
// how the tool declares its value options, flags and subcommands, the
// validators of its numbers, rates, hex frames and line formats, and the
// usage-error convention (message, hint, exit 2).
#ifndef VEXO_TOOLS_CLI_ARGS_H
#define VEXO_TOOLS_CLI_ARGS_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI

namespace vcli {

// Exit codes of every subcommand.
const int EXIT_OK = 0;
const int EXIT_FAILED = 1;
const int EXIT_USAGE = 2;

// Validators for CLI11's Option::check; each refuses with a message that
// names the text given ("'3x' is not a whole number from 1 to 64"), which
// CLI11 puts after the option's name.
//
// A decimal whole number from min to max: no sign other than '-', no
// leading space, no base prefix.
CLI::Validator whole_number(long min, long max);
// A finite decimal number from min to max.
CLI::Validator number(double min, double max);
// A rate the serial port accepts: one of the library's termios rates.
CLI::Validator serial_rate();
// Hex digits, two per byte, spaces or colons between bytes; 1 to
// max_bytes bytes.
CLI::Validator hex_bytes(size_t max_bytes);
// --line's value: a GPIO line number 0 to 65535, or a character format
// like 8E1.
CLI::Validator gpio_line_or_format();
// --stats-format's value: line, text or json.
CLI::Validator stats_format_name();
// A device path: not empty, and not starting with '-' (./-x is fine).
CLI::Validator device_path();

// "--name VALUE" or "--name=VALUE", the value named value in messages
// ("MS"). A following word that is an option is never taken for VALUE
// (CLI11's expected(0, 1)): "--timeout --sync" and a "--timeout" at the
// end are "option --timeout needs a value (MS)", as is an empty VALUE. Of
// an option given twice the last counts; store gets it, checked by the
// option's validators.
CLI::Option *add_value(CLI::App *app, const std::string &name, const std::string &value,
                       const std::function<void(const std::string &)> &store);
// add_value of a whole number (whole_number), a number (number) or any
// text, into *out. Only the last value given is checked.
CLI::Option *add_whole_number(CLI::App *app, const std::string &name, const std::string &value,
                              long min, long max, long *out);
CLI::Option *add_number(CLI::App *app, const std::string &name, const std::string &value,
                        double min, double max, double *out);
CLI::Option *add_text(CLI::App *app, const std::string &name, const std::string &value,
                      std::string *out);
// --baud B of the library's rates (serial_rate).
CLI::Option *add_baud(CLI::App *app, long *out);
// "--name" without a value; any "--name=..." is refused once CLI11 has
// read the command line (see read_command_line).
CLI::Option *add_flag(CLI::App *app, const std::string &name, bool *out);

// A subcommand of top named name whose -h/--help prints usage (at once, as
// it is read: it wins over any problem after it), and whose --verbose
// sets *verbose, as the top level's does.
CLI::App *add_command(CLI::App *top, const char *name, const char *usage, bool *verbose);

// Parses argv with top (of add_command's subcommands) and reports as the
// tool does: EXIT_OK when the help or the version was printed, EXIT_USAGE
// after a usage error on stderr, or -1 when the chosen subcommand is to
// run. What is reported first: words the top level could not place
// (before the subcommand's name, or instead of one); the help or the
// version; then CLI11's first problem: a value that fails its check (in
// the order the options were declared), else a missing argument, else
// words the subcommand could not place. A flag given a value or an empty
// "--name=", which CLI11 reads otherwise, comes before the first two.
int read_command_line(CLI::App *top, int argc, char **argv);

// Whether option name of app was given.
bool given(const CLI::App &app, const char *name);

// Parses all of text as a decimal integer in [min, max].
bool parse_long(const std::string &text, long min, long max, long *out);
// Parses all of text as a finite decimal number in [min, max].
bool parse_double(const std::string &text, double min, double max, double *out);

// A line's character format: data bits, parity, stop bits.
struct LineFormat {
    int32_t data_bits = 8;
    int32_t parity = 0;  // VEXO_PARITY_NONE ... VEXO_PARITY_SPACE
    int32_t stop_bits = 1;
};

// "8E1": data bits 5 to 8, parity N (none), E (even), O (odd), M (mark) or
// S (space), in either case, stop bits 1 or 2. false with the reason (for
// text of that shape) or "" (for other text) in error.
bool parse_line_format(const std::string &text, LineFormat *out, std::string *error);
// "8E1".
std::string line_format_name(const LineFormat &f);
bool is_8n1(const LineFormat &f);

// Hex digits, two per byte; spaces or colons may separate bytes. Between
// 1 and max_bytes bytes. false with the reason in error.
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
