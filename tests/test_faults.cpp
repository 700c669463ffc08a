// serial_open's clean-up when the line cannot be configured or the reader
// thread cannot be started, and writes and buffers that fail inside a
// transaction.

#include <set>
#include <string>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "support/descriptors.h"
#include "support/pin_file.h"
#include "support/serial_fixture.h"
#include "support/syscall_faults.h"

namespace {

using vtest::SerialTest;

struct FaultCase {
    const char *name;
    std::atomic<int> *fault;
    const char *message;
};

TEST_F(SerialTest, LateFailuresCloseThePinAndTheDeviceAndResetTheState) {
    const FaultCase cases[] = {
        {"tcsetattr", &vtest::fail_tcsetattr, "tcsetattr() failed"},
        {"pthread_create", &vtest::fail_pthread_create, "Can't create the uart read thread!"},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        vtest::PinFile pin;
        vtest::log_clear();
        std::set<int> before = vtest::open_descriptors();
        c.fault->store(1);
        EXPECT_EQ(open_port(pin.path().c_str(), 0), 0);
        c.fault->store(0);
        EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR, c.message), 1)
            << vtest::log_dump();
        EXPECT_EQ(vtest::log_count("serial_core", 0, "create read data thread success"), 0);
        EXPECT_EQ(serial_fd, -1);
        EXPECT_EQ(rs485_fd, -1);
        EXPECT_EQ(rs485_level, 0);
        EXPECT_EQ(get_bus_status(), 1);
        EXPECT_EQ(thread_running.load(), 0);
        EXPECT_EQ(vtest::open_descriptors(), before) << "device and pin file closed again";
        EXPECT_EQ(pin.levels(), "0");

        // A close after the failed open finds no thread, and a real open works.
        vtest::log_clear();
        serial_close();
        EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR,
                                   "serial thread: pthread_join failed"),
                  1);
        EXPECT_EQ(open_port(), 1);
        serial_close();
    }
}

// A wait that keeps failing for another reason than a signal is logged
// once for the whole streak, not once per retry, and the loop goes on.
TEST_F(SerialTest, WaitThatKeepsFailingIsLoggedOnceAndTheLoopGoesOn) {
    cmd_entry rows[] = {{0x55, 0xEF, 14, vtest::recorder_handler}};
    serial_set_cmd_table(rows, 1);
    ASSERT_EQ(open_port(), 1);
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    vtest::log_clear();
    vtest::fail_polls_on(serial_fd, 20);
    // The reader may sit in a wait that began before the failures were
    // armed: a stray byte ends it, and the next waits fail.
    bus.inject({0x00});
    ASSERT_TRUE(vtest::log_wait_for("serial_core", ANDROID_LOG_ERROR, "select error!"))
        << vtest::log_dump();
    bus.inject(vtest::make_frame(0x55, 0xEF));
    ASSERT_TRUE(vtest::recorder_wait(1, 5000)) << "the reader still runs";
    EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR, "select error!"), 1)
        << vtest::log_dump();
    vtest::fail_polls_on(-1, 0);
    serial_close();
    serial_set_cmd_table(nullptr, 0);
}

}  // namespace

// --- transmissions and buffers that fail inside a transaction ----------

using vtest::BusTest;
using vtest::Bytes;

TEST_F(BusTest, FailedTransmissionEndsTheTransactionWithoutAReplyWait) {
    open_bus();
    station.answer_after(0);
    Bytes cmd = vtest::make_frame(0x55, 0xEF);
    for (int32_t sync : {0, 1}) {
        SCOPED_TRACE(sync);
        vtest::log_clear();
        vtest::fail_writes_on(serial_fd, 0);
        uint8_t dst[14];
        EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, sync, 1000), -1);
        vtest::fail_writes_on(-1, 0);
        EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR, "serial send data err!"), 1);
        EXPECT_EQ(vtest::log_count("vexo_serial", 0, "read to"), 0);
        EXPECT_EQ(trx_state, TRX_IDLE);
        EXPECT_EQ(trx_buf, nullptr);
    }
    EXPECT_TRUE(bus.heard().empty());
}

TEST_F(BusTest, EchoVerifiedWriteWhoseThirdWriteFails) {
    open_bus();
    station.stay_silent();
    Bytes cmd = vtest::make_frame(0x55, 0xEF);
    vtest::fail_writes_on(serial_fd, 2);
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, nullptr, 0, 1, 1000), -1);
    vtest::fail_writes_on(-1, 0);
    EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR, "write syn to!"), 2);
    EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR, "serial send data err!"), 1);
    ASSERT_TRUE(bus.wait_heard(28));
    EXPECT_EQ(bus.heard().size(), 28u) << "two attempts went out, no fourth was made";
}

TEST_F(BusTest, BufferThatCannotBeHadSendsNothing) {
    open_bus();
    station.answer_after(0);
    Bytes cmd = vtest::make_frame(0x55, 0xEF);
    for (int32_t sync : {0, 1}) {
        SCOPED_TRACE(sync);
        vtest::log_clear();
        uint8_t dst[14];
        vtest::fail_next_calloc_on_this_thread();
        EXPECT_EQ(
            uart_write_and_recv(cmd.data(), 14, sync ? nullptr : dst, sync ? 0 : 14, sync, 500),
            -1);
        EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR, "trx buffer alloc failed"), 1);
        EXPECT_EQ(trx_state, TRX_IDLE);
        EXPECT_EQ(trx_buf, nullptr);
    }
    EXPECT_TRUE(bus.heard().empty());
    uint8_t dst[14];
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 1000), 1) << "the next one works";
}
