/*
 * Runs one command over a virtual bus port with plain system calls and checks what comes back.
 * raw_transact needs a descriptor such as open_raw_port returns. It sends with write_all_drain,
 * then collects echo and reply against a deadline on the monotonic clock.
 */
#include "raw_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "figures.h"
#include "sim/station.h"

namespace vbench {

int open_raw_port(const std::string &device) {
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_all_drain(int fd, const vsim::Bytes &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t w = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (w > 0) {
            sent += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    tcdrain(fd);
    return true;
}

bool raw_transact(int fd, const vsim::Bytes &cmd, int timeout_ms) {
    if (!write_all_drain(fd, cmd)) {
        return false;
    }
    uint8_t in[28];
    size_t got = 0;
    int64_t deadline = now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    while (got < sizeof in) {
        int left_ms = static_cast<int>((deadline - now_ns()) / 1000000);
        if (left_ms < 0) {
            return false;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        // The division cuts off part milliseconds; the added one lets poll sleep through the last
        // of them, where 0 would make the loop spin. A timeout leads back to the deadline test.
        if (poll(&pfd, 1, left_ms + 1) <= 0) {
            continue;
        }
        ssize_t r = read(fd, in + got, sizeof in - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        }
    }
    vsim::Bytes want = vsim::reply_to(cmd);
    // cmd and want must each hold at least 14 bytes.
    return memcmp(in, cmd.data(), 14) == 0 && memcmp(in + 14, want.data(), 14) == 0;
}

}  // namespace vbench
