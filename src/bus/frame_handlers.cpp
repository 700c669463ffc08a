// Frame handlers: take a frame as a command or a reply and drive the
// transaction state and the bus-busy flag of the port whose reader calls
// them (table_lock held; each takes the port's state_lock while it looks
// at the transaction, and wakes the sender after leaving it). A command or
// a reply is one thing whatever the row: vexo_cmd_callback only decides
// which one a frame of the default table is, vexo_handle_command and
// vexo_handle_reply are told by the row they serve, and all three go on
// through on_command and on_reply.
#include <stdlib.h>
#include <string.h>

#include "bus/bus_internal.h"
#include "util/log.h"

namespace {

// The tail selects the family, then the head the kind: 0xAA is a reply
// with tail 0xEF and a command with tail 0xDF.
int32_t classify(uint8_t head, uint8_t tail) {
    if (tail == 0xEF) {
        return head == 0x55   ? VEXO_FRAME_COMMAND
               : head == 0xAA ? VEXO_FRAME_REPLY
                              : VEXO_FRAME_OTHER;
    }
    if (tail == 0xDF) {
        return head == 0xAA   ? VEXO_FRAME_COMMAND
               : head == 0xAB ? VEXO_FRAME_REPLY
                              : VEXO_FRAME_OTHER;
    }
    return VEXO_FRAME_OTHER;
}

// Takes and leaves the state lock for a handler. Leaving, it wakes the
// sender when the frame changed what the sender waits for, after the
// unlock: the sender never meets a lock its waker still holds.
void lock_state(bus_port *port) {
    pthread_mutex_lock(&port->core.state_lock);
}

void unlock_state(bus_port *port, bool woke) {
    pthread_mutex_unlock(&port->core.state_lock);
    if (woke) {
        port_state_wake(&port->core);
    }
}

// A frame of any row: NULL, empty or longer than any frame the reader can
// hold (its buffer) is no frame.
bool is_frame(const uint8_t *frame, int32_t len) {
    return frame != nullptr && len >= 1 && len <= RX_BUF_SIZE;
}

// Copies what fits of the frame into the sender's buffer: the bytes
// copied.
int32_t copy_into_trx_buf(bus_transaction &trx, const uint8_t *frame, int32_t len) {
    int32_t n = len < trx.buf_size ? len : trx.buf_size;
    if (trx.buf == nullptr || n <= 0) {
        return 0;
    }
    memcpy(trx.buf, frame, static_cast<size_t>(n));
    return n;
}

// The state a frame meets: none is awaited for a transaction of an open
// that is closing (a new open's reader hears frames meant for nobody); a
// frame heard while the sender transmits meets what the sender arms next.
trx_state awaited(const bus_port *port) {
    const bus_transaction &trx = port->trx;
    if (trx.closed) {
        return trx_state::idle;
    }
    return trx.state == trx_state::sending ? trx.next : trx.state;
}

// The frame as the echo, when the sender awaits one (state_lock held):
// true when it took it.
bool take_as_echo_locked(bus_port *port, const uint8_t *frame, int32_t len) {
    if (awaited(port) != trx_state::echo) {
        return false;
    }
    copy_into_trx_buf(port->trx, frame, len);
    port->trx.echo_heard = true;
    return true;
}

// The frame as the reply of a sender waiting with a buffer, copied into
// trx.buf (the caller's dst, or the held buffer during a plain write's
// transmission; state_lock held): true when it took it, which ends the
// wait.
bool take_into_reply_buffer_locked(bus_port *port, const uint8_t *frame, int32_t len) {
    if (awaited(port) != trx_state::reply_buffer) {
        return false;
    }
    port->trx.reply_len = copy_into_trx_buf(port->trx, frame, len);
    port->trx.state = trx_state::idle;
    return true;
}

void on_command(bus_port *port, const uint8_t *frame, int32_t len) {
    logOutHexString("BUS_CMD: ", frame, len);
    count_event(port->core.counters.commands);
    // Without transaction objects (a native caller that never made them)
    // there is no transaction: the state is idle.
    if (!port->trx.ready.load()) {
        bus_status_store(&port->core, 1);
        return;
    }
    lock_state(port);
    bool echo = take_as_echo_locked(port, frame, len);
    if (!echo) {
        bus_status_store(&port->core, 1);
    }
    unlock_state(port, echo);
}

// A reply for a sender in callback mode. It goes to the sender, which hands
// it over on its own thread once it has left the port's locks; only a
// native caller's reply callback (vexo_port_set_reply_callback, with no
// sender's context) runs on the reader thread, after the scan with no lock
// held (the port's after-scan event), or at once when this handler is
// called off a reader thread.
void reply_to_host(bus_port *port, const uint8_t *frame, int32_t len) {
    bus_transaction &trx = port->trx;
    bool native_callback = trx.reply_ctx == nullptr && port->reply_callback.fn != nullptr;
    if (!native_callback) {
        int32_t n = len < RX_BUF_SIZE ? len : RX_BUF_SIZE;
        if (n > 0) {
            memcpy(trx.reply_frame, frame, static_cast<size_t>(n));
        }
        trx.reply_len = n;
        trx.state = trx_state::idle;
        return;
    }
    if (serial_on_reader_thread()) {
        uint8_t *copy = static_cast<uint8_t *>(calloc(len > 0 ? static_cast<size_t>(len) : 1, 1));
        if (copy != nullptr) {
            memcpy(copy, frame, static_cast<size_t>(len));
            trx.delivery_len = len;
            trx.state = trx_state::delivering;
            free(trx.delivery.exchange(copy));
            return;
        }
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "reply copy alloc failed: delivered under the locks");
        VLOG(ANDROID_LOG_ERROR, BUS_TAG,
             "%s: no memory for a copy of a %d-byte reply: its callback runs on the read "
             "thread with the port's locks held",
             port->core.open_path, static_cast<int>(len));
    }
    trx_hand_over(port, port->reply_callback, trx.reply_ctx, frame, len, false);
    trx.state = trx_state::idle;
}

// The echo-verified sender has taken its echo (or is past its echo wait:
// the state moved on).
bool echo_taken(serial_port *core, void * /*ctx*/) {
    const bus_port *port = bus_port_of(core);
    return awaited(port) != trx_state::echo || !port->trx.echo_heard;
}

void on_reply(bus_port *port, const uint8_t *frame, int32_t len) {
    logOutHexString("BUS_RECV: ", frame, len);
    count_event(port->core.counters.reply_frames);
    if (!port->trx.ready.load()) {
        bus_status_store(&port->core, 0);
        return;
    }
    lock_state(port);
    bool woke = bus_status_store_locked(&port->core, 0);
    if (awaited(port) == trx_state::echo && port->trx.echo_heard) {
        // A reply right behind the echo, in the same read: the echo-verified
        // sender has not yet looked at its echo, let alone armed its reply
        // wait, and the reply would be lost. Give it that moment (bounded).
        port_state_wake(&port->core);
        struct timespec deadline;
        get_wait_time(&deadline, SYN_ECHO_TIMEOUT_MS);
        port_state_wait(&port->core, echo_taken, nullptr, &deadline);
    }
    if (awaited(port) == trx_state::reply_callback) {
        reply_to_host(port, frame, len);
        woke = woke || port->trx.state == trx_state::idle;
    } else if (take_into_reply_buffer_locked(port, frame, len)) {
        woke = true;
    }
    unlock_state(port, woke);
}

}  // namespace

int32_t frame_kind_of(const uint8_t *frame, int32_t len) {
    if (frame == nullptr || len < DEFAULT_FRAME_LENGTH) {
        return VEXO_FRAME_OTHER;
    }
    return classify(frame[0], frame[DEFAULT_FRAME_LENGTH - 1]);
}

extern "C" VEXO_API int32_t vexo_frame_kind(const uint8_t *frame, int32_t len) {
    return frame_kind_of(frame, len);
}

extern "C" VEXO_API int32_t vexo_cmd_callback(uint8_t *frame, int32_t len) {
    if (!is_frame(frame, len) || len < DEFAULT_FRAME_LENGTH) {
        return 0;
    }
    // The kind decides which of the handlers of any row takes the frame.
    switch (frame_kind_of(frame, len)) {
        case VEXO_FRAME_COMMAND:
            on_command(bus_call_port(), frame, len);
            break;
        case VEXO_FRAME_REPLY:
            on_reply(bus_call_port(), frame, len);
            break;
        default:
            break;
    }
    return 0;
}

extern "C" VEXO_API int32_t vexo_handle_command(uint8_t *frame, int32_t len) {
    if (is_frame(frame, len)) {
        on_command(bus_call_port(), frame, len);
    }
    return 0;
}

extern "C" VEXO_API int32_t vexo_handle_reply(uint8_t *frame, int32_t len) {
    if (is_frame(frame, len)) {
        on_reply(bus_call_port(), frame, len);
    }
    return 0;
}

extern "C" VEXO_API int32_t on_frame_callback(uint8_t *frame, int32_t len) {
    if (!is_frame(frame, len)) {
        return 0;
    }
    bus_port *port = bus_call_port();
    uint8_t head = frame[0];
    bool echo = head == 0x5A || head == 0xA5;
    if (echo || head == 0xBB) {
        count_event(echo ? port->core.counters.commands : port->core.counters.reply_frames);
    }
    if (!port->trx.ready.load()) {
        return 0;
    }
    if (echo || head == 0xBB) {
        lock_state(port);
        bool woke = echo ? take_as_echo_locked(port, frame, len)
                         : take_into_reply_buffer_locked(port, frame, len);
        unlock_state(port, woke);
    }
    return 0;
}
