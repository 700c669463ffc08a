// The reader thread: wait for bytes, accumulate, scan, idle rule; a device
// that goes away; the wake-up by serial_close.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

// Owned by the reader thread alone.
uint8_t rx_buf[RX_BUF_SIZE];
int32_t rx_pending = 0;

thread_local bool on_reader_thread = false;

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
void idle_second(void) {
    if (bus_status.load() == 1) {
        bus_status_store(0);
    }
}

void scan(void) {
    pthread_mutex_lock(&table_lock);
    rx_pending = serial_scan_frames(&cmd_table, rx_buf, rx_pending);
    pthread_mutex_unlock(&table_lock);
}

enum read_outcome { READ_BYTES, READ_NOTHING, READ_GONE };

// One read into the free part of rx_buf. A read of 0 bytes or EIO means
// the device has gone away (an unplugged adapter, a hung-up tty, a pty
// whose other end closed); EAGAIN and EINTR only mean nothing was there.
read_outcome read_some(int *err) {
    ssize_t got =
        read(serial_fd, rx_buf + rx_pending, static_cast<size_t>(RX_BUF_SIZE - rx_pending));
    if (got > 0) {
        rx_pending += static_cast<int32_t>(got);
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
void drain_waiting_bytes(void) {
    for (int i = 0; i < READY_DRAIN_READS && thread_running.load() == 1; i++) {
        struct pollfd pfd = {serial_fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0) {
            return;
        }
        int err = 0;
        if (read_some(&err) != READ_BYTES) {
            return;  // a device gone already is found by the loop
        }
        scan();
    }
}

void drain_wake_fd(void) {
    uint64_t count;
    (void)!read(serial_wake_fd, &count, sizeof count);
}

// Logged once; the bus is freed (nothing will be heard on it any more) and
// the reader leaves the port alone until serial_close stops it.
void device_gone(const char *why) {
    VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "serial port hung up: %s", why);
    bus_status_store(0);
}

void pause_after_failed_wait(void) {
    struct timespec pause = {0, FAILED_WAIT_PAUSE_NS};
    nanosleep(&pause, nullptr);
}

// After a hang-up: sleep until serial_close writes to the wake-up fd. The
// port is not touched any more; the idle rule still holds for a flag that
// somebody sets busy meanwhile (one wake-up a second).
void wait_for_close(void) {
    while (thread_running.load() == 1) {
        struct pollfd pfd = {serial_wake_fd, POLLIN, 0};
        int ready = poll(&pfd, 1, RX_WAIT_TIMEOUT_S * 1000);
        if (ready > 0) {
            drain_wake_fd();
        } else if (ready == 0) {
            idle_second();
        } else if (errno != EINTR) {
            pause_after_failed_wait();
        }
    }
}

}  // namespace

bool serial_on_reader_thread(void) {
    return on_reader_thread;
}

bool serial_refuse_on_reader(const char *tag, const char *what) {
    if (!on_reader_thread) {
        return false;
    }
    VLOG(ANDROID_LOG_ERROR, tag, "%s refused on the read thread", what);
    return true;
}

void *serial_read_loop(void * /*arg*/) {
    on_reader_thread = true;
    rx_pending = 0;
    bus_status_store(0);
    drain_waiting_bytes();
    reader_ready.store(1);
    serial_bus_wake_all();
    int64_t last_byte_ms = monotonic_ms();
    bool wait_failing = false;
    while (thread_running.load() == 1) {
        // poll: unlike select it has no limit on the descriptor's number (an
        // app may hold well over FD_SETSIZE).
        struct pollfd pfd[2] = {{serial_fd, POLLIN, 0}, {serial_wake_fd, POLLIN, 0}};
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
            drain_wake_fd();
            continue;  // serial_close: the loop condition decides
        }
        if (ready == 0) {
            idle_second();
            continue;
        }
        short events = pfd[0].revents;
        if ((events & (POLLERR | POLLNVAL)) != 0) {
            device_gone((events & POLLNVAL) != 0 ? "invalid descriptor" : "device error");
            break;
        }
        if ((events & POLLIN) == 0) {
            device_gone("hang-up");
            break;
        }
        int err = 0;
        read_outcome outcome = read_some(&err);
        if (outcome == READ_GONE) {
            device_gone(err == 0 ? "end of file" : strerror(err));
            break;
        }
        if (outcome == READ_BYTES) {
            last_byte_ms = monotonic_ms();
        } else if (monotonic_ms() - last_byte_ms >= int64_t{RX_WAIT_TIMEOUT_S} * 1000) {
            // Readable without data for a second is still silence.
            idle_second();
        }
        scan();
    }
    wait_for_close();
    thread_running.store(0);
    on_reader_thread = false;
    return nullptr;
}
