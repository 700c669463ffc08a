// The direction-control options and the character format shared by send,
// monitor and station.
#include "cli_direction.h"

#include <string.h>

namespace vcli {

void DirectionOptions::declare(CommandLine *cli) {
    cli->whole_number("--gpio", "N", 0, 99999, &gpio_);
    cli->whole_number("--level", "L", 0, 1, &level_);
    cli->text("--pin-path", "PATH", &pin_path_);
    cli->text("--gpiochip", "DEV", &gpiochip_);
    cli->texts("--line", "N or FORMAT", &lines_);
    cli->flag("--rs485", &rs485_);
    cli->flag("--rts", &rts_);
    cli->whole_number("--delay-before", "US", 0, 1000000, &delay_before_us_);
    cli->whole_number("--delay-after", "US", 0, 1000000, &delay_after_us_);
}

namespace {

// Sorts the --line values: a whole number is the GPIO chip's line, a
// character format the format (the last of each counts, as with every
// option given twice).
bool read_lines(const std::vector<std::string> &lines, Direction *out, bool *gpio_line,
                std::string *error) {
    for (const std::string &text : lines) {
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
            if (!parse_long(text, 0, 65535, &out->line)) {
                *error = "--line: '" + text + "' is not a GPIO line from 0 to 65535";
                return false;
            }
            *gpio_line = true;
            continue;
        }
        std::string why;
        if (!parse_line_format(text, &out->format, &why)) {
            *error = "--line: '" + text + "' " +
                     (why.empty() ? "is neither a character format (data bits 5 to 8, parity N, "
                                    "E, O, M or S, stop bits 1 or 2: e.g. 8E1) nor a GPIO line "
                                    "number (with --gpiochip)"
                                  : "is not a character format: " + why);
            return false;
        }
    }
    return true;
}

}  // namespace

bool DirectionOptions::read(const CommandLine &cli, Direction *out, std::string *error) const {
    out->level = level_;
    out->delay_before_us = delay_before_us_;
    out->delay_after_us = delay_after_us_;
    bool has_gpio = cli.given("--gpio");
    bool has_pin_path = cli.given("--pin-path");
    if (has_gpio && has_pin_path) {
        *error = "--gpio and --pin-path exclude each other (both name the direction pin)";
        return false;
    }
    const char *chosen = nullptr;
    for (const char *name : {"--gpio", "--pin-path", "--gpiochip", "--rs485", "--rts"}) {
        if (!cli.given(name)) {
            continue;
        }
        if (chosen != nullptr) {
            *error = std::string(chosen) + " and " + name +
                     " exclude each other (each names the direction control)";
            return false;
        }
        chosen = name;
    }
    if (chosen == nullptr) {
        for (const char *name : {"--level", "--delay-before", "--delay-after"}) {
            if (cli.given(name)) {
                *error = std::string(name) +
                         " needs a direction pin (--gpio, --pin-path or --gpiochip) or --rs485 "
                         "or --rts";
                return false;
            }
        }
    }
    bool gpio_line = false;
    if (!read_lines(lines_, out, &gpio_line, error)) {
        return false;
    }
    if (gpio_line != cli.given("--gpiochip")) {
        *error = "--gpiochip DEV and --line N go together";
        if (gpio_line) {
            *error += " (a character format is given as --line 8E1 and the like)";
        }
        return false;
    }
    if (has_gpio) {
        out->kind = VEXO_DIRECTION_SYSFS;
        out->pin = "/sys/class/gpio/gpio" + std::to_string(gpio_) + "/value";
    } else if (has_pin_path) {
        out->kind = VEXO_DIRECTION_SYSFS;
        out->pin = pin_path_;
        if (out->pin.empty()) {
            *error = "--pin-path is empty";
            return false;
        }
    } else if (cli.given("--gpiochip")) {
        out->kind = VEXO_DIRECTION_GPIOCHIP;
        out->pin = gpiochip_;
        if (out->pin.empty()) {
            *error = "--gpiochip is empty";
            return false;
        }
    } else if (rs485_) {
        out->kind = VEXO_DIRECTION_RS485;
    } else if (rts_) {
        out->kind = VEXO_DIRECTION_RTS;
    }
    return true;
}

vexo_port_options port_options(const Direction &d, long baud) {
    vexo_port_options o;
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.baud = static_cast<int32_t>(baud);
    o.direction = d.kind;
    o.pin = d.pin.empty() ? nullptr : d.pin.c_str();
    o.line = static_cast<int32_t>(d.line);
    o.level = static_cast<int32_t>(d.level);
    o.delay_before_us = static_cast<int32_t>(d.delay_before_us);
    o.delay_after_us = static_cast<int32_t>(d.delay_after_us);
    o.data_bits = d.format.data_bits;
    o.parity = d.format.parity;
    o.stop_bits = d.format.stop_bits;
    return o;
}

std::string describe_direction(const Direction &d) {
    switch (d.kind) {
        case VEXO_DIRECTION_SYSFS:
            return " with the direction pin " + d.pin;
        case VEXO_DIRECTION_GPIOCHIP:
            return " with line " + std::to_string(d.line) + " of " + d.pin;
        case VEXO_DIRECTION_RS485:
            return " in RS-485 mode";
        case VEXO_DIRECTION_RTS:
            return " switching RTS";
        default:
            return "";
    }
}

}  // namespace vcli
