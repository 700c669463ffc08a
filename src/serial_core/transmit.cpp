// Transmit path: direction pin, write, drain, pin back.
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "serial_core/serial_internal.h"
#include "util/hex_internal.h"
#include "util/log.h"
#include "util/monotonic.h"

int32_t write_rs485_pin(int32_t fd, int32_t level) {
    if (fd < 0) {
        return -1;
    }
    char value = static_cast<char>('0' + level);
    if (write(fd, &value, 1) > 0) {
        return 0;
    }
    VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Rs485 gpio set %d failure", level);
    return -1;
}

void serial_log_hex(const char *prefix, const uint8_t *data, int32_t len) {
    util_log_hex(SERIAL_TAG, prefix, data, len);
}

namespace {

int32_t transmit_locked(serial_port *port, const uint8_t *data, int32_t len) {
    if (port->serial_fd <= 0) {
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
    ssize_t written = write(port->serial_fd, data, static_cast<size_t>(len));
    tcdrain(port->serial_fd);
    // The line was ours until now: the idle second counts from here.
    port->last_activity_ns.store(util_monotonic_ns());
    direction_to_receive(port);
    return static_cast<int32_t>(written);
}

int32_t write_locked(serial_port *port, const uint8_t *data, int32_t len) {
    int32_t result = transmit_locked(port, data, len);
    if (result > 0) {
        count_event(port->counters.bytes_out, static_cast<uint64_t>(result));
    }
    // A write to a closed port transmits nothing and fails nothing; one to
    // a port whose device went away fails.
    if ((port->serial_fd > 0 || port_hung_up(port)) && result != len) {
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
