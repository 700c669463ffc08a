// Direction control by the UART driver's RS-485 mode: the driver switches
// RTS itself, at the last stop bit; the library only configures it at open
// and restores what it found at close.
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

// The kernel counts the delays in milliseconds: rounded up.
uint32_t us_to_ms_up(int32_t us) {
    return us > 0 ? static_cast<uint32_t>((static_cast<int64_t>(us) + 999) / 1000) : 0;
}

int32_t rs485_open(serial_port *port, const port_direction *want) {
#if defined(TIOCGRS485) && defined(TIOCSRS485)
    struct serial_rs485 found = {};
    if (ioctl(port->serial_fd, TIOCGRS485, &found) != 0) {
        int err = errno;
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: the driver has no RS-485 mode: %s",
             port->open_path, strerror(err));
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
        return -1;
    }
    port->rs485_found = found;
    port->rs485_restore = true;
    return 0;
#else
    (void)want;
    VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: the driver has no RS-485 mode: not supported here",
         port->open_path);
    return -1;
#endif
}

void rs485_close(serial_port *port) {
#if defined(TIOCSRS485)
    if (port->rs485_restore && port->serial_fd > 0) {
        (void)ioctl(port->serial_fd, TIOCSRS485, &port->rs485_found);
    }
#endif
    port->rs485_restore = false;
}

}  // namespace

// No switching of its own: the driver does it.
const direction_ops direction_rs485 = {rs485_open, nullptr, nullptr, rs485_close, true};
