// A port's events as the bus layer handles them: a close that marks the
// transaction in progress as its open's, the reader's up-call of a reply
// to a native caller's reply callback after its scan, with no lock held,
// and close's abandonment of a reader during that up-call.
#include <stdlib.h>

#include "bus/bus_internal.h"
#include "util/log.h"

// Whom a reply in callback mode goes to: the sender's delivery context (a
// Java module's object) through the binding's hook; without one (a native
// caller's transaction) the port's reply callback, or else the binding's
// hook with no context (the default port's Java object).
void trx_hand_over(bus_port *port, bus_reply_callback cb, void *ctx, const uint8_t *frame,
                   int32_t len, bool owned) {
    vexo_delivery_hook deliver = port->deliver.load();
    if (ctx == nullptr && cb.fn != nullptr) {
        cb.fn(handle_public(handle_own(port)), frame, len, cb.context);
        return;
    }
    if (deliver != nullptr) {
        deliver(port, ctx, frame, len, owned);
        return;
    }
    vexo_ctx_release release = port->release_ctx.load();
    if (owned && ctx != nullptr && release != nullptr) {
        release(ctx);
    }
}

namespace {

// Close has begun (state_lock held).
bool on_closing(serial_port *core) {
    bus_port *port = bus_port_of(core);
    bus_transaction &trx = port->trx;
    if (!trx.ready.load()) {
        return false;
    }
    // A delivery under way is a reply that came: close does not cut it.
    bool waiting = trx.state != trx_state::idle && trx.state != trx_state::delivering;
    bool cut = waiting && !trx.closed;
    if (trx.state != trx_state::idle) {
        trx.closed = true;
    }
    return cut;
}

// The up-call of a reply in the delivering state to the port's reply
// callback. False when close abandoned the reader during it.
bool after_scan(serial_port *core) {
    bus_port *port = bus_port_of(core);
    bus_transaction &trx = port->trx;
    // The receive path's usual case: no reply for the host in this scan.
    if (trx.delivery.load() == nullptr || !trx.ready.load()) {
        return true;
    }
    pthread_mutex_lock(&core->state_lock);
    uint8_t *frame = trx.delivery.exchange(nullptr);
    int32_t len = trx.delivery_len;
    trx.delivery_len = 0;
    if (trx.state != trx_state::delivering) {
        // The sender has given up on it already.
        pthread_mutex_unlock(&core->state_lock);
        free(frame);
        return true;
    }
    uint32_t seq = trx.seq;
    if (!serial_upcall_begin_locked(core)) {
        // Close has begun: nothing more reaches the host, and the sender,
        // woken by the close, reports it.
        trx.state = trx_state::reply_callback;
        pthread_mutex_unlock(&core->state_lock);
        port_state_wake(core);
        free(frame);
        return true;
    }
    // From here the delivery owns the sender's context: the sender may
    // leave (a close) while the host still runs the callback.
    void *ctx = trx.reply_ctx;
    trx.reply_ctx = nullptr;
    bus_reply_callback cb = port->reply_callback;
    core->in_reply_callback = true;
    pthread_mutex_unlock(&core->state_lock);
    // No lock of the library is held: a callback that blocks (on a lock
    // that the sender or close's caller holds, say) blocks nobody but the
    // reader; the sender leaves a second after its deadline, and close
    // gives up waiting for it within a second.
    // The callback's owner may have left since the handler chose it: the
    // reply then reaches nobody (not the binding, whose up-calls never run
    // on a reader thread).
    if (cb.fn != nullptr || ctx != nullptr) {
        trx_hand_over(port, cb, ctx, frame, len, true);
    }
    free(frame);
    pthread_mutex_lock(&core->state_lock);
    core->in_reply_callback = false;
    pthread_mutex_unlock(&core->state_lock);
    port_state_wake(core);
    if (!serial_upcall_end(core)) {
        return false;  // abandoned by close: the port is not ours any more
    }
    pthread_mutex_lock(&core->state_lock);
    // The sender may have left meanwhile, and another transaction begun.
    bool ended = trx.state == trx_state::delivering && trx.seq == seq;
    if (ended) {
        trx.state = trx_state::idle;
    }
    pthread_mutex_unlock(&core->state_lock);
    if (ended) {
        port_state_wake(core);
    }
    return true;
}

// A reply's up-call that close stopped waiting for counts as delivered (it
// is under way, and ends by itself). state_lock held.
void on_abandoned(serial_port *core) {
    bus_port *port = bus_port_of(core);
    if (port->trx.ready.load() && port->trx.state == trx_state::delivering) {
        port->trx.state = trx_state::idle;
    }
}

}  // namespace

const port_events bus_port_events = {on_closing, after_scan, on_abandoned};
