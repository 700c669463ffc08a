// A port's reader thread: wait for bytes, accumulate, scan, idle rule; a
// device that goes away; the wake-up by close.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"
#include "util/monotonic.h"

namespace {

// The session whose reader runs on this thread; null on every other thread.
// Only for what an exported call cannot be told by its arguments: whether
// its caller is a reader thread (a frame handler or up-call), and whose;
// everything the reader runs itself is handed its session or port.
thread_local reader_session *reader_here = nullptr;

// Reads of what was waiting at open before senders may start; bounded, so
// a line that never stops talking cannot hold them off.
const int READY_DRAIN_READS = 16;
// Pause after a wait that failed for another reason than a signal, so a
// wait that keeps failing cannot spin or flood the log.
const long FAILED_WAIT_PAUSE_NS = 20L * 1000 * 1000;
const int64_t IDLE_NS = int64_t{RX_WAIT_TIMEOUT_S} * 1000000000;

// Close has not begun.
bool keeps_running(const reader_session *s) {
    return port_reader_running(s->port);
}

// The idle rule: a busy bus frees a second after the last activity on the
// line, whatever woke the reader meanwhile (a signal, close, a failed
// wait). Returns how long the next wait may last, in milliseconds: up to
// that second, or a whole second while the bus is free (a sender that
// marks it busy meanwhile has moved the second on: the reader looks again
// when its wait ends).
int idle_check(serial_port *port) {
    if (port->bus_status.load() != 1) {
        return RX_WAIT_TIMEOUT_S * 1000;
    }
    int64_t left = port->last_activity_ns.load() + IDLE_NS - util_monotonic_ns();
    if (left <= 0) {
        bus_status_store(port, 0);
        return RX_WAIT_TIMEOUT_S * 1000;
    }
    // Rounded up: a wait that ends a little early only waits again.
    return static_cast<int>((left + 999999) / 1000000);
}

bool abandoned(const reader_session *s) {
    return port_reader_abandoned(s->port);
}

// The reader enters or leaves the code of the library's users (a scan with
// its handlers, the after-scan up-calls), where close waits a second for
// it at most: READER_IN_USER_CODE added to its stage, and dropped. False:
// close has abandoned it (which it does only while the mark is there).
bool enter_user_code(reader_session *s) {
    std::atomic<uint8_t> &reader = s->port->reader;
    uint8_t now = reader.load();
    while (!abandoned(s)) {
        if (reader.compare_exchange_weak(now, static_cast<uint8_t>(now | READER_IN_USER_CODE))) {
            return true;
        }
    }
    return false;
}

bool leave_user_code(reader_session *s) {
    std::atomic<uint8_t> &reader = s->port->reader;
    uint8_t now = reader.load();
    while ((now & READER_IN_USER_CODE) != 0) {
        if (reader.compare_exchange_weak(now, static_cast<uint8_t>(now & ~READER_IN_USER_CODE))) {
            return true;
        }
    }
    return false;
}

// Bytes of the reader's buffer that a flush drops count as discarded.
void drop_pending_locked(serial_port *port) {
    if (port->rx_pending > 0) {
        count_event(port->counters.discarded, static_cast<uint64_t>(port->rx_pending));
    }
    port->rx_pending = 0;
}

// The scan of the reader's buffer, table_lock held. It stops after a
// handler that flushed the port (port_flush: what the scan had not reached
// goes with the flush), or once close has abandoned the reader.
void scan_locked(reader_session *s) {
    serial_port *port = s->port;
    serial_port *observed =
        port->observer.load(std::memory_order_relaxed) != nullptr ? port : nullptr;
    s->scanning = true;
    port->rx_pending = serial_scan_frames(&port->cmd_table, port->rx_buf, port->rx_pending,
                                          &port->counters, observed, &s->stop_scan);
    s->scanning = false;
    if (s->flush_asked.load()) {
        s->flush_asked.store(false);
        if (!abandoned(s)) {
            s->stop_scan.store(false);
        }
        drop_pending_locked(port);
    }
}

// After a scan, with no lock held: false when close abandoned the reader
// during the scan's handlers or the after-scan hook's up-calls: it is to
// leave without touching anything more.
bool after_scan(reader_session *s) {
    if (abandoned(s)) {
        return false;
    }
    serial_port *port = s->port;
    const port_events *events = port->events;
    return events == nullptr || events->after_scan == nullptr || events->after_scan(port);
}

enum read_outcome { READ_BYTES, READ_NOTHING, READ_GONE };

// One read into the free part of rx_buf. A read of 0 bytes or EIO means
// the device has gone away (an unplugged adapter, a hung-up tty, a pty
// whose other end closed); EAGAIN and EINTR only mean nothing was there.
read_outcome read_some(reader_session *s, int *err) {
    serial_port *port = s->port;
    ssize_t got = read(s->fd, port->rx_buf + port->rx_pending,
                       static_cast<size_t>(RX_BUF_SIZE - port->rx_pending));
    if (got > 0) {
        port->rx_pending += static_cast<int32_t>(got);
        port->last_activity_ns.store(util_monotonic_ns());
        count_event(port->counters.bytes_in, static_cast<uint64_t>(got));
        return READ_BYTES;
    }
    *err = got == 0 ? 0 : errno;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return READ_NOTHING;
    }
    return READ_GONE;
}

enum step_outcome { STEP_SCANNED, STEP_NOTHING_READ, STEP_GONE, STEP_ABANDONED };

// One read and the scan of the buffer, both under table_lock, so a flush
// (port_flush) always finds the buffer between a read and its scan's end,
// never in the middle; then the after-scan hook without it. A read that
// brought nothing scans all the same when scan_anyway holds (the hook's
// deliveries go on).
step_outcome read_and_scan(reader_session *s, int *err, bool scan_anyway) {
    serial_port *port = s->port;
    pthread_mutex_lock(&port->table_lock);
    read_outcome got = read_some(s, err);
    bool scanning = got == READ_BYTES || (got == READ_NOTHING && scan_anyway);
    if (scanning && !enter_user_code(s)) {
        pthread_mutex_unlock(&port->table_lock);
        return STEP_ABANDONED;
    }
    if (scanning) {
        scan_locked(s);
    }
    pthread_mutex_unlock(&port->table_lock);
    if (got == READ_GONE) {
        return STEP_GONE;
    }
    if (!scanning) {
        return STEP_NOTHING_READ;
    }
    bool kept = after_scan(s);
    if (!leave_user_code(s) || !kept) {
        return STEP_ABANDONED;
    }
    return got == READ_BYTES ? STEP_SCANNED : STEP_NOTHING_READ;
}

// Bytes that were waiting when the port opened (left from before an
// earlier close) are scanned before any sender may start, so a stale
// reply finds no transaction to end. False: abandoned.
bool drain_waiting_bytes(reader_session *s) {
    for (int i = 0; i < READY_DRAIN_READS && keeps_running(s); i++) {
        struct pollfd pfd = {s->fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0) {
            return true;
        }
        int err = 0;
        step_outcome step = read_and_scan(s, &err, false);
        if (step == STEP_ABANDONED) {
            return false;
        }
        if (step != STEP_SCANNED) {
            return true;  // a device gone already is found by the loop
        }
    }
    return true;
}

void drain_wake_fd(reader_session *s) {
    uint64_t count;
    (void)!read(s->wake_fd, &count, sizeof count);
}

// Logged once. The device is let go of at once (descriptors, exclusive
// lock, direction line), so a replugged adapter gets its old name back
// and a new open of it works; every wait of the port ends, with failure,
// and the reader leaves the port alone until close stops it.
void device_gone(reader_session *s, const char *why) {
    serial_port *port = s->port;
    count_event(port->counters.hangups);
    port_observe(port, SIGHT_HANGUP, -1, reinterpret_cast<const uint8_t *>(why),
                 static_cast<int32_t>(strlen(why)));
    // Hung up first: a write that finds the device let go of already
    // counts as a failed one, and whoever has read the line below finds
    // the port's calls failing as hung up.
    pthread_mutex_lock(&port->state_lock);
    if (!port_reader_move(port, READER_READY, READER_HUNG_UP)) {
        port_reader_move(port, READER_STARTING, READER_HUNG_UP);
    }
    pthread_mutex_unlock(&port->state_lock);
    VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "serial port hung up: %s: %s", port->open_path, why);
    pthread_mutex_lock(&port->io_lock);
    port_release_device_locked(port);
    pthread_mutex_unlock(&port->io_lock);
    close(s->fd);
    s->fd = -1;
    port_state_wake(port);
    bus_status_store(port, 0);
}

void pause_after_failed_wait(void) {
    struct timespec pause = {0, FAILED_WAIT_PAUSE_NS};
    nanosleep(&pause, nullptr);
}

// After a hang-up: sleep until close writes to the wake-up fd. The port is
// not touched any more; the idle rule still holds for a flag that somebody
// sets busy meanwhile.
void wait_for_close(reader_session *s) {
    while (keeps_running(s)) {
        struct pollfd pfd = {s->wake_fd, POLLIN, 0};
        int ready = poll(&pfd, 1, idle_check(s->port));
        if (ready > 0) {
            drain_wake_fd(s);
        } else if (ready < 0 && errno != EINTR) {
            pause_after_failed_wait();
        }
    }
}

enum receive_end { RECEIVE_STOPPED, RECEIVE_GONE, RECEIVE_ABANDONED };

// The receive loop until close or a hang-up.
receive_end receive(reader_session *s) {
    serial_port *port = s->port;
    bool wait_failing = false;
    while (keeps_running(s)) {
        // poll: unlike select it has no limit on the descriptor's number (an
        // app may hold well over FD_SETSIZE).
        struct pollfd pfd[2] = {{s->fd, POLLIN, 0}, {s->wake_fd, POLLIN, 0}};
        int ready = poll(pfd, 2, idle_check(port));
        if (ready < 0) {
            // A signal is no failure: the next wait lasts what is left of
            // the idle second.
            if (errno != EINTR) {
                if (!wait_failing) {
                    int err = errno;
                    VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "select error!");
                    VLOG(ANDROID_LOG_ERROR, SERIAL_TAG,
                         "%s: waiting for bytes failed: %s (logged once until a wait succeeds)",
                         port->open_path, strerror(err));
                    wait_failing = true;
                }
                pause_after_failed_wait();
            }
            continue;
        }
        wait_failing = false;
        if (pfd[1].revents != 0) {
            drain_wake_fd(s);
            continue;  // close: the loop condition decides
        }
        if (ready == 0) {
            continue;  // the idle rule is checked before the next wait
        }
        short events = pfd[0].revents;
        if ((events & (POLLERR | POLLNVAL)) != 0) {
            device_gone(s, (events & POLLNVAL) != 0 ? "invalid descriptor" : "device error");
            return RECEIVE_GONE;
        }
        if ((events & POLLIN) == 0) {
            device_gone(s, "hang-up");
            return RECEIVE_GONE;
        }
        int err = 0;
        step_outcome step = read_and_scan(s, &err, true);
        if (step == STEP_GONE) {
            device_gone(s, err == 0 ? "end of file" : strerror(err));
            return RECEIVE_GONE;
        }
        if (step == STEP_ABANDONED) {
            return RECEIVE_ABANDONED;
        }
    }
    return RECEIVE_STOPPED;
}

// The end of a reader: ENDED for close to join it, or, when close has
// abandoned it, its own clean-up: close may have returned long ago, and
// only the session is the reader's. Its stage's last move (ENDED while its
// close still runs, STOPPED after) is its last touch of the port (ports
// are never freed): from then on the port may open again.
void leave(reader_session *s) {
    serial_port *port = s->port;
    pthread_mutex_lock(&port->state_lock);
    bool joined = port_reader_move(port, READER_STOPPING, READER_ENDED);
    pthread_mutex_unlock(&port->state_lock);
    if (joined) {
        port_state_wake(port);
        return;
    }
    reader_session_free(s);
    // An open of the port may be waiting for this (port_open).
    pthread_mutex_lock(&port->state_lock);
    if (!port_reader_move(port, READER_ABANDONED, READER_ENDED)) {
        port_reader_move(port, READER_ORPHANED, READER_STOPPED);
    }
    pthread_mutex_unlock(&port->state_lock);
    port_state_wake(port);
}

}  // namespace

void reader_session_free(reader_session *s) {
    // The reader closed its duplicate already when the device went away.
    if (s->fd >= 0) {
        close(s->fd);
    }
    if (s->wake_fd >= 0) {
        close(s->wake_fd);
    }
    delete s;
}

bool serial_on_reader_thread(void) {
    return reader_here != nullptr;
}

serial_port *serial_current_port(void) {
    return reader_here != nullptr ? reader_here->port : nullptr;
}

bool serial_refuse_on_reader(const char *tag, const char *what) {
    if (reader_here == nullptr) {
        return false;
    }
    VLOG(ANDROID_LOG_ERROR, tag, "%s refused on the read thread", what);
    return true;
}

bool serial_upcall_begin_locked(const serial_port *port) {
    return port_reader_running(port);
}

bool serial_upcall_end(const serial_port *port) {
    return !port_reader_abandoned(port);
}

void *serial_read_loop(void *arg) {
    reader_session *s = static_cast<reader_session *>(arg);
    serial_port *port = s->port;
    reader_here = s;
    // Under the table lock: a flush may come as soon as the open is in
    // force.
    pthread_mutex_lock(&port->table_lock);
    port->rx_pending = 0;
    pthread_mutex_unlock(&port->table_lock);
    port->last_activity_ns.store(util_monotonic_ns());
    // After a close that cut a wait short, a reply to it may still come:
    // busy until a reply frees the bus or the idle second passes.
    bus_status_store(port, port->start_busy ? 1 : 0);
    receive_end end = RECEIVE_ABANDONED;
    if (drain_waiting_bytes(s)) {
        pthread_mutex_lock(&port->state_lock);
        port_reader_move(port, READER_STARTING, READER_READY);
        pthread_mutex_unlock(&port->state_lock);
        port_state_wake(port);
        end = receive(s);
    }
    // A reader that close has not abandoned ends only once its close has
    // begun (leave): after a hang-up it waits for it.
    if (end == RECEIVE_GONE || !abandoned(s)) {
        wait_for_close(s);
    }
    reader_here = nullptr;
    leave(s);
    return nullptr;
}

namespace {

// The device's input of the open of generation, io_lock held for the
// descriptor (a close lets go of it under that lock).
void flush_device(serial_port *port, uint32_t generation) {
    pthread_mutex_lock(&port->io_lock);
    if (port->serial_fd >= 0 && port->generation.load() == generation) {
        (void)tcflush(port->serial_fd, TCIFLUSH);
    }
    pthread_mutex_unlock(&port->io_lock);
}

bool open_in_force(const serial_port *port, uint32_t generation) {
    return port_usable(port) && port->generation.load() == generation;
}

}  // namespace

int32_t port_flush(serial_port *port, uint32_t generation) {
    reader_session *here = reader_here;
    if (here != nullptr && here->scanning) {
        if (here->port != port) {
            return -2;
        }
        // The reader's own scan: it ends after this handler's frame and
        // drops the rest; the device is flushed now, the buffer then.
        if (!open_in_force(port, generation) || abandoned(here)) {
            return -1;
        }
        here->flush_asked.store(true);
        here->stop_scan.store(true);
        flush_device(port, generation);
        return 0;
    }
    // A port closed already is not waited for (an abandoned reader may
    // hold its table lock in a handler that never returns).
    if (!open_in_force(port, generation)) {
        return -1;
    }
    pthread_mutex_lock(&port->table_lock);
    // The buffer under state_lock too: a close that has begun (its state
    // change under that lock) counts what is left at its end itself.
    pthread_mutex_lock(&port->state_lock);
    bool open = open_in_force(port, generation);
    if (open) {
        drop_pending_locked(port);
    }
    pthread_mutex_unlock(&port->state_lock);
    if (open) {
        flush_device(port, generation);
    }
    pthread_mutex_unlock(&port->table_lock);
    return open ? 0 : -1;
}
