// Transmit path: direction control, write, drain, direction back.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "serial_core/serial_internal.h"
#include "util/hex_internal.h"
#include "util/log.h"
#include "util/monotonic.h"

void serial_log_hex(const char *prefix, const uint8_t *data, int32_t len) {
    util_log_hex(SERIAL_TAG, prefix, data, len);
}

namespace {

// The longest a transmission waits for room in the driver's buffer, in
// all, beyond the time its bytes take on the wire: a driver that takes no
// byte any more must not hold the writer (and io_lock) for good.
const int64_t WRITE_SLACK_MS = 5000;
// Bits a byte takes on the wire at most: start, 8 data, parity, 2 stop.
const int64_t BITS_PER_BYTE = 12;
// The slowest rate of the table, for a line whose rate cannot be read.
const int64_t SLOWEST_BAUD = 50;

// The monotonic deadline of a transmission of len bytes that began at
// start_ns: the time of its bytes at the line's rate and the slack.
int64_t write_deadline_ns(int fd, int32_t len, int64_t start_ns) {
    struct termios tio;
    int64_t baud = tcgetattr(fd, &tio) == 0
                       ? serial_speed_to_baud(static_cast<int32_t>(cfgetospeed(&tio)))
                       : -1;
    if (baud < SLOWEST_BAUD) {
        baud = SLOWEST_BAUD;
    }
    int64_t wire_ms = static_cast<int64_t>(len) * BITS_PER_BYTE * 1000 / baud;
    return start_ns + (wire_ms + WRITE_SLACK_MS) * 1000000;
}

// Waits until fd takes bytes again or the deadline passes: 0, or the
// errno of the failure (ETIMEDOUT at the deadline).
int wait_writable(int fd, int64_t deadline_ns) {
    for (;;) {
        int64_t left_ns = deadline_ns - util_monotonic_ns();
        if (left_ns <= 0) {
            return ETIMEDOUT;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int64_t left_ms = (left_ns + 999999) / 1000000;
        int rc = poll(&p, 1, static_cast<int>(left_ms));
        if (rc > 0) {
            // An error or hang-up without room: the next write would fail
            // the same way, or find no room again at once.
            return (p.revents & POLLOUT) != 0 ? 0 : EIO;
        }
        if (rc == 0) {
            return ETIMEDOUT;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

// Writes the len bytes whole (the descriptor is non-blocking: a full
// buffer is waited out, up to the deadline): 0, or the errno of the
// failure. *done: the bytes the driver took.
int write_whole(int fd, const uint8_t *data, int32_t len, int32_t *done) {
    int64_t start_ns = util_monotonic_ns();
    int64_t deadline_ns = 0;
    *done = 0;
    // One write even of no bytes: on a device that went away it fails.
    do {
        ssize_t n = write(fd, data + *done, static_cast<size_t>(len - *done));
        if (n > 0) {
            *done += static_cast<int32_t>(n);
            continue;
        }
        if (n == 0) {
            if (len == 0) {
                return 0;
            }
            return EIO;
        }
        int err = errno;
        if (err == EINTR) {
            continue;
        }
        if (err != EAGAIN && err != EWOULDBLOCK) {
            return err;
        }
        if (deadline_ns == 0) {
            deadline_ns = write_deadline_ns(fd, len, start_ns);
        }
        err = wait_writable(fd, deadline_ns);
        if (err != 0) {
            return err;
        }
    } while (*done < len);
    return 0;
}

// Until the driver has sent every byte: 0, or the errno of the failure.
int drain(int fd) {
    while (tcdrain(fd) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// len when all len bytes were written and drained; otherwise the bytes
// written when the write stopped short after some, or -1. *sent: the
// bytes written.
int32_t transmit_locked(serial_port *port, const uint8_t *data, int32_t len, int32_t *sent) {
    *sent = 0;
    if (port->serial_fd < 0) {
        return -1;
    }
    // A negative count would become a huge size_t and put whatever memory
    // follows the caller's buffer on the wire.
    if (len < 0) {
        return -1;
    }
    // With the line driver still off the bytes would never reach the bus,
    // and the write would pass for a success.
    if (!direction_to_transmit(port)) {
        return -1;
    }
    if (len > SEND_LOG_BYTES) {
        serial_log_hex("send: ", data, SEND_LOG_BYTES);
    }
    int32_t result = -1;
    int err = write_whole(port->serial_fd, data, len, sent);
    if (err != 0) {
        // No drain: a driver that took no more bytes may never finish
        // sending those it has.
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: write failed after %d of %d bytes: %s",
             port->open_path, static_cast<int>(*sent), static_cast<int>(len), strerror(err));
        result = *sent > 0 ? *sent : -1;
    } else if ((err = drain(port->serial_fd)) != 0) {
        // Written, but whether it went out is not known.
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: drain failed after %d bytes: %s", port->open_path,
             static_cast<int>(len), strerror(err));
    } else {
        result = len;
    }
    // The line was ours until now: the idle second counts from here.
    port->last_activity_ns.store(util_monotonic_ns());
    // Only once the last byte has left: the line driver must not drop
    // under it.
    direction_to_receive(port);
    return result;
}

int32_t write_locked(serial_port *port, const uint8_t *data, int32_t len) {
    int32_t sent = 0;
    if (port->serial_fd >= 0 && len >= 0) {
        port_observe(port, SIGHT_SENT, -1, data, len);
    }
    int32_t result = transmit_locked(port, data, len, &sent);
    if (port->serial_fd >= 0 && len >= 0 && result != len) {
        port_observe(port, SIGHT_SEND_FAILED, -1, data, sent);
    }
    if (sent > 0) {
        count_event(port->counters.bytes_out, static_cast<uint64_t>(sent));
    }
    // A write to a closed port transmits nothing and fails nothing; one to
    // a port whose device went away fails.
    if ((port->serial_fd >= 0 || port_hung_up(port)) && result != len) {
        count_event(port->counters.write_failures);
    }
    return result;
}

}  // namespace

int32_t port_write(serial_port *port, const uint8_t *data, int32_t len) {
    // The port is not closed (nor its descriptor reused) under the write.
    pthread_mutex_lock(&port->io_lock);
    int32_t result = write_locked(port, data, len);
    pthread_mutex_unlock(&port->io_lock);
    return result;
}

int32_t port_write_session(serial_port *port, const uint8_t *data, int32_t len,
                           uint32_t generation) {
    pthread_mutex_lock(&port->io_lock);
    // Close counts the generation up before it closes the descriptor under
    // io_lock: a write either runs whole on the device of its own open, or
    // not at all.
    int32_t result = port->generation.load() == generation ? write_locked(port, data, len) : -1;
    pthread_mutex_unlock(&port->io_lock);
    return result;
}
