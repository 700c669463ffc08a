// The transaction engine: plain and echo-verified writes, and the write
// that waits for a reply frame.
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

// One call of port_transact, on the caller's stack: its arguments, the open
// it runs for, and what its failure lines name: the device of the sender's
// open, copied under state_lock while that open was in force (open_path is
// rewritten by a later open, and a sender may log after a close), and the
// frame being sent.
struct trx_call {
    bus_port *port;
    uint32_t generation;
    const uint8_t *data;
    int32_t n;
    uint8_t *dst;  // null, or a reply buffer of size > 0 bytes
    int32_t size;
    int32_t sync;
    int32_t timeout;
    // The sender's delivery context while no transaction holds it, and
    // what comes back when no delivery took it.
    void *reply_ctx;
    char device[sizeof(serial_port::open_path)];
    // The frame's first bytes in hex, "..." after them when there are more.
    char frame[2 * 4 + 4];
};

// The call whose transaction this thread runs, from its free bus on until
// it ends (the thread holds the port's state_lock then, but while it waits
// or writes); null otherwise. Only the exported write steps, which take no
// port, look at it.
thread_local const trx_call *trx_current = nullptr;

const char *named_device(const trx_call &call) {
    return call.device[0] != '\0' ? call.device : "(closed port)";
}

// Fills what the call's failure lines name (state_lock held). Every
// transaction runs this, most of them to log nothing: plain copies of the
// path up to its end and of the frame's first bytes in hex, no printf,
// whose large code is cold on a thread that slept until its call.
void name_call_locked(trx_call *call) {
    call->device[0] = '\0';
    if (call->port->core.generation.load() == call->generation) {
        size_t len = strnlen(call->port->core.open_path, sizeof call->device - 1);
        memcpy(call->device, call->port->core.open_path, len);
        call->device[len] = '\0';
    }
    int32_t shown = call->n < 4 ? call->n : 4;
    if (call->data == nullptr || shown <= 0) {
        static const char NO_BYTES[] = "(no bytes)";
        static_assert(sizeof NO_BYTES <= sizeof call->frame, "the frame's text holds it");
        memcpy(call->frame, NO_BYTES, sizeof NO_BYTES);
        return;
    }
    charArrayToHexString(call->frame, call->data, shown);
    char *end = call->frame + 2 * static_cast<size_t>(shown);
    if (call->n > shown) {
        memcpy(end, "...", 3);
        end += 3;
    }
    *end = '\0';
}

const trx_call *refuse_outside_transaction(const char *what) {
    if (trx_current == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s called outside a transaction", what);
    }
    return trx_current;
}

// Close has begun since the transaction of generation started (even if the
// port has been opened again since), or the device has gone away: nothing
// will end its wait, and whatever a new reader hears belongs to somebody
// else.
bool port_closing(const bus_port *port, uint32_t generation) {
    return !port_usable(&port->core) || port->core.generation.load() != generation;
}

bool call_closing(const trx_call &call) {
    return port_closing(call.port, call.generation);
}

// The device of the sender's open went away (and no close has come yet).
bool hung_up_under(const bus_port *port, uint32_t generation) {
    return port_hung_up(&port->core) && port->core.generation.load() == generation;
}

bool call_hung_up(const trx_call &call) {
    return hung_up_under(call.port, call.generation);
}

// A close (and maybe a new open) came after the sender's open began: its
// writes are refused, and its waits end.
bool call_closed(const trx_call &call) {
    return call.port->core.generation.load() != call.generation;
}

// What a sender logs when its open ended under a wait: the device gone, or
// a close.
void log_ended(const trx_call &call, const char *during) {
    if (call_hung_up(call)) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: %s hung up %s", call.port->core.open_path,
             during);
    } else {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: serial port not open");
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: closed %s; %s not sent", named_device(call), during,
             call.frame);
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
// return but not during the write. Meanwhile the state reads sending and
// next what the sender arms once the write returns: a frame heard during
// the write meets that state at once (see frame_handlers.cpp), as if the
// sender had held the lock across the write, and nobody waits.
int32_t write_once_locked(const trx_call &call, const uint8_t *data, int32_t len, trx_state next) {
    bus_transaction &trx = call.port->trx;
    trx.next = next;
    trx.state = trx_state::sending;
    pthread_mutex_unlock(&call.port->core.state_lock);
    int32_t written = port_write_session(&call.port->core, data, len, call.generation);
    pthread_mutex_lock(&call.port->core.state_lock);
    return written;
}

// The plain write of a transaction, state_lock held (left during the
// transmission itself). next: what the transaction awaits once the write
// returns (a frame heard during it already meets that).
int32_t write_plain_locked(const trx_call &call, const uint8_t *data, int32_t len, trx_state next) {
    bus_transaction &trx = call.port->trx;
    // A negative count must not pass as "written whole" when the write
    // reports -1 for it.
    int32_t written = len < 0 ? -1 : write_once_locked(call, data, len, next);
    bool whole = len >= 0 && written == len;
    // A reply heard during the transmission has ended the wait already:
    // the state moved on from sending (and the reply freed the bus).
    bool answered = trx.state != trx_state::sending;
    if (!answered) {
        trx.state = whole ? next : trx_state::idle;
    }
    if (!whole) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "serial send data err!");
        if (written < 0 && len >= 0 && call_closed(call)) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: closed before %s was sent", named_device(call),
                 call.frame);
        } else {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: %d of %d bytes of %s sent", named_device(call),
                 written > 0 ? static_cast<int>(written) : 0, static_cast<int>(len), call.frame);
        }
        return UART_WRITE_FAILED;
    }
    // The transmission itself marks the bus busy, as its echo does a moment
    // later on an echoing line: on a line without echo too, a reply that
    // comes after the deadline then frees the bus instead of reaching the
    // next sender (the idle second counts from the end of the
    // transmission).
    if (len > 0 && !answered) {
        bus_status_store(&call.port->core, 1);
    }
    return UART_WRITE_OK;
}

bool echo_decided(serial_port *core, void *ctx) {
    const bus_port *port = bus_port_of(core);
    return port->trx.echo_heard || call_closing(*static_cast<const trx_call *>(ctx));
}

// The wait before an attempt that follows a collision, state idle: false
// when no attempt is to follow (the port closes, or the bus stayed busy:
// the write ends with the last attempt's result).
bool backoff_before_attempt_locked(const trx_call &call, int32_t len, int32_t collisions) {
    call.port->trx.echo_heard = false;
    call.port->trx.state = trx_state::idle;
    int32_t waited = backoff_wait_locked(call.port, call.generation, len, collisions);
    if (waited == -2) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "write syn: bus stayed busy after a collision");
    }
    return waited == 0;
}

// What one attempt of an echo-verified write heard.
enum class echo_outcome {
    own,      // its own echo: the write succeeded
    other,    // another frame: a collision
    silent,   // nothing
    garbled,  // bytes but no frame: a collision
    failed,   // not written whole, or the device went away: no further attempt
};

int32_t result_of(echo_outcome outcome) {
    switch (outcome) {
        case echo_outcome::own:
            return UART_WRITE_OK;
        case echo_outcome::other:
            return UART_WRITE_OTHER_FRAME;
        case echo_outcome::failed:
            return UART_WRITE_FAILED;
        case echo_outcome::silent:
        case echo_outcome::garbled:
            break;
    }
    return UART_WRITE_NO_ECHO;
}

// The echo wait of an attempt ended without an echo (state_lock held).
// heard_before: the bytes heard count when the attempt began.
echo_outcome no_echo_locked(const trx_call &call, int attempt, uint64_t heard_before) {
    port_counters &counts = call.port->core.counters;
    if (call_hung_up(call)) {
        log_ended(call, "while waiting for the echo");
        return echo_outcome::failed;
    }
    VLOG(ANDROID_LOG_ERROR, BUS_TAG, "write syn to!");
    if (call_closed(call)) {
        // The wait ended early: a close cut it short.
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: closed while waiting for the echo, attempt %d of %d",
             named_device(call), attempt + 1, SYN_ATTEMPTS);
    } else {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: no echo within %d ms, attempt %d of %d",
             call.port->core.open_path, SYN_ECHO_TIMEOUT_MS, attempt + 1, SYN_ATTEMPTS);
    }
    // Bytes heard during the echo wait that bring no frame are a
    // collision: our frame met another on the line.
    if (counts.bytes_in.load(std::memory_order_relaxed) != heard_before) {
        VLOG(ANDROID_LOG_INFO, BUS_TAG, "write syn: echo garbled");
        count_event(counts.collisions);
        return echo_outcome::garbled;
    }
    count_event(counts.echo_timeouts);
    return echo_outcome::silent;
}

// One attempt of an echo-verified write into the echo buffer trx.buf:
// transmits, waits for the echo and compares it (state_lock held).
echo_outcome echo_attempt_locked(const trx_call &call, const uint8_t *data, int32_t len,
                                 int attempt) {
    bus_transaction &trx = call.port->trx;
    port_counters &counts = call.port->core.counters;
    count_event(counts.echo_attempts);
    if (attempt > 0) {
        count_event(counts.echo_retries);
    }
    trx.echo_heard = false;
    uint64_t heard_before = counts.bytes_in.load(std::memory_order_relaxed);
    // Only the echo is awaited: no frame heard meanwhile moves the state.
    bool whole = write_once_locked(call, data, len, trx_state::echo) == len;
    trx.state = whole ? trx_state::echo : trx_state::idle;
    if (!whole) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "serial send data err!");
        if (call_closed(call)) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: closed before %s was sent", named_device(call),
                 call.frame);
        }
        return echo_outcome::failed;
    }
    struct timespec deadline;
    get_wait_time(&deadline, SYN_ECHO_TIMEOUT_MS);
    port_state_wait(&call.port->core, echo_decided, const_cast<trx_call *>(&call), &deadline);
    if (!trx.echo_heard) {
        return no_echo_locked(call, attempt, heard_before);
    }
    bool own_echo = memcmp(trx.buf, data, static_cast<size_t>(len)) == 0;
    // The echo is taken: a reply handler waiting behind it may go on once
    // this sender waits again (see frame_handlers.cpp).
    trx.echo_heard = false;
    port_state_wake(&call.port->core);
    if (own_echo) {
        VLOG(ANDROID_LOG_INFO, BUS_TAG, "send ok");
        return echo_outcome::own;
    }
    VLOG(ANDROID_LOG_INFO, BUS_TAG, "bus busy");
    count_event(counts.collisions);
    return echo_outcome::other;
}

// The echo-verified write of a transaction, state_lock held (left during
// each transmission and wait).
int32_t write_echoed_locked(const trx_call &call, const uint8_t *data, int32_t len) {
    bus_transaction &trx = call.port->trx;
    if (len < 0) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "serial send data err!");
        return -1;
    }
    // One byte at least, so an empty write still has a buffer to point to.
    trx.buf = static_cast<uint8_t *>(calloc(len > 0 ? static_cast<size_t>(len) : 1, 1));
    if (trx.buf == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "trx buffer alloc failed");
        return -1;
    }
    trx.buf_size = len;
    int32_t result = UART_WRITE_NO_ECHO;
    // This write's collisions so far, and whether the last attempt was one.
    int32_t collisions = 0;
    bool collided = false;
    for (int attempt = 0; attempt < SYN_ATTEMPTS; attempt++) {
        // After a collision the other sender would retransmit at the same
        // moment: wait for a free bus, then a random number of frame times
        // (see backoff.cpp). Idle meanwhile: what is heard is nobody's echo.
        if (collided && !backoff_before_attempt_locked(call, len, collisions)) {
            if (call_hung_up(call)) {
                log_ended(call, "while waiting to send again");
                result = UART_WRITE_FAILED;
            }
            break;
        }
        echo_outcome outcome = echo_attempt_locked(call, data, len, attempt);
        result = result_of(outcome);
        if (outcome == echo_outcome::own || outcome == echo_outcome::failed) {
            break;
        }
        collided = outcome == echo_outcome::other || outcome == echo_outcome::garbled;
        if (collided) {
            collisions++;
        }
        if (outcome != echo_outcome::other && call_closing(call)) {
            break;
        }
    }
    free(trx.buf);
    trx.buf = nullptr;
    trx.buf_size = 0;
    trx.echo_heard = false;
    trx.state = trx_state::idle;
    return result;
}

}  // namespace

extern "C" VEXO_API int32_t uart_write_no_syn(const uint8_t *data, int32_t len) {
    const trx_call *call = refuse_outside_transaction("uart_write_no_syn");
    if (call == nullptr) {
        return -1;
    }
    return write_plain_locked(*call, data, len, trx_state::idle);
}

extern "C" VEXO_API int32_t uart_write_syn(const uint8_t *data, int32_t len) {
    const trx_call *call = refuse_outside_transaction("uart_write_syn");
    if (call == nullptr) {
        return -1;
    }
    return write_echoed_locked(*call, data, len);
}

namespace {

// The bus-free wait, blocking, until the call's deadline (its timeout plus
// the idle rule's second): a line that never falls silent (noise, a chatty
// station) must not hold a sender forever. Gives up at once when no reader
// thread runs (before an open, after a close, or a close while waiting):
// nothing would ever free the bus. 1: free; -1: no port (a write failure);
// 0: still busy at the deadline, reported like a reply that never came.
// state_lock held.
int32_t wait_bus_free(const trx_call &call, const struct timespec *deadline) {
    int32_t waited = port_wait_bus_free_locked(&call.port->core, deadline, call.generation);
    if (waited == -1) {
        log_ended(call, "while waiting for a free bus");
        return -1;
    }
    if (waited == -2) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: bus stayed busy, nothing sent");
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: the bus stayed busy %d ms from the call; %s not sent",
             named_device(call), static_cast<int>(bus_wait_ms(call.timeout)), call.frame);
        return 0;
    }
    return 1;
}

// How long a sender whose reply came in time waits, past its deadline, for
// a native reply callback on the reader thread to return: the callback may
// wait for a lock that the sender itself holds.
const int32_t DELIVERY_GRACE_MS = 1000;

bool not_delivering(serial_port *core, void * /*ctx*/) {
    return bus_port_of(core)->trx.state != trx_state::delivering;
}

// A delivery to a reply callback under way ends, or DELIVERY_GRACE_MS
// passes: the reply came, so the transaction counts it as received
// whether or not the callback has returned (the reader finishes it).
void wait_delivery_locked(bus_port *port, const struct timespec *from) {
    struct timespec until;
    trx_deadline_after(from, DELIVERY_GRACE_MS, &until);
    port_state_wait(&port->core, not_delivering, nullptr, &until);
    if (port->trx.state == trx_state::delivering) {
        port->trx.state = trx_state::idle;
    }
}

// The reply came (or its delivery to a reply callback ended), or the wait
// ends: a close, the device gone, or the deadline. A delivery under way is
// waited for whatever happens, within DELIVERY_GRACE_MS of the deadline
// (close gives up on it within a second too).
bool reply_decided(serial_port *core, void *ctx) {
    const bus_port *port = bus_port_of(core);
    if (port->trx.state == trx_state::idle) {
        return true;
    }
    if (port->trx.state == trx_state::delivering) {
        return false;
    }
    return call_closing(*static_cast<const trx_call *>(ctx));
}

// Waits for the reply until the deadline; state_lock held.
void wait_for_reply(const trx_call &call, const struct timespec *deadline) {
    port_state_wait(&call.port->core, reply_decided, const_cast<trx_call *>(&call), deadline);
    if (call.port->trx.state == trx_state::delivering) {
        wait_delivery_locked(call.port, deadline);
    }
}

// A reply in callback mode that the sender hands over itself, copied out
// of the port before the sender leaves its locks (the next sender's
// transaction reuses the port's copy).
struct trx_delivery {
    uint8_t frame[RX_BUF_SIZE];
    int32_t len;
};

// Takes a reply the handler left in callback mode for the sender to hand
// over (len 0: none).
void take_reply_for_sender(const trx_call &call, trx_delivery *out) {
    bus_transaction &trx = call.port->trx;
    out->len = call.dst == nullptr ? trx.reply_len : 0;
    if (out->len > 0) {
        memcpy(out->frame, trx.reply_frame, static_cast<size_t>(out->len));
    }
    trx.reply_len = 0;
}

// How a transaction whose reply did not come ends: a timeout, or a
// failure when its open ended meanwhile (a close: 0; the device gone: -1).
int32_t no_reply(const trx_call &call) {
    port_counters &counts = call.port->core.counters;
    if (call_hung_up(call)) {
        log_ended(call, "while waiting for the reply");
        count_event(counts.failures);
        return UART_WRITE_FAILED;
    }
    if (call_closing(call)) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: port closed while waiting for the reply");
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: closed while waiting for the reply to %s",
             named_device(call), call.frame);
        count_event(counts.failures);
        return UART_NO_REPLY;
    }
    VLOG(ANDROID_LOG_ERROR, BUS_TAG, "read to");
    VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: no reply within %d ms to %s", named_device(call),
         static_cast<int>(call.timeout > 0 ? call.timeout : 0), call.frame);
    count_event(counts.timeouts);
    return UART_NO_REPLY;
}

// What the transaction awaits once its write is done: the reply into the
// caller's dst, or a reply in callback mode.
void arm_reply_locked(const trx_call &call) {
    bus_transaction &trx = call.port->trx;
    trx.buf = call.dst;
    trx.buf_size = call.dst != nullptr ? call.size : 0;
}

// The same while the write may still fail: a reply heard during the
// transmission is held in the port's reply_frame, so that dst stays
// untouched when the write then fails. No frame is longer than the
// reader's buffer, which is all the reply_frame holds.
void arm_held_reply_locked(const trx_call &call) {
    bus_transaction &trx = call.port->trx;
    trx.buf = call.dst != nullptr ? trx.reply_frame : nullptr;
    trx.buf_size = call.dst != nullptr ? (call.size < RX_BUF_SIZE ? call.size : RX_BUF_SIZE) : 0;
}

trx_state awaiting(const trx_call &call) {
    return call.dst != nullptr ? trx_state::reply_buffer : trx_state::reply_callback;
}

// The transaction's write (state_lock held): 0 when done, the negative
// write code otherwise. The reply is awaited from the start of a plain
// transmission, so a reply heard during it is handled at once (into the
// held buffer; dst once the write has returned whole); after an
// echo-verified write, once its echo has been heard.
int32_t write_locked(const trx_call &call) {
    if (call.sync == 0) {
        arm_held_reply_locked(call);
        int32_t written = write_plain_locked(call, call.data, call.n, awaiting(call));
        if (written == 0 && call.port->trx.state == trx_state::reply_buffer) {
            arm_reply_locked(call);
        }
        return written;
    }
    int32_t written = write_echoed_locked(call, call.data, call.n);
    if (written == UART_WRITE_FAILED) {
        // After the echo-verified write's own line (its transmission or
        // its buffer failed, or the device went away).
        VLOG(ANDROID_LOG_ERROR, BUS_TAG,
             "%s: echo-verified write of %d bytes of %s failed; nothing more sent",
             named_device(call), static_cast<int>(call.n), call.frame);
    }
    if (written == 0) {
        arm_reply_locked(call);
        call.port->trx.state = awaiting(call);
    }
    return written;
}

// The end of every transaction that got past the free bus: nothing is
// awaited any more, and the delivery context comes back unless a delivery
// took it.
void end_transaction_locked(trx_call *call) {
    bus_transaction &trx = call->port->trx;
    trx.buf = nullptr;
    trx.buf_size = 0;
    trx.state = trx_state::idle;
    trx.closed = false;
    call->reply_ctx = trx.reply_ctx;
    trx.reply_ctx = nullptr;
    trx_current = nullptr;
}

// A write that failed. A reply heard during its transmission reaches
// nobody, as if the sender had held the lock across the write: not dst
// (it was held apart), not the sender's hand-over (dropped here). Only an
// up-call the reader has already taken on for a native reply callback is
// waited for, since it cannot be called back.
int32_t write_failed_locked(trx_call *call, int32_t written) {
    if (call->port->trx.state == trx_state::delivering) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        wait_delivery_locked(call->port, &now);
    }
    call->port->trx.reply_len = 0;
    count_event(call->port->core.counters.failures);
    end_transaction_locked(call);
    return written;
}

// The wait for the reply, once the write is done. Decided by the state
// alone: a reply handed over just as the deadline passed still counts.
int32_t await_reply_locked(trx_call *call, trx_delivery *delivery) {
    bus_transaction &trx = call->port->trx;
    struct timespec deadline;
    get_wait_time(&deadline, call->timeout);
    wait_for_reply(*call, &deadline);
    int32_t result;
    if (trx.state != trx_state::idle) {
        result = no_reply(*call);
    } else {
        if (call->dst != nullptr) {
            // The handler copied the reply into dst itself, or into the held
            // buffer when it came during the transmission.
            int32_t len = trx.reply_len;
            if (trx.buf == trx.reply_frame && len > 0) {
                memcpy(call->dst, trx.reply_frame, static_cast<size_t>(len));
            }
            memset(call->dst + len, 0, static_cast<size_t>(call->size - len));
        }
        take_reply_for_sender(*call, delivery);
        result = UART_REPLY;
        count_event(call->port->core.counters.replies);
    }
    end_transaction_locked(call);
    return result;
}

// The transaction of call: a free bus, the write, the reply. A reply in
// callback mode for the sender to hand over comes back in *delivery, the
// delivery context in call->reply_ctx unless a delivery took it.
// state_lock held, the senders' turn taken.
int32_t run_transaction(trx_call *call, const struct timespec *bus_until, trx_delivery *delivery) {
    bus_transaction &trx = call->port->trx;
    delivery->len = 0;
    count_event(call->port->core.counters.transactions);
    trx.seq++;
    trx.reply_len = 0;
    int32_t free_bus = wait_bus_free(*call, bus_until);
    if (free_bus != 1) {
        // A bus that stayed busy counts as a give-up where it was waited for.
        if (free_bus != 0) {
            count_event(call->port->core.counters.failures);
        }
        return free_bus;
    }
    trx_current = call;
    trx.state = trx_state::idle;
    trx.closed = false;
    trx.reply_ctx = call->reply_ctx;
    call->reply_ctx = nullptr;
    int32_t written = write_locked(*call);
    if (written != 0) {
        return write_failed_locked(call, written);
    }
    return await_reply_locked(call, delivery);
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

// The senders' turn was not had before the bus deadline (-1) or the open
// ended meanwhile (-2); state_lock left already. started: the call's clock.
int32_t no_turn(const trx_call &call, int32_t turn, int64_t started) {
    serial_port *core = &call.port->core;
    count_event(core->counters.transactions);
    if (turn == -1) {
        int64_t ns = util_monotonic_ns() - started;
        stats_busy_wait(core, ns > 0 ? static_cast<uint64_t>(ns) : 0, true);
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: bus stayed busy, nothing sent");
        VLOG(ANDROID_LOG_ERROR, BUS_TAG,
             "%s: other senders' transactions held the port %d ms from the call; %s not sent",
             named_device(call), static_cast<int>(bus_wait_ms(call.timeout)), call.frame);
        return UART_NO_REPLY;
    }
    count_event(core->counters.failures);
    log_ended(call, "while waiting for its turn");
    return -1;
}

// Refuses a transaction that cannot begin: on a reader thread, without
// transaction objects, or without its open. False: refused (logged).
bool may_transact(const bus_port *port, int64_t session, uint32_t *generation) {
    // A reader thread would wait for itself, and no frame would be read
    // meanwhile.
    if (serial_on_reader_thread()) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send refused on the read thread");
        return false;
    }
    if (!port->trx.ready.load()) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: transaction objects not created");
        return false;
    }
    return session_open(port, session, generation);
}

}  // namespace

int32_t port_transact(bus_port *port, int64_t session, const uint8_t *data, int32_t n, uint8_t *dst,
                      int32_t size, int32_t sync, int32_t timeout, void *reply_ctx) {
    trx_call call;
    call.port = port;
    call.generation = 0;
    if (!may_transact(port, session, &call.generation)) {
        release_unused(port, reply_ctx);
        return -1;
    }
    call.data = data;
    call.n = n;
    call.dst = dst != nullptr && size > 0 ? dst : nullptr;
    call.size = call.dst != nullptr ? size : 0;
    call.sync = sync;
    call.timeout = timeout;
    call.reply_ctx = reply_ctx;
    // The wait for the other senders' transactions counts against the same
    // bound as the wait for a free bus.
    struct timespec bus_until;
    bus_deadline(timeout, &bus_until);
    int64_t started = util_monotonic_ns();
    serial_port *core = &port->core;
    pthread_mutex_lock(&core->state_lock);
    name_call_locked(&call);
    int32_t turn = port_turn_take_locked(port, &bus_until, call.generation);
    if (turn != 0) {
        pthread_mutex_unlock(&core->state_lock);
        int32_t refused = no_turn(call, turn, started);
        release_unused(port, reply_ctx);
        return refused;
    }
    int32_t result;
    trx_delivery delivery;
    delivery.len = 0;
    // The objects may have gone (a close) while this sender waited.
    if (!port->trx.ready.load()) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: transaction objects not created");
        result = -1;
    } else {
        result = run_transaction(&call, &bus_until, &delivery);
    }
    port_turn_give_locked(port);
    pthread_mutex_unlock(&core->state_lock);
    // The next sender in line, if any, looks again.
    port_state_wake(core);
    // The reply goes to the host from here, the sender's own thread, with
    // no lock of the library held: a callback that takes a lock the sender
    // holds (a synchronized method calling write_wait, and a synchronized
    // onCmdRecvCallback) takes it on the thread that holds it, and a
    // callback that sends again finds the turn free.
    if (delivery.len > 0) {
        trx_hand_over(port, bus_reply_callback{nullptr, nullptr}, call.reply_ctx, delivery.frame,
                      delivery.len, true);
        call.reply_ctx = nullptr;
    }
    release_unused(port, call.reply_ctx);
    return result;
}
