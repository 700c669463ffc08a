// The direction-control options shared by send, monitor and station.
#include "cli_direction.h"

#include <string.h>

namespace vcli {

std::vector<OptionDef> with_direction_options(std::vector<OptionDef> own) {
    own.insert(own.end(), {
                              {"--gpio", "N"},
                              {"--level", "L"},
                              {"--pin-path", "PATH"},
                              {"--gpiochip", "DEV"},
                              {"--line", "N"},
                              {"--rs485", nullptr},
                              {"--rts", nullptr},
                              {"--delay-before", "US"},
                              {"--delay-after", "US"},
                          });
    return own;
}

bool read_direction(const Args &args, Direction *out, std::string *error) {
    long gpio = -1;
    if (!option_long(args, "--gpio", 0, 99999, &gpio, error) ||
        !option_long(args, "--level", 0, 1, &out->level, error) ||
        !option_long(args, "--line", 0, 65535, &out->line, error) ||
        !option_long(args, "--delay-before", 0, 1000000, &out->delay_before_us, error) ||
        !option_long(args, "--delay-after", 0, 1000000, &out->delay_after_us, error)) {
        return false;
    }
    bool has_gpio = args.has("--gpio");
    bool has_pin_path = args.has("--pin-path");
    if (has_gpio && has_pin_path) {
        *error = "--gpio and --pin-path exclude each other (both name the direction pin)";
        return false;
    }
    const char *chosen = nullptr;
    for (const char *name : {"--gpio", "--pin-path", "--gpiochip", "--rs485", "--rts"}) {
        if (!args.has(name)) {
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
            if (args.has(name)) {
                *error = std::string(name) +
                         " needs a direction pin (--gpio, --pin-path or --gpiochip) or --rs485 "
                         "or --rts";
                return false;
            }
        }
    }
    if (args.has("--line") != args.has("--gpiochip")) {
        *error = "--gpiochip DEV and --line N go together";
        return false;
    }
    if (has_gpio) {
        out->kind = VEXO_DIRECTION_SYSFS;
        out->pin = "/sys/class/gpio/gpio" + std::to_string(gpio) + "/value";
    } else if (has_pin_path) {
        out->kind = VEXO_DIRECTION_SYSFS;
        out->pin = args.values.at("--pin-path");
        if (out->pin.empty()) {
            *error = "--pin-path is empty";
            return false;
        }
    } else if (args.has("--gpiochip")) {
        out->kind = VEXO_DIRECTION_GPIOCHIP;
        out->pin = args.values.at("--gpiochip");
        if (out->pin.empty()) {
            *error = "--gpiochip is empty";
            return false;
        }
    } else if (args.has("--rs485")) {
        out->kind = VEXO_DIRECTION_RS485;
    } else if (args.has("--rts")) {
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
