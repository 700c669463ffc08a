// Port lifecycle: open and close of a port, and the start and stop of its
// reader thread.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"
#include "util/monotonic.h"

namespace {

// A reader session for port's open descriptor: its duplicate and the
// close eventfd. Null (errno set) when either cannot be had.
reader_session *session_new(serial_port *port) {
    int fd = fcntl(port->serial_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    reader_session *s = new reader_session();
    s->port = port;
    s->fd = fd;
    s->wake_fd = wake;
    return s;
}

// No controlling terminal: a process without one (a daemon, a service
// started with setsid) would otherwise acquire the port and be killed by
// SIGHUP when the device hangs up. Not inherited by exec'd children.
const int OPEN_FLAGS = O_RDWR | O_NONBLOCK | O_SYNC | O_NOCTTY | O_CLOEXEC;

// A change of the reader's stage (see reader_state), announced to every
// waiter. False when the stage was not from.
bool move_reader(serial_port *port, uint8_t from, uint8_t to) {
    pthread_mutex_lock(&port->state_lock);
    bool moved = port_reader_move(port, from, to);
    pthread_mutex_unlock(&port->state_lock);
    port_state_wake(port);
    return moved;
}

// State after a failed open, once the device is open: what close lets go
// of (a direction control's close also undoes a failed open of its own),
// and the bus busy.
void open_cleanup(serial_port *port) {
    port_release_device_locked(port);
    bus_status_store(port, 1);
}

// The port cannot take an open now: its device went away and it has not
// been closed, or the reader of its last open has not left yet.
bool open_refused(serial_port *port, const char *path) {
    const char *why = nullptr;
    if (port_hung_up(port)) {
        why = "the port's device went away and the port is not closed yet";
    } else if (port_reader_abandoned(port)) {
        why = "the read thread of the port's last open is still in a frame handler or callback";
    }
    if (why == nullptr) {
        return false;
    }
    VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open port");
    VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: %s", path != nullptr ? path : "(null)", why);
    return true;
}

// Whether the device fd runs the character format want, read back: a
// driver keeps what it cannot do and still reports success (a pty keeps
// only the stop bits, always 8 data bits without parity). false, logged
// with the format the port runs, when it does not. 8N1, the format of
// every open before there was a choice, is taken as set, as it always was.
bool format_taken(int fd, const char *path, const line_format *want) {
    if (line_format_is_8n1(want)) {
        return true;
    }
    char asked[LINE_FORMAT_NAME_SIZE];
    line_format_name(want, asked);
    struct termios applied;
    if (tcgetattr(fd, &applied) != 0) {
        int err = errno;
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: line %s not taken: cannot read it back: %s", path,
             asked, strerror(err));
        return false;
    }
    line_format runs = line_format_of(&applied);
    if (line_format_same(want, &runs)) {
        return true;
    }
    char runs_name[LINE_FORMAT_NAME_SIZE];
    line_format_name(&runs, runs_name);
    VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: line %s not taken: the port runs %s", path, asked,
         runs_name);
    return false;
}

// Opens the device at path into serial_fd (true), or logs why it could not
// be opened (false, serial_fd -1).
bool open_device(serial_port *port, const char *path) {
    VLOG(ANDROID_LOG_DEBUG, SERIAL_TAG, "Opening serial port %s",
         path != nullptr ? path : "(null)");
    port->serial_fd = path != nullptr ? open(path, OPEN_FLAGS) : -1;
    int open_errno = errno;
    VLOG(ANDROID_LOG_DEBUG, SERIAL_TAG, "open() fd = %d", port->serial_fd);
    if (port->serial_fd == -1) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open port");
        if (path != nullptr) {
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "open %s: %s", path, strerror(open_errno));
        } else {
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "open (no path): no device named");
        }
        return false;
    }
    // The backends name the device in their lines.
    (void)snprintf(port->open_path, sizeof port->open_path, "%s", path);
    return true;
}

// The device's line raw at speed (baud) in dir's character format, as set
// and as read back: true, or false logged.
bool configure_line(serial_port *port, const char *path, const port_direction *dir, int32_t baud,
                    int32_t speed) {
    VLOG(ANDROID_LOG_DEBUG, SERIAL_TAG, "Configuring serial port");
    struct termios tio;
    if (tcgetattr(port->serial_fd, &tio) != 0) {
        int err = errno;
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "tcgetattr() failed");
        if (err == ENOTTY) {
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: not a terminal: %s", path, strerror(err));
        } else {
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: line settings not read: %s", path,
                 strerror(err));
        }
        return false;
    }
    cfmakeraw(&tio);
    line_format_apply(&tio, &dir->format);
    cfsetispeed(&tio, static_cast<speed_t>(speed));
    cfsetospeed(&tio, static_cast<speed_t>(speed));
    if (tcsetattr(port->serial_fd, TCSANOW, &tio) != 0) {
        int err = errno;
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "tcsetattr() failed");
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: line settings (raw, baud %d) not taken: %s", path,
             static_cast<int>(baud), strerror(err));
        // glibc fails a change that the driver kept nothing of (EINVAL):
        // a format a pty cannot run, asked of one that runs the rest
        // already. Said as a format not taken.
        (void)format_taken(port->serial_fd, path, &dir->format);
        return false;
    }
    // A driver that cannot reach a rate keeps the old one and still
    // reports success: read the speed back. (B0 hangs the line up; it is
    // taken as asked.)
    struct termios applied;
    if (speed != static_cast<int32_t>(B0) &&
        (tcgetattr(port->serial_fd, &applied) != 0 ||
         static_cast<int32_t>(cfgetospeed(&applied)) != speed)) {
        int32_t runs = serial_speed_to_baud(static_cast<int32_t>(cfgetospeed(&applied)));
        if (runs >= 0) {
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: baud %d not taken: the port runs at %d", path,
                 baud, runs);
        } else {
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG,
                 "%s: baud %d not taken: the port runs at another rate", path, baud);
        }
        return false;
    }
    // So can a character format (see format_taken).
    return format_taken(port->serial_fd, path, &dir->format);
}

// The direction control dir opened at its step of the open: a GPIO pin at
// its receive level before the line is configured (after_line_config
// false), the tty's own RTS line only after it (true), since leaving B0 (an
// earlier open at rate 0) raises RTS and DTR, and a level set before would
// leave the transceiver driving the bus until the first transmission. True
// when opened here, or when its step is the other one; false logged.
bool direction_step(serial_port *port, const port_direction *dir, bool after_line_config) {
    if (direction_opens_after_line_config(dir->kind) != after_line_config) {
        return true;
    }
    return direction_open(port, dir) == 0;
}

// The open's reader thread started, with its session and zeroed counters:
// true, or false logged with nothing of the reader left.
bool start_reader(serial_port *port, const char *path, int32_t baud) {
    port->line_baud.store(baud);
    // The reader's session: its own duplicate of the descriptor, and an
    // eventfd that lets close end the reader's wait at once instead of
    // waiting out its one-second timeout.
    reader_session *session = session_new(port);
    if (session == nullptr) {
        int err = errno;
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Can't create the uart read thread!");
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: no read thread: its descriptors cannot be had: %s",
             path, strerror(err));
        return false;
    }
    // Counted from here on: the reader starts with zeroed counters.
    stats_restart_locked(port);
    move_reader(port, READER_STOPPED, READER_STARTING);
    int created = pthread_create(&session->thread, nullptr, serial_read_loop, session);
    if (created != 0) {
        move_reader(port, READER_STARTING, READER_STOPPED);
        reader_session_free(session);
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Can't create the uart read thread!");
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: no read thread: %s", path, strerror(created));
        return false;
    }
    port->session = session;
    VLOG(ANDROID_LOG_DEBUG, SERIAL_TAG, "create read data thread success");
    return true;
}

int32_t open_locked(serial_port *port, const char *path, const port_direction *dir, int32_t baud) {
    if (port_usable(port)) {
        return 1;
    }
    if (open_refused(port, path)) {
        return 0;
    }
    int32_t speed = serial_baud_to_speed(baud);
    if (speed == -1) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Invalid baudrate");
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: baud %d is not a rate of this system",
             path != nullptr ? path : "(no path)", static_cast<int>(baud));
        return 0;
    }
    if (!open_device(port, path)) {
        return 0;
    }
    // Another process's port on the device would split its bytes with
    // this one: one process at a time.
    bool opened = serial_lock_device(port->serial_fd, path) && direction_step(port, dir, false) &&
                  configure_line(port, path, dir, baud, speed) && direction_step(port, dir, true) &&
                  start_reader(port, path, baud);
    if (!opened) {
        // The one clean-up of an open that got as far as the device.
        open_cleanup(port);
        return 0;
    }
    return 1;
}

void wake_reader(reader_session *s) {
    if (s->wake_fd >= 0) {
        uint64_t one = 1;
        // Non-blocking: a counter that is full already wakes the reader.
        (void)!write(s->wake_fd, &one, sizeof one);
    }
}

// How long close waits for a reader inside its users' code (a frame
// handler, a reply callback) before it leaves the reader to end by itself,
// and how often it looks where the reader is meanwhile.
const int64_t UPCALL_WAIT_NS = 1000000000;
const int32_t PHASE_LOOK_MS = 20;

void get_deadline_after_ms(int32_t ms, struct timespec *out) {
    int64_t ns = util_monotonic_ns() + static_cast<int64_t>(ms) * 1000000;
    out->tv_sec = static_cast<time_t>(ns / 1000000000);
    out->tv_nsec = static_cast<long>(ns % 1000000000);
}

// The reader has ended.
bool reader_ended(serial_port *port, void * /*ctx*/) {
    return port_reader_stage(port) == READER_ENDED;
}

// Stops the reader of port: at once, or, when it is inside a frame
// handler or an up-call that does not return within UPCALL_WAIT_NS (a
// callback blocked on a lock that close's caller holds, a handler that
// takes its time), by leaving it to end by itself. True when it was
// joined or left so.
// Called once the reader's stage is STOPPING.
bool stop_reader(serial_port *port) {
    reader_session *s = port->session;
    if (s == nullptr) {
        return false;
    }
    // Read now: once abandoned, the reader frees its session as it leaves,
    // which may be before this close is done.
    pthread_t thread = s->thread;
    wake_reader(s);
    int64_t give_up_ns = util_monotonic_ns() + UPCALL_WAIT_NS;
    bool abandoned = false;
    pthread_mutex_lock(&port->state_lock);
    // The reader tells nobody when it enters its users' code: close looks
    // again every few milliseconds (a reader that ends wakes it at once).
    while (port_reader_stage(port) != READER_ENDED) {
        struct timespec slice;
        get_deadline_after_ms(PHASE_LOOK_MS, &slice);
        port_state_wait(port, reader_ended, nullptr, &slice);
        uint8_t expected = READER_STOPPING | READER_IN_USER_CODE;
        if (util_monotonic_ns() >= give_up_ns &&
            port->reader.compare_exchange_strong(expected, READER_ABANDONED)) {
            abandoned = true;
            break;
        }
    }
    if (abandoned) {
        // The scan in progress stops after the handler that holds it up.
        s->stop_scan.store(true);
        if (port->events != nullptr && port->events->abandoned != nullptr) {
            port->events->abandoned(port);
        }
    }
    pthread_mutex_unlock(&port->state_lock);
    port->session = nullptr;
    if (abandoned) {
        port_state_wake(port);
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG,
             "serial close: the read thread is still in a callback; it ends by itself");
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG,
             "%s: closed without its read thread, which is in a frame handler or callback; the "
             "port opens again once it has left",
             port->open_path);
        pthread_detach(thread);
        return true;
    }
    bool joined = pthread_join(thread, nullptr) == 0;
    reader_session_free(s);
    return joined;
}

}  // namespace

port_direction direction_of_pin(const char *pin_path, int32_t level) {
    port_direction d = {pin_path != nullptr ? VEXO_DIRECTION_SYSFS : VEXO_DIRECTION_NONE,
                        pin_path,
                        -1,
                        level,
                        0,
                        0,
                        false};
    return d;
}

namespace {

// No reader of an earlier open is left inside a handler.
bool no_abandoned_reader(serial_port *port, void * /*ctx*/) {
    return !port_reader_abandoned(port);
}

}  // namespace

int32_t port_open(serial_port *port, const char *path, const port_direction *dir, int32_t baud) {
    // A reader that its close gave up on is mostly one that was only slow:
    // it leaves at its next step. It is given the same second close gave it
    // before the open is refused.
    if (port_reader_abandoned(port)) {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += UPCALL_WAIT_NS / 1000000000;
        pthread_mutex_lock(&port->state_lock);
        port_state_wait(port, no_abandoned_reader, nullptr, &until);
        pthread_mutex_unlock(&port->state_lock);
    }
    pthread_mutex_lock(&port->io_lock);
    int32_t result = open_locked(port, path, dir, baud);
    pthread_mutex_unlock(&port->io_lock);
    return result;
}

void port_release_device_locked(serial_port *port) {
    // While the device is open: the driver's RS-485 configuration is
    // restored through the port.
    direction_close(port);
    if (port->serial_fd >= 0) {
        // Unlocked before the close: an abandoned reader's duplicate shares
        // the lock and may hold the device open a while longer.
        flock(port->serial_fd, LOCK_UN);
        close(port->serial_fd);
    }
    port->serial_fd = -1;
}

int32_t port_close(serial_port *port, bool *cut) {
    // Senders waiting for the bus, their turn, an echo or a reply give up
    // now; the reader's wait ends at once.
    pthread_mutex_lock(&port->state_lock);
    port->generation.fetch_add(1);
    bool was_open = port_reader_move(port, READER_STARTING, READER_STOPPING) ||
                    port_reader_move(port, READER_READY, READER_STOPPING) ||
                    port_reader_move(port, READER_HUNG_UP, READER_STOPPING);
    bool cut_short =
        port->events != nullptr && port->events->closing != nullptr && port->events->closing(port);
    pthread_mutex_unlock(&port->state_lock);
    port_state_wake(port);
    if (cut != nullptr) {
        *cut = cut_short;
    }
    bool joined = was_open && stop_reader(port);
    if (!joined) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "serial thread: pthread_join failed");
        // The long-standing line above is also what a close of a closed
        // port logs; this one says that nothing went wrong then.
        if (!was_open) {
            VLOG(ANDROID_LOG_INFO, SERIAL_TAG,
                 "serial close: the port was not open: nothing to do");
        }
    }
    // The close line's rows, read without the table lock: an abandoned
    // reader may still be inside a scan.
    int32_t rows = port->table_rows.load();
    pthread_mutex_lock(&port->io_lock);
    if (was_open) {
        // The reader has stopped: nothing more is counted. (A port whose
        // device went away has let go of it already.)
        stats_log_close_locked(port, rows);
    }
    port_release_device_locked(port);
    pthread_mutex_unlock(&port->io_lock);
    bus_status_store(port, 1);
    // Closed; with a reader left behind, not to be opened until it has
    // left too. (Both under one hold of the lock: the abandoned reader may
    // leave meanwhile, moving ABANDONED to ENDED.)
    if (was_open) {
        pthread_mutex_lock(&port->state_lock);
        if (!port_reader_move(port, READER_ENDED, READER_STOPPED)) {
            port_reader_move(port, READER_ABANDONED, READER_ORPHANED);
        }
        pthread_mutex_unlock(&port->state_lock);
        port_state_wake(port);
    }
    return 0;
}
