// Port lifecycle: open and close of a port, the registry of open devices,
// and the exported functions on the default port.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "serial_core/serial_internal.h"
#include "util/log.h"
#include "util/monotonic.h"

serial_port serial_default_port;

int32_t &serial_fd = serial_default_port.serial_fd;
int32_t &rs485_fd = serial_default_port.rs485_fd;
int32_t &rs485_level = serial_default_port.rs485_level;
std::atomic<uint8_t> &thread_running = serial_default_port.thread_running;
std::atomic<uint8_t> &reader_active = serial_default_port.reader_active;
std::atomic<uint8_t> &reader_ready = serial_default_port.reader_ready;
pthread_t &read_thread = serial_default_port.read_thread;
int32_t &serial_wake_fd = serial_default_port.wake_fd;

// Descriptor 0 counts as "not open" throughout the library, so a
// descriptor that lands on it (stdin closed by the host process) is moved
// to the lowest free descriptor above it.
int serial_fd_above_zero(int fd) {
    if (fd == 0) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        fd = moved;
    }
    return fd;
}

namespace {

// Frees a session that is done, with its descriptors.
void session_free(reader_session *s) {
    close(s->fd);
    close(s->wake_fd);
    pthread_cond_destroy(&s->cond);
    pthread_mutex_destroy(&s->lock);
    delete s;
}

// A reader session for port's open descriptor: its duplicate and the
// close eventfd, both above descriptor 0. Null (errno set) when either
// cannot be had.
reader_session *session_new(serial_port *port) {
    int fd = fcntl(port->serial_fd, F_DUPFD_CLOEXEC, 1);
    if (fd < 0) {
        return nullptr;
    }
    int wake = serial_fd_above_zero(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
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
    util_cond_init_monotonic(&s->cond);
    return s;
}

// No controlling terminal: a process without one (a daemon, a service
// started with setsid) would otherwise acquire the port and be killed by
// SIGHUP when the device hangs up. Not inherited by exec'd children.
const int OPEN_FLAGS = O_RDWR | O_NONBLOCK | O_SYNC | O_NOCTTY | O_CLOEXEC;

// Ports that have a device open (or are opening one), by device identity:
// two ports never fight over one device.
pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<serial_port *> open_ports;

bool same_device(const serial_port *p, const struct stat &st) {
    return p->device_dev == static_cast<uint64_t>(st.st_dev) &&
           p->device_ino == static_cast<uint64_t>(st.st_ino);
}

serial_port *find_locked(const struct stat &st) {
    for (serial_port *p : open_ports) {
        if (same_device(p, st)) {
            return p;
        }
    }
    return nullptr;
}

// Claims the device at path for port; false when another port has it.
// A path that cannot be looked at claims nothing (the open reports it).
bool claim_device(serial_port *port, const char *path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        return true;
    }
    pthread_mutex_lock(&registry_lock);
    bool free_device = find_locked(st) == nullptr;
    if (free_device) {
        port->device_dev = static_cast<uint64_t>(st.st_dev);
        port->device_ino = static_cast<uint64_t>(st.st_ino);
        open_ports.push_back(port);
    }
    pthread_mutex_unlock(&registry_lock);
    return free_device;
}

// Devices whose last close cut a transaction's wait short (under
// registry_lock): their next open starts with the bus busy.
struct device_id {
    uint64_t dev;
    uint64_t ino;
};
std::vector<device_id> cut_devices;

// Takes the device's mark, if it has one.
bool take_cut_mark(const serial_port *port) {
    pthread_mutex_lock(&registry_lock);
    bool marked = false;
    for (size_t i = 0; i < cut_devices.size(); i++) {
        if (cut_devices[i].dev == port->device_dev && cut_devices[i].ino == port->device_ino) {
            cut_devices.erase(cut_devices.begin() + static_cast<long>(i));
            marked = true;
            break;
        }
    }
    pthread_mutex_unlock(&registry_lock);
    return marked;
}

void mark_cut(const serial_port *port) {
    if (port->device_dev == 0 && port->device_ino == 0) {
        return;
    }
    pthread_mutex_lock(&registry_lock);
    bool known = false;
    for (const device_id &d : cut_devices) {
        known = known || (d.dev == port->device_dev && d.ino == port->device_ino);
    }
    if (!known) {
        cut_devices.push_back({port->device_dev, port->device_ino});
    }
    pthread_mutex_unlock(&registry_lock);
}

void release_device(serial_port *port) {
    pthread_mutex_lock(&registry_lock);
    for (size_t i = 0; i < open_ports.size(); i++) {
        if (open_ports[i] == port) {
            open_ports.erase(open_ports.begin() + static_cast<long>(i));
            break;
        }
    }
    port->device_dev = 0;
    port->device_ino = 0;
    pthread_mutex_unlock(&registry_lock);
}

// Undoes the direction control of the open (the sysfs pin file closed,
// the driver's RS-485 configuration restored, the GPIO line released).
void direction_release(serial_port *port) {
    if (port->dir_ops != nullptr) {
        port->dir_ops->close(port);
    }
    port->dir_ops = nullptr;
}

// State after a failed open, once the device is open. Closes only what
// this call opened.
void open_cleanup(serial_port *port, bool direction_opened_here) {
    if (direction_opened_here) {
        direction_release(port);
    }
    port->dir_ops = nullptr;
    if (port->serial_fd > 0) {
        close(port->serial_fd);
    }
    port->serial_fd = -1;
    port->rs485_fd = -1;
    port->rs485_level = 0;
    port->wake_fd = -1;
    bus_status_store(port, 1);
    port->thread_running.store(0);
    release_device(port);
}

int32_t open_locked(serial_port *port, const char *path, const port_direction *dir, int32_t baud) {
    if (port->serial_fd > 0) {
        return 1;
    }
    int32_t speed = serial_baud_to_speed(baud);
    if (speed == -1) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Invalid baudrate");
        return 0;
    }
    if (!claim_device(port, path)) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open port");
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s is open in another port", path);
        return 0;
    }
    VLOG(ANDROID_LOG_DEBUG, SERIAL_TAG, "Opening serial port %s",
         path != nullptr ? path : "(null)");
    port->serial_fd = path != nullptr ? open(path, OPEN_FLAGS) : -1;
    int open_errno = errno;
    port->serial_fd = serial_fd_above_zero(port->serial_fd);
    VLOG(ANDROID_LOG_DEBUG, SERIAL_TAG, "open() fd = %d", port->serial_fd);
    if (port->serial_fd == -1) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open port");
        if (path != nullptr) {
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "open %s: %s", path, strerror(open_errno));
        }
        release_device(port);
        return 0;
    }

    bool direction_opened_here = false;
    struct termios tio;
    struct termios applied;
    reader_session *session = nullptr;
    // The backends name the device in their lines.
    (void)snprintf(port->open_path, sizeof port->open_path, "%s", path);
    // Another process's port on the device would split its bytes with
    // this one: one process at a time.
    if (!serial_lock_device(port->serial_fd, path)) {
        goto failed;
    }
    // The direction control, at its receive level before the line is
    // configured (the sysfs pin: its value file opened and written).
    port->dir_ops = direction_backend(dir->kind);
    port->dir_level = dir->level;
    port->dir_delay_before_us = dir->delay_before_us > 0 ? dir->delay_before_us : 0;
    port->dir_delay_after_us = dir->delay_after_us > 0 ? dir->delay_after_us : 0;
    port->dir_failure_logged = false;
    if (port->dir_ops != nullptr) {
        if (port->dir_ops->open(port, dir) != 0) {
            goto failed;
        }
        direction_opened_here = true;
    }

    VLOG(ANDROID_LOG_DEBUG, SERIAL_TAG, "Configuring serial port");
    if (tcgetattr(port->serial_fd, &tio) != 0) {
        int err = errno;
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "tcgetattr() failed");
        if (err == ENOTTY) {
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: not a terminal: %s", path, strerror(err));
        }
        goto failed;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, static_cast<speed_t>(speed));
    cfsetospeed(&tio, static_cast<speed_t>(speed));
    if (tcsetattr(port->serial_fd, TCSANOW, &tio) != 0) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "tcsetattr() failed");
        goto failed;
    }
    // A driver that cannot reach a rate keeps the old one and still
    // reports success: read the speed back. (B0 hangs the line up; it is
    // taken as asked.)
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
        goto failed;
    }

    // The reader's session: its own duplicate of the descriptor, and an
    // eventfd that lets close end the reader's wait at once instead of
    // waiting out its one-second timeout.
    session = session_new(port);
    if (session == nullptr) {
        int err = errno;
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "reader descriptors: %s", strerror(err));
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Can't create the uart read thread!");
        goto failed;
    }

    // Counted from here on: the reader starts with zeroed counters.
    stats_restart_locked(port);
    port->start_busy = take_cut_mark(port);
    port->thread_running.store(1);
    port->reader_ready.store(0);
    port->reader_active.store(1);
    if (pthread_create(&session->thread, nullptr, serial_read_loop, session) != 0) {
        port->reader_active.store(0);
        session_free(session);
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Can't create the uart read thread!");
        goto failed;
    }
    port->session = session;
    port->read_thread = session->thread;
    port->wake_fd = session->wake_fd;
    port->read_thread_started = true;
    port->open_baud = baud;
    port->open_direction = dir->kind;
    port->open_level = dir->kind != VEXO_DIRECTION_NONE ? dir->level : 0;
    (void)snprintf(port->open_pin, sizeof port->open_pin, "%s",
                   dir->pin != nullptr ? dir->pin : "");
    port->open_line = dir->line;
    port->open_delay_before_us = port->dir_delay_before_us;
    port->open_delay_after_us = port->dir_delay_after_us;
    port->open_from_options = dir->from_options;
    VLOG(ANDROID_LOG_DEBUG, SERIAL_TAG, "create read data thread success");
    return 1;

failed:
    // The one clean-up of an open that got as far as the device.
    open_cleanup(port, direction_opened_here);
    return 0;
}

void wake_reader(reader_session *s) {
    if (s->wake_fd > 0) {
        uint64_t one = 1;
        // Non-blocking: a counter that is full already wakes the reader.
        (void)!write(s->wake_fd, &one, sizeof one);
    }
}

// How long close waits for a reader inside an up-call to the host before
// it leaves the reader to end by itself.
const int64_t UPCALL_WAIT_NS = 1000000000;

// Stops the reader of port: at once, or, when it is inside an up-call
// that does not return within UPCALL_WAIT_NS (a callback blocked on a lock
// that close's caller holds), by leaving it to end by itself. True when
// it was joined or left so.
bool stop_reader(serial_port *port) {
    reader_session *s = port->session;
    if (s == nullptr) {
        return false;
    }
    s->running.store(0);
    wake_reader(s);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += UPCALL_WAIT_NS / 1000000000;
    bool abandoned = false;
    pthread_mutex_lock(&s->lock);
    while (s->phase != READER_DONE) {
        if (s->phase == READER_IN_UPCALL) {
            if (pthread_cond_timedwait(&s->cond, &s->lock, &deadline) == ETIMEDOUT &&
                s->phase == READER_IN_UPCALL) {
                s->phase = READER_ABANDONED;
                abandoned = true;
                break;
            }
        } else {
            // Any other step of the reader ends soon: it waits for nothing
            // but the table and transaction locks, held briefly.
            pthread_cond_wait(&s->cond, &s->lock);
        }
    }
    pthread_mutex_unlock(&s->lock);
    port->session = nullptr;
    port->read_thread_started = false;
    if (abandoned) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG,
             "serial close: the read thread is still in a callback; it ends by itself");
        pthread_detach(s->thread);
        void (*hook)(serial_port *) = port->abandon_hook.load();
        if (hook != nullptr) {
            hook(port);
        }
        return true;
    }
    bool joined = pthread_join(s->thread, nullptr) == 0;
    session_free(s);
    return joined;
}

}  // namespace

void *serial_with_open_port(const char *path, void *(*fn)(serial_port *, void *), void *ctx) {
    struct stat st;
    bool known = path != nullptr && stat(path, &st) == 0;
    pthread_mutex_lock(&registry_lock);
    void *result = fn(known ? find_locked(st) : nullptr, ctx);
    pthread_mutex_unlock(&registry_lock);
    return result;
}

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

int32_t port_open(serial_port *port, const char *path, const port_direction *dir, int32_t baud) {
    if (serial_refuse_on_reader(SERIAL_TAG, "serial_open")) {
        return 0;
    }
    pthread_mutex_lock(&port->port_lock);
    pthread_mutex_lock(&port->io_lock);
    int32_t result = open_locked(port, path, dir, baud);
    pthread_mutex_unlock(&port->io_lock);
    pthread_mutex_unlock(&port->port_lock);
    return result;
}

int32_t port_close(serial_port *port) {
    // Joining itself would never end.
    if (serial_refuse_on_reader(SERIAL_TAG, "serial_close")) {
        return -1;
    }
    pthread_mutex_lock(&port->port_lock);
    port->generation.fetch_add(1);
    port->reader_active.store(0);
    port->reader_ready.store(0);
    port->thread_running.store(0);
    // Senders waiting for the bus or for a reply give up now; the reader's
    // wait ends at once.
    port_bus_wake_all(port);
    bool (*hook)(serial_port *) = port->close_hook.load();
    bool cut = hook != nullptr && hook(port);
    bool joined = stop_reader(port);
    if (!joined) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "serial thread: pthread_join failed");
    }
    // The close line's rows: the table lock is taken before io_lock
    // everywhere (a handler may write).
    pthread_mutex_lock(&port->table_lock);
    int32_t rows = port->cmd_table.entries != nullptr ? port->cmd_table.count : 0;
    pthread_mutex_unlock(&port->table_lock);
    pthread_mutex_lock(&port->io_lock);
    if (port->serial_fd > 0) {
        // The reader has stopped: nothing more is counted.
        stats_log_close_locked(port, rows);
        // The driver's RS-485 configuration is restored through the port.
        direction_release(port);
        // Unlocked before the close: an abandoned reader's duplicate shares
        // the lock and may hold the device open a while longer.
        flock(port->serial_fd, LOCK_UN);
        close(port->serial_fd);
        if (cut) {
            // A reply to the wait cut short may still come: the next open
            // of this device must not hand it to its first sender.
            mark_cut(port);
        }
        release_device(port);
    }
    port->serial_fd = -1;
    if (port->rs485_fd > 0) {
        close(port->rs485_fd);
    }
    port->rs485_fd = -1;
    port->rs485_level = 0;
    port->dir_ops = nullptr;
    port->wake_fd = -1;
    pthread_mutex_unlock(&port->io_lock);
    bus_status_store(port, 1);
    pthread_mutex_unlock(&port->port_lock);
    return 0;
}

extern "C" VEXO_API int32_t serial_open(const char *path, const char *pin_path, int32_t level,
                                        int32_t baud) {
    port_direction dir = direction_of_pin(pin_path, level);
    return port_open(&serial_default_port, path, &dir, baud);
}

extern "C" VEXO_API int32_t serial_close(void) {
    return port_close(&serial_default_port);
}

serial_port *serial_call_port(void) {
    serial_port *current = serial_current_port();
    return current != nullptr ? current : &serial_default_port;
}

// From a frame handler these act on the handler's own port.
extern "C" VEXO_API int32_t get_bus_status(void) {
    return serial_call_port()->bus_status.load();
}

extern "C" VEXO_API void set_bus_status(int32_t status) {
    bus_status_store(serial_call_port(), static_cast<int8_t>(status & 0xFF));
}
