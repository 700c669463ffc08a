#include "raw_tty.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vexo_serial.h>

#include <string>

#include "serial_core/serial_internal.h"

namespace vcli {

namespace {

struct BaudSpeed {
    long baud;
    speed_t speed;
};

// The rates with a termios speed constant, as the library's ports take
// them (B0 excluded: it hangs the line up).
const BaudSpeed SPEEDS[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Who holds fd's device, as a port's open names them: "process PID
// (NAME)", or "another process" where /proc/locks does not say (another
// PID namespace).
std::string holder_of(int fd) {
    struct stat st;
    long pid = 0;
    if (fstat(fd, &st) != 0 || !serial_flock_holder("/proc/locks", st, &pid) || pid <= 0) {
        return "another process";
    }
    char name[64];
    serial_process_name("/proc", pid, name, sizeof name);
    return "process " + std::to_string(pid) + " (" + (name[0] != '\0' ? name : "?") + ")";
}

bool speed_of(long baud, speed_t *out) {
    for (const BaudSpeed &s : SPEEDS) {
        if (s.baud == baud) {
            *out = s.speed;
            return true;
        }
    }
    return false;
}

const tcflag_t FORMAT_CFLAGS = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

// The termios bits of a character format, as the library sets them.
tcflag_t format_cflags(const LineFormat &f) {
    const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    tcflag_t c = f.data_bits >= 5 && f.data_bits <= 8 ? sizes[f.data_bits - 5] : CS8;
    switch (f.parity) {
        case VEXO_PARITY_EVEN:
            c |= PARENB;
            break;
        case VEXO_PARITY_ODD:
            c |= PARENB | PARODD;
            break;
        case VEXO_PARITY_MARK:
            c |= PARENB | CMSPAR | PARODD;
            break;
        case VEXO_PARITY_SPACE:
            c |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    return f.stop_bits == 2 ? c | CSTOPB : c;
}

// What a termios runs of the bits of format_cflags (PARODD and CMSPAR
// mean nothing without PARENB).
tcflag_t running_cflags(const struct termios &t) {
    tcflag_t c = t.c_cflag & FORMAT_CFLAGS;
    return (c & PARENB) != 0 ? c : c & ~(PARODD | CMSPAR);
}

}  // namespace

RawTty::~RawTty() {
    close();
}

bool RawTty::open(const std::string &path, long baud, const LineFormat &format,
                  std::string *error) {
    close();
    speed_t speed;
    if (!speed_of(baud, &speed)) {
        *error = path + ": no termios rate " + std::to_string(baud);
        return false;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        *error = path + ": not a terminal: " + strerror(errno);
        ::close(fd);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        *error = path + " is in use by " + holder_of(fd);
        ::close(fd);
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~CRTSCTS;
    tio.c_cflag &= ~FORMAT_CFLAGS;
    tio.c_cflag |= format_cflags(format);
    tio.c_iflag &= ~(INPCK | IGNPAR);
    if (format.parity != VEXO_PARITY_NONE) {
        tio.c_iflag |= INPCK | IGNPAR;
    }
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    struct termios applied;
    // glibc fails a change that the driver kept nothing of: a format a pty
    // cannot run, asked of one that runs the rest already.
    bool set = tcsetattr(fd, TCSANOW, &tio) == 0;
    bool read = tcgetattr(fd, &applied) == 0;
    if (read && running_cflags(applied) != format_cflags(format)) {
        *error = path + ": line " + line_format_name(format) + " not taken";
        ::close(fd);
        return false;
    }
    if (!set || !read || cfgetispeed(&applied) != speed) {
        *error = path + ": baud " + std::to_string(baud) + " not taken";
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

uint64_t RawTty::waiting() const {
    int n = 0;
    if (fd_ < 0 || ioctl(fd_, FIONREAD, &n) != 0 || n < 0) {
        return 0;
    }
    return static_cast<uint64_t>(n);
}

void RawTty::flush() const {
    if (fd_ >= 0) {
        tcflush(fd_, TCIFLUSH);
    }
}

void RawTty::unlock() const {
    if (fd_ >= 0) {
        flock(fd_, LOCK_UN);
    }
}

void RawTty::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace vcli
