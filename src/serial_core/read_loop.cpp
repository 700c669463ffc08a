// A port's reader thread: wait for bytes, accumulate, scan, idle rule; a
// device that goes away; the wake-up by close.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

// The port whose reader runs on this thread; null on every other thread.
thread_local serial_port *reader_port = nullptr;

// Reads of what was waiting at open before senders may start; bounded, so
// a line that never stops talking cannot hold them off.
const int READY_DRAIN_READS = 16;
// Pause after a wait that failed for another reason than a signal, so a
// wait that keeps failing cannot spin or flood the log.
const long FAILED_WAIT_PAUSE_NS = 20L * 1000 * 1000;

int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The idle rule: a second without a byte frees a busy bus.
void idle_second(serial_port *port) {
    if (port->bus_status.load() == 1) {
        bus_status_store(port, 0);
    }
}

void scan(serial_port *port) {
    pthread_mutex_lock(&port->table_lock);
    port->rx_pending =
        serial_scan_frames(&port->cmd_table, port->rx_buf, port->rx_pending, &port->counters);
    pthread_mutex_unlock(&port->table_lock);
}

enum read_outcome { READ_BYTES, READ_NOTHING, READ_GONE };

// One read into the free part of rx_buf. A read of 0 bytes or EIO means
// the device has gone away (an unplugged adapter, a hung-up tty, a pty
// whose other end closed); EAGAIN and EINTR only mean nothing was there.
read_outcome read_some(serial_port *port, int *err) {
    ssize_t got = read(port->serial_fd, port->rx_buf + port->rx_pending,
                       static_cast<size_t>(RX_BUF_SIZE - port->rx_pending));
    if (got > 0) {
        port->rx_pending += static_cast<int32_t>(got);
        count_event(port->counters.bytes_in, static_cast<uint64_t>(got));
        return READ_BYTES;
    }
    *err = got == 0 ? 0 : errno;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return READ_NOTHING;
    }
    return READ_GONE;
}

// Bytes that were waiting when the port opened (left from before an
// earlier close) are scanned before any sender may start, so a stale
// reply finds no transaction to end.
void drain_waiting_bytes(serial_port *port) {
    for (int i = 0; i < READY_DRAIN_READS && port->thread_running.load() == 1; i++) {
        struct pollfd pfd = {port->serial_fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0) {
            return;
        }
        int err = 0;
        if (read_some(port, &err) != READ_BYTES) {
            return;  // a device gone already is found by the loop
        }
        scan(port);
    }
}

void drain_wake_fd(serial_port *port) {
    uint64_t count;
    (void)!read(port->wake_fd, &count, sizeof count);
}

// Logged once; the bus is freed (nothing will be heard on it any more) and
// the reader leaves the port alone until close stops it.
void device_gone(serial_port *port, const char *why) {
    VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "serial port hung up: %s", why);
    count_event(port->counters.hangups);
    bus_status_store(port, 0);
}

void pause_after_failed_wait(void) {
    struct timespec pause = {0, FAILED_WAIT_PAUSE_NS};
    nanosleep(&pause, nullptr);
}

// After a hang-up: sleep until close writes to the wake-up fd. The port is
// not touched any more; the idle rule still holds for a flag that somebody
// sets busy meanwhile (one wake-up a second).
void wait_for_close(serial_port *port) {
    while (port->thread_running.load() == 1) {
        struct pollfd pfd = {port->wake_fd, POLLIN, 0};
        int ready = poll(&pfd, 1, RX_WAIT_TIMEOUT_S * 1000);
        if (ready > 0) {
            drain_wake_fd(port);
        } else if (ready == 0) {
            idle_second(port);
        } else if (errno != EINTR) {
            pause_after_failed_wait();
        }
    }
}

// The receive loop until close or a hang-up.
void receive(serial_port *port) {
    int64_t last_byte_ms = monotonic_ms();
    bool wait_failing = false;
    while (port->thread_running.load() == 1) {
        // poll: unlike select it has no limit on the descriptor's number (an
        // app may hold well over FD_SETSIZE).
        struct pollfd pfd[2] = {{port->serial_fd, POLLIN, 0}, {port->wake_fd, POLLIN, 0}};
        int ready = poll(pfd, 2, RX_WAIT_TIMEOUT_S * 1000);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;  // a signal, not a failure
            }
            if (!wait_failing) {
                VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "select error!");
                wait_failing = true;
            }
            pause_after_failed_wait();
            continue;
        }
        wait_failing = false;
        if (pfd[1].revents != 0) {
            drain_wake_fd(port);
            continue;  // close: the loop condition decides
        }
        if (ready == 0) {
            idle_second(port);
            continue;
        }
        short events = pfd[0].revents;
        if ((events & (POLLERR | POLLNVAL)) != 0) {
            device_gone(port, (events & POLLNVAL) != 0 ? "invalid descriptor" : "device error");
            return;
        }
        if ((events & POLLIN) == 0) {
            device_gone(port, "hang-up");
            return;
        }
        int err = 0;
        read_outcome outcome = read_some(port, &err);
        if (outcome == READ_GONE) {
            device_gone(port, err == 0 ? "end of file" : strerror(err));
            return;
        }
        if (outcome == READ_BYTES) {
            last_byte_ms = monotonic_ms();
        } else if (monotonic_ms() - last_byte_ms >= int64_t{RX_WAIT_TIMEOUT_S} * 1000) {
            // Readable without data for a second is still silence.
            idle_second(port);
        }
        scan(port);
    }
}

}  // namespace

bool serial_on_reader_thread(void) {
    return reader_port != nullptr;
}

serial_port *serial_current_port(void) {
    return reader_port;
}

bool serial_refuse_on_reader(const char *tag, const char *what) {
    if (reader_port == nullptr) {
        return false;
    }
    VLOG(ANDROID_LOG_ERROR, tag, "%s refused on the read thread", what);
    return true;
}

void *serial_read_loop(void *arg) {
    serial_port *port = static_cast<serial_port *>(arg);
    reader_port = port;
    port->rx_pending = 0;
    bus_status_store(port, 0);
    drain_waiting_bytes(port);
    port->reader_ready.store(1);
    port_bus_wake_all(port);
    receive(port);
    wait_for_close(port);
    port->thread_running.store(0);
    reader_port = nullptr;
    return nullptr;
}
