// serial_open's clean-up when the line cannot be configured or the reader
// thread cannot be started, a reader whose wait keeps failing, and writes
// and buffers that fail inside a transaction.

#include <termios.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "support/descriptors.h"
#include "support/pin_file.h"
#include "support/port_access.h"
#include "support/serial_fixture.h"
#include "support/syscall_faults.h"

namespace {

using vtest::BusTest;
using vtest::Bytes;
using vtest::SerialTest;

// --- open failures after the device and the pin file are open ------------

struct LateFailure {
    const char *name;
    std::atomic<int> *fault;
    // The error line; null: the line of a rate that did not take, which
    // names the path, the rate asked and the rate the line kept.
    const char *message;
};

void PrintTo(const LateFailure &c, std::ostream *os) {
    *os << c.name;
}

const LateFailure LATE_FAILURES[] = {
    {"tcsetattr", &vtest::fail_tcsetattr, "tcsetattr() failed"},
    {"rate_not_taken", &vtest::tcsetattr_keeps_speed, nullptr},
    {"pthread_create", &vtest::fail_pthread_create, "Can't create the uart read thread!"},
};

class LateOpenFailure : public SerialTest, public ::testing::WithParamInterface<LateFailure> {
protected:
    void TearDown() override {
        vtest::clear_faults();
        SerialTest::TearDown();
    }
};

TEST_P(LateOpenFailure, ClosesThePinAndTheDeviceAndResetsTheState) {
    const LateFailure &c = GetParam();
    vtest::PinFile pin;
    struct termios line;
    ASSERT_EQ(tcgetattr(bus.slave_fd(), &line), 0);
    int32_t kept = serial_speed_to_baud(static_cast<int32_t>(cfgetospeed(&line)));
    ASSERT_NE(kept, 115200) << "the open asks for another rate than the line has";
    std::string message = c.message != nullptr ? c.message
                                               : bus.device() + ": baud 115200 not taken: the " +
                                                     "port runs at " + std::to_string(kept);
    std::set<int> before = vtest::open_descriptors();
    c.fault->store(1);
    // Receive level 1, so that the reset to 0 shows.
    EXPECT_EQ(open_port(pin.path().c_str(), 1), 0);
    c.fault->store(0);
    EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR, message), 1) << vtest::log_dump();
    EXPECT_EQ(vtest::log_count("serial_core", 0, "create read data thread success"), 0);
    EXPECT_EQ(port_access::serial_fd(), -1);
    EXPECT_EQ(port_access::rs485_fd(), -1);
    EXPECT_EQ(port_access::rs485_level(), 0);
    EXPECT_EQ(get_bus_status(), 1);
    EXPECT_EQ(port_access::thread_running(), 0);
    EXPECT_EQ(vtest::open_descriptors(), before) << "device and pin file closed again";
    EXPECT_EQ(pin.levels(), "1") << "the pin was put at its receive level, and left there";

    // A close after the failed open finds no thread, and a real open works.
    vtest::log_clear();
    serial_close();
    EXPECT_EQ(
        vtest::log_count("serial_core", ANDROID_LOG_ERROR, "serial thread: pthread_join failed"), 1)
        << vtest::log_dump();
    ASSERT_EQ(open_port(), 1);
    uint8_t byte = 0x42;
    EXPECT_EQ(serial_write(&byte, 1), 1);
    ASSERT_TRUE(bus.wait_heard(1));
    EXPECT_EQ(bus.heard(), Bytes{0x42});
}

INSTANTIATE_TEST_SUITE_P(Faults, LateOpenFailure, ::testing::ValuesIn(LATE_FAILURES),
                         [](const ::testing::TestParamInfo<LateFailure> &param_info) {
                             return std::string(param_info.param.name);
                         });

// --- a reader whose wait keeps failing -------------------------------------

class FaultTest : public SerialTest {
protected:
    void TearDown() override {
        vtest::clear_faults();
        SerialTest::TearDown();
    }
};

// A wait that keeps failing for another reason than a signal is logged
// once for the whole streak, not once per retry, and the loop goes on.
TEST_F(FaultTest, WaitThatKeepsFailingIsLoggedOnceAndTheLoopGoesOn) {
    cmd_entry rows[] = {{0x55, 0xEF, 14, vtest::recorder_handler}};
    serial_set_cmd_table(rows, 1);
    ASSERT_EQ(open_port(), 1);
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    vtest::log_clear();
    // The reader waits on a descriptor of its own, a duplicate of the port's.
    vtest::fail_polls_on(port_access::core().session->fd, 20);
    // The reader may sit in a wait that began before the failures were
    // armed: a stray byte ends it, and the next waits fail.
    bus.inject({0x00});
    ASSERT_TRUE(vtest::log_wait_for("serial_core", ANDROID_LOG_ERROR, "select error!"))
        << vtest::log_dump();
    Bytes frame = vtest::make_frame(0x55, 0xEF);
    bus.inject(frame);
    ASSERT_TRUE(vtest::recorder_wait(1, 5000)) << "the reader still runs";
    EXPECT_EQ(vtest::recorded_frames()[0].frame, frame);
    EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR, "select error!"), 1)
        << vtest::log_dump();
    // Before rows goes out of scope.
    serial_close();
    serial_set_cmd_table(nullptr, 0);
}

// --- transmissions and buffers that fail inside a transaction ----------

// What fails: a write on the port once `write_passes` writes have gone
// through, or the next buffer the sending thread asks for.
enum class Fault { Write, Buffer };

struct TransactionFault {
    const char *name;
    Fault fault;
    int write_passes;
    int32_t sync;
    bool with_dst;
    // false: the station stays silent, so every echo-verified attempt
    // times out.
    bool station_answers;
    // The error lines logged, each with how often.
    std::vector<std::pair<std::string, int>> errors;
    // Attempts that went out whole before the failure.
    size_t attempts_heard;
};

void PrintTo(const TransactionFault &c, std::ostream *os) {
    *os << c.name;
}

const char *const SEND_ERR = "serial send data err!";
const char *const ALLOC_ERR = "trx buffer alloc failed";

const TransactionFault TRANSACTION_FAULTS[] = {
    {"PlainWriteFails", Fault::Write, 0, 0, true, true, {{SEND_ERR, 1}}, 0},
    {"EchoVerifiedWriteFails", Fault::Write, 0, 1, true, true, {{SEND_ERR, 1}}, 0},
    {"ThirdEchoVerifiedAttemptFails",
     Fault::Write,
     2,
     1,
     false,
     false,
     {{"write syn to!", 2}, {SEND_ERR, 1}},
     2},
    {"ReplyBufferCannotBeHad", Fault::Buffer, 0, 0, true, true, {{ALLOC_ERR, 1}}, 0},
    {"EchoBufferCannotBeHad", Fault::Buffer, 0, 1, false, true, {{ALLOC_ERR, 1}}, 0},
};

class TransactionFaultTest : public BusTest,
                             public ::testing::WithParamInterface<TransactionFault> {
protected:
    void TearDown() override {
        vtest::clear_faults();
        BusTest::TearDown();
    }
};

// The transaction ends with -1 at once: no reply wait, no buffer left
// behind, nothing sent beyond the attempts that went out, and the next
// transaction works.
TEST_P(TransactionFaultTest, EndsTheTransactionWithoutAReplyWait) {
    const TransactionFault &c = GetParam();
    open_bus();
    if (c.station_answers) {
        station.answer_after(0);
    } else {
        station.stay_silent();
    }
    Bytes cmd = vtest::make_frame(0x55, 0xEF);
    uint8_t dst[14];
    memset(dst, 0xEE, sizeof dst);
    vtest::log_clear();
    if (c.fault == Fault::Write) {
        vtest::fail_writes_on(port_access::serial_fd(), c.write_passes);
    } else {
        vtest::fail_next_calloc_on_this_thread();
    }
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, c.with_dst ? dst : nullptr, c.with_dst ? 14 : 0,
                                  c.sync, 1000),
              -1);
    vtest::clear_faults();
    for (const auto &line : c.errors) {
        EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR, line.first), line.second)
            << line.first << "\n"
            << vtest::log_dump();
    }
    EXPECT_EQ(vtest::log_count("vexo_serial", 0, "read to"), 0);
    EXPECT_EQ(port_access::trx_state(), TRX_IDLE);
    EXPECT_EQ(port_access::trx_buf(), nullptr);
    EXPECT_EQ(Bytes(dst, dst + 14), Bytes(14, 0xEE)) << "the reply buffer untouched";

    // The next one works, and is the only thing on the line after the
    // attempts that went out.
    station.answer_after(0);
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 1000), 1) << vtest::log_dump();
    EXPECT_EQ(Bytes(dst, dst + 14), vtest::reply_to(cmd));
    Bytes expect_heard;
    for (size_t i = 0; i <= c.attempts_heard; i++) {
        expect_heard.insert(expect_heard.end(), cmd.begin(), cmd.end());
    }
    EXPECT_EQ(bus.heard(), expect_heard);
}

INSTANTIATE_TEST_SUITE_P(Faults, TransactionFaultTest, ::testing::ValuesIn(TRANSACTION_FAULTS),
                         [](const ::testing::TestParamInfo<TransactionFault> &param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
