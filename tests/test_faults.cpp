// serial_open's clean-up when the line cannot be configured or the reader
// thread cannot be started, a reader whose wait keeps failing, writes and
// drains that are cut short, interrupted or fail (alone and inside a
// transaction), a direction pin that fails, and buffers that fail inside a
// transaction.

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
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
    // The line after it, after "<device>: " ("": none follows).
    std::string named;
};

void PrintTo(const LateFailure &c, std::ostream *os) {
    *os << c.name;
}

const LateFailure LATE_FAILURES[] = {
    {"tcsetattr", &vtest::fail_tcsetattr, "tcsetattr() failed",
     "line settings (raw, baud 115200) not taken: " + std::string(strerror(EIO))},
    {"rate_not_taken", &vtest::tcsetattr_keeps_speed, nullptr, ""},
    {"pthread_create", &vtest::fail_pthread_create, "Can't create the uart read thread!",
     "no read thread: " + std::string(strerror(EAGAIN))},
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
    ASSERT_TRUE(bus.line_settings(&line));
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
    if (!c.named.empty()) {
        std::vector<vtest::LogLine> lines = vtest::log_lines();
        size_t at = 0;
        while (at < lines.size() && lines[at].text != message) {
            at++;
        }
        ASSERT_LT(at + 1, lines.size()) << vtest::log_dump();
        EXPECT_EQ(lines[at + 1].priority, ANDROID_LOG_ERROR);
        EXPECT_EQ(lines[at + 1].text, bus.device() + ": " + c.named) << "right after it";
    }
    EXPECT_EQ(vtest::log_count("serial_core", 0, "create read data thread success"), 0);
    EXPECT_EQ(port_access::serial_fd(), -1);
    EXPECT_EQ(port_access::rs485_fd(), -1);
    EXPECT_FALSE(port_access::direction_held());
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

// The pin's state cannot be had once its value file is open: the open
// fails with the reason, the file and the device are closed again, nothing
// of a direction control is held, and the next open works.
TEST_F(FaultTest, PinStateThatCannotBeHadFailsTheOpenAndClosesThePin) {
    vtest::PinFile pin;
    std::set<int> before = vtest::open_descriptors();
    vtest::fail_next_calloc_on_this_thread();
    EXPECT_EQ(open_port(pin.path().c_str(), 1), 0);
    vtest::clear_faults();
    EXPECT_EQ(
        vtest::log_count("serial_core", ANDROID_LOG_ERROR,
                         bus.device() + ": direction control not opened: " + strerror(ENOMEM)),
        1)
        << vtest::log_dump();
    EXPECT_EQ(port_access::serial_fd(), -1);
    EXPECT_EQ(port_access::rs485_fd(), -1);
    EXPECT_FALSE(port_access::direction_held());
    EXPECT_EQ(port_access::thread_running(), 0);
    EXPECT_EQ(vtest::open_descriptors(), before) << "device and pin file closed again";
    EXPECT_EQ(pin.levels(), "") << "the pin was never driven";

    ASSERT_EQ(open_port(pin.path().c_str(), 1), 1) << vtest::log_dump();
    uint8_t byte = 0x42;
    EXPECT_EQ(serial_write(&byte, 1), 1);
    ASSERT_TRUE(bus.wait_heard(1));
    EXPECT_EQ(pin.levels(), "101");
}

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
    EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR,
                               bus.device() + ": waiting for bytes failed: " + strerror(ENOMEM) +
                                   " (logged once until a wait succeeds)"),
              1)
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
    // A line that names the device, after "<device>: " ("": none looked for).
    std::string named;
};

void PrintTo(const TransactionFault &c, std::ostream *os) {
    *os << c.name;
}

const char *const SEND_ERR = "serial send data err!";
const char *const ALLOC_ERR = "trx buffer alloc failed";

const TransactionFault TRANSACTION_FAULTS[] = {
    {"PlainWriteFails",
     Fault::Write,
     0,
     0,
     true,
     true,
     {{SEND_ERR, 1}},
     0,
     "0 of 14 bytes of 55101112... sent"},
    {"EchoVerifiedWriteFails",
     Fault::Write,
     0,
     1,
     true,
     true,
     {{SEND_ERR, 1}},
     0,
     "echo-verified write of 14 bytes of 55101112... failed; nothing more sent"},
    {"ThirdEchoVerifiedAttemptFails",
     Fault::Write,
     2,
     1,
     false,
     false,
     {{"write syn to!", 2}, {SEND_ERR, 1}},
     2,
     "echo-verified write of 14 bytes of 55101112... failed; nothing more sent"},
    {"EchoBufferCannotBeHad",
     Fault::Buffer,
     0,
     1,
     false,
     true,
     {{ALLOC_ERR, 1}},
     0,
     "echo-verified write of 14 bytes of 55101112... failed; nothing more sent"},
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
    if (!c.named.empty()) {
        EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR, bus.device() + ": " + c.named),
                  1)
            << vtest::log_dump();
    }
    EXPECT_EQ(vtest::log_count("vexo_serial", 0, "read to"), 0);
    EXPECT_EQ(port_access::trx_state(), trx_state::idle);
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

// The reply goes straight into the caller's dst: a plain transaction with
// dst asks for no memory, so one whose next allocation would fail still
// gets its reply, with zeros past a frame shorter than dst.
TEST_F(BusTest, AReplyIntoDstNeedsNoMemory) {
    open_bus();
    station.answer_after(0);
    Bytes cmd = vtest::make_frame(0x55, 0xEF);
    uint8_t dst[20];
    memset(dst, 0xEE, sizeof dst);
    vtest::log_clear();
    vtest::fail_next_calloc_on_this_thread();
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 20, 0, 1000), 1) << vtest::log_dump();
    vtest::clear_faults();
    EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR, ALLOC_ERR), 0)
        << vtest::log_dump();
    Bytes want = vtest::reply_to(cmd);
    want.resize(20, 0);
    EXPECT_EQ(Bytes(dst, dst + 20), want);
    EXPECT_EQ(port_access::trx_state(), trx_state::idle);
    EXPECT_EQ(port_access::trx_buf(), nullptr);
}

// --- a reply for a native reply callback that cannot be copied ----------

// The reader's copy of a reply for the port's reply callback cannot be had:
// the callback gets it at once, under the locks, and both lines say so,
// the second with the device and the frame's length.
int32_t reply_without_memory(uint8_t *frame, int32_t len) {
    vtest::fail_next_calloc_on_this_thread();
    return vexo_handle_reply(frame, len);
}

struct RepliesSeen {
    std::atomic<int> count{0};
    std::atomic<int32_t> len{0};
};

void count_reply(vexo_port * /*port*/, const uint8_t * /*frame*/, int32_t len, void *context) {
    RepliesSeen *seen = static_cast<RepliesSeen *>(context);
    seen->len = len;
    seen->count++;
}

TEST_F(BusTest, AReplyCopyThatCannotBeHadIsDeliveredAndNamed) {
    cmd_entry rows[] = {{0x55, 0xEF, 14, vexo_handle_command},
                        {0xAA, 0xEF, 14, reply_without_memory}};
    serial_set_cmd_table(rows, 2);
    open_bus();
    station.answer_after(0);
    RepliesSeen seen;
    ASSERT_EQ(vexo_port_set_reply_callback(vexo_port_default(), count_reply, &seen), 0);
    // The frame lines would take the failing allocation first.
    vexo_set_log_priority(ANDROID_LOG_WARN);
    vtest::log_clear();
    Bytes cmd = vtest::make_frame(0x55, 0xEF);
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, nullptr, 0, 0, 2000), 1) << vtest::log_dump();
    vexo_set_log_priority(0);
    vtest::clear_faults();
    EXPECT_EQ(seen.count.load(), 1);
    EXPECT_EQ(seen.len.load(), 14);
    EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR,
                               "reply copy alloc failed: delivered under the locks"),
              1)
        << vtest::log_dump();
    EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR,
                               bus.device() +
                                   ": no memory for a copy of a 14-byte reply: its callback runs "
                                   "on the read thread with the port's locks held"),
              1)
        << vtest::log_dump();
    vexo_port_set_reply_callback(vexo_port_default(), nullptr, nullptr);
    serial_close();
    serial_set_cmd_table(nullptr, 0);
}

// --- a transmission written whole, drained, then the line released -------

using vtest::CallStep;

Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return b;
}

std::string joined(const std::vector<std::string> &words) {
    std::string out;
    for (const std::string &w : words) {
        out += (out.empty() ? "" : ", ") + w;
    }
    return out;
}

// What the write() and tcdrain() calls on the port do, and what the
// transmission of 14 bytes must then look like.
struct TransmitScript {
    const char *name;
    std::vector<CallStep> writes;
    std::vector<int> drains;
    int polls_timing_out;
    // The calls on the port and the pin (idle level 0), in order.
    std::vector<std::string> calls;
    int32_t result;
    uint64_t bytes_out;
    // "" for none; else the error line after "<device>: ".
    std::string error;
};

void PrintTo(const TransmitScript &c, std::ostream *os) {
    *os << c.name;
}

const std::string EIO_TEXT = strerror(EIO);

const TransmitScript TRANSMIT_SCRIPTS[] = {
    {"ShortWriteThenTheRest",
     {{0, 5}},
     {},
     0,
     {"pin 1", "write 5", "write 9", "drain", "pin 0"},
     14,
     14,
     ""},
    {"InterruptedWriteIsRepeated",
     {{EINTR, 0}},
     {},
     0,
     {"pin 1", "write EINTR", "write 14", "drain", "pin 0"},
     14,
     14,
     ""},
    {"FullBufferIsWaitedFor",
     {{EAGAIN, 0}},
     {},
     0,
     {"pin 1", "write EAGAIN", "poll", "write 14", "drain", "pin 0"},
     14,
     14,
     ""},
    {"EveryHindranceInOneTransmission",
     {{0, 3}, {EINTR, 0}, {EAGAIN, 0}, {0, 4}, {EAGAIN, 0}},
     {EINTR, EINTR},
     0,
     {"pin 1", "write 3", "write EINTR", "write EAGAIN", "poll", "write 4", "write EAGAIN", "poll",
      "write 7", "drain EINTR", "drain EINTR", "drain", "pin 0"},
     14,
     14,
     ""},
    {"InterruptedDrainIsRepeatedBeforeTheLineIsReleased",
     {},
     {EINTR},
     0,
     {"pin 1", "write 14", "drain EINTR", "drain", "pin 0"},
     14,
     14,
     ""},
    {"DrainThatFailsForGood",
     {},
     {EIO, EIO, EIO},
     0,
     {"pin 1", "write 14", "drain EIO", "pin 0"},
     -1,
     14,
     "drain failed after 14 bytes: " + EIO_TEXT},
    {"WriteThatFails",
     {{EIO, 0}},
     {},
     0,
     {"pin 1", "write EIO", "pin 0"},
     -1,
     0,
     "write failed after 0 of 14 bytes: " + EIO_TEXT},
    {"WriteThatFailsAfterAShortOne",
     {{0, 5}, {EIO, 0}},
     {},
     0,
     {"pin 1", "write 5", "write EIO", "pin 0"},
     5,
     5,
     "write failed after 5 of 14 bytes: " + EIO_TEXT},
    {"DriverThatTakesNoMoreBytes",
     {{0, 6}, {EAGAIN, 0}},
     {},
     1,
     {"pin 1", "write 6", "write EAGAIN", "poll 0", "pin 0"},
     6,
     6,
     std::string("write failed after 6 of 14 bytes: ") + strerror(ETIMEDOUT)},
};

class TransmitScriptTest : public SerialTest, public ::testing::WithParamInterface<TransmitScript> {
protected:
    void TearDown() override {
        vtest::clear_faults();
        SerialTest::TearDown();
    }
};

// Whatever the driver does, the pin goes back to receive only after the
// last call on the port (the drain, when there is one), and the result, the
// counters and the log tell a whole transmission from a failed one.
TEST_P(TransmitScriptTest, WritesWholeDrainsThenReleasesTheLine) {
    const TransmitScript &c = GetParam();
    vtest::PinFile pin;
    ASSERT_EQ(open_port(pin.path().c_str(), 0), 1);
    int fd = port_access::serial_fd();
    vtest::trace_calls(fd, port_access::rs485_fd());
    vtest::script_writes_on(fd, c.writes);
    vtest::script_drains_on(fd, c.drains);
    vtest::time_out_polls_on(fd, c.polls_timing_out);
    vtest::log_clear();
    Bytes data = counting(14);
    EXPECT_EQ(serial_write(data.data(), 14), c.result);
    EXPECT_EQ(joined(vtest::traced_calls()), joined(c.calls));
    vtest::clear_faults();
    EXPECT_EQ(pin.levels(), "010");

    vexo_stats s;
    s.size = sizeof s;
    ASSERT_EQ(serial_get_stats(&s), VEXO_STATS_OK);
    EXPECT_EQ(s.bytes_out, c.bytes_out);
    EXPECT_EQ(s.write_failures, c.result == 14 ? 0u : 1u);
    if (c.error.empty()) {
        EXPECT_TRUE(vtest::log_lines().empty()) << vtest::log_dump();
    } else {
        std::vector<vtest::LogLine> lines = vtest::log_lines();
        ASSERT_EQ(lines.size(), 1u) << vtest::log_dump();
        EXPECT_EQ(lines[0].tag, "serial_core");
        EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
        EXPECT_EQ(lines[0].text, bus.device() + ": " + c.error);
    }
    ASSERT_TRUE(bus.wait_heard(c.bytes_out));
    EXPECT_EQ(bus.heard(), Bytes(data.begin(), data.begin() + static_cast<long>(c.bytes_out)));

    // The next transmission goes out whole.
    bus.clear_heard();
    EXPECT_EQ(serial_write(data.data(), 14), 14);
    ASSERT_TRUE(bus.wait_heard(14));
    EXPECT_EQ(bus.heard(), data);
}

INSTANTIATE_TEST_SUITE_P(Faults, TransmitScriptTest, ::testing::ValuesIn(TRANSMIT_SCRIPTS),
                         [](const ::testing::TestParamInfo<TransmitScript> &param_info) {
                             return std::string(param_info.param.name);
                         });

// The wait for room in a full driver buffer is bounded: long enough for the
// bytes at the line's rate and a few seconds beyond, and not for good.
TEST_F(FaultTest, TheWaitForRoomCoversTheBytesAtTheLinesRate) {
    struct Case {
        int32_t baud;
        int32_t len;
    } cases[] = {{115200, 14}, {115200, 2048}, {1200, 300}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " baud, " + std::to_string(c.len) + " bytes");
        ASSERT_EQ(open_port(nullptr, 0, c.baud), 1) << vtest::log_dump();
        int fd = port_access::serial_fd();
        vtest::trace_calls(fd, -1);
        vtest::script_writes_on(fd, {{EAGAIN, 0}});
        vtest::time_out_polls_on(fd, 1);
        Bytes data = counting(static_cast<size_t>(c.len));
        EXPECT_EQ(serial_write(data.data(), c.len), -1);
        int timeout_ms = vtest::last_traced_poll_timeout();
        vtest::clear_faults();
        int64_t wire_ms = static_cast<int64_t>(c.len) * 10 * 1000 / c.baud;
        EXPECT_GE(timeout_ms, wire_ms + 3000);
        EXPECT_LE(timeout_ms, wire_ms * 2 + 30000);
        serial_close();
    }
}

// The same through a transaction: its write step fails with the
// transmission, and succeeds through every hindrance that the
// transmission overcomes.
struct TransactionScript {
    const char *name;
    int32_t sync;
    std::vector<CallStep> writes;
    std::vector<int> drains;
    int32_t result;
};

void PrintTo(const TransactionScript &c, std::ostream *os) {
    *os << c.name;
}

const TransactionScript TRANSACTION_SCRIPTS[] = {
    {"PlainShortWrite", 0, {{0, 4}, {EINTR, 0}, {EAGAIN, 0}}, {EINTR}, 1},
    {"EchoVerifiedShortWrite", 1, {{0, 4}, {EINTR, 0}, {EAGAIN, 0}}, {EINTR}, 1},
    {"PlainDrainFails", 0, {}, {EIO}, -1},
    {"EchoVerifiedDrainFails", 1, {}, {EIO}, -1},
    {"PlainWriteFailsAfterAShortOne", 0, {{0, 4}, {EIO, 0}}, {}, -1},
    {"EchoVerifiedWriteFailsAfterAShortOne", 1, {{0, 4}, {EIO, 0}}, {}, -1},
};

class TransactionScriptTest : public BusTest,
                              public ::testing::WithParamInterface<TransactionScript> {
protected:
    void TearDown() override {
        vtest::clear_faults();
        BusTest::TearDown();
    }
};

TEST_P(TransactionScriptTest, TheWriteStepReportsTheTransmission) {
    const TransactionScript &c = GetParam();
    bus.set_echo(true);
    open_bus();
    station.answer_after(5);
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x31);
    uint8_t dst[14];
    memset(dst, 0xEE, sizeof dst);
    vtest::log_clear();
    int fd = port_access::serial_fd();
    vtest::script_writes_on(fd, c.writes);
    vtest::script_drains_on(fd, c.drains);
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, c.sync, 1000), c.result)
        << vtest::log_dump();
    vtest::clear_faults();
    EXPECT_EQ(port_access::trx_state(), trx_state::idle);
    if (c.result == 1) {
        EXPECT_EQ(Bytes(dst, dst + 14), vtest::reply_to(cmd));
        EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR, SEND_ERR), 0);
        return;
    }
    EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR, SEND_ERR), 1) << vtest::log_dump();
    EXPECT_EQ(vtest::log_count("vexo_serial", 0, "read to"), 0) << "no reply wait";
    EXPECT_EQ(vtest::log_count("vexo_serial", 0, "write syn to!"), 0) << "no further attempt";
    EXPECT_EQ(Bytes(dst, dst + 14), Bytes(14, 0xEE)) << "the reply buffer untouched";
}

INSTANTIATE_TEST_SUITE_P(Faults, TransactionScriptTest, ::testing::ValuesIn(TRANSACTION_SCRIPTS),
                         [](const ::testing::TestParamInfo<TransactionScript> &param_info) {
                             return std::string(param_info.param.name);
                         });

// A reply that comes while the bytes are still draining, the drain then
// failing: the write fails, and the reply reaches nobody, however far it
// got before the failure was known: neither the caller's dst nor, in
// callback mode, the host (which hears of the failure from the caller's
// -1 alone).
std::atomic<int> g_handed_over{0};

void count_hand_over(bus_port * /*port*/, void * /*ctx*/, const uint8_t * /*frame*/,
                     int32_t /*len*/, bool /*owned*/) {
    g_handed_over++;
}

class DrainFaultTest : public BusTest, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override {
        vtest::clear_faults();
        bus_default_port()->deliver.store(before_);
        BusTest::TearDown();
    }
    vexo_delivery_hook before_ = bus_default_port()->deliver.exchange(count_hand_over);
};

TEST_P(DrainFaultTest, AReplyHeardDuringAWriteThatThenFailsReachesNobody) {
    bool into_dst = GetParam();
    bus.set_echo(true);
    open_bus();
    station.answer_after(0);
    g_handed_over = 0;
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x32);
    uint8_t dst[14];
    memset(dst, 0xEE, sizeof dst);
    uint8_t *to = into_dst ? dst : nullptr;
    int32_t size = into_dst ? 14 : 0;
    int fd = port_access::serial_fd();
    bool reply_taken = false;
    vtest::script_drains_on(fd, {EIO}, [&reply_taken] {
        // The reader takes the reply while the sender drains (state_lock
        // is left for the write).
        for (int i = 0; i < 500 && !reply_taken; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pthread_mutex_lock(port_access::trx_lock());
            reply_taken = port_access::trx_state() != trx_state::sending;
            pthread_mutex_unlock(port_access::trx_lock());
        }
    });
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, to, size, 0, 1000), -1) << vtest::log_dump();
    vtest::clear_faults();
    ASSERT_TRUE(reply_taken) << "the reply came during the transmission\n" << vtest::log_dump();
    EXPECT_EQ(Bytes(dst, dst + 14), Bytes(14, 0xEE)) << "the reply buffer untouched";
    EXPECT_EQ(g_handed_over.load(), 0) << "the reply handed to the host";

    // The next transaction gets its reply as ever.
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, to, size, 0, 1000), 1) << vtest::log_dump();
    if (into_dst) {
        EXPECT_EQ(Bytes(dst, dst + 14), vtest::reply_to(cmd));
    } else {
        EXPECT_EQ(g_handed_over.load(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, DrainFaultTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &param_info) {
                             return std::string(param_info.param ? "IntoDst" : "ToTheHost");
                         });

// --- a direction pin that stops working ----------------------------------

// A sysfs pin whose writes fail is logged once an open, not at every
// transmission; every transmission still fails and counts, and the next
// open logs again.
TEST_F(FaultTest, AFailingPinIsLoggedOnceAnOpen) {
    vtest::PinFile pin;
    Bytes data = counting(14);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(open_port(pin.path().c_str(), 0), 1);
        vtest::log_clear();
        vtest::fail_writes_on(port_access::rs485_fd(), 0);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(serial_write(data.data(), 14), -1);
        }
        vtest::clear_faults();
        EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR, "Rs485 gpio set 1 failure"), 1)
            << vtest::log_dump();
        EXPECT_EQ(vtest::log_count(
                      "serial_core", ANDROID_LOG_ERROR,
                      bus.device() + ": gpio value to transmit: " + EIO_TEXT + " (logged once)"),
                  1)
            << vtest::log_dump();
        EXPECT_EQ(vtest::log_lines().size(), 2u) << vtest::log_dump();
        vexo_stats s;
        s.size = sizeof s;
        ASSERT_EQ(serial_get_stats(&s), VEXO_STATS_OK);
        EXPECT_EQ(s.write_failures, 4u);
        EXPECT_EQ(s.bytes_out, 0u);
        // The pin works again: so does the port.
        EXPECT_EQ(serial_write(data.data(), 14), 14);
        ASSERT_TRUE(bus.wait_heard(14));
        EXPECT_EQ(bus.heard(), data) << "only the transmission after the pin came back";
        bus.clear_heard();
        serial_close();
    }
    // Each open writes the value file from its start: the receive level,
    // then the one good transmission.
    EXPECT_EQ(pin.levels(), "010");
}

}  // namespace
