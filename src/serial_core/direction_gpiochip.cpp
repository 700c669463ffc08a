// Direction control through a line of a GPIO character device
// (/dev/gpiochipN, the kernel's line API v2): requested as an output at
// open, set around each transmission, released at close.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/gpio.h>
#endif

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

// What the backend holds for an open: the line's request.
struct gpiochip_state {
    int32_t line_fd;
};

// Null until gpiochip_open has stored its state, and again once gpiochip_close has freed it.
gpiochip_state *state_of(const serial_port *port) {
    return static_cast<gpiochip_state *>(port->dir_data);
}

#if defined(GPIO_V2_GET_LINE_IOCTL)

int32_t line_set(int fd, int32_t level) {
    struct gpio_v2_line_values values = {};
    values.mask = 1;
    values.bits = level != 0 ? 1 : 0;
    return ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) == 0 ? 0 : -1;
}

// Each failing path returns -1 with no descriptor left open and no state stored.
int32_t gpiochip_open(serial_port *port, const port_direction *want) {
    int chip = open(want->pin, O_RDWR | O_CLOEXEC);
    if (chip < 0) {
        int err = errno;
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open gpio chip %s: %s", want->pin,
             strerror(err));
        return -1;
    }
    struct gpio_v2_line_request request = {};
    // A negative line wraps to a huge offset here, but the request is then never sent.
    request.offsets[0] = static_cast<uint32_t>(want->line);
    request.num_lines = 1;
    (void)snprintf(request.consumer, sizeof request.consumer, "vexo_serial");
    request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    // Driven at its receive level from the moment it is ours.
    request.config.num_attrs = 1;
    request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[0].attr.values = want->level != 0 ? 1 : 0;
    request.config.attrs[0].mask = 1;
    int rc = want->line < 0 ? -1 : ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request);
    // Taken before close(chip), which may change errno. A negative line made no ioctl, so it gets
    // EINVAL.
    int err = want->line < 0 ? EINVAL : errno;
    // The requested line lives on its own descriptor, request.fd, so the chip is not needed after
    // this.
    close(chip);
    if (rc != 0) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s line %d not requested: %s", want->pin,
             static_cast<int>(want->line), strerror(err));
        return -1;
    }
    gpiochip_state *state =
        static_cast<gpiochip_state *>(direction_data_new(port, sizeof(gpiochip_state)));
    // No state owns request.fd yet, so it is closed here, or the line would stay requested.
    if (state == nullptr) {
        close(request.fd);
        return -1;
    }
    state->line_fd = request.fd;
    return 0;
}

// Drives the complement of the receive level: level 0 sends with 1, any other with 0. On -1
// direction_to_transmit returns false.
int32_t gpiochip_to_transmit(serial_port *port) {
    if (line_set(state_of(port)->line_fd, port->direction.level == 0 ? 1 : 0) != 0) {
        direction_failed(port, "gpio line to transmit", errno);
        return -1;
    }
    return 0;
}

// direction_to_receive ignores this result, so a failure shows only in the log, once an open.
int32_t gpiochip_to_receive(serial_port *port) {
    if (line_set(state_of(port)->line_fd, port->direction.level) != 0) {
        direction_failed(port, "gpio line to receive", errno);
        return -1;
    }
    return 0;
}

#else

int32_t gpiochip_open(serial_port * /*port*/, const port_direction *want) {
    VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open gpio chip %s: no line API here", want->pin);
    return -1;
}

int32_t gpiochip_to_transmit(serial_port * /*port*/) {
    return -1;
}

int32_t gpiochip_to_receive(serial_port * /*port*/) {
    return -1;
}

#endif

// The line's request ends with its descriptor; the line keeps the last
// value driven, the receive level.
void gpiochip_close(serial_port *port) {
    // Null when the open failed before storing a state: there is no line to release.
    gpiochip_state *state = state_of(port);
    if (state != nullptr) {
        close(state->line_fd);
    }
    direction_data_free(port);
}

int32_t gpiochip_descriptor(const serial_port *port) {
    const gpiochip_state *state = state_of(port);
    return state != nullptr ? state->line_fd : -1;
}

}  // namespace

// The final false lets this backend open without waiting for the line configuration: it drives its
// own descriptor, not serial_fd.
const direction_ops direction_gpiochip = {VEXO_DIRECTION_GPIOCHIP,
                                          gpiochip_open,
                                          gpiochip_to_transmit,
                                          gpiochip_to_receive,
                                          gpiochip_close,
                                          gpiochip_descriptor,
                                          false};
