// Senders against a bus that is busy, noisy, without echo, or closing: the
// bus-free wait ends, a late reply reaches nobody, a close releases every
// waiting sender at once, and bytes left in the tty from before an open
// reach no sender.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "support/port_access.h"
#include "support/serial_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vtest::BusTest;
using vtest::Bytes;

const char *const TAG = "vexo_serial";
const char *const STAYED_BUSY = "uart send: bus stayed busy, nothing sent";

Bytes command(uint8_t fill) {
    return vtest::make_frame(0x55, 0xEF, fill);
}

// Another master's command marks the bus busy; a noise byte every 300 ms
// keeps the idle rule from ever freeing it. The sender gives up after its
// timeout plus the idle second, without sending.
TEST_F(BusTest, NoisyBusyLineEndsTheBusFreeWaitWithoutSending) {
    open_bus();
    ASSERT_NO_FATAL_FAILURE(hold_bus_busy());
    bus.clear_heard();

    Bytes cmd = command(0x01);
    uint8_t dst[14] = {0};
    auto start = steady_clock::now();
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 500), 0);
    EXPECT_LT(steady_clock::now() - start, milliseconds(4000)) << "bounded, not endless";
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR, STAYED_BUSY), 1) << vtest::log_dump();
    EXPECT_EQ(vtest::log_count(TAG, 0, "read to"), 0);
    for (uint8_t b : bus.heard()) {
        EXPECT_EQ(b, 0x00) << "only the noise is on the line: nothing was sent";
    }
    EXPECT_EQ(port_access::trx_state(), trx_state::idle);
}

// The ordinary case: the bus frees while the sender waits (a reply to the
// other master), and the sender goes on with its own transaction.
TEST_F(BusTest, SenderStartsOnceTheBusFrees) {
    open_bus();
    station.answer_after(0);
    set_bus_status(1);
    station.send_after(200, vtest::make_frame(0xAB, 0xDF, 0x50));  // frees the bus
    Bytes cmd = command(0x02);
    uint8_t dst[14] = {0};
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 1000), 1) << vtest::log_dump();
    EXPECT_EQ(Bytes(dst, dst + 14), vtest::reply_to(cmd));
    EXPECT_EQ(vtest::log_count(TAG, 0, STAYED_BUSY), 0);
}

// On a line without echo (point-to-point RS-232, a transceiver that does
// not loop back) a reply that comes after the deadline must not be taken as
// the answer to the next command.
TEST_F(BusTest, LateReplyOnALineWithoutEchoReachesNobody) {
    bus.set_echo(false);
    open_bus();
    Bytes first = command(0x11);
    Bytes second = command(0x21);
    station.answer_after(150);  // the first reply comes while the second command waits
    uint8_t dst[14] = {0};
    EXPECT_EQ(uart_write_and_recv(first.data(), 14, dst, 14, 0, 50), 0);
    uint8_t next[14] = {0};
    EXPECT_EQ(uart_write_and_recv(second.data(), 14, next, 14, 0, 2000), 1);
    EXPECT_EQ(Bytes(next, next + 14), vtest::reply_to(second)) << "not the late reply to the first";
    EXPECT_EQ(station.commands_heard(), 2);
}

// A close releases a sender in every wait at once, whatever its timeout.
TEST_F(BusTest, CloseReleasesSendersWaitingForTheBusOrTheirReply) {
    struct Case {
        const char *name;
        int32_t busy;  // bus flag before sending (2: never freed by the idle rule)
        int32_t sync;
        int32_t want;
        const char *line;
    } cases[] = {
        {"waiting for the reply", 0, 0, 0, "uart send: port closed while waiting for the reply"},
        {"waiting for the echo", 0, 1, -2, "write syn to!"},
        {"waiting for the bus", 2, 0, -1, "uart send: serial port not open"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vtest::log_clear();
        open_bus();
        station.stay_silent();
        set_bus_status(c.busy);
        std::atomic<int32_t> result{99};
        std::thread sender([&] {
            Bytes cmd = command(0x31);
            uint8_t dst[14];
            result = uart_write_and_recv(cmd.data(), 14, dst, 14, c.sync, 8000);
        });
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(result.load(), 99) << "still waiting";
        auto start = steady_clock::now();
        serial_close();
        sender.join();
        EXPECT_LT(steady_clock::now() - start, milliseconds(3000)) << "not the 8 s timeout";
        EXPECT_EQ(result.load(), c.want);
        EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR, c.line), 1) << vtest::log_dump();
        EXPECT_EQ(vtest::log_count(TAG, 0, "read to"), 0);
        EXPECT_EQ(port_access::trx_state(), trx_state::idle);
        EXPECT_EQ(port_access::trx_buf(), nullptr);
    }
}

// A reply that reached the tty while the port was closed waits there for
// the next open: it is scanned before any sender may start, so it cannot
// pass for the answer to the first command after the open.
TEST_F(BusTest, BytesWaitingAtOpenReachNoSender) {
    station.answer_after(20);
    // Held open by the bus's own descriptor, the device keeps what the line
    // carries while the port is closed.
    ASSERT_GE(bus.slave_fd(), 0);
    // The race with the reader's first read is won or lost afresh each time.
    for (uint8_t round = 0; round < 10; round++) {
        SCOPED_TRACE(static_cast<int>(round));
        open_bus();
        serial_close();
        Bytes stale = vtest::reply_to(command(static_cast<uint8_t>(0x10 + round)));
        bus.inject(stale);
        std::this_thread::sleep_for(milliseconds(20));

        Bytes cmd = command(static_cast<uint8_t>(0x30 + round));
        ASSERT_EQ(open_port(), 1);
        uint8_t dst[14] = {0};
        EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 2000), 1);
        EXPECT_EQ(Bytes(dst, dst + 14), vtest::reply_to(cmd)) << "not the stale reply";
        serial_close();
    }
}

// --- calls from a frame handler -------------------------------------------

// A lifecycle call made by a frame handler on the reader thread; its
// result, or 99 for a call without one.
struct HandlerCall {
    const char *name;
    int32_t (*call)();
    const char *tag;
    const char *line;
    int32_t result;
};

void PrintTo(const HandlerCall &c, std::ostream *os) {
    *os << c.name;
}

cmd_entry g_other_rows[] = {{0x42, 0x24, 14, vtest::recorder_handler}};

const HandlerCall HANDLER_CALLS[] = {
    {"SerialOpen", [] { return serial_open("/dev/null", nullptr, 0, 115200); }, "serial_core",
     "serial_open refused on the read thread", 0},
    {"SerialClose", [] { return serial_close(); }, "serial_core",
     "serial_close refused on the read thread", -1},
    {"SerialSetCmdTable",
     [] {
         serial_set_cmd_table(g_other_rows, 1);
         return 99;
     },
     "serial_core", "serial_set_cmd_table refused on the read thread", 99},
    {"UartTrxDestroy",
     [] {
         uart_trx_destroy();
         return 99;
     },
     TAG, "uart_trx_destroy refused on the read thread", 99},
    {"UartTrxCreate", [] { return uart_trx_create(); }, TAG,
     "uart_trx_create refused on the read thread", -1},
};

// Set by the test, taken by the first frame the handler sees.
std::atomic<int32_t (*)()> g_handler_call{nullptr};
std::atomic<int32_t> g_handler_call_result{99};

int32_t reentering_handler(uint8_t *frame, int32_t len) {
    int32_t (*call)() = g_handler_call.exchange(nullptr);
    if (call != nullptr) {
        g_handler_call_result = call();
    }
    vexo_cmd_callback(frame, len);
    return vtest::recorder_handler(frame, len);
}

// Each port, table and set of transaction objects is the row's own.
class HandlerCallTest : public BusTest, public ::testing::WithParamInterface<HandlerCall> {
protected:
    void SetUp() override {
        BusTest::SetUp();
        g_handler_call = nullptr;
        g_handler_call_result = 99;
        serial_set_cmd_table(rows_, 2);
    }
    void TearDown() override {
        BusTest::TearDown();
        g_handler_call = nullptr;
    }
    cmd_entry rows_[2] = {{0x55, 0xEF, 14, reentering_handler},
                          {0xAA, 0xEF, 14, vexo_cmd_callback}};
};

// Each would wait for the reader itself or tear down what it holds: refused
// at once with a line, and the reader goes on.
TEST_P(HandlerCallTest, IsRefusedAndTheReaderGoesOn) {
    const HandlerCall &c = GetParam();
    open_bus();
    station.answer_after(0);
    g_handler_call = c.call;
    bus.inject(command(0x50));
    ASSERT_TRUE(vtest::recorder_wait(1));
    set_bus_status(0);  // the command heard marked it busy
    EXPECT_EQ(vtest::log_count(c.tag, ANDROID_LOG_ERROR, c.line), 1) << vtest::log_dump();
    EXPECT_EQ(g_handler_call_result.load(), c.result);
    // The port, the table and the transaction objects are as they were.
    cmd_entry *installed = nullptr;
    int32_t count = 0;
    serial_get_cmd_table(&installed, &count);
    EXPECT_EQ(installed, rows_);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(port_access::thread_running(), 1);
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x60);
    uint8_t dst[14];
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 2000), 1) << "still works";
    EXPECT_EQ(Bytes(dst, dst + 14), vtest::reply_to(cmd));
}

INSTANTIATE_TEST_SUITE_P(LifecycleCalls, HandlerCallTest, ::testing::ValuesIn(HANDLER_CALLS),
                         [](const ::testing::TestParamInfo<HandlerCall> &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(BusTest, WriteStepsOutsideATransactionAreRefused) {
    open_bus();
    Bytes cmd = command(0x70);
    EXPECT_EQ(uart_write_syn(cmd.data(), 14), -1);
    EXPECT_EQ(uart_write_no_syn(cmd.data(), 14), -1);
    EXPECT_EQ(
        vtest::log_count(TAG, ANDROID_LOG_ERROR, "uart_write_syn called outside a transaction"), 1);
    EXPECT_EQ(
        vtest::log_count(TAG, ANDROID_LOG_ERROR, "uart_write_no_syn called outside a transaction"),
        1);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(bus.heard().empty());
    EXPECT_EQ(port_access::trx_state(), trx_state::idle);
}

}  // namespace
