// A port's transaction objects (made and ended by the caller, as the
// exported uart_trx_create and uart_trx_destroy ask), and the senders'
// turn.
#include <stdlib.h>

#include "bus/bus_internal.h"
#include "util/log.h"

namespace {

bool turn_free(serial_port *core, void * /*ctx*/) {
    return !bus_port_of(core)->trx.turn_taken;
}

// The turn is free, or the sender's open has ended (a close, the device
// gone): nothing would be sent anyway.
bool turn_decided(serial_port *core, void *ctx) {
    uint32_t generation = *static_cast<const uint32_t *>(ctx);
    return !bus_port_of(core)->trx.turn_taken || !port_usable(core) ||
           core->generation.load() != generation;
}

}  // namespace

int32_t port_turn_take_locked(bus_port *port, const struct timespec *deadline,
                              uint32_t generation) {
    if (port_state_wait(&port->core, turn_decided, &generation, deadline) != 0) {
        return -1;
    }
    if (port->trx.turn_taken) {
        return -2;
    }
    port->trx.turn_taken = true;
    return 0;
}

void port_turn_give_locked(bus_port *port) {
    port->trx.turn_taken = false;
}

int32_t port_trx_create(bus_port *port) {
    serial_port *core = &port->core;
    pthread_mutex_lock(&core->state_lock);
    // Already there (an open after an open): the reader thread may be using
    // them, so they are kept as they are.
    bus_transaction &trx = port->trx;
    if (!trx.ready.load()) {
        trx.state = trx_state::idle;
        trx.buf = nullptr;
        trx.buf_size = 0;
        trx.echo_heard = false;
        trx.reply_ctx = nullptr;
        trx.delivery.store(nullptr);
        trx.delivery_len = 0;
        trx.closed = false;
        trx.reply_len = 0;
        trx.ready.store(true);
    }
    pthread_mutex_unlock(&core->state_lock);
    return 0;
}

void port_trx_destroy(bus_port *port) {
    serial_port *core = &port->core;
    pthread_mutex_lock(&core->state_lock);
    // Waits for a sender still inside a transaction; close has woken it,
    // so it leaves at once.
    port_state_wait(core, turn_free, nullptr, nullptr);
    bus_transaction &trx = port->trx;
    if (trx.ready.load()) {
        trx.ready.store(false);
        free(trx.delivery.exchange(nullptr));
        trx.delivery_len = 0;
    }
    pthread_mutex_unlock(&core->state_lock);
}
