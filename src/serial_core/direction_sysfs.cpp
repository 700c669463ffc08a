// Direction control through a sysfs GPIO value file: '0' or '1' written
// around each transmission.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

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
    // At its receive level from the start; a failed write is logged and
    // the open goes on.
    write_rs485_pin(port->rs485_fd, port->rs485_level);
    return 0;
}

int32_t sysfs_to_transmit(serial_port *port) {
    // With the line driver still off the bytes would never reach the bus,
    // and the write would pass for a success.
    if (port->rs485_fd > 0 &&
        write_rs485_pin(port->rs485_fd, port->rs485_level == 0 ? 1 : 0) != 0) {
        return -1;
    }
    return 0;
}

int32_t sysfs_to_receive(serial_port *port) {
    return port->rs485_fd > 0 ? write_rs485_pin(port->rs485_fd, port->rs485_level) : 0;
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
