// What a caller observes before any open: no table, a busy bus, writes and
// transactions that fail and send nothing, a close that harms nothing, and
// a first open without a pin that drives none. This executable runs
// nothing before these checks; ctest runs each test in a process of its
// own, so each starts from the state at load (run together, the later ones
// start after an earlier close and still hold).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <set>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "support/descriptors.h"
#include "support/log_capture.h"
#include "support/pin_file.h"
#include "support/port_access.h"
#include "support/virtual_bus.h"

namespace {

using vtest::Bytes;

// Descriptor 0 is a regular file while this lives. The library's descriptors
// are -1 until the first open: one left at 0 (zeroed state taken for a
// descriptor) would have a pin write or a close write to this file or
// close it.
class ZeroAsFile {
public:
    ZeroAsFile() : saved_(dup(0)) {
        int fd = open(file_.path().c_str(), O_RDWR);
        if (fd >= 0) {
            dup2(fd, 0);
            close(fd);
        }
    }
    ~ZeroAsFile() {
        if (saved_ >= 0) {
            dup2(saved_, 0);
            close(saved_);
        } else {
            close(0);
        }
    }
    ZeroAsFile(const ZeroAsFile &) = delete;
    ZeroAsFile &operator=(const ZeroAsFile &) = delete;

    bool still_open() const { return fcntl(0, F_GETFD) != -1; }
    std::string written() const { return file_.levels(); }

private:
    vtest::PinFile file_;
    int saved_;
};

TEST(BeforeAnyOpen, NoTableIsInstalledAndTheBusReadsBusy) {
    cmd_entry *rows = reinterpret_cast<cmd_entry *>(0x1);
    int32_t count = -5;
    serial_get_cmd_table(&rows, &count);
    EXPECT_EQ(rows, nullptr) << "an empty table";
    EXPECT_EQ(count, 0);
    EXPECT_EQ(get_bus_status(), 1) << "no reader thread: the bus reads busy";
    EXPECT_EQ(vexo_port_bus_status(vexo_port_default()), 1);
    EXPECT_EQ(vexo_current_port(), nullptr) << "not on a reader thread";
}

TEST(BeforeAnyOpen, WritesAndTransactionsFailAndSendNothing) {
    vtest::log_clear();
    uint8_t byte = 0x55;
    EXPECT_EQ(serial_write(&byte, 1), -1) << "nothing to write to";
    EXPECT_EQ(serial_write(&byte, 0), -1) << "not even an empty write";
    EXPECT_EQ(vexo_port_write(vexo_port_default(), &byte, 1), -1);

    Bytes cmd = vtest::make_frame(0x55, 0xEF);
    uint8_t dst[14];
    memset(dst, 0xEE, sizeof dst);
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 500), -1);
    EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR,
                               "uart send: transaction objects not created"),
              1)
        << vtest::log_dump();

    // With the transaction objects, as a native caller brackets its port.
    ASSERT_EQ(uart_trx_create(), 0);
    vtest::log_clear();
    for (int32_t sync : {0, 1}) {
        SCOPED_TRACE(sync);
        EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, sync, 500), -1);
    }
    EXPECT_EQ(vexo_port_transact(vexo_port_default(), cmd.data(), 14, dst, 14, 0, 500), -1);
    EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR, "uart send: serial port not open"),
              3)
        << "one line per transaction\n"
        << vtest::log_dump();
    EXPECT_EQ(vtest::log_count("vexo_serial", 0, "read to"), 0) << "no reply wait";
    EXPECT_TRUE(vtest::log_with_prefix("serial_core", "send: ").empty()) << "no transmission";
    EXPECT_EQ(Bytes(dst, dst + 14), Bytes(14, 0xEE)) << "the reply buffer untouched";
    EXPECT_EQ(port_access::trx_state(), trx_state::idle);
    EXPECT_EQ(port_access::trx_buf(), nullptr);
    uart_trx_destroy();
}

TEST(BeforeAnyOpen, CloseIsHarmlessAndAnOpenWorksAfterIt) {
    ZeroAsFile zero;  // first: the bus's own descriptors stay off 0
    ASSERT_TRUE(zero.still_open());
    vtest::VirtualBus bus;
    ASSERT_TRUE(bus.ok());
    std::set<int> before = vtest::open_descriptors();
    vtest::log_clear();
    EXPECT_EQ(serial_close(), 0);
    EXPECT_EQ(
        vtest::log_count("serial_core", ANDROID_LOG_ERROR, "serial thread: pthread_join failed"), 1)
        << "no thread to join\n"
        << vtest::log_dump();
    EXPECT_EQ(vtest::open_descriptors(), before) << "nothing was closed, descriptor 0 included";
    EXPECT_EQ(zero.written(), "");
    EXPECT_EQ(get_bus_status(), 1);
    uint8_t byte = 0x42;
    EXPECT_EQ(serial_write(&byte, 1), -1) << "still no port";

    ASSERT_EQ(serial_open(bus.device().c_str(), nullptr, 0, 115200), 1) << vtest::log_dump();
    EXPECT_EQ(serial_write(&byte, 1), 1);
    ASSERT_TRUE(bus.wait_heard(1));
    EXPECT_EQ(bus.heard(), Bytes{0x42});
    EXPECT_EQ(serial_close(), 0);
    EXPECT_TRUE(zero.still_open());
}

// Without a pin path there is no pin to drive, whatever pin state the open
// finds: the load-time one first, then the one a close leaves.
TEST(BeforeAnyOpen, OpenWithoutAPinPathDrivesNoPin) {
    ZeroAsFile zero;  // first: the bus's own descriptors stay off 0
    ASSERT_TRUE(zero.still_open());
    vtest::VirtualBus bus;
    ASSERT_TRUE(bus.ok());
    const Bytes data = vtest::make_frame(0x55, 0xEF);
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        bus.clear_heard();
        vtest::log_clear();
        ASSERT_EQ(serial_open(bus.device().c_str(), nullptr, 1, 9600), 1) << vtest::log_dump();
        EXPECT_EQ(serial_write(data.data(), 14), 14) << "no pin to switch, nothing refused";
        ASSERT_TRUE(bus.wait_heard(14));
        EXPECT_EQ(bus.heard(), data);
        serial_close();
        EXPECT_TRUE(vtest::log_with_prefix("serial_core", "Rs485 gpio set").empty())
            << vtest::log_dump();
        EXPECT_EQ(zero.written(), "") << "no level written to descriptor 0";
        EXPECT_TRUE(zero.still_open()) << "close left descriptor 0 alone";
    }
}

}  // namespace
