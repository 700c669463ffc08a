// The port's one wait loop on its state condition, and the bus-busy flag
// with the senders that wait for it to read free.
#include <errno.h>

#include "serial_core/serial_internal.h"
#include "util/monotonic.h"

serial_port::serial_port() {
    util_cond_init_monotonic(&state_cond);
}

int32_t port_state_wait(serial_port *port, bool (*done)(serial_port *, void *), void *ctx,
                        const struct timespec *deadline) {
    while (!done(port, ctx)) {
        int rc = deadline != nullptr
                     ? pthread_cond_timedwait(&port->state_cond, &port->state_lock, deadline)
                     : pthread_cond_wait(&port->state_cond, &port->state_lock);
        if (rc == ETIMEDOUT) {
            return done(port, ctx) ? 0 : -1;
        }
    }
    return 0;
}

void port_state_wake(serial_port *port) {
    pthread_cond_broadcast(&port->state_cond);
}

namespace {

// The store itself; a capture is told of each change of the flag.
void store_flag(serial_port *port, int8_t value) {
    if (port->observer.load(std::memory_order_relaxed) == nullptr) {
        port->bus_status.store(value);
    } else if (port->bus_status.exchange(value) != value) {
        port_observe(port, SIGHT_BUS_FLAG, -1, reinterpret_cast<const uint8_t *>(&value), 1);
    }
}

}  // namespace

void bus_status_store(serial_port *port, int8_t value) {
    store_flag(port, value);
    // A waiter counts itself under state_lock before it looks at the flag,
    // so either it sees this store or this load sees it (both sequentially
    // consistent). Taking the lock once orders the wake-up after a waiter
    // that counted itself but has not begun to wait yet.
    if (value == 0 && port->bus_waiters.load() > 0) {
        pthread_mutex_lock(&port->state_lock);
        pthread_mutex_unlock(&port->state_lock);
        port_state_wake(port);
    }
}

bool bus_status_store_locked(serial_port *port, int8_t value) {
    store_flag(port, value);
    return value == 0 && port->bus_waiters.load() > 0;
}

namespace {

struct bus_wait {
    uint32_t generation;
    int32_t result;
    // Set once the reader is ready and the bus still not usable: only a
    // busy bus makes a busy wait, not a reader that is starting.
    bool busy;
};

bool bus_decided(serial_port *port, void *ctx) {
    bus_wait *w = static_cast<bus_wait *>(ctx);
    if (!port_usable(port) || port->generation.load() != w->generation) {
        w->result = -1;
        return true;
    }
    bool ready = port_reader_ready(port);
    if (ready && port->bus_status.load() == 0) {
        w->result = 0;
        return true;
    }
    w->busy = w->busy || ready;
    return false;
}

}  // namespace

int32_t port_wait_bus_free_locked(serial_port *port, const struct timespec *deadline,
                                  uint32_t generation) {
    bus_wait w = {generation, -2, false};
    if (bus_decided(port, &w)) {
        return w.result;
    }
    int64_t started = util_monotonic_ns();
    port->bus_waiters.fetch_add(1);
    if (port_state_wait(port, bus_decided, &w, deadline) != 0) {
        w.result = -2;
    }
    port->bus_waiters.fetch_sub(1);
    // A close ending the wait counts for nothing.
    if (w.result != -1 && (w.busy || w.result == -2)) {
        int64_t ns = util_monotonic_ns() - started;
        stats_busy_wait(port, ns > 0 ? static_cast<uint64_t>(ns) : 0, w.result == -2);
    }
    return w.result;
}
