// Direction control through a sysfs GPIO value file: '0' or '1' written
// around each transmission.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"

int32_t write_rs485_pin(int32_t fd, int32_t level) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    char value = static_cast<char>('0' + level);
    ssize_t n = write(fd, &value, 1);
    if (n > 0) {
        return 0;
    }
    if (n == 0) {
        errno = EIO;
    }
    return -1;
}

namespace {

// What the backend holds for an open: the value file.
struct sysfs_state {
    int32_t fd;
};

sysfs_state *state_of(const serial_port *port) {
    return static_cast<sysfs_state *>(port->dir_data);
}

// The pin to level: 0, or -1 logged once an open (the long-standing line,
// then the device and the reason), so a pin that keeps failing does not
// log at every transmission.
int32_t sysfs_set(serial_port *port, int32_t level, const char *what) {
    if (write_rs485_pin(state_of(port)->fd, level) == 0) {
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
    int fd = open(want->pin, O_RDWR | O_NONBLOCK | O_SYNC | O_NOCTTY | O_CLOEXEC);
    int open_errno = errno;
    if (fd == -1) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open rs485 control pin");
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "open %s: %s", want->pin, strerror(open_errno));
        return -1;
    }
    sysfs_state *state = static_cast<sysfs_state *>(direction_data_new(port, sizeof(sysfs_state)));
    if (state == nullptr) {
        close(fd);
        return -1;
    }
    state->fd = fd;
    // At its receive level from the start; a failed write is logged (and
    // counts as the open's one logged pin failure) and the open goes on.
    (void)sysfs_set(port, port->direction.level, "gpio value at open");
    return 0;
}

int32_t sysfs_to_transmit(serial_port *port) {
    // With the line driver still off the bytes would never reach the bus,
    // and the write would pass for a success.
    if (state_of(port) != nullptr &&
        sysfs_set(port, port->direction.level == 0 ? 1 : 0, "gpio value to transmit") != 0) {
        return -1;
    }
    return 0;
}

int32_t sysfs_to_receive(serial_port *port) {
    return state_of(port) != nullptr
               ? sysfs_set(port, port->direction.level, "gpio value to receive")
               : 0;
}

// Closing the value file leaves the pin where it is: at its receive level.
void sysfs_close(serial_port *port) {
    sysfs_state *state = state_of(port);
    if (state != nullptr) {
        close(state->fd);
    }
    direction_data_free(port);
}

int32_t sysfs_descriptor(const serial_port *port) {
    const sysfs_state *state = state_of(port);
    return state != nullptr ? state->fd : -1;
}

}  // namespace

const direction_ops direction_sysfs = {
    VEXO_DIRECTION_SYSFS, sysfs_open, sysfs_to_transmit, sysfs_to_receive, sysfs_close,
    sysfs_descriptor,     false};
