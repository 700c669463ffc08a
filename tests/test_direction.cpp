// The direction-control backends on a pty, with ioctl wrapped at link time
// to play the drivers a pty lacks: a UART with RS-485 mode, modem lines
// (RTS), a GPIO chip's line. Their opens, refusals and error paths, the
// switching around each transmission, and a switch that fails.
#include <errno.h>
#include <linux/gpio.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "serial_core/serial_internal.h"
#include "support/descriptors.h"
#include "support/ioctl_wrap.h"
#include "support/pin_file.h"
#include "support/serial_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the played drivers do and saw. Under g_lock.
struct Drivers {
    // A UART with RS-485 mode: TIOCGRS485 answers rs485, TIOCSRS485 stores
    // it (each call recorded); refuse_rs485: TIOCSRS485 fails with EINVAL.
    bool uart_rs485 = false;
    bool refuse_rs485 = false;
    struct serial_rs485 rs485 = {};
    std::vector<struct serial_rs485> rs485_set;
    // Modem lines: TIOCMBIS/TIOCMBIC set and clear RTS. rts_now is the
    // line's level; as the kernel does, a tcsetattr that takes the line
    // out of B0 raises it.
    bool modem_lines = false;
    std::vector<int> rts;
    int rts_now = 0;
    bool at_b0 = false;
    // "tcsetattr", "rts" and "rs485" (a TIOCSRS485), in the order made.
    std::vector<std::string> events;
    // A GPIO chip (any file opened as one): the line request gives an
    // eventfd as the line's descriptor; request_errno fails it.
    bool gpio_chip = false;
    int request_errno = 0;
    int line_fd = -1;
    std::string consumer;
    uint64_t flags = 0;
    std::vector<int> line;  // the initial value, then each value set
    // The switch that fails: after this many more switches (RTS or line
    // values), every one fails with EIO; -1 never.
    int fail_after = -1;
    std::vector<Clock::time_point> switched_at;
};

std::mutex g_lock;
Drivers g_drivers;

bool take_switch_locked() {
    if (g_drivers.fail_after < 0) {
        return true;
    }
    if (g_drivers.fail_after == 0) {
        return false;
    }
    g_drivers.fail_after--;
    return true;
}

}  // namespace

int played_ioctl(int fd, unsigned long request, void *arg) {
    std::lock_guard<std::mutex> lock(g_lock);
    Drivers &d = g_drivers;
    if ((request == TIOCGRS485 || request == TIOCSRS485) && d.uart_rs485) {
        auto *conf = static_cast<struct serial_rs485 *>(arg);
        if (request == TIOCGRS485) {
            *conf = d.rs485;
            return 0;
        }
        d.rs485_set.push_back(*conf);
        d.events.push_back("rs485");
        if (d.refuse_rs485 && (conf->flags & SER_RS485_ENABLED) != 0) {
            errno = EINVAL;
            return -1;
        }
        d.rs485 = *conf;
        return 0;
    }
    if ((request == TIOCMBIS || request == TIOCMBIC) && d.modem_lines) {
        if (!take_switch_locked()) {
            errno = EIO;
            return -1;
        }
        d.rts.push_back(request == TIOCMBIS ? 1 : 0);
        d.rts_now = request == TIOCMBIS ? 1 : 0;
        d.events.push_back("rts");
        d.switched_at.push_back(Clock::now());
        return 0;
    }
    if (request == GPIO_V2_GET_LINE_IOCTL && d.gpio_chip) {
        auto *req = static_cast<struct gpio_v2_line_request *>(arg);
        if (d.request_errno != 0) {
            errno = d.request_errno;
            return -1;
        }
        req->fd = eventfd(0, EFD_CLOEXEC);
        d.line_fd = req->fd;
        d.consumer = req->consumer;
        d.flags = req->config.flags;
        d.line.push_back(static_cast<int>(req->config.attrs[0].attr.values & 1));
        return 0;
    }
    if (request == GPIO_V2_LINE_SET_VALUES_IOCTL && d.gpio_chip && fd == d.line_fd) {
        if (!take_switch_locked()) {
            errno = EIO;
            return -1;
        }
        d.line.push_back(
            static_cast<int>(static_cast<struct gpio_v2_line_values *>(arg)->bits & 1));
        d.switched_at.push_back(Clock::now());
        return 0;
    }
    return __real_ioctl(fd, request, arg);
}

extern "C" int __real_tcsetattr(int fd, int actions, const struct termios *t);
extern "C" int __wrap_tcsetattr(int fd, int actions, const struct termios *t) {
    int result = __real_tcsetattr(fd, actions, t);
    std::lock_guard<std::mutex> lock(g_lock);
    Drivers &d = g_drivers;
    bool to_b0 = cfgetospeed(t) == B0;
    if (d.modem_lines && d.at_b0 && !to_b0) {
        d.rts_now = 1;
    }
    d.at_b0 = to_b0;
    d.events.push_back("tcsetattr");
    return result;
}

namespace {

using vtest::Bytes;
using vtest::SerialTest;

const char *const CORE = "serial_core";

class DirectionTest : public SerialTest {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        std::lock_guard<std::mutex> lock(g_lock);
        g_drivers = Drivers();
    }
    void TearDown() override {
        if (port_ != nullptr) {
            vexo_port_close(port_);
        }
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_drivers = Drivers();
        }
        SerialTest::TearDown();
    }
    vexo_port *open(int32_t direction, const char *pin, int32_t line, int32_t level,
                    int32_t before_us = 0, int32_t after_us = 0) {
        vexo_port_options o;
        memset(&o, 0, sizeof o);
        o.size = sizeof o;
        o.baud = 115200;
        o.direction = direction;
        o.pin = pin;
        o.line = line;
        o.level = level;
        o.delay_before_us = before_us;
        o.delay_after_us = after_us;
        port_ = vexo_port_open_options(bus.device().c_str(), &o);
        return port_;
    }
    Drivers drivers() {
        std::lock_guard<std::mutex> lock(g_lock);
        return g_drivers;
    }

    vexo_port *port_ = nullptr;
    // Any file serves as the GPIO chip: the wrapper answers for it.
    vtest::PinFile chip;
};

// The backends that drive the tty's own RTS line take their receive level
// only once the line is configured: a line left at B0 by an earlier open
// has RTS raised by the configuration, and a level set before it would
// leave the transceiver driving the bus until the first transmission.
TEST_F(DirectionTest, RtsLinesTakeTheirReceiveLevelAfterTheLineIsConfigured) {
    struct Case {
        int32_t direction;
        int32_t level;
        const char *switch_event;
    } cases[] = {
        {VEXO_DIRECTION_RTS, 0, "rts"},
        {VEXO_DIRECTION_RTS, 1, "rts"},
        {VEXO_DIRECTION_RS485, 0, "rs485"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.direction) + " level " + std::to_string(c.level));
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_drivers = Drivers();
            g_drivers.modem_lines = c.direction == VEXO_DIRECTION_RTS;
            g_drivers.uart_rs485 = c.direction == VEXO_DIRECTION_RS485;
            g_drivers.at_b0 = true;
        }
        ASSERT_NE(open(c.direction, nullptr, -1, c.level), nullptr) << vtest::log_dump();
        Drivers d = drivers();
        auto configured = std::find(d.events.begin(), d.events.end(), "tcsetattr");
        ASSERT_NE(configured, d.events.end());
        EXPECT_NE(std::find(configured, d.events.end(), c.switch_event), d.events.end())
            << "the receive level is set after the line's configuration";
        if (c.direction == VEXO_DIRECTION_RTS) {
            EXPECT_EQ(d.rts_now, c.level) << "RTS at its receive level once open";
        }
        vexo_port_close(port_);
        port_ = nullptr;
    }
}

// Opens that cannot get their direction control fail with the reason,
// close what they opened, and leave the driver as it was.
TEST_F(DirectionTest, OpensWithoutTheirDirectionControlFailWithTheReason) {
    struct Case {
        const char *name;
        int32_t direction;
        bool chip_missing;
        void (*drivers)(Drivers &);
        std::string line;  // after "<device>: " where it starts with ':'
    } cases[] = {
        {"rs485 on a driver without it", VEXO_DIRECTION_RS485, false, [](Drivers &) {},
         ": the driver has no RS-485 mode"},
        {"rs485 refused by the driver", VEXO_DIRECTION_RS485, false,
         [](Drivers &d) {
             d.uart_rs485 = true;
             d.refuse_rs485 = true;
         },
         ": RS-485 mode not taken"},
        {"rts without modem lines", VEXO_DIRECTION_RTS, false, [](Drivers &) {},
         ": no RTS line to drive"},
        {"gpio chip missing", VEXO_DIRECTION_GPIOCHIP, true, [](Drivers &) {},
         "Cannot open gpio chip /nonexistent/gpiochip9"},
        {"gpio line busy", VEXO_DIRECTION_GPIOCHIP, false,
         [](Drivers &d) {
             d.gpio_chip = true;
             d.request_errno = EBUSY;
         },
         "CHIP line 3 not requested: Device or resource busy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vtest::log_clear();
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_drivers = Drivers();
            c.drivers(g_drivers);
        }
        std::set<int> before = vtest::open_descriptors();
        const char *pin = c.chip_missing ? "/nonexistent/gpiochip9" : chip.path().c_str();
        EXPECT_EQ(open(c.direction, pin, 3, 0), nullptr);
        std::string want = c.line;
        if (want[0] == ':') {
            want = bus.device() + want;
        } else if (want.rfind("CHIP", 0) == 0) {
            want = chip.path() + want.substr(4);
        }
        EXPECT_EQ(vtest::log_with_prefix(CORE, want).size(), 1u) << vtest::log_dump();
        EXPECT_EQ(vtest::open_descriptors(), before) << "the device was closed again";
        Drivers d = drivers();
        EXPECT_EQ(d.rs485.flags & SER_RS485_ENABLED, 0u) << "the driver left as it was";
    }
}

// Each backend drives its line around every transmission from its receive
// level, keeps the delays, and leaves it at the receive level; the
// driver's RS-485 mode switches by itself and is restored at close.
TEST_F(DirectionTest, BackendsSwitchAroundEachTransmission) {
    struct Case {
        const char *name;
        int32_t direction;
        int32_t level;
    } cases[] = {
        {"rts idle low", VEXO_DIRECTION_RTS, 0},
        {"rts idle high", VEXO_DIRECTION_RTS, 1},
        {"gpio idle low", VEXO_DIRECTION_GPIOCHIP, 0},
        {"gpio idle high", VEXO_DIRECTION_GPIOCHIP, 1},
    };
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x21);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_drivers = Drivers();
            g_drivers.modem_lines = true;
            g_drivers.gpio_chip = true;
        }
        const int32_t delay_us = 3000;
        ASSERT_NE(open(c.direction, chip.path().c_str(), 5, c.level, delay_us, delay_us), nullptr)
            << vtest::log_dump();
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(vexo_port_write(port_, cmd.data(), 14), 14);
        }
        Drivers d = drivers();
        const std::vector<int> &seen = c.direction == VEXO_DIRECTION_RTS ? d.rts : d.line;
        int idle = c.level;
        int send = 1 - c.level;
        EXPECT_EQ(seen, (std::vector<int>{idle, send, idle, send, idle}))
            << "receive level at open, then each transmission";
        if (c.direction == VEXO_DIRECTION_GPIOCHIP) {
            EXPECT_EQ(d.consumer, "vexo_serial");
            EXPECT_EQ(d.flags & GPIO_V2_LINE_FLAG_OUTPUT, GPIO_V2_LINE_FLAG_OUTPUT);
        }
        // The line is held for the transmission and both delays.
        ASSERT_GE(d.switched_at.size(), 2u);
        auto held =
            d.switched_at[d.switched_at.size() - 1] - d.switched_at[d.switched_at.size() - 2];
        EXPECT_GE(held, std::chrono::microseconds(2 * delay_us));
        // The bus carries the bytes on a thread of its own.
        EXPECT_TRUE(bus.wait_heard(28));
        EXPECT_EQ(bus.heard().size(), 28u);
        bus.clear_heard();
        vexo_port_close(port_);
        port_ = nullptr;
    }
}

TEST_F(DirectionTest, Rs485ModeIsSetAtOpenAndRestoredAtCloseAndAfterAFailedOpen) {
    struct serial_rs485 found = {};
    found.flags = SER_RS485_RX_DURING_TX;  // what the board's setup left
    found.delay_rts_before_send = 7;
    for (int32_t level : {0, 1}) {
        SCOPED_TRACE(level);
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_drivers = Drivers();
            g_drivers.uart_rs485 = true;
            g_drivers.modem_lines = true;
            g_drivers.rs485 = found;
        }
        // 1500 us and 1 us: the kernel's milliseconds, rounded up.
        ASSERT_NE(open(VEXO_DIRECTION_RS485, nullptr, 0, level, 1500, 1), nullptr)
            << vtest::log_dump();
        Drivers d = drivers();
        ASSERT_EQ(d.rs485_set.size(), 1u);
        const struct serial_rs485 &mode = d.rs485_set[0];
        EXPECT_EQ(mode.flags & SER_RS485_ENABLED, SER_RS485_ENABLED);
        EXPECT_EQ(mode.flags & SER_RS485_RX_DURING_TX, SER_RS485_RX_DURING_TX) << "kept";
        EXPECT_EQ((mode.flags & SER_RS485_RTS_ON_SEND) != 0, level == 0);
        EXPECT_EQ((mode.flags & SER_RS485_RTS_AFTER_SEND) != 0, level == 1);
        EXPECT_EQ(mode.delay_rts_before_send, 2u);
        EXPECT_EQ(mode.delay_rts_after_send, 1u);
        Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x22);
        EXPECT_EQ(vexo_port_write(port_, cmd.data(), 14), 14);
        EXPECT_TRUE(drivers().rts.empty()) << "the driver switches, not the library";
        vexo_port_close(port_);
        port_ = nullptr;
        d = drivers();
        ASSERT_EQ(d.rs485_set.size(), 2u);
        EXPECT_EQ(d.rs485.flags, found.flags) << "restored at close";
        EXPECT_EQ(d.rs485.delay_rts_before_send, found.delay_rts_before_send);
    }
    // The mode is set only once the line is configured: an open that fails
    // before (here the device is no terminal, so tcgetattr fails) leaves
    // it untouched.
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_drivers = Drivers();
        g_drivers.uart_rs485 = true;
        g_drivers.rs485 = found;
    }
    vtest::PinFile not_a_tty;
    vexo_port_options o;
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.baud = 115200;
    o.direction = VEXO_DIRECTION_RS485;
    EXPECT_EQ(vexo_port_open_options(not_a_tty.path().c_str(), &o), nullptr);
    EXPECT_EQ(vtest::log_count(CORE, ANDROID_LOG_ERROR, "tcgetattr() failed"), 1)
        << vtest::log_dump();
    Drivers d = drivers();
    EXPECT_EQ(d.rs485_set.size(), 0u) << "never set";
    EXPECT_EQ(d.rs485.flags, found.flags);
}

// A switch to transmit that fails sends nothing: the write fails, counts
// as a write failure and is logged once, however often it recurs; the
// port works again once the line does.
TEST_F(DirectionTest, ASwitchThatFailsSendsNothing) {
    for (int32_t direction : {VEXO_DIRECTION_RTS, VEXO_DIRECTION_GPIOCHIP}) {
        SCOPED_TRACE(direction);
        vtest::log_clear();
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_drivers = Drivers();
            g_drivers.modem_lines = true;
            g_drivers.gpio_chip = true;
        }
        ASSERT_NE(open(direction, chip.path().c_str(), 1, 0), nullptr) << vtest::log_dump();
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_drivers.fail_after = 0;
        }
        Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x23);
        EXPECT_EQ(vexo_port_write(port_, cmd.data(), 14), -1);
        EXPECT_EQ(vexo_port_write(port_, cmd.data(), 14), -1);
        EXPECT_TRUE(bus.heard().empty()) << "nothing sent with the line not driven";
        vexo_stats s;
        s.size = sizeof s;
        ASSERT_EQ(vexo_port_stats(port_, &s), VEXO_STATS_OK);
        EXPECT_EQ(s.write_failures, 2u);
        EXPECT_EQ(s.bytes_out, 0u);
        size_t logged = 0;
        for (const vtest::LogLine &l : vtest::log_lines()) {
            logged += l.tag == CORE && l.text.find("to transmit") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(logged, 1u) << vtest::log_dump();
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_drivers.fail_after = -1;
        }
        EXPECT_EQ(vexo_port_write(port_, cmd.data(), 14), 14);
        ASSERT_TRUE(bus.wait_heard(14));
        bus.clear_heard();
        vexo_port_close(port_);
        port_ = nullptr;
    }
}

// The sysfs pin through the options is the pin of serial_open: the same
// file, the same levels.
TEST_F(DirectionTest, SysfsThroughTheOptionsIsTheSerialOpenPin) {
    vtest::PinFile pin;
    ASSERT_NE(open(VEXO_DIRECTION_SYSFS, pin.path().c_str(), 0, 1), nullptr);
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x24);
    EXPECT_EQ(vexo_port_write(port_, cmd.data(), 14), 14);
    EXPECT_EQ(pin.levels(), "101");
}

// A caller built against an older, shorter options struct: the fields its
// size covers, the rest read as 0 (no direction control).
TEST_F(DirectionTest, ASmallerOptionsSizeReadsOnlyTheFieldsItCovers) {
    vexo_port_options o;
    memset(&o, 0xFF, sizeof o);
    o.baud = 115200;
    o.size = offsetof(vexo_port_options, direction);
    port_ = vexo_port_open_options(bus.device().c_str(), &o);
    ASSERT_NE(port_, nullptr) << vtest::log_dump();
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x25);
    EXPECT_EQ(vexo_port_write(port_, cmd.data(), 14), 14);
    vexo_port_close(port_);
    port_ = nullptr;
    o.size = 4;  // not even the rate
    EXPECT_EQ(vexo_port_open_options(bus.device().c_str(), &o), nullptr);
}

}  // namespace
