#include "cli_args.h"

#include <android/log.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vexo_serial.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <utility>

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

bool starts_with(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// "--name=value" as "--name"; other words as they are.
std::string option_name(const std::string &word) {
    size_t eq = word.find('=');
    return starts_with(word, "--") && eq != std::string::npos ? word.substr(0, eq) : word;
}

}  // namespace

CommandLine::CommandLine(const char *command, const char *usage)
    : command_(command), usage_(usage), app_(new CLI::App()) {
    // Help is looked for before CLI11 reads anything (it wins over every
    // problem); unknown options and positional arguments are left over
    // for sort_leftovers, in the order given.
    app_->set_help_flag();
    app_->allow_extras();
    flag("--verbose", &verbose_);
}

CommandLine::~CommandLine() = default;

void CommandLine::add_value(const char *name, const char *value,
                            std::function<bool(const std::string &, std::string *)> store) {
    values_.push_back(std::unique_ptr<ValueOption>(new ValueOption()));
    ValueOption *v = values_.back().get();
    v->name = name;
    v->value_name = value;
    v->store = std::move(store);
    // Run as each occurrence is read, so a forgotten value is reported in
    // its place among the other problems CLI11 meets.
    app_->add_option_function<std::string>(
            name,
            [this, v](const std::string &text) {
                bool in_word = v->read < v->inline_forms.size() && v->inline_forms[v->read];
                v->read++;
                if (!in_word && starts_with(text, "--")) {
                    throw CLI::ValidationError("option " + v->name + " needs a value (" +
                                               v->value_name + ")");
                }
                v->given = text;
                v->all.push_back(text);
                v->seen = true;
            })
        ->trigger_on_parse();
}

void CommandLine::whole_number(const char *name, const char *value, long min, long max, long *out) {
    std::string option = name;
    add_value(name, value, [=](const std::string &text, std::string *error) {
        if (!parse_long(text, min, max, out)) {
            *error = option + ": '" + text + "' is not a whole number from " + std::to_string(min) +
                     " to " + std::to_string(max);
            return false;
        }
        return true;
    });
}

void CommandLine::number(const char *name, const char *value, double min, double max, double *out) {
    std::string option = name;
    add_value(name, value, [=](const std::string &text, std::string *error) {
        if (!parse_double(text, min, max, out)) {
            char range[96];
            snprintf(range, sizeof range, " is not a number from %g to %g", min, max);
            *error = option + ": '" + text + "'" + range;
            return false;
        }
        return true;
    });
}

void CommandLine::baud(long *out) {
    add_value("--baud", "B", [=](const std::string &text, std::string *error) {
        long v = 0;
        if (parse_long(text, 0, 4000000, &v) && v == 0) {
            // B0 is the termios way to hang up: on a real UART it drops the
            // modem lines, and no byte goes out.
            *error = "--baud: 0 hangs the line up; give a rate (50 to 4000000)";
            return false;
        }
        if (parse_long(text, 0, 4000000, &v) && is_serial_rate(v)) {
            *out = v;
            return true;
        }
        *error = "--baud: '" + text +
                 "' is not a serial line rate (one of 50, 75, ..., 9600, 19200, 38400, 57600, "
                 "115200, ..., 4000000)";
        return false;
    });
}

void CommandLine::text(const char *name, const char *value, std::string *out) {
    add_value(name, value, [=](const std::string &text, std::string *) {
        *out = text;
        return true;
    });
}

void CommandLine::texts(const char *name, const char *value, std::vector<std::string> *out) {
    add_value(name, value, nullptr);
    ValueOption *v = values_.back().get();
    v->store = [v, out](const std::string &, std::string *) {
        *out = v->all;
        return true;
    };
}

void CommandLine::flag(const char *name, bool *out) {
    flags_.push_back(name);
    app_->add_flag(name, *out)->disable_flag_override();
}

bool CommandLine::given(const char *name) const {
    return app_->count(name) > 0;
}

CommandLine::ValueOption *CommandLine::value_option(const std::string &name) {
    for (const std::unique_ptr<ValueOption> &v : values_) {
        if (v->name == name) {
            return v.get();
        }
    }
    return nullptr;
}

bool CommandLine::parse(const std::vector<std::string> &args, int *code) {
    for (const std::string &a : args) {
        if (a == "--") {
            break;
        }
        if (a == "--help" || a == "-h") {
            fputs(usage_, stdout);
            *code = EXIT_OK;
            return false;
        }
    }
    std::string error;
    if (!read(args, &error)) {
        *code = usage_error(error);
        return false;
    }
    return true;
}

std::vector<std::string> CommandLine::words_for_cli11(const std::vector<std::string> &args) {
    std::vector<std::string> words;
    bool options_done = false;
    for (const std::string &a : args) {
        options_done = options_done || a == "--";
        std::string name = options_done ? "" : option_name(a);
        if (name != a && std::find(flags_.begin(), flags_.end(), name) != flags_.end()) {
            // CLI11 would take "--flag=" and "--flag=true" for "--flag":
            // any value makes it stop here, and mismatch() names the flag.
            words.push_back(name + "=given");
            continue;
        }
        ValueOption *v = options_done ? nullptr : value_option(name);
        if (v == nullptr) {
            words.push_back(a);
            continue;
        }
        bool in_word = a.size() > v->name.size();
        v->inline_forms.push_back(in_word);
        if (in_word && a.size() == v->name.size() + 1) {
            // CLI11 takes "--name=" for "--name" and its value from the
            // next word: the empty value is given as a word of its own.
            words.push_back(v->name);
            words.push_back("");
        } else {
            words.push_back(a);
        }
    }
    // CLI11 takes the words from the back.
    std::reverse(words.begin(), words.end());
    return words;
}

// CLI11 stops at a flag given a value, or at a last word that is an option
// without its value.
std::string CommandLine::mismatch(const std::vector<std::string> &args) const {
    for (const std::string &a : args) {
        if (a == "--") {
            break;
        }
        std::string name = option_name(a);
        if (name != a && std::find(flags_.begin(), flags_.end(), name) != flags_.end()) {
            return "option " + name + " takes no value";
        }
    }
    const std::string &last = args.back();
    for (const std::unique_ptr<ValueOption> &v : values_) {
        if (v->name == last) {
            return "option " + last + " needs a value (" + v->value_name + ")";
        }
    }
    return "option " + last + " needs a value";
}

// What CLI11 left over, in the order given: before "--", a word that looks
// like an option is an unknown one; the rest are positional arguments.
bool CommandLine::sort_leftovers(const std::vector<std::string> &leftovers, std::string *error) {
    positional_.clear();
    bool options_done = false;
    for (const std::string &w : leftovers) {
        if (!options_done && w == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && w.size() >= 2 && w[0] == '-') {
            *error = "unknown option '" + option_name(w) + "'";
            return false;
        }
        positional_.push_back(w);
    }
    return true;
}

bool CommandLine::read(const std::vector<std::string> &args, std::string *error) {
    std::vector<std::string> words = words_for_cli11(args);
    std::string problem;
    try {
        app_->parse(words);
    } catch (const CLI::ArgumentMismatch &) {
        problem = mismatch(args);
    } catch (const CLI::ParseError &e) {
        problem = e.what();
    }
    // Left over up to where CLI11 stopped: an unknown option there came
    // before the problem it stopped at.
    if (!sort_leftovers(app_->remaining(), error)) {
        return false;
    }
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    for (const std::unique_ptr<ValueOption> &v : values_) {
        if (v->seen && !v->store(v->given, error)) {
            return false;
        }
    }
    return true;
}

int CommandLine::usage_error(const std::string &message) const {
    return vcli::usage_error(command_.c_str(), message);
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
                *error = "HEX: separator inside a byte at position " + std::to_string(i + 1);
                return false;
            }
            continue;
        }
        int v = hex_digit(c);
        if (v < 0) {
            *error = std::string("HEX: '") + c + "' at position " + std::to_string(i + 1) +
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
        *error = "HEX: odd number of hex digits (two per byte)";
        return false;
    }
    if (out->empty() || out->size() > max_bytes) {
        *error = "HEX: give 1 to " + std::to_string(max_bytes) + " bytes";
        return false;
    }
    return true;
}

int usage_error(const char *command, const std::string &message) {
    std::string where = command != nullptr ? std::string("vexo-serial ") + command : "vexo-serial";
    fprintf(stderr, "%s: %s\nTry '%s --help'.\n", where.c_str(), message.c_str(), where.c_str());
    return EXIT_USAGE;
}

void set_log_verbosity(bool verbose) {
    __android_log_set_minimum_priority(verbose ? ANDROID_LOG_DEBUG : ANDROID_LOG_WARN);
}

}  // namespace vcli
