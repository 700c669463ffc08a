// The reader thread: wait for bytes, accumulate, scan, idle rule.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

// Owned by the reader thread alone.
uint8_t rx_buf[RX_BUF_SIZE];
int32_t rx_pending = 0;

thread_local bool on_reader_thread = false;

int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The idle rule: a second without a byte frees a busy bus.
void idle_second(void) {
    if (bus_status.load() == 1) {
        bus_status.store(0);
    }
}

}  // namespace

bool serial_on_reader_thread(void) {
    return on_reader_thread;
}

void *serial_read_loop(void * /*arg*/) {
    on_reader_thread = true;
    rx_pending = 0;
    bus_status.store(0);
    int64_t last_byte_ms = monotonic_ms();
    while (thread_running.load() == 1) {
        // poll on the one descriptor: unlike select it has no limit on the
        // descriptor's number (an app may hold well over FD_SETSIZE).
        struct pollfd pfd = {serial_fd, POLLIN, 0};
        int ready = poll(&pfd, 1, RX_WAIT_TIMEOUT_S * 1000);
        if (ready < 0) {
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "select error!");
            continue;
        }
        if (ready == 0) {
            idle_second();
            continue;
        }
        ssize_t got =
            read(serial_fd, rx_buf + rx_pending, static_cast<size_t>(RX_BUF_SIZE - rx_pending));
        if (got > 0) {
            rx_pending += static_cast<int32_t>(got);
            last_byte_ms = monotonic_ms();
        } else if (monotonic_ms() - last_byte_ms >= int64_t{RX_WAIT_TIMEOUT_S} * 1000) {
            // A device that has gone away reports readable without data, so
            // the wait never times out: silence is still silence, and a
            // sender must not wait forever for a bus nobody will free.
            idle_second();
        }
        pthread_mutex_lock(&table_lock);
        rx_pending = serial_scan_frames(&cmd_table, rx_buf, rx_pending);
        pthread_mutex_unlock(&table_lock);
    }
    thread_running.store(0);
    on_reader_thread = false;
    return nullptr;
}
