// The default port's bus-layer state, the creation and destruction of a
// port's transaction lock and condition, and the senders' turn.
#include <errno.h>
#include <stdlib.h>

#include "bus/bus_internal.h"
#include "util/log.h"
#include "util/monotonic.h"

bus_port vexo_default_port;

pthread_mutex_t &trx_lock = vexo_default_port.trx_lock;
pthread_cond_t &trx_cond = vexo_default_port.trx_cond;
uint8_t &trx_state = vexo_default_port.trx_state;
uint8_t *&trx_buf = vexo_default_port.trx_buf;
int32_t &trx_buf_size = vexo_default_port.trx_buf_size;
bool &trx_echo_heard = vexo_default_port.trx_echo_heard;
std::atomic<bool> &trx_ready = vexo_default_port.trx_ready;

int32_t port_turn_take(bus_port *port, const struct timespec *deadline) {
    pthread_mutex_lock(&port->turn_lock);
    if (!port->turn_cond_ready) {
        pthread_cond_destroy(&port->turn_cond);
        util_cond_init_monotonic(&port->turn_cond);
        port->turn_cond_ready = true;
    }
    int32_t result = 0;
    while (port->turn_taken) {
        int rc = deadline != nullptr
                     ? pthread_cond_timedwait(&port->turn_cond, &port->turn_lock, deadline)
                     : pthread_cond_wait(&port->turn_cond, &port->turn_lock);
        if (rc == ETIMEDOUT && port->turn_taken) {
            result = -1;
            break;
        }
    }
    if (result == 0) {
        port->turn_taken = true;
    }
    pthread_mutex_unlock(&port->turn_lock);
    return result;
}

void port_turn_give(bus_port *port) {
    pthread_mutex_lock(&port->turn_lock);
    port->turn_taken = false;
    // Every waiter looks again: one whose deadline passed leaves, the
    // first of the others takes the turn.
    pthread_cond_broadcast(&port->turn_cond);
    pthread_mutex_unlock(&port->turn_lock);
}

int32_t port_trx_create(bus_port *port) {
    port->core->close_hook.store(trx_wake_for_close);
    port->core->after_scan_hook.store(trx_deliver_after_scan);
    port->core->abandon_hook.store(trx_delivery_abandoned);
    port_turn_take(port, nullptr);
    int32_t result = 0;
    // Already there (an open after an open): the objects may be in use by
    // the reader thread, so they are kept as they are.
    if (!port->trx_ready.load()) {
        bool ok = pthread_mutex_init(&port->trx_lock, nullptr) == 0;
        if (ok && pthread_condattr_init(&port->trx_condattr) != 0) {
            pthread_mutex_destroy(&port->trx_lock);
            ok = false;
        }
        if (ok && (pthread_condattr_setclock(&port->trx_condattr, CLOCK_MONOTONIC) != 0 ||
                   pthread_cond_init(&port->trx_cond, &port->trx_condattr) != 0)) {
            pthread_condattr_destroy(&port->trx_condattr);
            pthread_mutex_destroy(&port->trx_lock);
            ok = false;
        }
        if (ok) {
            port->trx_state = TRX_IDLE;
            port->trx_buf = nullptr;
            port->trx_buf_size = 0;
            port->trx_echo_heard = false;
            port->trx_reply_ctx = nullptr;
            port->trx_delivery = nullptr;
            port->trx_delivery_len = 0;
            port->trx_closed = false;
            port->trx_ready.store(true);
        } else {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart transaction objects not created");
            result = -1;
        }
    }
    port_turn_give(port);
    return result;
}

void port_trx_destroy(bus_port *port) {
    // Waits for a sender still inside a transaction; close has woken it,
    // so it leaves at once.
    port_turn_take(port, nullptr);
    if (port->trx_ready.load()) {
        port->trx_ready.store(false);
        free(port->trx_delivery);
        port->trx_delivery = nullptr;
        port->trx_delivery_len = 0;
        pthread_cond_destroy(&port->trx_cond);
        pthread_condattr_destroy(&port->trx_condattr);
        pthread_mutex_destroy(&port->trx_lock);
    }
    port_turn_give(port);
}

extern "C" VEXO_API int32_t uart_trx_create(void) {
    // A sender inside a transaction holds the senders' turn while it waits for
    // the reader to hand it a frame.
    if (serial_refuse_on_reader(BUS_TAG, "uart_trx_create")) {
        return -1;
    }
    return port_trx_create(&vexo_default_port);
}

extern "C" VEXO_API void uart_trx_destroy(void) {
    // The reader's handlers hold trx_lock while they run.
    if (serial_refuse_on_reader(BUS_TAG, "uart_trx_destroy")) {
        return;
    }
    port_trx_destroy(&vexo_default_port);
}
