// Direction control by the UART driver's RS-485 mode: the driver switches
// RTS itself, at the last stop bit; the library only configures it at open
// and restores what it found at close.
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

#if defined(TIOCGRS485) && defined(TIOCSRS485)

// What the backend holds for an open: the driver's RS-485 configuration
// found at open, restored at close.
struct rs485_state {
    struct serial_rs485 found;
};

// The kernel counts the delays in milliseconds: rounded up.
uint32_t us_to_ms_up(int32_t us) {
    return us > 0 ? static_cast<uint32_t>((static_cast<int64_t>(us) + 999) / 1000) : 0;
}

int32_t rs485_open(serial_port *port, const port_direction *want) {
    struct serial_rs485 found = {};
    if (ioctl(port->serial_fd, TIOCGRS485, &found) != 0) {
        int err = errno;
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: the driver has no RS-485 mode: %s",
             port->open_path, strerror(err));
        return -1;
    }
    rs485_state *state = static_cast<rs485_state *>(direction_data_new(port, sizeof(rs485_state)));
    if (state == nullptr) {
        return -1;
    }
    struct serial_rs485 mode = found;
    mode.flags |= SER_RS485_ENABLED;
    // The RTS bit while sending is the complement of the receive level.
    mode.flags &= ~static_cast<uint32_t>(SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND);
    mode.flags |= want->level != 0 ? SER_RS485_RTS_AFTER_SEND : SER_RS485_RTS_ON_SEND;
    mode.delay_rts_before_send = us_to_ms_up(want->delay_before_us);
    mode.delay_rts_after_send = us_to_ms_up(want->delay_after_us);
    if (ioctl(port->serial_fd, TIOCSRS485, &mode) != 0) {
        int err = errno;
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: RS-485 mode not taken: %s", port->open_path,
             strerror(err));
        (void)ioctl(port->serial_fd, TIOCSRS485, &found);
        // Restored already: close has nothing left to restore.
        direction_data_free(port);
        return -1;
    }
    state->found = found;
    return 0;
}

void rs485_close(serial_port *port) {
    const rs485_state *state = static_cast<const rs485_state *>(port->dir_data);
    if (state != nullptr && port->serial_fd >= 0) {
        (void)ioctl(port->serial_fd, TIOCSRS485, &state->found);
    }
    direction_data_free(port);
}

#else

int32_t rs485_open(serial_port *port, const port_direction * /*want*/) {
    VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: the driver has no RS-485 mode: not supported here",
         port->open_path);
    return -1;
}

void rs485_close(serial_port *port) {
    direction_data_free(port);
}

#endif

// The driver switches at the bytes' own pace, with its own delays.
int32_t rs485_switched_by_driver(serial_port * /*port*/) {
    return 0;
}

// The driver's configuration is set through the port's own descriptor.
int32_t rs485_descriptor(const serial_port * /*port*/) {
    return -1;
}

}  // namespace

const direction_ops direction_rs485 = {VEXO_DIRECTION_RS485,
                                       rs485_open,
                                       rs485_switched_by_driver,
                                       rs485_switched_by_driver,
                                       rs485_close,
                                       rs485_descriptor,
                                       true};
