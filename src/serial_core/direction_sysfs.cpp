// Direction control through a sysfs GPIO value file: '0' or '1' written
// around each transmission.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

// The pin to level: 0, or -1 logged once an open (the long-standing line,
// then the device and the reason), so a pin that keeps failing does not
// log at every transmission.
int32_t sysfs_set(serial_port *port, int32_t level, const char *what) {
    if (write_rs485_pin(port->rs485_fd, level) == 0) {
        return 0;
    }
    int err = errno;
    if (!port->dir_failure_logged) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Rs485 gpio set %d failure", static_cast<int>(level));
    }
    direction_failed(port, what, err);
    return -1;
}

int32_t sysfs_open(serial_port *port, const port_direction *want) {
    port->rs485_fd = open(want->pin, O_RDWR | O_NONBLOCK | O_SYNC | O_NOCTTY | O_CLOEXEC);
    int open_errno = errno;
    port->rs485_fd = serial_fd_above_zero(port->rs485_fd);
    if (port->rs485_fd == -1) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open rs485 control pin");
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "open %s: %s", want->pin, strerror(open_errno));
        return -1;
    }
    port->rs485_level = want->level;
    // At its receive level from the start; a failed write is logged (and
    // counts as the open's one logged pin failure) and the open goes on.
    (void)sysfs_set(port, port->rs485_level, "gpio value at open");
    return 0;
}

int32_t sysfs_to_transmit(serial_port *port) {
    // With the line driver still off the bytes would never reach the bus,
    // and the write would pass for a success.
    if (port->rs485_fd > 0 &&
        sysfs_set(port, port->rs485_level == 0 ? 1 : 0, "gpio value to transmit") != 0) {
        return -1;
    }
    return 0;
}

int32_t sysfs_to_receive(serial_port *port) {
    return port->rs485_fd > 0 ? sysfs_set(port, port->rs485_level, "gpio value to receive") : 0;
}

// Closing the value file leaves the pin where it is: at its receive level.
void sysfs_close(serial_port *port) {
    if (port->rs485_fd > 0) {
        close(port->rs485_fd);
    }
    port->rs485_fd = -1;
    port->rs485_level = 0;
}

}  // namespace

const direction_ops direction_sysfs = {sysfs_open, sysfs_to_transmit, sysfs_to_receive, sysfs_close,
                                       false};
