// The UART driver's error counts (TIOCGICOUNT), on a pty that has none:
// ioctl is wrapped at link time to answer for the port as a UART driver
// would, so the counts since the open, a reset and the close line show.
#include <errno.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>

#include <atomic>
#include <string>

#include "serial_core/serial_internal.h"
#include "support/ioctl_wrap.h"
#include "support/serial_fixture.h"

namespace {

// The driver's counts the wrapper reports while armed.
std::atomic<bool> g_driver_counts{false};
std::atomic<int> g_frame{0};
std::atomic<int> g_overrun{0};

}  // namespace

int played_ioctl(int fd, unsigned long request, void *arg) {
    if (request == TIOCGICOUNT && g_driver_counts.load()) {
        auto *ic = static_cast<struct serial_icounter_struct *>(arg);
        memset(ic, 0, sizeof *ic);
        ic->frame = g_frame.load();
        ic->overrun = g_overrun.load();
        ic->parity = 7;
        ic->brk = 1;
        ic->buf_overrun = 2;
        return 0;
    }
    return __real_ioctl(fd, request, arg);
}

namespace {

using vtest::SerialTest;

vexo_stats read_stats() {
    vexo_stats s;
    s.size = sizeof s;
    EXPECT_EQ(serial_get_stats(&s), VEXO_STATS_OK);
    return s;
}

TEST_F(SerialTest, UartErrorCountsAreThoseSinceTheOpen) {
    g_driver_counts.store(true);
    g_frame.store(10);  // counted before this open: not ours
    g_overrun.store(3);
    ASSERT_EQ(open_port(), 1);
    g_frame.store(14);
    g_overrun.store(4);
    vexo_stats s = read_stats();
    EXPECT_EQ(s.uart_counters, 1u);
    EXPECT_EQ(s.uart_frame_errors, 4u);
    EXPECT_EQ(s.uart_overruns, 1u);
    EXPECT_EQ(s.uart_parity_errors, 0u);
    EXPECT_EQ(s.uart_breaks, 0u);
    EXPECT_EQ(s.uart_buffer_overruns, 0u);

    serial_reset_stats();
    g_frame.store(15);
    EXPECT_EQ(read_stats().uart_frame_errors, 1u) << "counted from the reset";

    serial_close();
    std::vector<vtest::LogLine> lines = vtest::log_with_prefix("serial_core", "port closed: ");
    ASSERT_EQ(lines.size(), 1u);
    const std::string tail =
        ", uart errors: frame 1, overrun 0, parity 0, break 0, buffer overrun 0";
    EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - tail.size()), tail) << lines[0].text;
    g_driver_counts.store(false);
}

TEST_F(SerialTest, AWrappingDriverCountStillGivesTheDifference) {
    g_driver_counts.store(true);
    g_frame.store(-2);  // 0xFFFFFFFE as the driver's 32 bits
    g_overrun.store(0);
    ASSERT_EQ(open_port(), 1);
    g_frame.store(3);
    EXPECT_EQ(read_stats().uart_frame_errors, 5u);
    serial_close();
    g_driver_counts.store(false);
}

}  // namespace
