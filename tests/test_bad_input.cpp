// Bad input through the C API: each gets a clear result, and the library
// keeps working afterwards.
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "support/descriptors.h"
#include "support/pin_file.h"
#include "support/port_access.h"
#include "support/serial_fixture.h"

namespace {

using vtest::BusTest;
using vtest::Bytes;

// Arrays of any size get the result their transmission earns: written whole
// with nobody answering, the reply wait's 0. A line that takes no byte for
// a while (the tty's output suspended, resumed after a pause that lands
// before, during or well into the write) is waited for: the bytes still go
// out whole, in order. Either way the transaction ends clean and the next
// one works.
TEST_F(BusTest, ArraysOfAnySizeGetAClearResult) {
    struct Case {
        size_t len;
        // < 0: the line is not suspended; else resumed after this pause.
        int resume_after_ms;
    } cases[] = {
        {0, -1}, {1, -1},   {2048, -1},  {0, 0},
        {1, 30}, {2048, 5}, {65536, 80}, {size_t{1} << 20, 40},
    };
    open_bus();
    station.answer_after(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.len) + " bytes, resumed after " +
                     std::to_string(c.resume_after_ms) + " ms");
        vtest::log_clear();
        bus.clear_heard();
        Bytes junk(c.len, 0x00);  // no frame: nobody answers
        uint8_t dst[14];
        std::thread resume;
        if (c.resume_after_ms >= 0) {
            ASSERT_EQ(tcflow(bus.slave_fd(), TCOOFF), 0);
            resume = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.resume_after_ms));
                EXPECT_EQ(tcflow(bus.slave_fd(), TCOON), 0);
            });
        }
        int32_t got = uart_write_and_recv(junk.data(), static_cast<int32_t>(c.len), dst, 14, 0, 50);
        if (resume.joinable()) {
            resume.join();
        }
        EXPECT_EQ(got, 0);
        EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR, "serial send data err!"), 0)
            << vtest::log_dump();
        EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR, "read to"), 1)
            << "a reply wait after the whole write";
        EXPECT_EQ(port_access::trx_state(), trx_state::idle);
        EXPECT_EQ(port_access::trx_buf(), nullptr);
        ASSERT_TRUE(bus.wait_heard(c.len));
        EXPECT_EQ(bus.heard(), junk);
        ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    }
    bus.clear_heard();
    Bytes cmd = vtest::make_frame(0x55, 0xEF);
    uint8_t dst[14];
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 1000), 1) << "still working";
    EXPECT_EQ(bus.heard(), cmd);
}

TEST_F(BusTest, ReplySizesAndTimeoutsAtTheirLimits) {
    open_bus();
    station.answer_after(0);
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x33);
    Bytes want = vtest::reply_to(cmd);

    // A reply buffer far larger than any frame: the frame, then zeros; the
    // reply goes straight into it, with nothing allocated for its size.
    const int32_t big = 8 << 20;
    uint8_t *dst = static_cast<uint8_t *>(malloc(static_cast<size_t>(big)));
    memset(dst, 0xEE, static_cast<size_t>(big));
    // Waits that end with the reply are bounded generously: the test is
    // about sizes, and a loaded machine (qemu, sanitizers) is slow.
    ASSERT_EQ(uart_write_and_recv(cmd.data(), 14, dst, big, 0, 5000), 1);
    EXPECT_EQ(Bytes(dst, dst + 14), want);
    EXPECT_EQ(dst[14], 0);
    EXPECT_EQ(dst[big - 1], 0);
    free(dst);

    uint8_t small[14];
    for (int32_t size : {0, -1, INT32_MIN}) {
        EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, small, size, 0, 5000), 1)
            << "size " << size << ": the reply goes to the host up-call";
    }
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, small, 14, 0, INT32_MAX), 1);
    EXPECT_EQ(Bytes(small, small + 14), want);
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, small, 14, 1, INT32_MAX), -2)
        << "no echo on this line: five attempts, then the write fails";
    EXPECT_TRUE(vtest::wait_bus_status(0, 10000));
    // A reply heard during the transmission would still count, so the
    // station answers well after the no-wait deadline.
    station.answer_after(1000);
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, small, 14, 0, INT32_MIN), 0);
}

TEST_F(BusTest, NullDataIsAFailedWriteNotACrash) {
    open_bus();
    EXPECT_EQ(serial_write(nullptr, 14), -1);
    EXPECT_EQ(uart_write_and_recv(nullptr, 14, nullptr, 0, 0, 100), -1);
    EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR, "serial send data err!"), 1);
}

using vtest::SerialTest;

TEST_F(SerialTest, PathsThatAreNoTty) {
    vtest::PinFile regular;
    char dir_template[] = "/tmp/vexo_dir_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    // reason: the line that says why, beside the message ("" for none).
    struct Case {
        const char *path;
        const char *pin;
        const char *message;
        std::string reason;
    } cases[] = {
        {nullptr, nullptr, "Cannot open port", ""},
        {"", nullptr, "Cannot open port", "open : No such file or directory"},
        {dir_template, nullptr, "Cannot open port", "open " + dir + ": Is a directory"},
        {regular.path().c_str(), nullptr, "tcgetattr() failed", ""},
        {bus.device().c_str(), dir_template, "Cannot open rs485 control pin",
         "open " + dir + ": Is a directory"},
        {bus.device().c_str(), "", "Cannot open rs485 control pin",
         "open : No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
        vtest::log_clear();
        std::set<int> before = vtest::open_descriptors();
        EXPECT_EQ(serial_open(c.path, c.pin, 0, 115200), 0);
        EXPECT_EQ(vtest::open_descriptors(), before) << "this open left nothing open";
        EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR, c.message), 1)
            << vtest::log_dump();
        if (!c.reason.empty()) {
            EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR, c.reason), 1)
                << vtest::log_dump();
        }
        EXPECT_EQ(port_access::serial_fd(), -1) << "no port";
    }
    rmdir(dir_template);
    EXPECT_EQ(open_port(), 1) << "a good open after all that";
}

TEST_F(SerialTest, NullTableWithACountIsEmpty) {
    serial_set_cmd_table(nullptr, 5);
    ASSERT_EQ(open_port(), 1);
    bus.inject(vtest::make_frame(0x55, 0xEF));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(port_access::thread_running(), 1) << "the reader discarded the bytes and goes on";
    std::vector<std::string> texts;
    for (const vtest::LogLine &l : vtest::log_lines()) {
        texts.push_back(l.text);
    }
    const std::vector<std::string> open_lines = {
        "Opening serial port " + bus.device(),
        "open() fd = " + std::to_string(port_access::serial_fd()), "Configuring serial port",
        "create read data thread success"};
    EXPECT_EQ(texts, open_lines) << "nothing but the open's own lines";
}

}  // namespace
