// The wait before the attempt that follows a collision of an echo-verified
// write: a free bus and a quiet line, then a random number of frame times
// that doubles its range with each collision (truncated binary exponential
// backoff), then a free bus and a quiet line once more.
#include <pthread.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "util/log.h"
#include "util/monotonic.h"

namespace {

const int64_t NS_PER_S = 1000000000;
// The slot at a rate the bus layer does not know: 1 ms per 14 bytes.
const int64_t UNKNOWN_RATE_FRAME_NS = 1000000;
// No slot is longer than the idle rule's second.
const int64_t LONGEST_SLOT_NS = int64_t{RX_WAIT_TIMEOUT_S} * NS_PER_S;
// How long one wait for a free bus and a quiet line may last: the idle
// rule frees a busy bus a second after the line fell silent; a line that
// never does ends the attempts.
const int64_t LINE_FREE_BOUND_NS =
    int64_t{RX_WAIT_TIMEOUT_S} * NS_PER_S + int64_t{SYN_ECHO_TIMEOUT_MS} * 1000000;

// splitmix64: one step of the sequence and its output.
uint64_t splitmix_next(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

uint64_t clock_ns(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return static_cast<uint64_t>(t.tv_sec) * NS_PER_S + static_cast<uint64_t>(t.tv_nsec);
}

// Each thread draws from a generator of its own (no lock), seeded on its
// first draw, and again in a child after a fork (which would otherwise go
// on with its parent's sequence).
struct draw_state {
    uint64_t state;
    pid_t pid;
    bool seeded;
};

thread_local draw_state draws = {0, 0, false};
// Told apart two threads seeded in the same nanosecond.
std::atomic<uint64_t> seedings{0};

void seed(draw_state *d, pid_t pid) {
    uint64_t mix = static_cast<uint64_t>(pid);
    splitmix_next(&mix);
    uint64_t s = splitmix_next(&mix) ^ clock_ns(CLOCK_MONOTONIC);
    s = splitmix_next(&s) ^ clock_ns(CLOCK_REALTIME);
    s = splitmix_next(&s) ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d));
    s = splitmix_next(&s) ^ seedings.fetch_add(1, std::memory_order_relaxed);
    d->state = splitmix_next(&s);
    d->pid = pid;
    d->seeded = true;
}

bool closing(const bus_port *port, uint32_t generation) {
    return !port_reader_running(&port->core) || port->core.generation.load() != generation;
}

struct closing_wait {
    uint32_t generation;
};

bool closing_decided(serial_port *core, void *ctx) {
    return closing(bus_port_of(core), static_cast<const closing_wait *>(ctx)->generation);
}

struct timespec timespec_of(int64_t ns) {
    struct timespec t;
    t.tv_sec = static_cast<time_t>(ns / NS_PER_S);
    t.tv_nsec = static_cast<long>(ns % NS_PER_S);
    return t;
}

// Sleeps until the monotonic time until_ns, or a close; state_lock held,
// left while waiting. -1 closed, 0 otherwise.
int32_t sleep_until_locked(bus_port *port, uint32_t generation, int64_t until_ns) {
    closing_wait w = {generation};
    struct timespec until = timespec_of(until_ns);
    port_state_wait(&port->core, closing_decided, &w, &until);
    return closing(port, generation) ? -1 : 0;
}

// The bus flag reads free and nothing has been heard on the line for a
// slot (a frame of somebody else's may be on its way in: the flag moves
// only once it is whole). 0; -1 closed; -2 still busy at deadline_ns.
// state_lock held.
int32_t wait_line_free_locked(bus_port *port, uint32_t generation, int64_t slot_ns,
                              int64_t deadline_ns) {
    serial_port *core = &port->core;
    struct timespec deadline = timespec_of(deadline_ns);
    for (;;) {
        int32_t waited = port_wait_bus_free_locked(core, &deadline, generation);
        if (waited != 0) {
            return waited;
        }
        int64_t quiet_at = core->last_activity_ns.load() + slot_ns;
        int64_t now = util_monotonic_ns();
        if (now >= quiet_at) {
            return 0;
        }
        if (now >= deadline_ns) {
            return -2;
        }
        if (sleep_until_locked(port, generation, quiet_at < deadline_ns ? quiet_at : deadline_ns) !=
            0) {
            return -1;
        }
    }
}

}  // namespace

uint64_t backoff_random(void) {
    draw_state *d = &draws;
    pid_t pid = getpid();
    if (!d->seeded || d->pid != pid) {
        seed(d, pid);
    }
    return splitmix_next(&d->state);
}

uint32_t backoff_slots(int32_t collisions) {
    if (collisions < 1) {
        return 0;
    }
    int32_t exponent = collisions < BACKOFF_MAX_EXPONENT ? collisions : BACKOFF_MAX_EXPONENT;
    uint64_t window = uint64_t{1} << exponent;
    return static_cast<uint32_t>(backoff_random() & (window - 1));
}

int64_t backoff_slot_ns(int32_t baud, int32_t len) {
    int64_t bytes = len > 0 ? len : 1;
    if (baud <= 0) {
        int64_t ns = bytes * UNKNOWN_RATE_FRAME_NS / DEFAULT_FRAME_LENGTH;
        return ns < LONGEST_SLOT_NS ? ns : LONGEST_SLOT_NS;
    }
    // 10 bits a byte; a second or more is the longest slot (and keeps the
    // product below in range: bytes * 10 < baud).
    if (bytes * 10 >= baud) {
        return LONGEST_SLOT_NS;
    }
    return bytes * 10 * NS_PER_S / baud;
}

int32_t backoff_wait_locked(bus_port *port, uint32_t generation, int32_t len, int32_t collisions) {
    if (closing(port, generation)) {
        return -1;
    }
    // Read under state_lock with the open still in force: the open that
    // recorded it came before this transaction, a new one after its close.
    int64_t slot_ns = backoff_slot_ns(port->core.line_baud.load(), len);
    int32_t ready =
        wait_line_free_locked(port, generation, slot_ns, util_monotonic_ns() + LINE_FREE_BOUND_NS);
    if (ready != 0) {
        return ready;
    }
    uint32_t slots = backoff_slots(collisions);
    VLOG(ANDROID_LOG_INFO, BUS_TAG, "write syn: collision %d, next attempt in %u frame times",
         collisions, slots);
    if (slots > 0 &&
        sleep_until_locked(port, generation,
                           util_monotonic_ns() + static_cast<int64_t>(slots) * slot_ns) != 0) {
        return -1;
    }
    // Somebody may have begun meanwhile: the winner of the draw goes first,
    // the others wait for its transaction.
    return wait_line_free_locked(port, generation, slot_ns,
                                 util_monotonic_ns() + LINE_FREE_BOUND_NS);
}
