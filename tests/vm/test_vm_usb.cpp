// The library on a USB serial adapter, inside the arm64 virtual machine of
// scripts/vm.sh: QEMU's usb-serial device on an xHCI controller, an FTDI
// chip to the kernel's ftdi_sio (/dev/ttyUSB0). Its other side is
// tests/vm/usb_host.py on the host, which answers every command as
// vexo-serial station does and, asked on the virtio serial port vexo.ctl,
// goes quiet, keeps the bus busy, or unplugs and replugs the adapter
// (QEMU's device_del and device_add) while a test waits. Skipped where
// there is no such port: not in the machine.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial_core/serial_internal.h"
#include "support/log_capture.h"
#include "support/virtual_bus.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vtest::Bytes;

const char *const USB = "/dev/ttyUSB0";
const char *const UART = "/dev/ttyAMA0";
const char *const CONTROL_NAME = "vexo.ctl";
// Bounds of the waits for the host and the kernel: generous, only so that
// nothing hangs.
const int HOST_ANSWER_MS = 10000;
const int DEVICE_MS = 10000;

bool is_char_device(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The /dev node of the virtio serial port named vexo.ctl, or "".
std::string control_port() {
    DIR *d = opendir("/sys/class/virtio-ports");
    if (d == nullptr) {
        return "";
    }
    std::string found;
    while (struct dirent *e = readdir(d)) {
        std::string entry = e->d_name;
        if (entry[0] == '.') {
            continue;
        }
        char name[64] = {};
        FILE *f = fopen(("/sys/class/virtio-ports/" + entry + "/name").c_str(), "re");
        if (f == nullptr) {
            continue;
        }
        bool named = fgets(name, sizeof name, f) != nullptr &&
                     std::string(name).substr(0, strlen(CONTROL_NAME) + 1) ==
                         std::string(CONTROL_NAME) + "\n";
        (void)fclose(f);
        if (named) {
            found = "/dev/" + entry;
        }
    }
    (void)closedir(d);
    return found;
}

// The line to the host's side of the adapter: one request, one answer
// line ("ok" or "error <why>"), each wait bounded.
std::mutex host_lock;
int host_fd = -1;

std::string ask_host(const std::string &what) {
    std::lock_guard<std::mutex> lock(host_lock);
    if (host_fd < 0) {
        return "error no line to the host";
    }
    auto until = steady_clock::now() + milliseconds(HOST_ANSWER_MS);
    auto left_ms = [&until] {
        auto left = std::chrono::duration_cast<milliseconds>(until - steady_clock::now());
        return static_cast<int>(left.count() > 0 ? left.count() : 0);
    };
    std::string request = what + "\n";
    size_t sent = 0;
    while (sent < request.size()) {
        struct pollfd pfd = {host_fd, POLLOUT, 0};
        if (poll(&pfd, 1, left_ms()) <= 0) {
            return "error the host took no request";
        }
        ssize_t n = write(host_fd, request.data() + sent, request.size() - sent);
        if (n <= 0) {
            return "error the host took no request";
        }
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char c = 0;
    while (c != '\n') {
        struct pollfd pfd = {host_fd, POLLIN, 0};
        if (poll(&pfd, 1, left_ms()) <= 0) {
            return "error no answer from the host";
        }
        if (read(host_fd, &c, 1) != 1) {
            return "error no answer from the host";
        }
        if (c != '\n') {
            answer += c;
        }
    }
    return answer;
}

// The ttyUSB nodes there are.
std::vector<std::string> usb_ttys() {
    std::vector<std::string> ttys;
    DIR *d = opendir("/dev");
    if (d == nullptr) {
        return ttys;
    }
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "ttyUSB", 6) == 0) {
            ttys.push_back(std::string("/dev/") + e->d_name);
        }
    }
    (void)closedir(d);
    return ttys;
}

// Waits until cond() holds, at most timeout_ms.
template <typename Cond>
bool wait_until(Cond cond, int timeout_ms) {
    auto until = steady_clock::now() + milliseconds(timeout_ms);
    while (!cond()) {
        if (steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

bool wait_no_adapter() {
    return wait_until([] { return usb_ttys().empty(); }, DEVICE_MS);
}
bool wait_adapter() {
    return wait_until([] { return !usb_ttys().empty(); }, DEVICE_MS);
}

// Unplugged and plugged in again with nothing open: the adapter is back as
// ttyUSB0, alone.
void replug_fresh() {
    EXPECT_EQ(ask_host("unplug"), "ok");
    EXPECT_TRUE(wait_no_adapter());
    EXPECT_EQ(ask_host("replug"), "ok");
    EXPECT_TRUE(wait_until([] { return is_char_device(USB); }, DEVICE_MS));
}

Bytes command(uint8_t a, uint8_t b) {
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x10);
    cmd[1] = a;
    cmd[2] = b;
    return cmd;
}

vexo_port *open_port(const char *path, int32_t baud, int32_t direction = VEXO_DIRECTION_NONE,
                     int32_t level = 0) {
    vexo_port_options o;
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.baud = baud;
    o.direction = direction;
    o.level = level;
    return vexo_port_open_options(path, &o);
}

// n exchanges, each reply checked against its command.
void exchanges(vexo_port *port, uint8_t run, int n) {
    for (int i = 0; i < n; i++) {
        Bytes cmd = command(run, static_cast<uint8_t>(i + 1));
        uint8_t got[14] = {0};
        ASSERT_EQ(vexo_port_transact(port, cmd.data(), 14, got, 14, 0, 2000), 1)
            << "exchange " << i << "\n"
            << vtest::log_dump();
        ASSERT_EQ(Bytes(got, got + 14), vsim::reply_to(cmd)) << "exchange " << i;
    }
}

vexo_stats stats_of(vexo_port *port) {
    vexo_stats s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    EXPECT_EQ(vexo_port_stats(port, &s), VEXO_STATS_OK);
    return s;
}

// The RTS bit as the driver reports it on a descriptor of the caller's.
bool rts_raised(int fd) {
    int bits = 0;
    EXPECT_EQ(ioctl(fd, TIOCMGET, &bits), 0) << strerror(errno);
    return (bits & TIOCM_RTS) != 0;
}

// The adapter, with its host side answering; every test leaves it so: its
// port closed, the adapter plugged in as ttyUSB0 and answering.
class VmUsbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string path = control_port();
        if (path.empty()) {
            return;
        }
        host_fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // The adapter is attached once the host's side connects, and
        // enumerated by the kernel a moment later.
        adapter_seen = wait_until([] { return is_char_device(USB); }, DEVICE_MS);
    }
    static void TearDownTestSuite() {
        if (host_fd >= 0) {
            close(host_fd);
            host_fd = -1;
        }
    }

    void SetUp() override {
        if (host_fd < 0) {
            GTEST_SKIP() << "no virtio serial port " << CONTROL_NAME
                         << ": not in the virtual machine";
        }
        ASSERT_TRUE(adapter_seen) << "the machine's USB adapter did not appear";
        ASSERT_EQ(ask_host("answer"), "ok");
        vtest::log_clear();
    }
    void TearDown() override {
        if (port != nullptr) {
            vexo_port_close(port);
            port = nullptr;
        }
        if (host_fd < 0 || !adapter_seen) {
            return;
        }
        EXPECT_EQ(ask_host("answer"), "ok");
        std::vector<std::string> ttys = usb_ttys();
        if (ttys.size() != 1 || ttys[0] != USB) {
            replug_fresh();
        }
    }

    static bool adapter_seen;
    vexo_port *port = nullptr;
};
bool VmUsbTest::adapter_seen = false;

// Exchanges through the USB driver at several rates: each rate applied
// (the driver reads it back) and every byte, frame and transaction
// counted exactly.
TEST_F(VmUsbTest, ExchangesAtSeveralRatesAreCountedExactly) {
    const int n = 40;
    for (int32_t rate : {9600, 57600, 115200, 460800, 921600}) {
        SCOPED_TRACE(rate);
        port = open_port(USB, rate);
        ASSERT_NE(port, nullptr) << vtest::log_dump();
        int other = open(USB, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(other, 0);
        struct termios tio;
        ASSERT_EQ(tcgetattr(other, &tio), 0);
        close(other);
        EXPECT_EQ(static_cast<int32_t>(cfgetospeed(&tio)), serial_baud_to_speed(rate))
            << "open at a rate the line does not run at";
        ASSERT_NO_FATAL_FAILURE(exchanges(port, static_cast<uint8_t>(rate % 251), n));
        vexo_stats s = stats_of(port);
        EXPECT_EQ(s.transactions, static_cast<uint64_t>(n));
        EXPECT_EQ(s.replies, static_cast<uint64_t>(n));
        EXPECT_EQ(s.timeouts, 0u);
        EXPECT_EQ(s.bytes_out, 14u * n);
        EXPECT_EQ(s.bytes_in, 14u * n);
        EXPECT_EQ(s.frames, static_cast<uint64_t>(n));
        EXPECT_EQ(s.reply_frames, static_cast<uint64_t>(n));
        EXPECT_EQ(s.commands, 0u);
        EXPECT_EQ(s.discarded, 0u);
        EXPECT_EQ(s.write_failures, 0u);
        EXPECT_EQ(s.hangups, 0u);
        EXPECT_EQ(s.uart_frame_errors + s.uart_overruns + s.uart_parity_errors, 0u);
        EXPECT_EQ(s.uart_counters, 1u) << "ftdi_sio keeps error counts (usbserial's icount)";
        vexo_port_close(port);
        port = nullptr;
    }
}

// --- what a hung-up or just-opened adapter does --------------------------

// A line that leaves B0 has RTS and DTR raised by the kernel: a port opened
// after an open at rate 0 still rests at its receive level, from the open
// until the first transmission and after it. On the USB adapter and on the
// UART.
TEST_F(VmUsbTest, RtsRestsAtItsReceiveLevelAfterAnOpenAtB0) {
    for (const char *device : {USB, UART}) {
        for (int32_t level : {0, 1}) {
            SCOPED_TRACE(std::string(device) + " level " + std::to_string(level));
            vexo_port *b0 = vexo_port_open(device, nullptr, 0, 0);
            ASSERT_NE(b0, nullptr) << "rate 0 is taken\n" << vtest::log_dump();
            vexo_port_close(b0);

            // A descriptor of the test's own to read RTS through, opened while
            // the line is still at B0: a non-blocking open of a tty that runs
            // at a rate raises DTR and RTS itself (tty_port_block_til_ready),
            // which would hide what the port's open does. (The library's
            // flock does not keep a plain open out.)
            int other = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(other, 0) << strerror(errno);
            port = open_port(device, 9600, VEXO_DIRECTION_RTS, level);
            ASSERT_NE(port, nullptr) << vtest::log_dump();
            EXPECT_EQ(rts_raised(other), level == 1) << "right after the open";
            std::this_thread::sleep_for(milliseconds(200));
            EXPECT_EQ(rts_raised(other), level == 1) << "200 ms after the open";
            ASSERT_NO_FATAL_FAILURE(exchanges(port, static_cast<uint8_t>(0x80 + level), 5));
            EXPECT_EQ(rts_raised(other), level == 1) << "after the exchanges";
            close(other);
            vexo_port_close(port);
            port = nullptr;
        }
    }
}

// The warnings and errors logged that name path.
std::vector<std::string> warnings_naming(const std::string &path) {
    std::vector<std::string> found;
    for (const vtest::LogLine &l : vtest::log_lines()) {
        if (l.priority >= ANDROID_LOG_WARN && l.text.find(path) != std::string::npos) {
            found.push_back(l.text);
        }
    }
    return found;
}

struct UnplugCase {
    const char *wait;  // what the sender waits for when the adapter goes
    const char *host;  // what the host's side does meanwhile
    int32_t sync;
    int unplug_after_ms;
};

// The adapter unplugged while a sender waits on it: the wait ends at once
// (not after the transaction's 8 s), the hang-up is counted and logged
// with the device's path. The unplug lands at a few moments of each wait.
TEST_F(VmUsbTest, UnplugEndsTheSendersWaitAtOnce) {
    const UnplugCase cases[] = {
        {"the reply", "quiet", 0, 100},
        {"the reply", "quiet", 0, 20},
        {"the reply", "quiet", 0, 450},
        // Another station's commands keep the bus busy.
        {"a free bus", "chatter", 0, 100},
        // Five attempts of 200 ms each, unanswered.
        {"the echo", "quiet", 1, 100},
    };
    for (const UnplugCase &c : cases) {
        SCOPED_TRACE(std::string("unplugged ") + std::to_string(c.unplug_after_ms) +
                     " ms into the wait for " + c.wait);
        vtest::log_clear();
        port = open_port(USB, 115200);
        ASSERT_NE(port, nullptr) << vtest::log_dump();
        ASSERT_NO_FATAL_FAILURE(exchanges(port, 0x90, 2));
        ASSERT_EQ(ask_host(c.host), "ok");
        if (strcmp(c.host, "chatter") == 0) {
            ASSERT_TRUE(wait_until([this] { return vexo_port_bus_status(port) == 1; }, 3000))
                << "the other station's commands are heard";
        }
        std::string unplugged;
        std::thread unplug([&c, &unplugged] {
            std::this_thread::sleep_for(milliseconds(c.unplug_after_ms));
            unplugged = ask_host("unplug");
        });
        Bytes cmd = command(0x91, 0x01);
        uint8_t got[14] = {0};
        auto t0 = steady_clock::now();
        int32_t r = vexo_port_transact(port, cmd.data(), 14, got, 14, c.sync, 8000);
        auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0);
        unplug.join();
        ASSERT_EQ(unplugged, "ok");
        printf("usb: unplugged %d ms into the wait for %s: %d after %lld ms\n", c.unplug_after_ms,
               c.wait, r, static_cast<long long>(took.count()));
        EXPECT_NE(r, 1);
        EXPECT_LT(took.count(), 4000) << "the wait ends with the device, not at its deadline";
        ASSERT_TRUE(wait_until([] { return !is_char_device(USB); }, DEVICE_MS));
        EXPECT_TRUE(wait_until([this] { return stats_of(port).hangups >= 1; }, 3000));
        EXPECT_EQ(stats_of(port).hangups, 1u);
        EXPECT_EQ(vtest::log_with_prefix("serial_core", "serial port hung up: ").size(), 1u)
            << vtest::log_dump();
        EXPECT_FALSE(warnings_naming(USB).empty()) << "the hang-up names the device\n"
                                                   << vtest::log_dump();
        vexo_port_close(port);
        port = nullptr;
        ASSERT_EQ(ask_host("answer"), "ok");
        ASSERT_EQ(ask_host("replug"), "ok");
        ASSERT_TRUE(wait_until([] { return is_char_device(USB); }, DEVICE_MS));
    }
}

// Unplugged and plugged in again while the port is still open: the adapter
// comes back under its name (a hung-up port holds no descriptor of the
// device gone), and closing and opening it again works.
TEST_F(VmUsbTest, ReplugWhileOpenKeepsTheName) {
    port = open_port(USB, 115200);
    ASSERT_NE(port, nullptr) << vtest::log_dump();
    ASSERT_NO_FATAL_FAILURE(exchanges(port, 0xA0, 3));
    ASSERT_EQ(ask_host("unplug"), "ok");
    ASSERT_TRUE(wait_no_adapter());
    ASSERT_TRUE(wait_until([this] { return stats_of(port).hangups >= 1; }, 3000))
        << vtest::log_dump();
    ASSERT_EQ(ask_host("replug"), "ok");
    ASSERT_TRUE(wait_adapter());
    std::vector<std::string> ttys = usb_ttys();
    EXPECT_EQ(ttys, std::vector<std::string>{USB}) << "back under its name";

    vexo_port_close(port);
    port = open_port(USB, 115200);
    ASSERT_NE(port, nullptr) << vtest::log_dump();
    ASSERT_NO_FATAL_FAILURE(exchanges(port, 0xA1, 5));
    EXPECT_EQ(stats_of(port).hangups, 0u);
}

}  // namespace
