// Direction control through the port's RTS line, raised or dropped by the
// library around each transmission (USB adapters without RS-485 mode).
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

// Sets RTS to the bit level; 0 or -1 (errno set).
int rts_set(int fd, int32_t level) {
    int bits = TIOCM_RTS;
    return ioctl(fd, level != 0 ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : -1;
}

int32_t rts_open(serial_port *port, const port_direction *want) {
    if (rts_set(port->serial_fd, want->level) != 0) {
        int err = errno;
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: no RTS line to drive: %s", port->open_path,
             strerror(err));
        return -1;
    }
    return 0;
}

int32_t rts_to_transmit(serial_port *port) {
    if (rts_set(port->serial_fd, port->direction.level == 0 ? 1 : 0) != 0) {
        direction_failed(port, "RTS to transmit", errno);
        return -1;
    }
    return 0;
}

int32_t rts_to_receive(serial_port *port) {
    if (rts_set(port->serial_fd, port->direction.level) != 0) {
        direction_failed(port, "RTS to receive", errno);
        return -1;
    }
    return 0;
}

// Nothing of its own to undo: the line stays at its receive level.
void rts_close(serial_port * /*port*/) {}

// RTS is driven through the port's own descriptor.
int32_t rts_descriptor(const serial_port * /*port*/) {
    return -1;
}

}  // namespace

const direction_ops direction_rts = {
    VEXO_DIRECTION_RTS, rts_open, rts_to_transmit, rts_to_receive, rts_close, rts_descriptor, true};
