// Command-line parsing for vexo-serial: a subcommand's options and
// arguments, read with CLI11; strict numbers, hex frames and the
// usage-error convention (message, hint, exit 2).
#ifndef VEXO_TOOLS_CLI_ARGS_H
#define VEXO_TOOLS_CLI_ARGS_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace vcli {

// Exit codes of every subcommand.
const int EXIT_OK = 0;
const int EXIT_FAILED = 1;
const int EXIT_USAGE = 2;

// The command line of one subcommand: its options, each declared with the
// variable it fills, and its positional arguments.
//
// "--name=value" and "--name value" are both accepted; "--" ends the
// options. A value may not start with "--" (that is a forgotten value).
// -h or --help anywhere before "--" prints the usage text and wins over
// every other problem; --verbose is accepted by every subcommand. Of the
// problems CLI11 meets while reading (an unknown option, a value missing,
// a value given to a flag) the first in the command line is reported; then
// the values are checked in the order their options were declared, and a
// variable is filled only with a value that passed.
class CommandLine {
public:
    // command: the subcommand's name for messages ("send"); usage: its
    // help text.
    CommandLine(const char *command, const char *usage);
    ~CommandLine();
    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;

    // "--name VALUE"; value names the argument in messages ("MS").
    // A decimal whole number from min to max.
    void whole_number(const char *name, const char *value, long min, long max, long *out);
    // A finite decimal number from min to max.
    void number(const char *name, const char *value, double min, double max, double *out);
    // --baud B: a rate the serial port accepts (a Linux termios rate).
    void baud(long *out);
    // Any text (the empty one included).
    void text(const char *name, const char *value, std::string *out);
    // Any texts: every occurrence's, in the order given.
    void texts(const char *name, const char *value, std::vector<std::string> *out);
    // "--name" without a value.
    void flag(const char *name, bool *out);

    // Reads args (the words after the subcommand's name). false when the
    // command is done: its usage printed (*code EXIT_OK) or a usage error
    // reported (*code EXIT_USAGE).
    bool parse(const std::vector<std::string> &args, int *code);

    const std::vector<std::string> &positional() const { return positional_; }
    // Whether option name was given.
    bool given(const char *name) const;
    bool verbose() const { return verbose_; }
    // Prints "vexo-serial COMMAND: message" and the --help hint on stderr
    // and returns EXIT_USAGE.
    int usage_error(const std::string &message) const;

private:
    // A value option: its name, the name of its value, and the check that
    // turns the text given into its variable (false with a message).
    struct ValueOption {
        std::string name;
        std::string value_name;
        std::function<bool(const std::string &, std::string *)> store;
        // Per occurrence on the command line, in order: whether its value
        // came in the same word ("--name=value", which may start with
        // "--"). CLI11 reads the occurrences in this order.
        std::vector<bool> inline_forms;
        size_t read = 0;               // occurrences CLI11 has read so far
        std::string given;             // the last text given
        std::vector<std::string> all;  // every text given, in order
        bool seen = false;
    };

    void add_value(const char *name, const char *value,
                   std::function<bool(const std::string &, std::string *)> store);
    ValueOption *value_option(const std::string &name);
    bool read(const std::vector<std::string> &args, std::string *error);
    std::vector<std::string> words_for_cli11(const std::vector<std::string> &args);
    std::string mismatch(const std::vector<std::string> &args) const;
    bool sort_leftovers(const std::vector<std::string> &leftovers, std::string *error);

    std::string command_;
    const char *usage_;
    std::unique_ptr<CLI::App> app_;
    std::vector<std::unique_ptr<ValueOption>> values_;
    std::vector<std::string> flags_;
    std::vector<std::string> positional_;
    bool verbose_ = false;
};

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
