// Port lifecycle: serial_open, serial_close and the bus-busy flag.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"

int32_t serial_fd = 0;
int32_t rs485_fd = 0;
int32_t rs485_level = 0;
std::atomic<int8_t> bus_status{1};
std::atomic<uint8_t> thread_running{1};
std::atomic<uint8_t> reader_active{0};
std::atomic<uint8_t> reader_ready{0};
pthread_t read_thread;
bool read_thread_started = false;
int32_t serial_wake_fd = -1;
std::atomic<void (*)(void)> serial_close_hook{nullptr};
std::atomic<uint32_t> port_generation{0};
pthread_mutex_t port_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t io_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// No controlling terminal: a process without one (a daemon, a service
// started with setsid) would otherwise acquire the port and be killed by
// SIGHUP when the device hangs up. Not inherited by exec'd children.
const int OPEN_FLAGS = O_RDWR | O_NONBLOCK | O_SYNC | O_NOCTTY | O_CLOEXEC;

// Descriptor 0 counts as "not open" throughout the library, so a
// descriptor that lands on it (stdin closed by the host process) is moved
// to the lowest free descriptor above it.
int move_above_zero(int fd) {
    if (fd == 0) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        fd = moved;
    }
    return fd;
}

// State after a failed open, once the device is open. Closes only what
// this call opened.
void open_cleanup(bool pin_opened_here) {
    if (pin_opened_here && rs485_fd > 0) {
        close(rs485_fd);
    }
    if (serial_fd > 0) {
        close(serial_fd);
    }
    if (serial_wake_fd > 0) {
        close(serial_wake_fd);
    }
    serial_fd = -1;
    rs485_fd = -1;
    rs485_level = 0;
    serial_wake_fd = -1;
    bus_status_store(1);
    thread_running.store(0);
}

int32_t open_locked(const char *path, const char *pin_path, int32_t level, int32_t baud) {
    if (serial_fd > 0) {
        return 1;
    }
    int32_t speed = serial_baud_to_speed(baud);
    if (speed == -1) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Invalid baudrate");
        return 0;
    }
    VLOG(ANDROID_LOG_DEBUG, SERIAL_TAG, "Opening serial port %s",
         path != nullptr ? path : "(null)");
    serial_fd = path != nullptr ? open(path, OPEN_FLAGS) : -1;
    int open_errno = errno;
    serial_fd = move_above_zero(serial_fd);
    VLOG(ANDROID_LOG_DEBUG, SERIAL_TAG, "open() fd = %d", serial_fd);
    if (serial_fd == -1) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open port");
        if (path != nullptr) {
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "open %s: %s", path, strerror(open_errno));
        }
        return 0;
    }

    bool pin_opened_here = false;
    if (pin_path != nullptr) {
        rs485_fd = open(pin_path, OPEN_FLAGS);
        open_errno = errno;
        rs485_fd = move_above_zero(rs485_fd);
        if (rs485_fd == -1) {
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open rs485 control pin");
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "open %s: %s", pin_path, strerror(open_errno));
            open_cleanup(false);
            return 0;
        }
        pin_opened_here = true;
        rs485_level = level;
        write_rs485_pin(rs485_fd, rs485_level);
    }

    VLOG(ANDROID_LOG_DEBUG, SERIAL_TAG, "Configuring serial port");
    struct termios tio;
    if (tcgetattr(serial_fd, &tio) != 0) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "tcgetattr() failed");
        open_cleanup(pin_opened_here);
        return 0;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, static_cast<speed_t>(speed));
    cfsetospeed(&tio, static_cast<speed_t>(speed));
    if (tcsetattr(serial_fd, TCSANOW, &tio) != 0) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "tcsetattr() failed");
        open_cleanup(pin_opened_here);
        return 0;
    }

    // Lets serial_close end the reader's wait at once instead of waiting
    // out its one-second timeout.
    serial_wake_fd = move_above_zero(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (serial_wake_fd == -1) {
        int err = errno;
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "eventfd: %s", strerror(err));
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Can't create the uart read thread!");
        open_cleanup(pin_opened_here);
        return 0;
    }

    thread_running.store(1);
    reader_ready.store(0);
    reader_active.store(1);
    if (pthread_create(&read_thread, nullptr, serial_read_loop, nullptr) != 0) {
        reader_active.store(0);
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Can't create the uart read thread!");
        open_cleanup(pin_opened_here);
        return 0;
    }
    read_thread_started = true;
    VLOG(ANDROID_LOG_DEBUG, SERIAL_TAG, "create read data thread success");
    return 1;
}

void wake_reader(void) {
    if (serial_wake_fd > 0) {
        uint64_t one = 1;
        // Non-blocking: a counter that is full already wakes the reader.
        (void)!write(serial_wake_fd, &one, sizeof one);
    }
}

}  // namespace

extern "C" VEXO_API int32_t serial_open(const char *path, const char *pin_path, int32_t level,
                                        int32_t baud) {
    if (serial_refuse_on_reader(SERIAL_TAG, "serial_open")) {
        return 0;
    }
    pthread_mutex_lock(&port_lock);
    pthread_mutex_lock(&io_lock);
    int32_t result = open_locked(path, pin_path, level, baud);
    pthread_mutex_unlock(&io_lock);
    pthread_mutex_unlock(&port_lock);
    return result;
}

extern "C" VEXO_API int32_t serial_close(void) {
    // Joining itself would never end.
    if (serial_refuse_on_reader(SERIAL_TAG, "serial_close")) {
        return -1;
    }
    pthread_mutex_lock(&port_lock);
    port_generation.fetch_add(1);
    reader_active.store(0);
    reader_ready.store(0);
    thread_running.store(0);
    // Senders waiting for the bus or for a reply give up now; the reader's
    // wait ends at once.
    serial_bus_wake_all();
    void (*hook)(void) = serial_close_hook.load();
    if (hook != nullptr) {
        hook();
    }
    wake_reader();
    bool joined = false;
    if (read_thread_started) {
        joined = pthread_join(read_thread, nullptr) == 0;
        read_thread_started = false;
    }
    if (!joined) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "serial thread: pthread_join failed");
    }
    pthread_mutex_lock(&io_lock);
    if (serial_fd > 0) {
        close(serial_fd);
    }
    serial_fd = -1;
    if (rs485_fd > 0) {
        close(rs485_fd);
    }
    rs485_fd = -1;
    rs485_level = 0;
    if (serial_wake_fd > 0) {
        close(serial_wake_fd);
    }
    serial_wake_fd = -1;
    pthread_mutex_unlock(&io_lock);
    bus_status_store(1);
    pthread_mutex_unlock(&port_lock);
    return 0;
}

extern "C" VEXO_API int32_t get_bus_status(void) {
    return bus_status.load();
}

extern "C" VEXO_API void set_bus_status(int32_t status) {
    bus_status_store(static_cast<int8_t>(status & 0xFF));
}
