// Direction control of an RS-485 transceiver: the table of backends, and
// what the transmit path does around each write with whichever is in use.
#include <string.h>
#include <time.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

void pause_us(int32_t us) {
    if (us <= 0) {
        return;
    }
    struct timespec t = {us / 1000000, static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0) {
    }
}

}  // namespace

const direction_ops *direction_backend(int32_t kind) {
    switch (kind) {
        case VEXO_DIRECTION_SYSFS:
            return &direction_sysfs;
        case VEXO_DIRECTION_GPIOCHIP:
            return &direction_gpiochip;
        case VEXO_DIRECTION_RS485:
            return &direction_rs485;
        case VEXO_DIRECTION_RTS:
            return &direction_rts;
        default:
            return nullptr;
    }
}

void direction_failed(serial_port *port, const char *what, int err) {
    if (!port->dir_failure_logged) {
        port->dir_failure_logged = true;
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: %s: %s (logged once)", port->open_path, what,
             strerror(err));
    }
}

bool direction_to_transmit(serial_port *port) {
    const direction_ops *ops = port->dir_ops;
    if (ops != nullptr && ops->to_transmit != nullptr && ops->to_transmit(port) != 0) {
        return false;
    }
    // The kernel's RS-485 mode keeps its own delays.
    if (ops != nullptr && ops->to_transmit != nullptr) {
        pause_us(port->dir_delay_before_us);
    }
    return true;
}

void direction_to_receive(serial_port *port) {
    const direction_ops *ops = port->dir_ops;
    if (ops != nullptr && ops->to_receive != nullptr) {
        pause_us(port->dir_delay_after_us);
        ops->to_receive(port);
    }
}
