// The bus-busy flag's waiters: senders block on a condition until the bus
// frees, instead of polling the flag.
#include <errno.h>

#include "serial_core/serial_internal.h"

namespace {

pthread_once_t bus_cond_once = PTHREAD_ONCE_INIT;
// Guards nothing but the sleep itself: the flags are atomics, read under
// it by the waiters so that a store followed by a broadcast is never
// missed.
pthread_mutex_t bus_lock = PTHREAD_MUTEX_INITIALIZER;
// Clock CLOCK_MONOTONIC, like every deadline of the library.
pthread_cond_t bus_cond;
// Senders inside serial_wait_bus_free. A store of 0 broadcasts only when
// one is there, so the receive path pays nothing on an idle library.
std::atomic<int32_t> bus_waiters{0};

void bus_cond_init(void) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&bus_cond, &attr);
    pthread_condattr_destroy(&attr);
}

bool bus_usable(void) {
    return reader_ready.load() == 1 && bus_status.load() == 0;
}

}  // namespace

void serial_bus_wake_all(void) {
    pthread_once(&bus_cond_once, bus_cond_init);
    pthread_mutex_lock(&bus_lock);
    pthread_cond_broadcast(&bus_cond);
    pthread_mutex_unlock(&bus_lock);
}

void bus_status_store(int8_t value) {
    bus_status.store(value);
    // A waiter counts itself before it looks at the flag, so either it
    // sees this store or this load sees it (both sequentially consistent).
    if (value == 0 && bus_waiters.load() > 0) {
        serial_bus_wake_all();
    }
}

int32_t serial_wait_bus_free(const struct timespec *deadline, uint32_t generation) {
    if (reader_active.load() == 1 && port_generation.load() == generation && bus_usable()) {
        return 0;
    }
    pthread_once(&bus_cond_once, bus_cond_init);
    pthread_mutex_lock(&bus_lock);
    bus_waiters.fetch_add(1);
    int32_t result;
    for (;;) {
        if (reader_active.load() == 0 || port_generation.load() != generation) {
            result = -1;
            break;
        }
        if (bus_usable()) {
            result = 0;
            break;
        }
        int rc = pthread_cond_timedwait(&bus_cond, &bus_lock, deadline);
        if (rc != 0 && rc != EINTR) {
            result = reader_active.load() == 0 || port_generation.load() != generation ? -1
                     : bus_usable()                                                    ? 0
                                                                                       : -2;
            break;
        }
    }
    bus_waiters.fetch_sub(1);
    pthread_mutex_unlock(&bus_lock);
    return result;
}
