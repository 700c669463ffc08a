// What only a real kernel shows: the library on a UART driver (PL011 at
// /dev/ttyAMA0) and a GPIO controller (PL061, gpiochip504), inside the
// arm64 virtual machine of scripts/vm.sh, with vexo-serial station
// answering on the host side of the UART. Skipped where there is no such
// UART.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/gpio.h>
#include <linux/serial.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "support/lock_holder.h"
#include "support/log_capture.h"
#include "support/port_access.h"
#include "support/virtual_bus.h"

namespace {

using vtest::Bytes;

const char *const UART = "/dev/ttyAMA0";
// The PL061's first line, as the kernel numbers it in sysfs.
const int GPIO = 504;
const std::string GPIO_VALUE = "/sys/class/gpio/gpio" + std::to_string(GPIO) + "/value";

bool write_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string read_file(const std::string &path) {
    char buf[16] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return s.substr(0, s.find('\n'));
}

Bytes command(uint8_t a, uint8_t b) {
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x10);
    cmd[1] = a;
    cmd[2] = b;
    return cmd;
}

// The library's port on the UART with the default table, as an app opens
// it; closed again after each test.
class VmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        struct stat st;
        if (stat(UART, &st) != 0) {
            return;
        }
        // The station on the host side may start after the machine: wait
        // for its first answer.
        int32_t count = 0;
        serial_set_cmd_table(get_default_cmd_table(&count), count);
        uart_trx_create();
        if (serial_open(UART, nullptr, 0, 115200) == 1) {
            Bytes probe = command(0x01, 0x01);
            uint8_t got[14];
            for (int i = 0; i < 40; i++) {
                if (uart_write_and_recv(probe.data(), 14, got, 14, 0, 250) == 1) {
                    break;
                }
            }
        }
        serial_close();
        uart_trx_destroy();
    }

    void SetUp() override {
        struct stat st;
        if (stat(UART, &st) != 0) {
            GTEST_SKIP() << "no " << UART << ": not in the virtual machine";
        }
        vtest::log_clear();
        int32_t count = 0;
        serial_set_cmd_table(get_default_cmd_table(&count), count);
        ASSERT_EQ(uart_trx_create(), 0);
    }
    void TearDown() override {
        serial_close();
        uart_trx_destroy();
    }

    // n exchanges with the station, each checked against its command.
    void exchanges(uint8_t run, int n) {
        for (int i = 0; i < n; i++) {
            Bytes cmd = command(run, static_cast<uint8_t>(i + 1));
            uint8_t got[14] = {0};
            ASSERT_EQ(uart_write_and_recv(cmd.data(), 14, got, 14, 0, 2000), 1)
                << "exchange " << i << "\n"
                << vtest::log_dump();
            ASSERT_EQ(Bytes(got, got + 14), vsim::reply_to(cmd)) << "exchange " << i;
        }
    }
};

// Exchanges over the UART, and the driver's error counters beside the
// library's own.
TEST_F(VmTest, ExchangesWithTheStationOverTheUart) {
    ASSERT_EQ(serial_open(UART, nullptr, 0, 115200), 1) << vtest::log_dump();
    ASSERT_NO_FATAL_FAILURE(exchanges(0x10, 200));
    vexo_stats s;
    s.size = sizeof s;
    ASSERT_EQ(serial_get_stats(&s), VEXO_STATS_OK);
    EXPECT_EQ(s.uart_counters, 1u) << "the PL011 keeps error counts";
    EXPECT_EQ(s.replies, 200u);
    EXPECT_EQ(s.uart_frame_errors + s.uart_overruns + s.uart_parity_errors, 0u);
}

// The direction pin on a real GPIO line: exported by the test, as the
// library leaves that to the system; at its receive level once open,
// after exchanges and after close, for either receive level.
TEST_F(VmTest, DirectionPinOnAGpioLineRestsAtItsReceiveLevel) {
    struct stat st;
    if (stat(GPIO_VALUE.c_str(), &st) != 0) {
        ASSERT_TRUE(write_file("/sys/class/gpio/export", std::to_string(GPIO)));
    }
    ASSERT_TRUE(write_file("/sys/class/gpio/gpio" + std::to_string(GPIO) + "/direction", "out"));
    for (int level : {1, 0}) {
        SCOPED_TRACE(level);
        std::string idle = std::to_string(level);
        ASSERT_TRUE(write_file(GPIO_VALUE, level == 0 ? "1" : "0")) << "start at the other level";
        ASSERT_EQ(serial_open(UART, GPIO_VALUE.c_str(), level, 115200), 1) << vtest::log_dump();
        EXPECT_EQ(read_file(GPIO_VALUE), idle) << "at its receive level once open";
        ASSERT_NO_FATAL_FAILURE(exchanges(static_cast<uint8_t>(0x20 + level), 20));
        EXPECT_EQ(read_file(GPIO_VALUE), idle) << "back at it after the exchanges";
        serial_close();
        EXPECT_EQ(read_file(GPIO_VALUE), idle) << "and after close";
        EXPECT_EQ(
            vtest::log_count("serial_core", ANDROID_LOG_ERROR, "Rs485 gpio set 0 failure") +
                vtest::log_count("serial_core", ANDROID_LOG_ERROR, "Rs485 gpio set 1 failure"),
            0);
    }
}

// Every rate the library accepts is applied (the driver reads it back) or
// refused with a line that names the rate: never reported open while the
// line runs at another.
TEST_F(VmTest, EveryAcceptedRateIsAppliedOrRefused) {
    int32_t rates[64];
    int32_t n = serial_baud_rates(rates, 64);
    int applied = 0;
    int refused = 0;
    for (int32_t i = 0; i < n; i++) {
        int32_t rate = rates[i];
        if (rate == 0) {
            continue;  // B0 hangs the line up; it is taken as asked
        }
        SCOPED_TRACE(rate);
        vtest::log_clear();
        if (serial_open(UART, nullptr, 0, rate) == 1) {
            struct termios tio;
            ASSERT_EQ(tcgetattr(port_access::serial_fd(), &tio), 0);
            EXPECT_EQ(static_cast<int32_t>(cfgetospeed(&tio)), serial_baud_to_speed(rate))
                << "reported open at a rate the line does not run at";
            applied++;
        } else {
            std::string line = std::string(UART) + ": baud " + std::to_string(rate) + " not taken";
            EXPECT_EQ(vtest::log_with_prefix("serial_core", line).size(), 1u) << vtest::log_dump();
            EXPECT_EQ(port_access::serial_fd(), -1);
            refused++;
        }
        serial_close();
    }
    printf("rates: %d applied, %d refused\n", applied, refused);
    EXPECT_GT(refused, 0) << "the PL011 cannot reach the highest rates";
    // The line still works at the usual rate afterwards.
    ASSERT_EQ(serial_open(UART, nullptr, 0, 115200), 1);
    ASSERT_NO_FATAL_FAILURE(exchanges(0x30, 5));
}

// One process at a time on the UART: the library's open takes a lock
// that another process sees, and refuses the device while another
// process holds it.
TEST_F(VmTest, TheUartIsExclusiveAcrossProcesses) {
    ASSERT_EQ(serial_open(UART, nullptr, 0, 115200), 1);
    EXPECT_FALSE(vtest::LockHolder::other_process_can_lock(UART))
        << "another process could take the device from the open port";
    ASSERT_NO_FATAL_FAILURE(exchanges(0x40, 5));
    serial_close();

    {
        vtest::LockHolder holder(UART);
        ASSERT_TRUE(holder.locked());
        EXPECT_EQ(serial_open(UART, nullptr, 0, 115200), 0);
        std::string line =
            std::string(UART) + " is in use by process " + std::to_string(holder.pid());
        EXPECT_EQ(vtest::log_with_prefix("serial_core", line).size(), 1u) << vtest::log_dump();
    }
    ASSERT_EQ(serial_open(UART, nullptr, 0, 115200), 1) << "free once the other has let go";
    ASSERT_NO_FATAL_FAILURE(exchanges(0x41, 5));
}

// --- direction control beyond the sysfs pin -------------------------------

const char *const CHIP = "/dev/gpiochip0";
// The chip's second line (the first is the sysfs test's).
const int CHIP_LINE = 1;

vexo_port *open_with(int32_t direction, int32_t level, int32_t baud = 115200) {
    vexo_port_options o;
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.baud = baud;
    o.direction = direction;
    o.pin = direction == VEXO_DIRECTION_GPIOCHIP ? CHIP : nullptr;
    o.line = CHIP_LINE;
    o.level = level;
    return vexo_port_open_options(UART, &o);
}

// n exchanges with the station on a port of vexo_port_open_options.
void port_exchanges(vexo_port *port, uint8_t run, int n) {
    for (int i = 0; i < n; i++) {
        Bytes cmd = command(run, static_cast<uint8_t>(i + 1));
        uint8_t got[14] = {0};
        ASSERT_EQ(vexo_port_transact(port, cmd.data(), 14, got, 14, 0, 2000), 1)
            << "exchange " << i << "\n"
            << vtest::log_dump();
        ASSERT_EQ(Bytes(got, got + 14), vsim::reply_to(cmd));
    }
}

// The driver's RS-485 configuration, read through a descriptor of our own.
struct serial_rs485 driver_rs485() {
    struct serial_rs485 conf;
    memset(&conf, 0, sizeof conf);
    int fd = open(UART, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, TIOCGRS485, &conf), 0);
    close(fd);
    return conf;
}

TEST_F(VmTest, Rs485ModeOfThePl011IsSetWhileOpenAndRestoredAfter) {
    struct serial_rs485 before = driver_rs485();
    ASSERT_EQ(before.flags & SER_RS485_ENABLED, 0u) << "the driver starts without it";
    for (int32_t level : {0, 1}) {
        SCOPED_TRACE(level);
        vexo_port *port = open_with(VEXO_DIRECTION_RS485, level);
        ASSERT_NE(port, nullptr) << vtest::log_dump();
        struct serial_rs485 open = driver_rs485();
        EXPECT_EQ(open.flags & SER_RS485_ENABLED, SER_RS485_ENABLED);
        EXPECT_EQ((open.flags & SER_RS485_RTS_ON_SEND) != 0, level == 0);
        EXPECT_EQ((open.flags & SER_RS485_RTS_AFTER_SEND) != 0, level == 1);
        ASSERT_NO_FATAL_FAILURE(port_exchanges(port, static_cast<uint8_t>(0x50 + level), 20));
        vexo_port_close(port);
        // Restored as found; the kernel clears the other flags of a mode
        // that is off.
        EXPECT_EQ(driver_rs485().flags & SER_RS485_ENABLED, 0u) << "restored at close";
    }
    // A rate the PL011 cannot reach fails the open after the mode was set:
    // restored as well.
    vtest::log_clear();
    EXPECT_EQ(open_with(VEXO_DIRECTION_RS485, 0, 4000000), nullptr);
    EXPECT_EQ(vtest::log_with_prefix("serial_core", std::string(UART) + ": baud 4000000").size(),
              1u)
        << vtest::log_dump();
    EXPECT_EQ(driver_rs485().flags & SER_RS485_ENABLED, 0u) << "restored after the failed open";
}

// The line's state as the chip reports it.
struct gpio_v2_line_info line_info() {
    struct gpio_v2_line_info info;
    memset(&info, 0, sizeof info);
    info.offset = CHIP_LINE;
    int fd = open(CHIP, O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, &info), 0);
    close(fd);
    return info;
}

// The line's direction and value as debugfs shows it ("out lo"), or "".
std::string debugfs_line() {
    FILE *f = fopen("/sys/kernel/debug/gpio", "re");
    if (f == nullptr) {
        return "";
    }
    char text[256];
    std::string found;
    std::string name = "gpio-" + std::to_string(GPIO + CHIP_LINE) + " ";
    while (fgets(text, sizeof text, f) != nullptr) {
        std::string l(text);
        if (l.find(name) != std::string::npos) {
            size_t at = l.find(") ");
            found = at != std::string::npos ? l.substr(at + 2, 6) : "";
        }
    }
    fclose(f);
    return found;
}

TEST_F(VmTest, GpioChipLineIsHeldAsAnOutputAtItsReceiveLevelWhileOpen) {
    for (int32_t level : {1, 0}) {
        SCOPED_TRACE(level);
        vexo_port *port = open_with(VEXO_DIRECTION_GPIOCHIP, level);
        ASSERT_NE(port, nullptr) << vtest::log_dump();
        struct gpio_v2_line_info info = line_info();
        EXPECT_NE(info.flags & GPIO_V2_LINE_FLAG_USED, 0u);
        EXPECT_NE(info.flags & GPIO_V2_LINE_FLAG_OUTPUT, 0u);
        EXPECT_STREQ(info.consumer, "vexo_serial");
        EXPECT_EQ(debugfs_line(), level == 1 ? "out hi" : "out lo");
        ASSERT_NO_FATAL_FAILURE(port_exchanges(port, static_cast<uint8_t>(0x60 + level), 20));
        EXPECT_EQ(debugfs_line(), level == 1 ? "out hi" : "out lo") << "back after exchanges";
        vexo_port_close(port);
        EXPECT_EQ(line_info().flags & GPIO_V2_LINE_FLAG_USED, 0u) << "released at close";
    }
    // A line that somebody else holds refuses the open.
    struct gpio_v2_line_request request;
    memset(&request, 0, sizeof request);
    request.offsets[0] = CHIP_LINE;
    request.num_lines = 1;
    strcpy(request.consumer, "someone else");
    request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    int chip = open(CHIP, O_RDWR | O_CLOEXEC);
    ASSERT_GE(chip, 0);
    ASSERT_EQ(ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request), 0);
    close(chip);
    vtest::log_clear();
    EXPECT_EQ(open_with(VEXO_DIRECTION_GPIOCHIP, 0), nullptr);
    EXPECT_EQ(
        vtest::log_count("serial_core", ANDROID_LOG_ERROR,
                         std::string(CHIP) + " line 1 not requested: Device or resource busy"),
        1)
        << vtest::log_dump();
    close(request.fd);
}

// --- the character format --------------------------------------------------

// The UART's termios, read through a descriptor of our own.
struct termios uart_termios() {
    struct termios t;
    memset(&t, 0, sizeof t);
    int fd = open(UART, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    return t;
}

// Every format the library takes, set on the PL011 (which has them all:
// 5 to 8 data bits, even, odd and stick parity, 1 or 2 stop bits) and read
// back as termios(3) spells it, with the input flags that drop a byte with
// a parity or framing error exactly when there is parity. The 8-bit ones
// carry exchanges (QEMU's PL011 passes bytes, not bit frames, so the
// station's 8N1 side still hears them). An 8N1 open afterwards inherits
// nothing of them.
TEST_F(VmTest, EveryFormatIsSetOnThePl011AndReadBack) {
    const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // NONE, EVEN, ODD, MARK, SPACE.
    const tcflag_t parities[] = {0, PARENB, PARENB | PARODD, PARENB | CMSPAR | PARODD,
                                 PARENB | CMSPAR};
    const char letters[] = "NEOMS";
    const tcflag_t format_bits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    uint8_t run = 0x80;
    for (int32_t bits = 5; bits <= 8; bits++) {
        for (int32_t parity = VEXO_PARITY_NONE; parity <= VEXO_PARITY_SPACE; parity++) {
            for (int32_t stop = 1; stop <= 2; stop++) {
                std::string name = std::to_string(bits) + letters[parity] + std::to_string(stop);
                SCOPED_TRACE(name);
                vexo_port_options o;
                memset(&o, 0, sizeof o);
                o.size = sizeof o;
                o.baud = 115200;
                o.data_bits = bits;
                o.parity = parity;
                o.stop_bits = stop;
                vtest::log_clear();
                vexo_port *port = vexo_port_open_options(UART, &o);
                ASSERT_NE(port, nullptr) << vtest::log_dump();
                struct termios t = uart_termios();
                EXPECT_EQ(t.c_cflag & format_bits,
                          sizes[bits - 5] | parities[parity] | (stop == 2 ? CSTOPB : 0));
                EXPECT_EQ(t.c_iflag & (INPCK | IGNPAR),
                          parity != VEXO_PARITY_NONE ? static_cast<tcflag_t>(INPCK | IGNPAR) : 0);
                if (bits == 8) {
                    ASSERT_NO_FATAL_FAILURE(port_exchanges(port, run++, 3));
                }
                vexo_port_close(port);
            }
        }
    }
    ASSERT_EQ(serial_open(UART, nullptr, 0, 115200), 1) << vtest::log_dump();
    struct termios t = uart_termios();
    EXPECT_EQ(t.c_cflag & format_bits, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_iflag & (INPCK | IGNPAR), 0u);
    ASSERT_NO_FATAL_FAILURE(exchanges(0x90, 5));
}

TEST_F(VmTest, RtsRestsAtItsReceiveLevelWhileOpen) {
    int other = open(UART, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    for (int32_t level : {1, 0}) {
        SCOPED_TRACE(level);
        vexo_port *port = open_with(VEXO_DIRECTION_RTS, level);
        ASSERT_NE(port, nullptr) << vtest::log_dump();
        int bits = 0;
        ASSERT_EQ(ioctl(other, TIOCMGET, &bits), 0);
        EXPECT_EQ((bits & TIOCM_RTS) != 0, level == 1) << "at idle";
        ASSERT_NO_FATAL_FAILURE(port_exchanges(port, static_cast<uint8_t>(0x70 + level), 20));
        ASSERT_EQ(ioctl(other, TIOCMGET, &bits), 0);
        EXPECT_EQ((bits & TIOCM_RTS) != 0, level == 1) << "back after the exchanges";
        vexo_port_close(port);
    }
    close(other);
}

}  // namespace
