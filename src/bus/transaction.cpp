// The transaction engine: plain and echo-verified writes, and the write
// that waits for a reply frame.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "util/log.h"
#include "util/monotonic.h"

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

// The port whose transaction this thread runs (it holds that port's
// state_lock inside port_transact, but while it waits or writes), and the
// generation of the open the transaction runs for; null outside a
// transaction. Only the exported write steps, which take no port, use it.
thread_local bus_port *trx_port = nullptr;
thread_local uint32_t trx_generation = 0;

// What the failure lines of the call this thread runs name (port_transact
// sets them for the call; null outside one): the device of the sender's
// open, copied under state_lock while that open was in force (open_path
// is rewritten by a later open, and a sender may log after a close), and
// the frame being sent.
struct trx_names {
    char device[sizeof(serial_port::open_path)];
    // The frame's first bytes in hex, "..." after them when there are more.
    char frame[2 * 4 + 4];
};
thread_local const trx_names *trx_named = nullptr;

const char *named_device(void) {
    return trx_named != nullptr && trx_named->device[0] != '\0' ? trx_named->device
                                                                : "(closed port)";
}

const char *named_frame(void) {
    return trx_named != nullptr ? trx_named->frame : "";
}

// Fills names for a sender of the open of generation (state_lock held).
void names_for_locked(const bus_port *port, uint32_t generation, const uint8_t *data, int32_t n,
                      trx_names *names) {
    names->device[0] = '\0';
    if (port->core.generation.load() == generation) {
        memcpy(names->device, port->core.open_path, sizeof names->device);
        names->device[sizeof names->device - 1] = '\0';
    }
    int32_t shown = n < 4 ? n : 4;
    if (data == nullptr || shown <= 0) {
        (void)snprintf(names->frame, sizeof names->frame, "%s", "(no bytes)");
        return;
    }
    charArrayToHexString(names->frame, data, shown);
    size_t hex_len = 2 * static_cast<size_t>(shown);
    (void)snprintf(names->frame + hex_len, sizeof names->frame - hex_len, "%s",
                   n > shown ? "..." : "");
}

bus_port *refuse_outside_transaction(const char *what) {
    if (trx_port == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s called outside a transaction", what);
    }
    return trx_port;
}

void trx_release_buf(bus_port *port) {
    free(port->trx_buf);
    port->trx_buf = nullptr;
    port->trx_buf_size = 0;
}

// Close has begun since the transaction of generation started (even if the
// port has been opened again since), or the device has gone away: nothing
// will end its wait, and whatever a new reader hears belongs to somebody
// else.
bool port_closing(const bus_port *port, uint32_t generation) {
    return !port_usable(&port->core) || port->core.generation.load() != generation;
}

// The device of the sender's open went away (and no close has come yet).
bool hung_up_under(const bus_port *port, uint32_t generation) {
    return port_hung_up(&port->core) && port->core.generation.load() == generation;
}

// What a sender logs when its open ended under a wait: the device gone, or
// a close.
void log_ended(const bus_port *port, uint32_t generation, const char *during) {
    if (hung_up_under(port, generation)) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: %s hung up %s", port->core.open_path, during);
    } else {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: serial port not open");
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: closed %s; %s not sent", named_device(), during,
             named_frame());
    }
}

// How long a sender may wait for its turn and a free bus together: its
// timeout plus the idle rule's second, from the call.
int32_t bus_wait_ms(int32_t timeout) {
    int32_t ms = timeout > 0 ? timeout : 0;
    return ms < INT32_MAX - BUS_IDLE_MS ? ms + BUS_IDLE_MS : INT32_MAX;
}

void bus_deadline(int32_t timeout, struct timespec *deadline) {
    get_wait_time(deadline, bus_wait_ms(timeout));
}

// One transmission of the transaction, state_lock held on entry and on
// return but not during the write. Meanwhile the state reads TRX_SENDING
// and trx_next what the sender arms once the write returns: a frame heard
// during the write meets that state at once (see frame_handlers.cpp), as
// if the sender had held the lock across the write, and nobody waits.
int32_t write_once_locked(bus_port *port, uint32_t generation, const uint8_t *data, int32_t len,
                          uint8_t next) {
    port->trx_next = next;
    port->trx_state = TRX_SENDING;
    pthread_mutex_unlock(&port->core.state_lock);
    int32_t written = port_write_session(&port->core, data, len, generation);
    pthread_mutex_lock(&port->core.state_lock);
    return written;
}

struct echo_wait {
    uint32_t generation;
};

bool echo_decided(serial_port *core, void *ctx) {
    const bus_port *port = bus_port_of(core);
    return port->trx_echo_heard ||
           port_closing(port, static_cast<const echo_wait *>(ctx)->generation);
}

// The wait before an attempt that follows a collision, state idle: false
// when no attempt is to follow (the port closes, or the bus stayed busy:
// the write ends with the last attempt's result).
bool backoff_before_attempt_locked(bus_port *port, uint32_t generation, int32_t len,
                                   int32_t collisions) {
    port->trx_echo_heard = false;
    port->trx_state = TRX_IDLE;
    int32_t waited = backoff_wait_locked(port, generation, len, collisions);
    if (waited == -2) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "write syn: bus stayed busy after a collision");
    }
    return waited == 0;
}

}  // namespace

int32_t trx_write_plain_locked(bus_port *port, uint32_t generation, const uint8_t *data,
                               int32_t len, uint8_t next) {
    // A negative count must not pass as "written whole" when the write
    // reports -1 for it.
    int32_t written = len < 0 ? -1 : write_once_locked(port, generation, data, len, next);
    bool whole = len >= 0 && written == len;
    // A reply heard during the transmission has ended the wait already:
    // the state moved on from TRX_SENDING (and the reply freed the bus).
    bool answered = port->trx_state != TRX_SENDING;
    if (!answered) {
        port->trx_state = whole ? next : TRX_IDLE;
    }
    if (!whole) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "serial send data err!");
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: %d of %d bytes of %s sent", named_device(),
             written > 0 ? static_cast<int>(written) : 0, static_cast<int>(len), named_frame());
        return UART_WRITE_FAILED;
    }
    // The transmission itself marks the bus busy, as its echo does a moment
    // later on an echoing line: on a line without echo too, a reply that
    // comes after the deadline then frees the bus instead of reaching the
    // next sender (the idle second counts from the end of the
    // transmission).
    if (len > 0 && !answered) {
        bus_status_store(&port->core, 1);
    }
    return UART_WRITE_OK;
}

int32_t trx_write_echoed_locked(bus_port *port, uint32_t generation, const uint8_t *data,
                                int32_t len) {
    if (len < 0) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "serial send data err!");
        return -1;
    }
    // One byte at least, so an empty write still has a buffer to point to.
    port->trx_buf = static_cast<uint8_t *>(calloc(len > 0 ? static_cast<size_t>(len) : 1, 1));
    if (port->trx_buf == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "trx buffer alloc failed");
        return -1;
    }
    port->trx_buf_size = len;

    port_counters &counts = port->core.counters;
    int32_t result = UART_WRITE_NO_ECHO;
    echo_wait w = {generation};
    // This write's collisions so far, and whether the last attempt was one.
    int32_t collisions = 0;
    bool collided = false;
    for (int attempt = 0; attempt < SYN_ATTEMPTS; attempt++) {
        // After a collision the other sender would retransmit at the same
        // moment: wait for a free bus, then a random number of frame times
        // (see backoff.cpp). Idle meanwhile: what is heard is nobody's echo.
        if (collided && !backoff_before_attempt_locked(port, generation, len, collisions)) {
            if (hung_up_under(port, generation)) {
                log_ended(port, generation, "while waiting to send again");
                result = UART_WRITE_FAILED;
            }
            break;
        }
        collided = false;
        count_event(counts.echo_attempts);
        if (attempt > 0) {
            count_event(counts.echo_retries);
        }
        port->trx_echo_heard = false;
        // Bytes heard during the echo wait that bring no frame are a
        // collision: our frame met another on the line.
        uint64_t heard_before = counts.bytes_in.load(std::memory_order_relaxed);
        // Only the echo is awaited: no frame heard meanwhile moves the state.
        bool whole = write_once_locked(port, generation, data, len, TRX_ECHO) == len;
        port->trx_state = whole ? TRX_ECHO : TRX_IDLE;
        if (!whole) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "serial send data err!");
            result = UART_WRITE_FAILED;
            break;
        }
        struct timespec deadline;
        get_wait_time(&deadline, SYN_ECHO_TIMEOUT_MS);
        port_state_wait(&port->core, echo_decided, &w, &deadline);
        if (!port->trx_echo_heard && hung_up_under(port, generation)) {
            log_ended(port, generation, "while waiting for the echo");
            result = UART_WRITE_FAILED;
            break;
        }
        if (!port->trx_echo_heard) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "write syn to!");
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: no echo within %d ms, attempt %d of %d",
                 port->core.open_path, SYN_ECHO_TIMEOUT_MS, attempt + 1, SYN_ATTEMPTS);
            result = UART_WRITE_NO_ECHO;
            if (counts.bytes_in.load(std::memory_order_relaxed) != heard_before) {
                VLOG(ANDROID_LOG_INFO, BUS_TAG, "write syn: echo garbled");
                count_event(counts.collisions);
                collisions++;
                collided = true;
            } else {
                count_event(counts.echo_timeouts);
            }
            if (port_closing(port, generation)) {
                break;
            }
            continue;
        }
        bool own_echo = memcmp(port->trx_buf, data, static_cast<size_t>(len)) == 0;
        // The echo is taken: a reply handler waiting behind it may go on
        // once this sender waits again (see frame_handlers.cpp).
        port->trx_echo_heard = false;
        port_state_wake(&port->core);
        if (own_echo) {
            VLOG(ANDROID_LOG_INFO, BUS_TAG, "send ok");
            result = UART_WRITE_OK;
            break;
        }
        VLOG(ANDROID_LOG_INFO, BUS_TAG, "bus busy");
        count_event(counts.collisions);
        collisions++;
        collided = true;
        result = UART_WRITE_OTHER_FRAME;
    }
    trx_release_buf(port);
    port->trx_echo_heard = false;
    port->trx_state = TRX_IDLE;
    return result;
}

extern "C" VEXO_API int32_t uart_write_no_syn(const uint8_t *data, int32_t len) {
    bus_port *port = refuse_outside_transaction("uart_write_no_syn");
    if (port == nullptr) {
        return -1;
    }
    return trx_write_plain_locked(port, trx_generation, data, len, TRX_IDLE);
}

extern "C" VEXO_API int32_t uart_write_syn(const uint8_t *data, int32_t len) {
    bus_port *port = refuse_outside_transaction("uart_write_syn");
    if (port == nullptr) {
        return -1;
    }
    return trx_write_echoed_locked(port, trx_generation, data, len);
}

namespace {

// The bus-free wait, blocking, until the call's deadline (its timeout plus
// the idle rule's second): a line that never falls silent (noise, a chatty
// station) must not hold a sender forever. Gives up at once when no reader
// thread runs (before an open, after a close, or a close while waiting):
// nothing would ever free the bus. 1: free; -1: no port (a write failure);
// 0: still busy at the deadline, reported like a reply that never came.
// state_lock held.
int32_t wait_bus_free(bus_port *port, const struct timespec *deadline, uint32_t generation,
                      int32_t timeout) {
    int32_t waited = port_wait_bus_free_locked(&port->core, deadline, generation);
    if (waited == -1) {
        log_ended(port, generation, "while waiting for a free bus");
        return -1;
    }
    if (waited == -2) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: bus stayed busy, nothing sent");
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: the bus stayed busy %d ms from the call; %s not sent",
             named_device(), static_cast<int>(bus_wait_ms(timeout)), named_frame());
        return 0;
    }
    return 1;
}

// How long a sender whose reply came in time waits, past its deadline, for
// a native reply callback on the reader thread to return: the callback may
// wait for a lock that the sender itself holds.
const int32_t DELIVERY_GRACE_MS = 1000;

bool not_delivering(serial_port *core, void * /*ctx*/) {
    return bus_port_of(core)->trx_state != TRX_DELIVERING;
}

// A delivery to a reply callback under way ends, or DELIVERY_GRACE_MS
// passes: the reply came, so the transaction counts it as received
// whether or not the callback has returned (the reader finishes it).
void wait_delivery_locked(bus_port *port, const struct timespec *from) {
    struct timespec until;
    trx_deadline_after(from, DELIVERY_GRACE_MS, &until);
    port_state_wait(&port->core, not_delivering, nullptr, &until);
    if (port->trx_state == TRX_DELIVERING) {
        port->trx_state = TRX_IDLE;
    }
}

struct reply_wait {
    uint32_t generation;
};

// The reply came (or its delivery to a reply callback ended), or the wait
// ends: a close, the device gone, or the deadline. A delivery under way is
// waited for whatever happens, within DELIVERY_GRACE_MS of the deadline
// (close gives up on it within a second too).
bool reply_decided(serial_port *core, void *ctx) {
    const bus_port *port = bus_port_of(core);
    const reply_wait *w = static_cast<const reply_wait *>(ctx);
    if (port->trx_state == TRX_IDLE) {
        return true;
    }
    if (port->trx_state == TRX_DELIVERING) {
        return false;
    }
    return port_closing(port, w->generation);
}

// Waits for the reply until the deadline; state_lock held.
void wait_for_reply(bus_port *port, uint32_t generation, const struct timespec *deadline) {
    reply_wait w = {generation};
    port_state_wait(&port->core, reply_decided, &w, deadline);
    if (port->trx_state == TRX_DELIVERING) {
        wait_delivery_locked(port, deadline);
    }
}

// Takes a reply the handler left for the sender to hand over (len 0: none).
void take_reply_for_sender(bus_port *port, trx_delivery *out) {
    out->len = port->trx_reply_len;
    if (out->len > 0) {
        memcpy(out->frame, port->trx_reply_frame, static_cast<size_t>(out->len));
    }
    port->trx_reply_len = 0;
}

// How a transaction whose reply did not come ends: a timeout, or a
// failure when its open ended meanwhile (a close: 0; the device gone: -1).
int32_t no_reply(bus_port *port, uint32_t generation, int32_t timeout) {
    port_counters &counts = port->core.counters;
    if (hung_up_under(port, generation)) {
        log_ended(port, generation, "while waiting for the reply");
        count_event(counts.failures);
        return UART_WRITE_FAILED;
    }
    if (port_closing(port, generation)) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: port closed while waiting for the reply");
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: closed while waiting for the reply to %s",
             named_device(), named_frame());
        count_event(counts.failures);
        return UART_NO_REPLY;
    }
    VLOG(ANDROID_LOG_ERROR, BUS_TAG, "read to");
    VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: no reply within %d ms to %s", named_device(),
         static_cast<int>(timeout > 0 ? timeout : 0), named_frame());
    count_event(counts.timeouts);
    return UART_NO_REPLY;
}

// reply_ctx comes back in *unused unless a delivery took it; a reply in
// callback mode for the sender to hand over comes back in *delivery.
// state_lock held, the senders' turn taken.
int32_t run_transaction(bus_port *port, uint32_t generation, const struct timespec *bus_until,
                        const uint8_t *data, int32_t n, uint8_t *dst, int32_t size, int32_t sync,
                        int32_t timeout, void *reply_ctx, void **unused, trx_delivery *delivery) {
    *unused = reply_ctx;
    delivery->len = 0;
    count_event(port->core.counters.transactions);
    port->trx_seq++;
    port->trx_reply_len = 0;
    // The reply buffer is had before anything is sent, so a failed
    // allocation sends nothing and never arms a wait without a buffer.
    bool buffered = dst != nullptr && size > 0;
    // No frame is longer than the reader's buffer, so that is all a handler
    // can ever copy: a huge size must not become a huge allocation.
    int32_t capacity = size < RX_BUF_SIZE ? size : RX_BUF_SIZE;
    uint8_t *reply = nullptr;
    int32_t free_bus = wait_bus_free(port, bus_until, generation, timeout);
    if (free_bus != 1) {
        // A bus that stayed busy counts as a give-up where it was waited for.
        if (free_bus != 0) {
            count_event(port->core.counters.failures);
        }
        return free_bus;
    }
    if (buffered) {
        reply = static_cast<uint8_t *>(calloc(static_cast<size_t>(capacity), 1));
        if (reply == nullptr) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "trx buffer alloc failed");
            VLOG(ANDROID_LOG_ERROR, BUS_TAG,
                 "%s: no memory for a reply buffer of %d bytes; %s not sent", named_device(),
                 static_cast<int>(capacity), named_frame());
            count_event(port->core.counters.failures);
            return -1;
        }
    }

    trx_port = port;
    trx_generation = generation;
    port->trx_state = TRX_IDLE;
    port->trx_closed = false;
    port->trx_reply_ctx = reply_ctx;
    uint8_t awaiting = buffered ? TRX_REPLY_BUFFER : TRX_REPLY_CALLBACK;
    int32_t written;
    if (sync != 0) {
        written = trx_write_echoed_locked(port, generation, data, n);
        if (written == UART_WRITE_FAILED) {
            // After the echo-verified write's own line (its transmission or
            // its buffer failed, or the device went away).
            VLOG(ANDROID_LOG_ERROR, BUS_TAG,
                 "%s: echo-verified write of %d bytes of %s failed; nothing more sent",
                 named_device(), static_cast<int>(n), named_frame());
        }
        if (written == 0) {
            port->trx_buf = reply;
            port->trx_buf_size = reply != nullptr ? capacity : 0;
            port->trx_state = awaiting;
        }
    } else {
        // The reply's buffer is in place before the transmission: a reply
        // heard during it is handled at once.
        port->trx_buf = reply;
        port->trx_buf_size = reply != nullptr ? capacity : 0;
        written = trx_write_plain_locked(port, generation, data, n, awaiting);
    }
    if (written != 0) {
        // A reply heard during a transmission that then failed: it is
        // handed over first (by the reader to a reply callback, or by the
        // sender).
        if (port->trx_state == TRX_DELIVERING) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            wait_delivery_locked(port, &now);
        }
        take_reply_for_sender(port, delivery);
        count_event(port->core.counters.failures);
        if (port->trx_buf == reply) {
            port->trx_buf = nullptr;
            port->trx_buf_size = 0;
        }
        port->trx_state = TRX_IDLE;
        *unused = port->trx_reply_ctx;
        port->trx_reply_ctx = nullptr;
        trx_port = nullptr;
        free(reply);
        return written;
    }
    struct timespec deadline;
    get_wait_time(&deadline, timeout);
    wait_for_reply(port, generation, &deadline);
    // Decided by the state alone: a reply handed over just as the deadline
    // passed still counts.
    int32_t result;
    if (port->trx_state != TRX_IDLE) {
        result = no_reply(port, generation, timeout);
        trx_release_buf(port);
    } else {
        take_reply_for_sender(port, delivery);
        if (port->trx_buf != nullptr) {
            if (buffered && dst != nullptr) {
                memcpy(dst, port->trx_buf, static_cast<size_t>(capacity));
                if (size > capacity) {
                    memset(dst + capacity, 0, static_cast<size_t>(size - capacity));
                }
            }
            trx_release_buf(port);
        }
        result = UART_REPLY;
        count_event(port->core.counters.replies);
    }
    port->trx_state = TRX_IDLE;
    port->trx_closed = false;
    *unused = port->trx_reply_ctx;
    port->trx_reply_ctx = nullptr;
    trx_port = nullptr;
    return result;
}

// The sender's own open: the port is open, its device still there, and,
// for a handle's sender, it is still the open the handle was made for.
// Logs why not.
bool session_open(const bus_port *port, int64_t session, uint32_t *generation) {
    uint32_t now = port->core.generation.load();
    *generation = session < 0 ? now : static_cast<uint32_t>(session);
    if (port_usable(&port->core) && now == *generation) {
        return true;
    }
    if (hung_up_under(port, *generation)) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: %s hung up: nothing sent until it is closed",
             port->core.open_path);
    } else {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: serial port not open");
    }
    return false;
}

void release_unused(bus_port *port, void *ctx) {
    vexo_ctx_release release = port->release_ctx.load();
    if (ctx != nullptr && release != nullptr) {
        release(ctx);
    }
}

}  // namespace

int32_t port_transact(bus_port *port, int64_t session, const uint8_t *data, int32_t n, uint8_t *dst,
                      int32_t size, int32_t sync, int32_t timeout, void *reply_ctx) {
    // A reader thread would wait for itself, and no frame would be read
    // meanwhile.
    if (serial_on_reader_thread()) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send refused on the read thread");
        release_unused(port, reply_ctx);
        return -1;
    }
    if (!port->trx_ready.load()) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: transaction objects not created");
        release_unused(port, reply_ctx);
        return -1;
    }
    uint32_t generation = 0;
    if (!session_open(port, session, &generation)) {
        release_unused(port, reply_ctx);
        return -1;
    }
    // The wait for the other senders' transactions counts against the same
    // bound as the wait for a free bus.
    struct timespec bus_until;
    bus_deadline(timeout, &bus_until);
    int64_t started = util_monotonic_ns();
    serial_port *core = &port->core;
    pthread_mutex_lock(&core->state_lock);
    trx_names names;
    names_for_locked(port, generation, data, n, &names);
    trx_named = &names;
    int32_t turn = port_turn_take_locked(port, &bus_until, generation);
    if (turn != 0) {
        pthread_mutex_unlock(&core->state_lock);
        count_event(core->counters.transactions);
        if (turn == -1) {
            int64_t ns = util_monotonic_ns() - started;
            stats_busy_wait(core, ns > 0 ? static_cast<uint64_t>(ns) : 0, true);
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: bus stayed busy, nothing sent");
            VLOG(ANDROID_LOG_ERROR, BUS_TAG,
                 "%s: other senders' transactions held the port %d ms from the call; %s not sent",
                 named_device(), static_cast<int>(bus_wait_ms(timeout)), named_frame());
        } else {
            count_event(core->counters.failures);
            log_ended(port, generation, "while waiting for its turn");
        }
        trx_named = nullptr;
        release_unused(port, reply_ctx);
        return turn == -1 ? UART_NO_REPLY : -1;
    }
    int32_t result;
    trx_delivery delivery;
    delivery.len = 0;
    // The objects may have gone (a close) while this sender waited.
    if (!port->trx_ready.load()) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: transaction objects not created");
        result = -1;
    } else {
        void *unused = nullptr;
        result = run_transaction(port, generation, &bus_until, data, n, dst, size, sync, timeout,
                                 reply_ctx, &unused, &delivery);
        reply_ctx = unused;
    }
    port_turn_give_locked(port);
    trx_named = nullptr;
    pthread_mutex_unlock(&core->state_lock);
    // The next sender in line, if any, looks again.
    port_state_wake(core);
    // The reply goes to the host from here, the sender's own thread, with
    // no lock of the library held: a callback that takes a lock the sender
    // holds (a synchronized method calling write_wait, and a synchronized
    // onCmdRecvCallback) takes it on the thread that holds it, and a
    // callback that sends again finds the turn free.
    if (delivery.len > 0) {
        trx_hand_over(port, bus_reply_callback{nullptr, nullptr}, reply_ctx, delivery.frame,
                      delivery.len, true);
        reply_ctx = nullptr;
    }
    release_unused(port, reply_ctx);
    return result;
}
