// Frame handlers: classify a frame and drive the transaction state and
// the bus-busy flag. They run on the reader thread with table_lock held.
#include <string.h>

#include "bus/bus_internal.h"
#include "jni/host_bridge.h"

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

void copy_into_trx_buf(const uint8_t *frame, int32_t len) {
    int32_t n = len < trx_buf_size ? len : trx_buf_size;
    if (trx_buf != nullptr && n > 0) {
        memcpy(trx_buf, frame, static_cast<size_t>(n));
    }
}

void deliver_echo(const uint8_t *frame, int32_t len) {
    copy_into_trx_buf(frame, len);
    trx_echo_heard = true;
    pthread_cond_signal(&trx_cond);
}

void on_command(const uint8_t *frame, int32_t len) {
    logOutHexString("BUS_CMD: ", frame, len);
    // Without transaction objects (a native caller that never made them)
    // there is no transaction: the state is idle.
    if (!trx_ready.load()) {
        set_bus_status(1);
        return;
    }
    pthread_mutex_lock(&trx_lock);
    if (trx_state == TRX_ECHO) {
        deliver_echo(frame, len);
    } else {
        set_bus_status(1);
    }
    pthread_mutex_unlock(&trx_lock);
}

void on_reply(const uint8_t *frame, int32_t len) {
    logOutHexString("BUS_RECV: ", frame, len);
    if (!trx_ready.load()) {
        set_bus_status(0);
        return;
    }
    pthread_mutex_lock(&trx_lock);
    set_bus_status(0);
    if (trx_state == TRX_ECHO && trx_echo_heard) {
        // A reply right behind the echo, in the same read: the echo-verified
        // sender has not yet looked at its echo, let alone armed its reply
        // wait, and the reply would be lost. Give it that moment (bounded).
        struct timespec deadline;
        get_wait_time(&deadline, SYN_ECHO_TIMEOUT_MS);
        while (trx_state == TRX_ECHO && trx_echo_heard) {
            if (pthread_cond_timedwait(&trx_cond, &trx_lock, &deadline) != 0) {
                break;
            }
        }
    }
    if (trx_state == TRX_REPLY_CALLBACK) {
        notify_host_frame(nullptr, frame, len);
        trx_state = TRX_IDLE;
        pthread_cond_signal(&trx_cond);
    } else if (trx_state == TRX_REPLY_BUFFER) {
        copy_into_trx_buf(frame, len);
        trx_state = TRX_IDLE;
        pthread_cond_signal(&trx_cond);
    }
    pthread_mutex_unlock(&trx_lock);
}

}  // namespace

extern "C" VEXO_API int32_t vexo_cmd_callback(uint8_t *frame, int32_t len) {
    if (frame == nullptr || len < 14) {
        return 0;
    }
    switch (classify(frame[0], frame[13])) {
        case FRAME_COMMAND:
            on_command(frame, len);
            break;
        case FRAME_REPLY:
            on_reply(frame, len);
            break;
        case FRAME_NONE:
            break;
    }
    return 0;
}

extern "C" VEXO_API int32_t on_frame_callback(uint8_t *frame, int32_t len) {
    if (frame == nullptr || len < 1 || !trx_ready.load()) {
        return 0;
    }
    uint8_t head = frame[0];
    if (head == 0x5A || head == 0xA5) {
        pthread_mutex_lock(&trx_lock);
        if (trx_state == TRX_ECHO) {
            deliver_echo(frame, len);
        }
        pthread_mutex_unlock(&trx_lock);
    } else if (head == 0xBB) {
        pthread_mutex_lock(&trx_lock);
        if (trx_state == TRX_REPLY_BUFFER) {
            copy_into_trx_buf(frame, len);
            trx_state = TRX_IDLE;
            pthread_cond_signal(&trx_cond);
        }
        pthread_mutex_unlock(&trx_lock);
    }
    return 0;
}
