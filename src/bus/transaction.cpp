// The transaction engine: plain and echo-verified writes, and the write
// that waits for a reply frame.
#include <stdlib.h>
#include <string.h>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "util/log.h"

void trx_deadline_after(const struct timespec *now, int32_t ms, struct timespec *deadline) {
    if (ms < 0) {
        // Already past: a wait on it ends at once. Clamped at zero so the
        // result stays a normalised time.
        int64_t ns = static_cast<int64_t>(now->tv_sec) * 1000000000 + now->tv_nsec +
                     static_cast<int64_t>(ms) * 1000000;
        if (ns < 0) {
            ns = 0;
        }
        deadline->tv_sec = static_cast<time_t>(ns / 1000000000);
        deadline->tv_nsec = static_cast<long>(ns % 1000000000);
        return;
    }
    deadline->tv_sec = now->tv_sec + ms / 1000;
    // Microsecond resolution: below 2,000,000, so the carry is 0 or 1.
    long us = now->tv_nsec / 1000 + static_cast<long>(ms % 1000) * 1000;
    deadline->tv_sec += us / 1000000;
    deadline->tv_nsec = (us % 1000000) * 1000;
}

extern "C" VEXO_API void get_wait_time(struct timespec *deadline, int32_t ms) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    trx_deadline_after(&now, ms, deadline);
}

namespace {

// The idle rule's second: the longest a busy bus stays busy without traffic.
const int32_t BUS_IDLE_MS = RX_WAIT_TIMEOUT_S * 1000;

// True on the thread that holds trx_lock inside uart_write_and_recv: the
// two write steps are only run from there.
thread_local bool in_transaction = false;

bool refuse_outside_transaction(const char *what) {
    if (in_transaction) {
        return false;
    }
    VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s called outside a transaction", what);
    return true;
}

void trx_release_buf(void) {
    free(trx_buf);
    trx_buf = nullptr;
    trx_buf_size = 0;
}

// The port generation the current transaction started on (see
// port_closing).
thread_local uint32_t trx_generation = 0;

// serial_close has begun since the transaction started (even if the port
// has been opened again since): nothing will end its wait, and whatever a
// new reader hears belongs to somebody else.
bool port_closing(void) {
    return reader_active.load() == 0 || port_generation.load() != trx_generation;
}

// How long a sender may wait for a free bus: its timeout plus the idle
// rule's second, counted from the start of its bus-free wait (a sender
// queued behind others first waits for their transactions, each bounded).
void bus_deadline(int32_t timeout, struct timespec *deadline) {
    int32_t ms = timeout > 0 ? timeout : 0;
    ms = ms < INT32_MAX - BUS_IDLE_MS ? ms + BUS_IDLE_MS : INT32_MAX;
    get_wait_time(deadline, ms);
}

}  // namespace

void trx_wake_for_close(void) {
    if (!trx_ready.load()) {
        return;
    }
    pthread_mutex_lock(&trx_lock);
    pthread_cond_broadcast(&trx_cond);
    pthread_mutex_unlock(&trx_lock);
}

extern "C" VEXO_API int32_t uart_write_no_syn(const uint8_t *data, int32_t len) {
    if (refuse_outside_transaction("uart_write_no_syn")) {
        return -1;
    }
    // A negative count must not pass as "written whole" when serial_write
    // reports -1 for it.
    if (len < 0 || serial_write(data, len) != len) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "serial send data err!");
        return -1;
    }
    // The transmission itself marks the bus busy, as its echo does a moment
    // later on an echoing line: on a line without echo too, a reply that
    // comes after the deadline then frees the bus instead of reaching the
    // next sender. Under trx_lock, so no handler runs in between.
    if (len > 0) {
        set_bus_status(1);
    }
    return 0;
}

extern "C" VEXO_API int32_t uart_write_syn(const uint8_t *data, int32_t len) {
    if (refuse_outside_transaction("uart_write_syn")) {
        return -1;
    }
    if (len < 0) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "serial send data err!");
        return -1;
    }
    // One byte at least, so an empty write still has a buffer to point to.
    trx_buf = static_cast<uint8_t *>(calloc(len > 0 ? static_cast<size_t>(len) : 1, 1));
    if (trx_buf == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "trx buffer alloc failed");
        return -1;
    }
    trx_buf_size = len;

    int32_t result = -2;
    for (int attempt = 0; attempt < SYN_ATTEMPTS; attempt++) {
        if (serial_write(data, len) != len) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "serial send data err!");
            result = -1;
            break;
        }
        trx_state = TRX_ECHO;
        trx_echo_heard = false;
        struct timespec deadline;
        get_wait_time(&deadline, SYN_ECHO_TIMEOUT_MS);
        while (!trx_echo_heard && !port_closing()) {
            if (pthread_cond_timedwait(&trx_cond, &trx_lock, &deadline) != 0) {
                break;
            }
        }
        if (!trx_echo_heard) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "write syn to!");
            result = -2;
            if (port_closing()) {
                break;
            }
            continue;
        }
        bool own_echo = memcmp(trx_buf, data, static_cast<size_t>(len)) == 0;
        // The echo is taken: a reply handler waiting behind it may go on
        // once this sender waits again (see frame_handlers.cpp).
        trx_echo_heard = false;
        pthread_cond_broadcast(&trx_cond);
        if (own_echo) {
            VLOG(ANDROID_LOG_INFO, BUS_TAG, "send ok");
            result = 0;
            break;
        }
        VLOG(ANDROID_LOG_INFO, BUS_TAG, "bus busy");
        result = -3;
    }
    trx_release_buf();
    trx_echo_heard = false;
    trx_state = TRX_IDLE;
    return result;
}

namespace {

// The bus-free wait, blocking, for at most the caller's timeout plus the
// idle rule's second: a line that never falls silent (noise, a chatty
// station) must not hold a sender forever. Gives up at once when no reader
// thread runs (before an open, after a close, or a close while waiting):
// nothing would ever free the bus. 1: free; -1: no port (a write failure);
// 0: still busy at the deadline, reported like a reply that never came.
int32_t wait_bus_free(const struct timespec *deadline, uint32_t generation) {
    int32_t waited = serial_wait_bus_free(deadline, generation);
    if (waited == -1) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: serial port not open");
        return -1;
    }
    if (waited == -2) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: bus stayed busy, nothing sent");
        return 0;
    }
    return 1;
}

int32_t run_transaction(const uint8_t *data, int32_t n, uint8_t *dst, int32_t size, int32_t sync,
                        int32_t timeout) {
    if (!trx_ready.load()) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: transaction objects not created");
        return -1;
    }
    uint32_t generation = port_generation.load();
    struct timespec bus_until;
    bus_deadline(timeout, &bus_until);
    int32_t free_bus = wait_bus_free(&bus_until, generation);
    if (free_bus != 1) {
        return free_bus;
    }
    // The reply buffer is had before anything is sent, so a failed
    // allocation sends nothing and never arms a wait without a buffer.
    bool buffered = dst != nullptr && size > 0;
    // No frame is longer than the reader's buffer, so that is all a handler
    // can ever copy: a huge size must not become a huge allocation.
    int32_t capacity = size < RX_BUF_SIZE ? size : RX_BUF_SIZE;
    uint8_t *reply = nullptr;
    if (buffered) {
        reply = static_cast<uint8_t *>(calloc(static_cast<size_t>(capacity), 1));
        if (reply == nullptr) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "trx buffer alloc failed");
            return -1;
        }
    }

    pthread_mutex_lock(&trx_lock);
    in_transaction = true;
    trx_generation = generation;
    trx_state = TRX_IDLE;
    int32_t written = sync != 0 ? uart_write_syn(data, n) : uart_write_no_syn(data, n);
    if (written != 0) {
        in_transaction = false;
        pthread_mutex_unlock(&trx_lock);
        free(reply);
        return written;
    }
    if (buffered) {
        trx_state = TRX_REPLY_BUFFER;
        trx_buf = reply;
        trx_buf_size = capacity;
    } else {
        trx_state = TRX_REPLY_CALLBACK;
    }
    struct timespec deadline;
    get_wait_time(&deadline, timeout);
    while (trx_state != TRX_IDLE && !port_closing()) {
        if (pthread_cond_timedwait(&trx_cond, &trx_lock, &deadline) != 0) {
            break;
        }
    }
    // Decided by the state alone: a reply handed over just as the deadline
    // passed still counts.
    int32_t result;
    if (trx_state != TRX_IDLE) {
        if (port_closing()) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: port closed while waiting for the reply");
        } else {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "read to");
        }
        trx_state = TRX_IDLE;
        trx_release_buf();
        result = 0;
    } else {
        if (trx_buf != nullptr) {
            memcpy(dst, trx_buf, static_cast<size_t>(capacity));
            if (size > capacity) {
                memset(dst + capacity, 0, static_cast<size_t>(size - capacity));
            }
            trx_release_buf();
        }
        result = 1;
    }
    in_transaction = false;
    pthread_mutex_unlock(&trx_lock);
    return result;
}

}  // namespace

extern "C" VEXO_API int32_t uart_write_and_recv(const uint8_t *data, int32_t n, uint8_t *dst,
                                                int32_t size, int32_t sync, int32_t timeout) {
    // The reader thread holds table_lock and, in an up-call, trx_lock; it
    // would wait for itself, and no frame would be read meanwhile.
    if (serial_on_reader_thread()) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send refused on the read thread");
        return -1;
    }
    pthread_mutex_lock(&trx_send_lock);
    int32_t result = run_transaction(data, n, dst, size, sync, timeout);
    pthread_mutex_unlock(&trx_send_lock);
    return result;
}
