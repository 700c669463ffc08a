// The port options of send, monitor and station beside the rate: how the
// RS-485 transceiver is switched (a sysfs pin, a GPIO chip's line, the
// driver's RS-485 mode, RTS) and its delays, and the line's character
// format (--line 8E1, which shares its name with the GPIO chip's --line N:
// a number is the GPIO line, a format the format).
#ifndef VEXO_TOOLS_CLI_DIRECTION_H
#define VEXO_TOOLS_CLI_DIRECTION_H

#include <vexo_serial.h>

#include <string>
#include <vector>

#include "cli_args.h"

namespace CLI {
class App;
}

namespace vcli {

// The character format's lines in a command's usage text.
#define LINE_FORMAT_USAGE                                                          \
    "  --line FORMAT     the character format: data bits 5 to 8, parity N\n"       \
    "                    (none), E (even), O (odd), M (mark) or S (space), stop\n" \
    "                    bits 1 or 2, e.g. 8E1 (default 8N1); with parity a\n"     \
    "                    byte received with a parity or framing error is\n"        \
    "                    dropped. A format the port does not take fails the\n"     \
    "                    open (a pseudo-terminal takes 8N1 and 8N2 only). Given\n" \
    "                    beside --gpiochip's --line N where both are wanted\n"

// The direction options' lines in a command's usage text.
#define DIRECTION_USAGE                                                            \
    "  --gpio N          RS-485 direction pin: sysfs GPIO N, written through\n"    \
    "                    /sys/class/gpio/gpioN/value (exported beforehand); N 0\n" \
    "                    is GPIO 0 here (Java's open takes -1 and 0 as no pin)\n"  \
    "  --pin-path PATH   RS-485 direction pin: this value file instead\n"          \
    "  --gpiochip DEV --line N\n"                                                  \
    "                    RS-485 direction pin: line N of the GPIO character\n"     \
    "                    device DEV (e.g. /dev/gpiochip0), held while open\n"      \
    "  --rs485           the UART driver's own RS-485 mode switches RTS (best\n"   \
    "                    where the driver has it)\n"                               \
    "  --rts             RTS raised and dropped around each transmission (USB\n"   \
    "                    adapters without RS-485 mode)\n"                          \
    "  --level L         the receive level of the pin (or of the RTS bit), 0 or\n" \
    "                    1 (default 0); the other level is driven while\n"         \
    "                    transmitting\n"                                           \
    "  --delay-before US, --delay-after US\n"                                      \
    "                    microseconds from driving the line to the first byte,\n"  \
    "                    and from the last byte to releasing it, 0 to 1000000\n"   \
    "                    (--rs485: rounded up to the driver's milliseconds)\n"

// The choice made by the options.
struct Direction {
    int32_t kind = VEXO_DIRECTION_NONE;
    std::string pin;  // SYSFS: value file; GPIOCHIP: character device
    long line = -1;
    long level = 0;
    long delay_before_us = 0;
    long delay_after_us = 0;
    // The character format (--line FORMAT).
    LineFormat format;
};

// The direction options and --line FORMAT of a command line, as given.
class DirectionOptions {
public:
    // Declares them on app, a subcommand (after its own options).
    void declare(CLI::App *app);
    // The choice they make once app is parsed; false with a message.
    bool read(const CLI::App &app, Direction *out, std::string *error) const;

private:
    long gpio_ = -1;
    long level_ = 0;
    std::string pin_path_;
    std::string gpiochip_;
    // Every --line given, each checked: a GPIO line number or a character
    // format.
    std::vector<std::string> lines_;
    bool rs485_ = false;
    bool rts_ = false;
    long delay_before_us_ = 0;
    long delay_after_us_ = 0;
};

// The options of vexo_port_open_options for d at baud (pin points into d),
// its character format included.
vexo_port_options port_options(const Direction &d, long baud);

// "with the direction pin PATH" and the like, for messages ("" for none).
std::string describe_direction(const Direction &d);

}  // namespace vcli

#endif  // VEXO_TOOLS_CLI_DIRECTION_H
