// The direction-control options and the character format shared by send,
// monitor and station.
#include "cli_direction.h"

#include <string.h>

#include <CLI/CLI.hpp>

namespace vcli {

// CLI11 writes the parsed values through pointers into this object, so it must stay alive and at
// the same address until parsing is done. The ranges also let port_options narrow each number to
// int32_t without loss.
void DirectionOptions::declare(CLI::App *app) {
    add_whole_number(app, "--gpio", "N", 0, 99999, &gpio_);
    add_whole_number(app, "--level", "L", 0, 1, &level_);
    add_text(app, "--pin-path", "PATH", &pin_path_);
    add_text(app, "--gpiochip", "DEV", &gpiochip_);
    // Every one counts: a chip's line and a format may both be given.
    add_value(app, "--line", "N or FORMAT",
              [this](const std::string &text) { lines_.push_back(text); })
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(gpio_line_or_format());
    add_flag(app, "--rs485", &rs485_);
    add_flag(app, "--rts", &rts_);
    add_whole_number(app, "--delay-before", "US", 0, 1000000, &delay_before_us_);
    add_whole_number(app, "--delay-after", "US", 0, 1000000, &delay_after_us_);
}

namespace {

// Sorts the --line values, each checked already (gpio_line_or_format): a
// whole number is the GPIO chip's line, a character format the format (the
// last of each counts, as with every option given twice).
void read_lines(const std::vector<std::string> &lines, Direction *out, bool *gpio_line) {
    // "17" has digits only and becomes the chip's line, while "8E1" contains a letter and becomes
    // the format. Later values overwrite earlier ones of the same sort, and the two sorts don't
    // disturb each other.
    for (const std::string &text : lines) {
        if (text.find_first_not_of("0123456789") == std::string::npos) {
            parse_long(text, 0, 65535, &out->line);
            *gpio_line = true;
        } else {
            std::string why;
            parse_line_format(text, &out->format, &why);
        }
    }
}

}  // namespace

// Checks which options were given before choosing a kind. *out is partly filled even when this
// returns false, so use it only after true.
bool DirectionOptions::read(const CLI::App &app, Direction *out, std::string *error) const {
    out->level = level_;
    out->delay_before_us = delay_before_us_;
    out->delay_after_us = delay_after_us_;
    bool has_gpio = given(app, "--gpio");
    bool has_pin_path = given(app, "--pin-path");
    // The loop below would refuse this pair too; testing it first gives the more exact message.
    if (has_gpio && has_pin_path) {
        *error = "--gpio and --pin-path exclude each other (both name the direction pin)";
        return false;
    }
    const char *chosen = nullptr;
    // chosen keeps the first control found, and a second one ends the loop with both names. They
    // appear in this list's order, not the command line's: "--rts --rs485" is reported as "--rs485
    // and --rts".
    for (const char *name : {"--gpio", "--pin-path", "--gpiochip", "--rs485", "--rts"}) {
        if (!given(app, name)) {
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
        // Asks whether the option was given, not what it holds: "--level 0" without a control is
        // refused although 0 is the default.
        for (const char *name : {"--level", "--delay-before", "--delay-after"}) {
            if (given(app, name)) {
                *error = std::string(name) +
                         " needs a direction pin (--gpio, --pin-path or --gpiochip) or --rs485 "
                         "or --rts";
                return false;
            }
        }
    }
    bool gpio_line = false;
    read_lines(lines_, out, &gpio_line);
    if (gpio_line != given(app, "--gpiochip")) {
        *error = "--gpiochip DEV and --line N go together";
        if (gpio_line) {
            *error += " (a character format is given as --line 8E1 and the like)";
        }
        return false;
    }
    // At most one control is left by now. With none given, kind keeps the value the caller's
    // Direction came with, VEXO_DIRECTION_NONE by default.
    if (has_gpio) {
        out->kind = VEXO_DIRECTION_SYSFS;
        // For --gpio 17 this is /sys/class/gpio/gpio17/value.
        out->pin = "/sys/class/gpio/gpio" + std::to_string(gpio_) + "/value";
    } else if (has_pin_path) {
        out->kind = VEXO_DIRECTION_SYSFS;
        out->pin = pin_path_;
    } else if (given(app, "--gpiochip")) {
        out->kind = VEXO_DIRECTION_GPIOCHIP;
        out->pin = gpiochip_;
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
    // The RS-485 and RTS kinds have no pin text and pass nullptr. Otherwise this borrows d's
    // buffer, so d must not be changed or destroyed while the result is in use.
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

// Each text begins with a space so that it can be appended straight to a message.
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
