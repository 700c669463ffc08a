// Port lifecycle: serial_open, serial_close and the bus-busy flag.
#include <fcntl.h>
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
pthread_t read_thread;
bool read_thread_started = false;

namespace {

const int OPEN_FLAGS = O_RDWR | O_NONBLOCK | O_SYNC;

// Descriptor 0 counts as "not open" throughout the library, so a port or
// pin file that lands on it (stdin closed by the host process) is moved to
// the lowest free descriptor above it.
int open_above_zero(const char *path) {
    int fd = open(path, OPEN_FLAGS);
    if (fd == 0) {
        int moved = fcntl(fd, F_DUPFD, 1);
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
    serial_fd = -1;
    rs485_fd = -1;
    rs485_level = 0;
    bus_status.store(1);
    thread_running.store(0);
}

}  // namespace

extern "C" VEXO_API int32_t serial_open(const char *path, const char *pin_path, int32_t level,
                                        int32_t baud) {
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
    serial_fd = path != nullptr ? open_above_zero(path) : -1;
    VLOG(ANDROID_LOG_DEBUG, SERIAL_TAG, "open() fd = %d", serial_fd);
    if (serial_fd == -1) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open port");
        return 0;
    }

    bool pin_opened_here = false;
    if (pin_path != nullptr) {
        rs485_fd = open_above_zero(pin_path);
        if (rs485_fd == -1) {
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open rs485 control pin");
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

    thread_running.store(1);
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

extern "C" VEXO_API int32_t serial_close(void) {
    reader_active.store(0);
    thread_running.store(0);
    bool joined = false;
    if (read_thread_started) {
        joined = pthread_join(read_thread, nullptr) == 0;
        read_thread_started = false;
    }
    if (!joined) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "serial thread: pthread_join failed");
    }
    if (serial_fd > 0) {
        close(serial_fd);
    }
    serial_fd = -1;
    if (rs485_fd > 0) {
        close(rs485_fd);
    }
    rs485_fd = -1;
    rs485_level = 0;
    bus_status.store(1);
    return 0;
}

extern "C" VEXO_API int32_t get_bus_status(void) {
    return bus_status.load();
}

extern "C" VEXO_API void set_bus_status(int32_t status) {
    bus_status.store(static_cast<int8_t>(status & 0xFF));
}
