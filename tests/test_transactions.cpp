// The transaction engine over the virtual bus: deadlines, plain and
// echo-verified writes, reply waits in both modes, and senders on many
// threads.
#include <atomic>
#include <chrono>
#include <random>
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

TEST(WaitTime, DeadlineArithmetic) {
    struct Case {
        timespec now;
        int32_t ms;
        timespec want;
    } cases[] = {
        {{100, 999999999}, 1500, {102, 499999000}},  // sub-microsecond part dropped
        {{100, 0}, 0, {100, 0}},
        {{5, 123456789}, 999, {6, 122456000}},
        {{7, 999999000}, 1, {8, 999000}},
        {{0, 0}, INT32_MAX, {2147483, 647000000}},
        {{100, 500}, -1, {99, 999000500}},  // already past, still normalised
        {{10, 0}, -20000, {0, 0}},          // clamped at zero
        {{3, 5}, INT32_MIN, {0, 0}},
    };
    for (const Case &c : cases) {
        timespec got = {-1, -1};
        trx_deadline_after(&c.now, c.ms, &got);
        EXPECT_EQ(got.tv_sec, c.want.tv_sec) << c.ms;
        EXPECT_EQ(got.tv_nsec, c.want.tv_nsec) << c.ms;
    }
}

TEST(WaitTime, NegativeTimeoutsLieInThePast) {
    for (int32_t ms : {-1, -500, INT32_MIN}) {
        timespec deadline;
        get_wait_time(&deadline, ms);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        EXPECT_TRUE(deadline.tv_sec < now.tv_sec ||
                    (deadline.tv_sec == now.tv_sec && deadline.tv_nsec < now.tv_nsec))
            << ms;
        EXPECT_GE(deadline.tv_nsec, 0);
        EXPECT_LT(deadline.tv_nsec, 1000000000);
    }
}

// --- plain write and reply waits ---------------------------------------

TEST_F(BusTest, PlainWriteWithReplyIntoABuffer) {
    open_bus();
    station.answer_after(20);
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x01);
    uint8_t reply[14] = {0};
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, reply, 14, 0, 1000), 1) << vtest::log_dump();
    EXPECT_EQ(Bytes(reply, reply + 14), vtest::reply_to(cmd));
    EXPECT_EQ(bus.heard(), cmd) << "sent once, as it was";
    EXPECT_EQ(
        vtest::log_count(TAG, ANDROID_LOG_INFO, "BUS_RECV: " + vtest::to_hex(vtest::reply_to(cmd))),
        1);
    EXPECT_EQ(vtest::log_count(TAG, 0, "read to"), 0);
    EXPECT_EQ(get_bus_status(), 0) << "a reply frees the bus";
    EXPECT_EQ(port_access::trx_state(), trx_state::idle);
    EXPECT_EQ(port_access::trx_buf(), nullptr);
    EXPECT_EQ(port_access::trx_buf_size(), 0);
}

TEST_F(BusTest, ReplySizesAgainstA14ByteReply) {
    open_bus();
    station.answer_after(5);
    Bytes cmd = vtest::make_frame(0xAA, 0xDF, 0x40);
    Bytes want = vtest::reply_to(cmd);
    struct Case {
        int32_t size;
        size_t compared;
    } cases[] = {{4, 4}, {1, 1}, {14, 14}, {20, 14}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        Bytes dst(32, 0xEE);
        ASSERT_EQ(uart_write_and_recv(cmd.data(), 14, dst.data(), c.size, 0, 1000), 1);
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + static_cast<long>(c.compared)),
                  Bytes(want.begin(), want.begin() + static_cast<long>(c.compared)));
        for (int32_t i = 14; i < c.size; i++) {
            EXPECT_EQ(dst[static_cast<size_t>(i)], 0) << "beyond the frame: zero, not stale heap";
        }
        for (size_t i = static_cast<size_t>(c.size); i < dst.size(); i++) {
            ASSERT_EQ(dst[i], 0xEE) << "nothing written past size";
        }
    }
}

TEST_F(BusTest, CallbackModeWithoutJavaContextIsHarmless) {
    open_bus();
    station.answer_after(5);
    Bytes cmd = vtest::make_frame(0x55, 0xEF);
    uint8_t untouched[14];
    memset(untouched, 0xEE, sizeof untouched);
    // dst null with a size, or dst with size 0 or less: the reply goes to Java.
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, nullptr, 14, 0, 1000), 1);
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, untouched, 0, 0, 1000), 1);
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, untouched, -3, 0, 1000), 1);
    for (uint8_t b : untouched) {
        EXPECT_EQ(b, 0xEE);
    }
    EXPECT_EQ(vtest::log_count(TAG, 0, "callback data"), 0) << "no VM: no up-call";
}

TEST_F(BusTest, TimeoutsZeroNegativeAndALateReply) {
    open_bus();
    station.answer_after(150);
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x70);
    std::string reply_line = "BUS_RECV: " + vtest::to_hex(vtest::reply_to(cmd));
    for (int32_t timeout : {0, -1, INT32_MIN, 50}) {
        SCOPED_TRACE(timeout);
        // The previous row's late reply has come and gone (waited for below).
        vtest::log_clear();
        uint8_t dst[14] = {0};
        EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, timeout), 0);
        EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR, "read to"), 1) << vtest::log_dump();
        EXPECT_EQ(port_access::trx_state(), trx_state::idle);
        EXPECT_EQ(port_access::trx_buf(), nullptr);
        // The reply comes later and finds the idle state: logged, frees the
        // bus, reaches nobody.
        ASSERT_TRUE(vtest::log_wait_for(TAG, ANDROID_LOG_INFO, reply_line, 1));
        EXPECT_TRUE(vtest::wait_bus_status(0, 3000));
        for (uint8_t b : dst) {
            EXPECT_EQ(b, 0);
        }
    }
}

// The reply goes straight into dst, so dst must be written by a reply that
// counts and by nothing else, whenever the reply lands against the
// deadline (before, at, just after it) and against the reader's wake-ups:
// 1 gives the reply and zeros past it; 0 leaves dst as it was, also once
// the late reply has come.
TEST_F(BusTest, DstHoldsTheReplyExactlyWhenItCounts) {
    open_bus();
    station.answer_after(60);
    std::mt19937 rng(23);
    int replies = 0;
    int timeouts = 0;
    for (uint8_t round = 1; round <= 16; round++) {
        SCOPED_TRACE(static_cast<int>(round));
        Bytes cmd = vtest::make_frame(0x55, 0xEF, round);
        std::string reply_line = "BUS_RECV: " + vtest::to_hex(vtest::reply_to(cmd));
        std::this_thread::sleep_for(milliseconds(rng() % 40));
        vtest::log_clear();
        uint8_t dst[20];
        memset(dst, 0xEE, sizeof dst);
        int32_t timeout = 20 + static_cast<int32_t>(rng() % 120);
        int32_t r = uart_write_and_recv(cmd.data(), 14, dst, sizeof dst, 0, timeout);
        ASSERT_TRUE(vtest::log_wait_for(TAG, ANDROID_LOG_INFO, reply_line, 1));
        ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
        if (r == 1) {
            replies++;
            Bytes want = vtest::reply_to(cmd);
            want.resize(sizeof dst, 0);
            EXPECT_EQ(Bytes(dst, dst + sizeof dst), want);
        } else {
            timeouts++;
            EXPECT_EQ(r, 0);
            EXPECT_EQ(Bytes(dst, dst + sizeof dst), Bytes(sizeof dst, 0xEE))
                << "timeout " << timeout;
        }
        EXPECT_EQ(port_access::trx_buf(), nullptr);
    }
    // Both outcomes came up, or the rounds tested one side only.
    EXPECT_GT(replies, 0);
    EXPECT_GT(timeouts, 0);
}

TEST_F(BusTest, ZeroByteWriteIsFollowedByTheReplyWait) {
    open_bus();
    Bytes reply = vtest::make_frame(0xAB, 0xDF);
    station.send_after(100, reply);
    uint8_t dst[14] = {0};
    EXPECT_EQ(uart_write_and_recv(nullptr, 0, dst, 14, 0, 2000), 1);
    EXPECT_EQ(Bytes(dst, dst + 14), reply);
}

TEST_F(BusTest, NegativeCountIsNotWrittenWhole) {
    open_bus();
    uint8_t b[1] = {0};
    EXPECT_EQ(uart_write_and_recv(b, -1, nullptr, 0, 0, 100), -1);
    EXPECT_EQ(uart_write_and_recv(b, -1, nullptr, 0, 1, 100), -1);
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR, "serial send data err!"), 2);
    EXPECT_EQ(vtest::log_count(TAG, 0, "read to"), 0);
    EXPECT_EQ(uart_write_no_syn(b, -1), -1);
}

// --- echo-verified writes ----------------------------------------------

TEST_F(BusTest, EchoVerifiedWriteHearsItsOwnFrame) {
    bus.set_echo(true);
    open_bus();
    station.answer_after(20);
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x21);
    uint8_t dst[14];
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 1, 1000), 1) << vtest::log_dump();
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_INFO, "send ok"), 1);
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_INFO, "BUS_CMD: " + vtest::to_hex(cmd)), 1);
    EXPECT_EQ(Bytes(dst, dst + 14), vtest::reply_to(cmd));
    EXPECT_EQ(bus.heard(), cmd) << "one attempt";
}

TEST_F(BusTest, EchoVerifiedWriteRetriesAfterAForeignFrame) {
    open_bus();
    Bytes foreign = vtest::make_frame(0xAA, 0xDF, 0x90);
    station.set_behaviour([&](vtest::Station &st, const Bytes &command, int n) {
        if (n == 1) {
            st.send_after(0, foreign);  // another station talks instead of our echo
        } else {
            st.send_after(0, command);  // our own echo this time
            st.send_after(30, vtest::reply_to(command));
        }
    });
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x31);
    uint8_t dst[14];
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 1, 1000), 1) << vtest::log_dump();
    std::vector<vtest::LogLine> lines = vtest::log_lines();
    std::vector<std::string> outcome;
    for (const vtest::LogLine &l : lines) {
        if (l.text == "bus busy" || l.text == "send ok") {
            outcome.push_back(l.text);
        }
    }
    EXPECT_EQ(outcome, (std::vector<std::string>{"bus busy", "send ok"}));
    EXPECT_EQ(station.commands_heard(), 2);
    EXPECT_EQ(Bytes(dst, dst + 14), vtest::reply_to(cmd));
}

// A fast station answers right behind the echo, so both arrive in one read
// and are handled in one scan, before the sender has seen its echo.
TEST_F(BusTest, EchoVerifiedWriteGetsAReplyThatCameWithTheEcho) {
    open_bus();
    station.set_behaviour([](vtest::Station &st, const Bytes &command, int) {
        Bytes both = command;
        Bytes reply = vtest::reply_to(command);
        both.insert(both.end(), reply.begin(), reply.end());
        st.send_after(0, both);
    });
    for (int32_t size : {14, 0}) {
        SCOPED_TRACE(size);
        vtest::log_clear();
        Bytes cmd = vtest::make_frame(0x55, 0xEF, static_cast<uint8_t>(0x20 + size));
        uint8_t dst[14] = {0};
        EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, size ? dst : nullptr, size, 1, 1000), 1)
            << vtest::log_dump();
        if (size) {
            EXPECT_EQ(Bytes(dst, dst + 14), vtest::reply_to(cmd));
        }
        EXPECT_EQ(vtest::log_count(TAG, 0, "send ok"), 1) << "the echo heard on the first attempt";
        EXPECT_EQ(vtest::log_count(TAG, 0, "read to"), 0);
        ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    }
}

// The echo and the reply in one read, or the reply a moment after the
// echo: no exchange waits out the echo timeout (200 ms) on the way.
// Twenty exchanges take milliseconds; with such a stall in each they
// would take four seconds.
TEST_F(BusTest, EchoPlusReplyExchangesRunWithoutAStall) {
    open_bus();
    struct Case {
        const char *name;
        bool one_read;
    } cases[] = {{"echo and reply in one read", true}, {"reply after the echo", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bus.set_echo(!c.one_read);
        station.set_behaviour([&c](vtest::Station &st, const Bytes &command, int) {
            Bytes reply = vtest::reply_to(command);
            if (c.one_read) {
                Bytes both = command;
                both.insert(both.end(), reply.begin(), reply.end());
                st.send_after(0, both);
            } else {
                st.send_after(0, reply);
            }
        });
        Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x31);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; i++) {
            uint8_t dst[14] = {0};
            ASSERT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 1, 1000), 1)
                << vtest::log_dump();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000))
            << "an exchange stalled";
    }
}

TEST_F(BusTest, EchoVerifiedWriteOnASilentBusGivesUpAfterFiveAttempts) {
    open_bus();
    station.stay_silent();
    Bytes cmd = vtest::make_frame(0x55, 0xEF);
    auto start = steady_clock::now();
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, nullptr, 0, 1, 1000), -2);
    auto took = steady_clock::now() - start;
    std::vector<vtest::LogLine> tos = vtest::log_matching(TAG, "write syn to!");
    ASSERT_EQ(tos.size(), 5u);
    for (size_t i = 1; i < tos.size(); i++) {
        EXPECT_GE(tos[i].when - tos[i - 1].when, milliseconds(190))
            << "each attempt waits its 200 ms";
    }
    EXPECT_LT(took, milliseconds(3000));
    EXPECT_EQ(vtest::log_count(TAG, 0, "read to"), 0) << "no reply wait after a failed write";
    ASSERT_TRUE(bus.wait_heard(5 * 14));
    EXPECT_EQ(station.commands_heard(), 5);
}

TEST_F(BusTest, EchoBufferShorterThanTheFrameHeard) {
    open_bus();
    struct Case {
        bool first_ten_match;
        int32_t want;
    } cases[] = {{true, 0}, {false, -3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first_ten_match);
        vtest::log_clear();
        bus.clear_heard();
        // Ten bytes from the head of a command (0x55), and the 14-byte frame
        // heard: its first ten are the sent ones, or a frame of its own.
        const Bytes sent = {0x55, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
        Bytes heard_frame = vtest::make_frame(0x55, 0xEF, 0x50);
        if (c.first_ten_match) {
            std::copy(sent.begin(), sent.end(), heard_frame.begin());
        }
        // A 10-byte write is no frame to the station: answer on the raw bytes.
        bus.set_listener([&](const Bytes &) { bus.inject(heard_frame); });
        int32_t got = uart_write_and_recv(sent.data(), 10, nullptr, 0, 1, 0);
        bus.set_listener(nullptr);
        if (c.want == 0) {
            EXPECT_EQ(got, 0) << "echo matched; the reply wait of 0 ms then times out";
            EXPECT_EQ(vtest::log_count(TAG, 0, "send ok"), 1);
        } else {
            EXPECT_EQ(got, -3);
            EXPECT_EQ(vtest::log_count(TAG, 0, "bus busy"), 5);
        }
        ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    }
}

// --- when no transaction can run ----------------------------------------

TEST_F(BusTest, SenderWithoutAReaderThreadFailsAtOnce) {
    Bytes cmd = vtest::make_frame(0x55, 0xEF);
    auto attempt = [&] {
        auto start = steady_clock::now();
        EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, nullptr, 0, 0, 500), -1);
        EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
    };
    attempt();  // before any open
    open_bus();
    serial_close();
    attempt();  // after close
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR, "uart send: serial port not open"), 2);
    EXPECT_TRUE(bus.heard().empty());
}

TEST_F(BusTest, CloseWhileWaitingForAFreeBusReleasesTheSender) {
    open_bus();
    set_bus_status(2);  // busy, and not cleared by the idle rule
    std::atomic<int32_t> result{99};
    std::thread sender([&] {
        Bytes cmd = vtest::make_frame(0x55, 0xEF);
        result = uart_write_and_recv(cmd.data(), 14, nullptr, 0, 0, 500);
    });
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(result.load(), 99) << "still waiting for the bus";
    serial_close();
    sender.join();
    EXPECT_EQ(result.load(), -1);
    uart_trx_destroy();  // no sender left inside
    EXPECT_TRUE(bus.heard().empty());
}

// A close that cuts an echo-verified write short, wherever it lands: the
// lines say the close, never an echo wait that ran its course or a write
// that failed on the line.
TEST_F(BusTest, ACloseDuringAnEchoVerifiedWriteIsWhatItsLinesSay) {
    std::mt19937 rng(2612);
    std::uniform_int_distribution<int> pause_us(0, 150000);
    const std::string device = bus.device();
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        open_bus();
        vtest::log_clear();
        std::atomic<int32_t> result{99};
        std::thread sender([&] {
            Bytes cmd = vtest::make_frame(0x55, 0xEF);
            // No echo on this line: each attempt waits its 200 ms.
            result = uart_write_and_recv(cmd.data(), 14, nullptr, 0, 1, 500);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
        serial_close();
        sender.join();
        EXPECT_LT(result.load(), 1);
        EXPECT_TRUE(vtest::log_with_prefix(TAG, device + ": no echo within").empty())
            << vtest::log_dump();
        if (vtest::log_count(TAG, ANDROID_LOG_ERROR, "write syn to!") > 0) {
            EXPECT_EQ(
                vtest::log_count(TAG, ANDROID_LOG_ERROR,
                                 device + ": closed while waiting for the echo, attempt 1 of 5"),
                1)
                << vtest::log_dump();
        }
        if (vtest::log_count(TAG, ANDROID_LOG_ERROR, "serial send data err!") > 0) {
            EXPECT_EQ(vtest::log_with_prefix(TAG, device + ": closed before ").size(), 1u)
                << vtest::log_dump();
        }
    }
}

TEST_F(BusTest, SenderWithoutTransactionObjectsFails) {
    open_bus();
    uart_trx_destroy();
    Bytes cmd = vtest::make_frame(0x55, 0xEF);
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, nullptr, 0, 0, 100), -1);
    EXPECT_EQ(
        vtest::log_count(TAG, ANDROID_LOG_ERROR, "uart send: transaction objects not created"), 1);
    // Frames heard meanwhile still drive the bus flag, without a transaction.
    bus.inject(vtest::make_frame(0x55, 0xEF));
    EXPECT_TRUE(vtest::wait_bus_status(1, 3000));
    bus.inject(vtest::make_frame(0xAA, 0xEF));
    EXPECT_TRUE(vtest::wait_bus_status(0, 3000));
    EXPECT_EQ(uart_trx_create(), 0);
    station.answer_after(0);
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, nullptr, 0, 0, 1000), 1);
}

std::atomic<int32_t> g_reader_send_result{99};

int32_t sending_handler(uint8_t *frame, int32_t len) {
    g_reader_send_result = uart_write_and_recv(frame, len, nullptr, 0, 0, 5000);
    return vexo_cmd_callback(frame, len);
}

TEST_F(BusTest, SendFromTheReaderThreadIsRefusedAtOnce) {
    cmd_entry rows[] = {{0x55, 0xEF, 14, sending_handler}};
    serial_set_cmd_table(rows, 1);
    open_bus();
    bus.inject(vtest::make_frame(0x55, 0xEF));
    ASSERT_TRUE(
        vtest::log_wait_for(TAG, ANDROID_LOG_ERROR, "uart send refused on the read thread"));
    // The line comes from inside the call; its result is stored just after.
    for (int i = 0; i < 300 && g_reader_send_result.load() == 99; i++) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(g_reader_send_result.load(), -1);
    EXPECT_TRUE(vtest::log_wait_for(TAG, ANDROID_LOG_INFO,
                                    "BUS_CMD: " + vtest::to_hex(vtest::make_frame(0x55, 0xEF))))
        << "the reader went on with the frame";
    EXPECT_TRUE(bus.heard().empty());
}

// --- many senders --------------------------------------------------------

TEST_F(BusTest, ConcurrentSendersEachGetTheirOwnReply) {
    bus.set_echo(true);  // every sender also hears its own command, as on RS-485
    open_bus();
    station.answer_after(1);
    const int threads = 8;
    const int per_thread = 40;
    std::atomic<int> wrong{0};
    std::atomic<int> missing{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; t++) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) {
                Bytes cmd = vtest::make_frame(0x55, 0xEF, 0);
                cmd[1] = static_cast<uint8_t>(t);
                cmd[2] = static_cast<uint8_t>(i);
                uint8_t dst[14] = {0};
                int32_t got = uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 2000);
                if (got != 1) {
                    missing++;
                } else if (Bytes(dst, dst + 14) != vtest::reply_to(cmd)) {
                    wrong++;
                }
            }
        });
    }
    for (std::thread &s : senders) {
        s.join();
    }
    EXPECT_EQ(missing.load(), 0) << vtest::log_count(TAG, 0, "read to") << " timeouts";
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(station.commands_heard(), threads * per_thread) << "no two transactions overlapped";
}

}  // namespace
