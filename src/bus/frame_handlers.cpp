// Frame handlers: classify a frame and drive the transaction state and
// the bus-busy flag of the port whose reader calls them (table_lock held).
#include <stdlib.h>
#include <string.h>

#include "bus/bus_internal.h"
#include "util/log.h"

namespace {

enum frame_kind { FRAME_NONE, FRAME_COMMAND, FRAME_REPLY };

// The tail selects the family, then the head the kind: 0xAA is a reply
// with tail 0xEF and a command with tail 0xDF.
frame_kind classify(uint8_t head, uint8_t tail) {
    if (tail == 0xEF) {
        return head == 0x55 ? FRAME_COMMAND : head == 0xAA ? FRAME_REPLY : FRAME_NONE;
    }
    if (tail == 0xDF) {
        return head == 0xAA ? FRAME_COMMAND : head == 0xAB ? FRAME_REPLY : FRAME_NONE;
    }
    return FRAME_NONE;
}

void copy_into_trx_buf(bus_port *port, const uint8_t *frame, int32_t len) {
    int32_t n = len < port->trx_buf_size ? len : port->trx_buf_size;
    if (port->trx_buf != nullptr && n > 0) {
        memcpy(port->trx_buf, frame, static_cast<size_t>(n));
    }
}

// The state a frame meets: none is awaited for a transaction of an open
// that is closing (a new open's reader hears frames meant for nobody).
uint8_t awaited(const bus_port *port) {
    return port->trx_closed ? TRX_IDLE : port->trx_state;
}

void deliver_echo(bus_port *port, const uint8_t *frame, int32_t len) {
    copy_into_trx_buf(port, frame, len);
    port->trx_echo_heard = true;
    pthread_cond_signal(&port->trx_cond);
}

void on_command(bus_port *port, const uint8_t *frame, int32_t len) {
    logOutHexString("BUS_CMD: ", frame, len);
    count_event(port->core->counters.commands);
    // Without transaction objects (a native caller that never made them)
    // there is no transaction: the state is idle.
    if (!port->trx_ready.load()) {
        bus_status_store(port->core, 1);
        return;
    }
    pthread_mutex_lock(&port->trx_lock);
    if (awaited(port) == TRX_ECHO) {
        deliver_echo(port, frame, len);
    } else {
        bus_status_store(port->core, 1);
    }
    pthread_mutex_unlock(&port->trx_lock);
}

// A reply for a sender in callback mode. On the reader thread it is copied
// and handed to the host after the scan, with no lock held (see
// trx_deliver_after_scan); called from anywhere else, at once.
void reply_to_host(bus_port *port, const uint8_t *frame, int32_t len) {
    if (serial_on_reader_thread()) {
        uint8_t *copy = static_cast<uint8_t *>(malloc(len > 0 ? static_cast<size_t>(len) : 1));
        if (copy != nullptr) {
            memcpy(copy, frame, static_cast<size_t>(len));
            free(port->trx_delivery);
            port->trx_delivery = copy;
            port->trx_delivery_len = len;
            port->trx_state = TRX_DELIVERING;
            port->trx_delivery_pending.store(true);
            return;
        }
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "reply copy alloc failed: delivered under the locks");
    }
    vexo_delivery_hook deliver = port->deliver.load();
    if (deliver != nullptr) {
        deliver(port, port->trx_reply_ctx, frame, len, false);
    }
    port->trx_state = TRX_IDLE;
    pthread_cond_signal(&port->trx_cond);
}

void on_reply(bus_port *port, const uint8_t *frame, int32_t len) {
    logOutHexString("BUS_RECV: ", frame, len);
    count_event(port->core->counters.reply_frames);
    if (!port->trx_ready.load()) {
        bus_status_store(port->core, 0);
        return;
    }
    pthread_mutex_lock(&port->trx_lock);
    bus_status_store(port->core, 0);
    if (awaited(port) == TRX_ECHO && port->trx_echo_heard) {
        // A reply right behind the echo, in the same read: the echo-verified
        // sender has not yet looked at its echo, let alone armed its reply
        // wait, and the reply would be lost. Give it that moment (bounded).
        struct timespec deadline;
        get_wait_time(&deadline, SYN_ECHO_TIMEOUT_MS);
        while (port->trx_state == TRX_ECHO && port->trx_echo_heard) {
            if (pthread_cond_timedwait(&port->trx_cond, &port->trx_lock, &deadline) != 0) {
                break;
            }
        }
    }
    if (awaited(port) == TRX_REPLY_CALLBACK) {
        reply_to_host(port, frame, len);
    } else if (awaited(port) == TRX_REPLY_BUFFER) {
        copy_into_trx_buf(port, frame, len);
        port->trx_state = TRX_IDLE;
        pthread_cond_signal(&port->trx_cond);
    }
    pthread_mutex_unlock(&port->trx_lock);
}

}  // namespace

extern "C" VEXO_API int32_t vexo_cmd_callback(uint8_t *frame, int32_t len) {
    if (frame == nullptr || len < DEFAULT_FRAME_LENGTH) {
        return 0;
    }
    bus_port *port = vexo_handler_port();
    switch (classify(frame[0], frame[DEFAULT_FRAME_LENGTH - 1])) {
        case FRAME_COMMAND:
            on_command(port, frame, len);
            break;
        case FRAME_REPLY:
            on_reply(port, frame, len);
            break;
        case FRAME_NONE:
            break;
    }
    return 0;
}

extern "C" VEXO_API int32_t on_frame_callback(uint8_t *frame, int32_t len) {
    bus_port *port = vexo_handler_port();
    if (frame == nullptr || len < 1) {
        return 0;
    }
    uint8_t head = frame[0];
    bool echo = head == 0x5A || head == 0xA5;
    if (echo || head == 0xBB) {
        count_event(echo ? port->core->counters.commands : port->core->counters.reply_frames);
    }
    if (!port->trx_ready.load()) {
        return 0;
    }
    if (echo) {
        pthread_mutex_lock(&port->trx_lock);
        if (awaited(port) == TRX_ECHO) {
            deliver_echo(port, frame, len);
        }
        pthread_mutex_unlock(&port->trx_lock);
    } else if (head == 0xBB) {
        pthread_mutex_lock(&port->trx_lock);
        if (awaited(port) == TRX_REPLY_BUFFER) {
            copy_into_trx_buf(port, frame, len);
            port->trx_state = TRX_IDLE;
            pthread_cond_signal(&port->trx_cond);
        }
        pthread_mutex_unlock(&port->trx_lock);
    }
    return 0;
}
