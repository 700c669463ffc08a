#include "cli_args.h"

#include <android/log.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vexo_serial.h>

#include <cmath>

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

const OptionDef *find_def(const std::vector<OptionDef> &defs, const std::string &name) {
    for (const OptionDef &s : defs) {
        if (name == s.name) {
            return &s;
        }
    }
    return nullptr;
}

bool is_help(const char *arg) {
    return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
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

}  // namespace

bool parse_args(int argc, char **argv, int first, const std::vector<OptionDef> &defs, Args *out,
                std::string *error) {
    *out = Args();
    for (int i = first; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (is_help(argv[i])) {
            out->help = true;
            return true;
        }
    }
    bool options_done = false;
    for (int i = first; i < argc; i++) {
        std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            out->positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--verbose") {
            out->verbose = true;
            continue;
        }
        std::string name = arg;
        std::string value;
        bool inline_value = false;
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        const OptionDef *def = find_def(defs, name);
        if (def == nullptr) {
            *error = "unknown option '" + name + "'";
            return false;
        }
        if (def->value == nullptr) {
            if (inline_value) {
                *error = "option " + name + " takes no value";
                return false;
            }
            out->flags.insert(name);
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= argc || strncmp(argv[i + 1], "--", 2) == 0) {
                *error = "option " + name + " needs a value (" + def->value + ")";
                return false;
            }
            value = argv[++i];
        }
        out->values[name] = value;
    }
    return true;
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

bool option_long(const Args &args, const char *name, long min, long max, long *out,
                 std::string *error) {
    auto it = args.values.find(name);
    if (it == args.values.end()) {
        return true;
    }
    if (!parse_long(it->second, min, max, out)) {
        *error = std::string(name) + ": '" + it->second + "' is not a whole number from " +
                 std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    return true;
}

bool option_double(const Args &args, const char *name, double min, double max, double *out,
                   std::string *error) {
    auto it = args.values.find(name);
    if (it == args.values.end()) {
        return true;
    }
    if (!parse_double(it->second, min, max, out)) {
        char range[96];
        snprintf(range, sizeof range, " is not a number from %g to %g", min, max);
        *error = std::string(name) + ": '" + it->second + "'" + range;
        return false;
    }
    return true;
}

bool option_baud(const Args &args, long *out, std::string *error) {
    auto it = args.values.find("--baud");
    if (it == args.values.end()) {
        return true;
    }
    long v = 0;
    if (parse_long(it->second, 0, 4000000, &v) && v == 0) {
        // B0 is the termios way to hang up: on a real UART it drops the
        // modem lines, and no byte goes out.
        *error = "--baud: 0 hangs the line up; give a rate (50 to 4000000)";
        return false;
    }
    if (parse_long(it->second, 0, 4000000, &v) && is_serial_rate(v)) {
        *out = v;
        return true;
    }
    *error = "--baud: '" + it->second +
             "' is not a serial line rate (one of 50, 75, ..., 9600, 19200, 38400, 57600, 115200, "
             "..., 4000000)";
    return false;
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
