#include "cli_args.h"

#include <android/log.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vexo_serial.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <utility>

#include "stats_line.h"

namespace vcli {

namespace {

// A rate serial_open accepts (the library's own list): a typo is better
// reported as a bad argument than as a failed open.
bool is_serial_rate(long v) {
    int32_t rates[64];
    int32_t count = serial_baud_rates(rates, 64);
    for (int32_t i = 0; i < count && i < 64; i++) {
        if (rates[i] == v) {
            return true;
        }
    }
    return false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A validator of check, which gives "" for text that passes or why not.
CLI::Validator validator(const std::function<std::string(const std::string &)> &check) {
    return CLI::Validator([check](std::string &text) { return check(text); }, "");
}

// The word that names the subcommand's error: the subcommand CLI11 chose,
// or nullptr (the top level).
const char *command_name(const CLI::App &top) {
    std::vector<CLI::App *> chosen = top.get_subcommands();
    return chosen.empty() ? nullptr : chosen[0]->get_name().c_str();
}

// CLI11's message for words it could not place, in the order given (its
// own ExtrasError lists them from the last).
std::string not_expected(const std::vector<std::string> &words) {
    return CLI::ExtrasError(std::vector<std::string>(words.rbegin(), words.rend())).what();
}

// The two spellings CLI11 reads without complaint but means otherwise:
// "--name=" it takes for "--name" (and its value from the next word), and
// a flag's "--name=true" (or "--name=1", which it takes for the flag's
// value). Words after "--" are arguments. "" when there is neither.
std::string inline_value_problem(const CLI::App &top, int argc, char **argv) {
    std::vector<CLI::App *> chosen = top.get_subcommands();
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        if (word == "--") {
            break;
        }
        size_t eq = word.find('=');
        if (word.compare(0, 2, "--") != 0 || eq == std::string::npos) {
            continue;
        }
        std::string name = word.substr(0, eq);
        const CLI::Option *o = chosen.empty() ? nullptr : chosen[0]->get_option_no_throw(name);
        if (o == nullptr) {
            o = top.get_option_no_throw(name);
        }
        if (o == nullptr) {
            continue;
        }
        if (o->get_expected_max() == 0) {
            return "option " + name + " takes no value";
        }
        if (eq + 1 == word.size()) {
            return "option " + name + " needs a value (" + o->get_type_name() + ")";
        }
    }
    return "";
}

// What read_command_line reports of a parse that stopped at e, a problem
// of the subcommand's words: words it could not place as CLI11 lists them
// (in order); otherwise a spelling that CLI11 read otherwise before e.
int report(const CLI::App &top, const CLI::ParseError &e, int argc, char **argv) {
    const char *command = command_name(top);
    std::vector<CLI::App *> chosen = top.get_subcommands();
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr && !chosen.empty()) {
        return usage_error(command, not_expected(chosen[0]->remaining()));
    }
    std::string problem = inline_value_problem(top, argc, argv);
    return usage_error(command, problem.empty() ? std::string(e.what()) : problem);
}

}  // namespace

CLI::Validator whole_number(long min, long max) {
    return validator([=](const std::string &text) {
        long v = 0;
        return parse_long(text, min, max, &v)
                   ? std::string()
                   : "'" + text + "' is not a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max);
    });
}

CLI::Validator number(double min, double max) {
    return validator([=](const std::string &text) {
        double v = 0;
        if (parse_double(text, min, max, &v)) {
            return std::string();
        }
        char range[96];
        (void)snprintf(range, sizeof range, " is not a number from %g to %g", min, max);
        return "'" + text + "'" + range;
    });
}

CLI::Validator serial_rate() {
    return validator([](const std::string &text) {
        long v = 0;
        if (parse_long(text, 0, 4000000, &v) && v == 0) {
            // B0 is the termios way to hang up: on a real UART it drops the
            // modem lines, and no byte goes out.
            return std::string("0 hangs the line up; give a rate (50 to 4000000)");
        }
        if (parse_long(text, 0, 4000000, &v) && is_serial_rate(v)) {
            return std::string();
        }
        return "'" + text +
               "' is not a serial line rate (one of 50, 75, ..., 9600, 19200, 38400, 57600, "
               "115200, ..., 4000000)";
    });
}

CLI::Validator hex_bytes(size_t max_bytes) {
    return validator([=](const std::string &text) {
        std::vector<uint8_t> bytes;
        std::string error;
        return parse_hex(text, max_bytes, &bytes, &error) ? std::string() : error;
    });
}

CLI::Validator gpio_line_or_format() {
    return validator([](const std::string &text) {
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
            long line = 0;
            return parse_long(text, 0, 65535, &line)
                       ? std::string()
                       : "'" + text + "' is not a GPIO line from 0 to 65535";
        }
        LineFormat format;
        std::string why;
        if (parse_line_format(text, &format, &why)) {
            return std::string();
        }
        return "'" + text + "' " +
               (why.empty() ? "is neither a character format (data bits 5 to 8, parity N, E, O, "
                              "M or S, stop bits 1 or 2: e.g. 8E1) nor a GPIO line number (with "
                              "--gpiochip)"
                            : "is not a character format: " + why);
    });
}

CLI::Validator stats_format_name() {
    return validator([](const std::string &text) {
        StatsFormat f = StatsFormat::line;
        return parse_stats_format(text, &f) ? std::string()
                                            : "'" + text + "' is none of line, text, json";
    });
}

CLI::Validator device_path() {
    return validator([](const std::string &text) {
        if (text.empty()) {
            return std::string("empty");
        }
        // CLI11 takes a word like -5 for an argument (a negative number):
        // as a device it is most likely a slip.
        return text[0] == '-' ? "'" + text +
                                    "' looks like an option; a path that starts with '-' is "
                                    "written ./" +
                                    text
                              : std::string();
    });
}

CLI::Option *add_value(CLI::App *app, const std::string &name, const std::string &value,
                       const std::function<void(const std::string &)> &store) {
    std::string missing = "option " + name + " needs a value (" + value + ")";
    // Where a value may be left out (expected(0, 1)), CLI11 gives none as
    // "" and passes "" by its validators: it is refused here, as the
    // values are stored once checked.
    CLI::callback_t take = [missing, store](const CLI::results_t &results) {
        for (const std::string &text : results) {
            if (text.empty()) {
                throw CLI::ValidationError(missing);
            }
            store(text);
        }
        return true;
    };
    return app->add_option(name, take)->type_name(value)->expected(0, 1)->take_last();
}

CLI::Option *add_whole_number(CLI::App *app, const std::string &name, const std::string &value,
                              long min, long max, long *out) {
    auto store = [=](const std::string &text) { parse_long(text, min, max, out); };
    // Index 0 is the value that counts, the last (take_last).
    return add_value(app, name, value, store)->check(whole_number(min, max).application_index(0));
}

CLI::Option *add_number(CLI::App *app, const std::string &name, const std::string &value,
                        double min, double max, double *out) {
    auto store = [=](const std::string &text) { parse_double(text, min, max, out); };
    return add_value(app, name, value, store)->check(number(min, max).application_index(0));
}

CLI::Option *add_text(CLI::App *app, const std::string &name, const std::string &value,
                      std::string *out) {
    return add_value(app, name, value, [out](const std::string &text) { *out = text; });
}

CLI::Option *add_baud(CLI::App *app, long *out) {
    auto store = [out](const std::string &text) { parse_long(text, 1, 4000000, out); };
    return add_value(app, "--baud", "B", store)->check(serial_rate().application_index(0));
}

CLI::Option *add_flag(CLI::App *app, const std::string &name, bool *out) {
    // Not disable_flag_override(): that throws as "--name=1" is read, before
    // a -h after it, which is to win; inline_value_problem refuses it.
    return app->add_flag(name, *out);
}

CLI::App *add_command(CLI::App *top, const char *name, const char *usage, bool *verbose) {
    CLI::App *app = top->add_subcommand(name);
    app->set_help_flag();
    app->add_flag_callback("-h,--help", [] { throw CLI::CallForHelp(); })->trigger_on_parse();
    app->formatter_fn([usage](const CLI::App *, const std::string &, CLI::AppFormatMode) {
        return std::string(usage);
    });
    add_flag(app, "--verbose", verbose);
    return app;
}

int read_command_line(CLI::App *top, int argc, char **argv) {
    try {
        top->parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Words the top level could not place come first: before the
        // subcommand's name (or instead of it), or surplus arguments after
        // its "--", which CLI11 hands back to the top level.
        if (!top->remaining().empty()) {
            return usage_error(command_name(*top), not_expected(top->remaining()));
        }
        if (dynamic_cast<const CLI::CallForHelp *>(&e) != nullptr) {
            // The chosen subcommand's usage, or the top level's.
            (void)fputs(top->help().c_str(), stdout);
            return EXIT_OK;
        }
        if (dynamic_cast<const CLI::CallForVersion *>(&e) != nullptr) {
            printf("vexo-serial %s\n", vexo_serial_version());
            return EXIT_OK;
        }
        return report(*top, e, argc, argv);
    }
    std::string problem = inline_value_problem(*top, argc, argv);
    if (!problem.empty()) {
        return usage_error(command_name(*top), problem);
    }
    return -1;
}

bool given(const CLI::App &app, const char *name) {
    return app.count(name) > 0;
}

bool parse_long(const std::string &text, long min, long max, long *out) {
    if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool parse_double(const std::string &text, double min, double max, double *out) {
    if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < min ||
        v > max) {
        return false;
    }
    *out = v;
    return true;
}

// The parity letters, at their VEXO_PARITY_ values.
const char PARITY_LETTERS[] = "NEOMS";
static_assert(VEXO_PARITY_NONE == 0 && VEXO_PARITY_EVEN == 1 && VEXO_PARITY_ODD == 2 &&
                  VEXO_PARITY_MARK == 3 && VEXO_PARITY_SPACE == 4,
              "PARITY_LETTERS follows the VEXO_PARITY_ values");

bool parse_line_format(const std::string &text, LineFormat *out, std::string *error) {
    if (text.size() != 3 || !isdigit(static_cast<unsigned char>(text[0])) ||
        !isalpha(static_cast<unsigned char>(text[1])) ||
        !isdigit(static_cast<unsigned char>(text[2]))) {
        error->clear();
        return false;
    }
    int data_bits = text[0] - '0';
    const char *letter = strchr(PARITY_LETTERS, toupper(static_cast<unsigned char>(text[1])));
    int stop_bits = text[2] - '0';
    if (data_bits < 5 || data_bits > 8) {
        *error = "data bits are 5 to 8";
    } else if (letter == nullptr) {
        *error = "parity is N (none), E (even), O (odd), M (mark) or S (space)";
    } else if (stop_bits != 1 && stop_bits != 2) {
        *error = "stop bits are 1 or 2";
    } else {
        out->data_bits = data_bits;
        out->parity = static_cast<int32_t>(letter - PARITY_LETTERS);
        out->stop_bits = stop_bits;
        return true;
    }
    return false;
}

std::string line_format_name(const LineFormat &f) {
    char parity = f.parity >= 0 && f.parity < 5 ? PARITY_LETTERS[f.parity] : '?';
    return std::to_string(f.data_bits) + parity + std::to_string(f.stop_bits);
}

bool is_8n1(const LineFormat &f) {
    return f.data_bits == 8 && f.parity == VEXO_PARITY_NONE && f.stop_bits == 1;
}

bool parse_hex(const std::string &text, size_t max_bytes, std::vector<uint8_t> *out,
               std::string *error) {
    out->clear();
    int high = -1;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == ' ' || c == ':') {
            if (high >= 0) {
                *error = "separator inside a byte at position " + std::to_string(i + 1);
                return false;
            }
            continue;
        }
        int v = hex_digit(c);
        if (v < 0) {
            *error = std::string("'") + c + "' at position " + std::to_string(i + 1) +
                     " is not a hex digit";
            return false;
        }
        if (high < 0) {
            high = v;
            continue;
        }
        out->push_back(static_cast<uint8_t>(high << 4 | v));
        high = -1;
    }
    if (high >= 0) {
        *error = "odd number of hex digits (two per byte)";
        return false;
    }
    if (out->empty() || out->size() > max_bytes) {
        *error = "give 1 to " + std::to_string(max_bytes) + " bytes";
        return false;
    }
    return true;
}

int usage_error(const char *command, const std::string &message) {
    std::string where = command != nullptr ? std::string("vexo-serial ") + command : "vexo-serial";
    (void)fprintf(stderr, "%s: %s\nTry '%s --help'.\n", where.c_str(), message.c_str(),
                  where.c_str());
    return EXIT_USAGE;
}

void set_log_verbosity(bool verbose) {
    __android_log_set_minimum_priority(verbose ? ANDROID_LOG_DEBUG : ANDROID_LOG_WARN);
}

}  // namespace vcli
