// The reader thread: wait for bytes, accumulate, scan, idle rule.
#include <poll.h>
#include <unistd.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

// Owned by the reader thread alone.
uint8_t rx_buf[RX_BUF_SIZE];
int32_t rx_pending = 0;

thread_local bool on_reader_thread = false;

}  // namespace

bool serial_on_reader_thread(void) {
    return on_reader_thread;
}

void *serial_read_loop(void * /*arg*/) {
    on_reader_thread = true;
    rx_pending = 0;
    bus_status.store(0);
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
            if (bus_status.load() == 1) {
                bus_status.store(0);
            }
            continue;
        }
        ssize_t got =
            read(serial_fd, rx_buf + rx_pending, static_cast<size_t>(RX_BUF_SIZE - rx_pending));
        if (got > 0) {
            rx_pending += static_cast<int32_t>(got);
        }
        pthread_mutex_lock(&table_lock);
        rx_pending = serial_scan_frames(&cmd_table, rx_buf, rx_pending);
        pthread_mutex_unlock(&table_lock);
    }
    thread_running.store(0);
    on_reader_thread = false;
    return nullptr;
}
