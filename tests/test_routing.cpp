// Every reply and every command to its own party, whenever a send, a
// signal or a close lands relative to the reader's wake-ups: late replies
// on a line without echo, a reply whose wait a close cut short, periodic
// signals on the reader thread, handles used after their close, writers
// racing a close and reopen on another device, and senders queued on one
// port.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "support/port_access.h"
#include "support/serial_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vtest::BusTest;
using vtest::Bytes;
using vtest::SerialTest;
using vtest::Station;
using vtest::VirtualBus;

const char *const TAG = "vexo_serial";
const char *const STAYED_BUSY = "uart send: bus stayed busy, nothing sent";
const char *const NOT_OPEN = "uart send: serial port not open";

Bytes command(uint8_t sender, uint8_t n) {
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x10);
    cmd[1] = sender;
    cmd[2] = n;
    return cmd;
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(milliseconds(ms));
}

// The station answers after 300 ms; A gives up after 150 ms and B sends at
// once. A's reply must free the bus and reach nobody: B gets its own.
// Returns what B received.
Bytes late_reply_round(uint8_t round) {
    Bytes a = command(0xA1, round);
    Bytes b = command(0xB1, round);
    uint8_t got[14] = {0};
    EXPECT_EQ(uart_write_and_recv(a.data(), 14, got, 14, 0, 150), 0) << "A's reply is late";
    uint8_t next[14] = {0};
    EXPECT_EQ(uart_write_and_recv(b.data(), 14, next, 14, 0, 3000), 1) << vtest::log_dump();
    return Bytes(next, next + 14);
}

class LateReplyTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        bus.set_echo(false);  // nothing marks the bus busy but our own transmission
        station.answer_after(300);
        open_bus();
    }
};

// A byte 900 ms before A's command sets the reader's wake-up phase: its
// wait for bytes then ends 100 ms after A's transmission, which must not
// free the bus.
TEST_F(LateReplyTest, NoiseBeforeTheCommandDoesNotShortenTheIdleSecond) {
    for (uint8_t round = 1; round <= 3; round++) {
        SCOPED_TRACE(static_cast<int>(round));
        bus.inject({0x00});
        sleep_ms(900);
        Bytes b_got = late_reply_round(round);
        EXPECT_EQ(b_got, vtest::reply_to(command(0xB1, round))) << "not A's late reply";
        sleep_ms(400);  // B's exchange is over
    }
}

// The same with the command landing anywhere in the reader's second.
TEST_F(LateReplyTest, NoReplyIsMisroutedWhateverThePauseBeforeTheCommand) {
    std::mt19937 rng(16);
    int misrouted = 0;
    const uint8_t rounds = 8;
    for (uint8_t round = 1; round <= rounds; round++) {
        SCOPED_TRACE(static_cast<int>(round));
        if (round % 2 == 0) {
            bus.inject({0x00});
        }
        sleep_ms(static_cast<int>(rng() % 1000));
        misrouted += late_reply_round(round) == vtest::reply_to(command(0xB1, round)) ? 0 : 1;
        sleep_ms(400);
    }
    EXPECT_EQ(misrouted, 0);
}

// A close cuts A's reply wait short; the port is opened again before the
// reply comes. The first sender after the reopen must get its own reply.
TEST_F(LateReplyTest, AReplyWhoseWaitACloseCutShortReachesNobodyAfterTheReopen) {
    std::mt19937 rng(7);
    for (uint8_t round = 1; round <= 5; round++) {
        SCOPED_TRACE(static_cast<int>(round));
        Bytes a = command(0xA2, round);
        std::atomic<int32_t> a_result{99};
        std::thread sender([&] {
            uint8_t got[14];
            a_result = uart_write_and_recv(a.data(), 14, got, 14, 0, 5000);
        });
        // Close somewhere before the reply (300 ms), reopen at once.
        sleep_ms(20 + static_cast<int>(rng() % 200));
        serial_close();
        sender.join();
        EXPECT_EQ(a_result.load(), 0);
        ASSERT_EQ(open_port(), 1);
        Bytes b = command(0xB2, round);
        uint8_t got[14] = {0};
        EXPECT_EQ(uart_write_and_recv(b.data(), 14, got, 14, 0, 3000), 1) << vtest::log_dump();
        EXPECT_EQ(Bytes(got, got + 14), vtest::reply_to(b)) << "not the reply to the cut wait";
        sleep_ms(350);
    }
}

// A close that cut nothing short leaves the next open as it always was:
// the bus is free as soon as the reader runs, well before the idle second.
TEST_F(LateReplyTest, ACloseThatCutNothingShortLeavesTheBusFreeAtTheReopen) {
    Bytes a = command(0xA3, 1);
    uint8_t got[14];
    ASSERT_EQ(uart_write_and_recv(a.data(), 14, got, 14, 0, 2000), 1);
    serial_close();
    ASSERT_EQ(open_port(), 1);
    EXPECT_TRUE(vtest::wait_bus_status(0, 700)) << "not held busy for a second";
}

// The port's marks of cut waits, one device at a time: the default port
// cuts a wait on device A, then on device B; A's mark must still be there
// at A's next open, which then starts with the bus busy (no reply ever
// comes to free it, so it stays busy for the idle second).
TEST_F(BusTest, ACutWaitOnAnotherDeviceKeepsTheFirstDevicesMark) {
    VirtualBus other;
    ASSERT_TRUE(other.ok());
    bus.set_echo(false);
    other.set_echo(false);
    station.stay_silent();
    // A transaction that nobody answers, cut short by serial_close.
    auto cut_wait = [](uint8_t sender) {
        Bytes cmd = command(sender, 1);
        std::atomic<int32_t> result{99};
        std::thread waiting([&] {
            uint8_t got[14];
            result = uart_write_and_recv(cmd.data(), 14, got, 14, 0, 5000);
        });
        sleep_ms(100);
        serial_close();
        waiting.join();
        EXPECT_EQ(result.load(), 0);
    };
    open_bus();
    cut_wait(0xA4);
    ASSERT_EQ(serial_open(other.device().c_str(), nullptr, 0, 115200), 1);
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    cut_wait(0xB4);
    ASSERT_EQ(open_port(), 1);
    EXPECT_FALSE(vtest::wait_bus_status(0, 300)) << "device A's mark was lost";
}

// A timer signal taken by the reader thread every 150 to 250 ms: the bus
// still frees a second after each transmission that got no answer, so
// senders go on instead of giving up with a busy bus.
TEST_F(BusTest, PeriodicSignalsOnTheReaderKeepTheIdleRule) {
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, nullptr), 0);  // no SA_RESTART: waits fail with EINTR
    bus.set_echo(false);
    station.stay_silent();
    open_bus();
    std::atomic<bool> stop{false};
    pthread_t reader = port_access::read_thread();
    std::thread ticker([&] {
        std::mt19937 rng(3);
        while (!stop.load()) {
            pthread_kill(reader, SIGUSR2);
            sleep_ms(150 + static_cast<int>(rng() % 100));
        }
    });
    for (uint8_t i = 1; i <= 4; i++) {
        SCOPED_TRACE(static_cast<int>(i));
        Bytes cmd = command(0xC1, i);
        uint8_t got[14];
        EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, got, 14, 0, 100), 0);
    }
    stop.store(true);
    ticker.join();
    signal(SIGUSR2, SIG_DFL);
    EXPECT_EQ(vtest::log_count(TAG, 0, STAYED_BUSY), 0) << vtest::log_dump();
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR, "read to"), 4);
    EXPECT_EQ(station.commands_heard(), 4) << "every command went out";
}

// Senders queued on one port wait for the others' transactions no longer
// than for a free bus: each call ends within its timeout plus the idle
// second plus its own reply wait, even when the ones before it all time
// out on a silent station.
TEST_F(BusTest, SendersQueuedOnOnePortWaitNoLongerThanTheirBound) {
    bus.set_echo(false);
    station.stay_silent();
    open_bus();
    const int senders = 5;
    const int timeout = 300;
    std::vector<int64_t> took(senders, 0);
    std::vector<int32_t> results(senders, 99);
    std::vector<std::thread> threads;
    for (int i = 0; i < senders; i++) {
        threads.emplace_back([&, i] {
            Bytes cmd = command(0xD1, static_cast<uint8_t>(i + 1));
            uint8_t got[14];
            auto start = steady_clock::now();
            results[static_cast<size_t>(i)] =
                uart_write_and_recv(cmd.data(), 14, got, 14, 0, timeout);
            took[static_cast<size_t>(i)] =
                std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    // timeout + idle second before sending, the reply wait after it, and
    // a generous margin for a loaded machine.
    const int64_t bound = timeout + 1000 + timeout + 1000;
    for (int i = 0; i < senders; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[static_cast<size_t>(i)], 0);
        EXPECT_LT(took[static_cast<size_t>(i)], bound);
    }
    int gave_up = vtest::log_count(TAG, ANDROID_LOG_ERROR, STAYED_BUSY);
    EXPECT_GT(gave_up, 0) << "the last in the queue gave up";
    EXPECT_EQ(gave_up + station.commands_heard(), senders) << "the others were sent";
}

// Transactions refused up front (no open port) are no transactions.
TEST_F(BusTest, CallsRefusedOnAClosedPortAreNotCountedAsTransactions) {
    open_bus();
    Bytes cmd = command(0xE1, 1);
    uint8_t got[14];
    ASSERT_EQ(uart_write_and_recv(cmd.data(), 14, got, 14, 0, 2000), 1);
    serial_close();
    vtest::log_clear();
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, got, 14, 0, 100), -1);
    }
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR, NOT_OPEN), 5);
    vexo_stats s;
    s.size = sizeof s;
    ASSERT_EQ(serial_get_stats(&s), VEXO_STATS_OK);
    EXPECT_EQ(s.transactions, 1u);
    EXPECT_EQ(s.replies, 1u);
}

// Opens and closes of the default port while another thread swaps its
// command table: the close line reads the table under its lock (run under
// ThreadSanitizer).
TEST_F(SerialTest, CloseStormWithTableSwapsIsRaceFree) {
    cmd_entry first[] = {{0x55, 0xEF, 14, vtest::recorder_handler}};
    cmd_entry second[] = {{0x55, 0xEF, 14, vtest::recorder_handler},
                          {0xAA, 0xEF, 14, vtest::recorder_handler}};
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int i = 0; !stop.load(); i++) {
            if (i % 2 == 0) {
                serial_set_cmd_table(first, 1);
            } else {
                serial_set_cmd_table(second, 2);
            }
        }
    });
    for (int i = 0; i < 60; i++) {
        ASSERT_EQ(open_port(), 1);
        bus.inject(vtest::make_frame(0x55, 0xEF, static_cast<uint8_t>(i)));
        serial_close();
    }
    stop.store(true);
    swapper.join();
    serial_set_cmd_table(nullptr, 0);
}

// --- handles -----------------------------------------------------------

// One virtual bus with an answering station.
struct Line {
    VirtualBus bus{true};
    Station station{bus};
};

// How many of the commands a line carried came from sender (byte 1).
int commands_from(const Bytes &heard, uint8_t sender) {
    int n = 0;
    for (size_t at = 0; at + 14 <= heard.size(); at++) {
        if (heard[at] == 0x55 && heard[at + 13] == 0xEF && heard[at + 1] == sender) {
            n++;
            at += 13;
        }
    }
    return n;
}

TEST_F(SerialTest, AClosedHandleNamesNothingWhateverIsOpenedAfterIt) {
    Line one;
    Line two;
    vexo_port *old = vexo_port_open(one.bus.device().c_str(), nullptr, 0, 115200);
    ASSERT_NE(old, nullptr);
    vexo_port_close(old);
    vexo_port *fresh = vexo_port_open(two.bus.device().c_str(), nullptr, 0, 115200);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old) << "a closed handle never comes back";
    EXPECT_EQ(vexo_port_same(fresh, old), 0);

    vtest::log_clear();
    two.bus.clear_heard();
    Bytes cmd = command(0xF1, 1);
    uint8_t got[14];
    EXPECT_EQ(vexo_port_transact(old, cmd.data(), 14, got, 14, 0, 500), -1);
    EXPECT_EQ(vexo_port_write(old, cmd.data(), 14), -1);
    EXPECT_EQ(vexo_port_bus_status(old), 1);
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR, NOT_OPEN), 1) << vtest::log_dump();
    EXPECT_TRUE(two.bus.heard().empty()) << "nothing reached the other device";
    EXPECT_EQ(vexo_port_transact(fresh, cmd.data(), 14, got, 14, 0, 2000), 1);
    vexo_port_close(fresh);
}

TEST_F(SerialTest, ASecondCloseOfOneHandleLeavesTheOtherOpenersPortOpen) {
    Line line;
    vexo_port *first = vexo_port_open(line.bus.device().c_str(), nullptr, 0, 115200);
    vexo_port *second = vexo_port_open(line.bus.device().c_str(), nullptr, 0, 115200);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    vexo_port_close(first);
    vtest::log_clear();
    vexo_port_close(first);
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR,
                               "vexo_port_close: not an open handle of an opener"),
              1)
        << vtest::log_dump();
    Bytes cmd = command(0xF2, 1);
    uint8_t got[14];
    EXPECT_EQ(vexo_port_transact(second, cmd.data(), 14, got, 14, 0, 2000), 1)
        << "still open for its other opener";
    // Neither can the port's own handle or the default one be closed.
    vexo_port_close(vexo_port_default());
    EXPECT_EQ(vexo_port_transact(second, cmd.data(), 14, got, 14, 0, 2000), 1);
    vexo_port_close(second);
    EXPECT_EQ(vexo_port_transact(second, cmd.data(), 14, got, 14, 0, 500), -1);
}

// Writers on one handle while another thread closes it, opens and closes
// another device, and opens the first again: no command of theirs ever
// reaches the other device.
TEST_F(SerialTest, WritersRacingTheirHandlesCloseStayOnTheirDevice) {
    Line mine;
    Line other;
    other.station.stay_silent();
    std::atomic<vexo_port *> handle{vexo_port_open(mine.bus.device().c_str(), nullptr, 0, 115200)};
    ASSERT_NE(handle.load(), nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> replies{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; w++) {
        writers.emplace_back([&, w] {
            for (uint8_t i = 1; !stop.load(); i = static_cast<uint8_t>(i % 200 + 1)) {
                Bytes cmd = command(0xA7, i);
                cmd[3] = static_cast<uint8_t>(w + 1);
                uint8_t got[14];
                int32_t result = vexo_port_transact(handle.load(), cmd.data(), 14, got, 14, 0, 200);
                if (result == 1) {
                    replies++;
                    EXPECT_EQ(Bytes(got, got + 14), vtest::reply_to(cmd));
                } else if (result == -1) {
                    sleep_ms(1);  // closed under it: not a flood of refusals
                }
            }
        });
    }
    std::mt19937 rng(5);
    for (int cycle = 0; cycle < 40; cycle++) {
        sleep_ms(static_cast<int>(rng() % 40));
        vexo_port_close(handle.load());
        vexo_port *b = vexo_port_open(other.bus.device().c_str(), nullptr, 0, 115200);
        ASSERT_NE(b, nullptr);
        sleep_ms(static_cast<int>(rng() % 5));
        vexo_port_close(b);
        handle.store(vexo_port_open(mine.bus.device().c_str(), nullptr, 0, 115200));
        ASSERT_NE(handle.load(), nullptr);
    }
    stop.store(true);
    for (std::thread &t : writers) {
        t.join();
    }
    vexo_port_close(handle.load());
    EXPECT_EQ(commands_from(other.bus.heard(), 0xA7), 0) << "commands on the wrong device";
    EXPECT_GT(replies.load(), 0) << "the writers did get through between the closes";
}

}  // namespace
