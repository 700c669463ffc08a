// The bus-busy flag's waiters: senders block on a condition until the bus
// frees, instead of polling the flag.
#include <errno.h>

#include "serial_core/serial_internal.h"
#include "util/monotonic.h"

namespace {

// The condition is created with the library's monotonic clock on first
// use; bus_lock is held.
void bus_cond_prepare(serial_port *port) {
    if (port->bus_cond_ready) {
        return;
    }
    pthread_cond_destroy(&port->bus_cond);
    util_cond_init_monotonic(&port->bus_cond);
    port->bus_cond_ready = true;
}

bool bus_usable(const serial_port *port) {
    return port->reader_ready.load() == 1 && port->bus_status.load() == 0;
}

bool port_gone(const serial_port *port, uint32_t generation) {
    return port->reader_active.load() == 0 || port->generation.load() != generation;
}

}  // namespace

void port_bus_wake_all(serial_port *port) {
    pthread_mutex_lock(&port->bus_lock);
    bus_cond_prepare(port);
    pthread_cond_broadcast(&port->bus_cond);
    pthread_mutex_unlock(&port->bus_lock);
}

void bus_status_store(serial_port *port, int8_t value) {
    port->bus_status.store(value);
    // A waiter counts itself before it looks at the flag, so either it
    // sees this store or this load sees it (both sequentially consistent).
    if (value == 0 && port->bus_waiters.load() > 0) {
        port_bus_wake_all(port);
    }
}

int32_t port_wait_bus_free(serial_port *port, const struct timespec *deadline,
                           uint32_t generation) {
    if (!port_gone(port, generation) && bus_usable(port)) {
        return 0;
    }
    // Only a busy bus makes a busy wait, not a reader that is starting
    // (the flag reads busy until it runs): set once the reader is ready
    // and the bus still not usable.
    bool busy = false;
    int64_t started = util_monotonic_ns();
    pthread_mutex_lock(&port->bus_lock);
    bus_cond_prepare(port);
    port->bus_waiters.fetch_add(1);
    int32_t result;
    for (;;) {
        if (port_gone(port, generation)) {
            result = -1;
            break;
        }
        if (bus_usable(port)) {
            result = 0;
            break;
        }
        if (port->reader_ready.load() == 1) {
            busy = true;
        }
        int rc = pthread_cond_timedwait(&port->bus_cond, &port->bus_lock, deadline);
        if (rc != 0 && rc != EINTR) {
            result = port_gone(port, generation) ? -1 : bus_usable(port) ? 0 : -2;
            break;
        }
    }
    port->bus_waiters.fetch_sub(1);
    pthread_mutex_unlock(&port->bus_lock);
    // A close ending the wait counts for nothing.
    if (result != -1 && (busy || result == -2)) {
        int64_t ns = util_monotonic_ns() - started;
        stats_busy_wait(port, ns > 0 ? static_cast<uint64_t>(ns) : 0, result == -2);
    }
    return result;
}
