// A port's counters against scripted traffic on the virtual bus: junk,
// frames, replies and timeouts, echo-verified writes that hear another
// frame, a bus that stays busy, a device that goes away, several ports
// counted apart, the size contract of the struct, the line a close logs,
// and counters read while senders run.
#include <stddef.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "support/port_access.h"
#include "support/serial_fixture.h"

namespace {

using vtest::BusTest;
using vtest::Bytes;
using vtest::SerialTest;
using vtest::Station;
using vtest::VirtualBus;

const char *const SERIAL = "serial_core";
const char *const TAG = "vexo_serial";

vexo_stats stats_of(vexo_port *port) {
    vexo_stats s;
    memset(&s, 0xEE, sizeof s);
    s.size = sizeof s;
    EXPECT_EQ(vexo_port_stats(port, &s), VEXO_STATS_OK);
    return s;
}

vexo_stats default_stats() {
    return stats_of(vexo_port_default());
}

// The row of the installed default table a frame matches, as the scanner
// tries them.
int row_of(const Bytes &frame) {
    cmd_entry *rows = nullptr;
    int32_t count = 0;
    serial_get_cmd_table(&rows, &count);
    for (int32_t i = 0; i < count; i++) {
        if (rows[i].head == frame.front() && rows[i].tail == frame.back()) {
            return i;
        }
    }
    return -1;
}

// Every field of a counter snapshot, named, so a mismatch says which.
// Fields a test does not set are expected to be 0.
struct Expected {
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    uint64_t frames = 0;
    uint64_t discarded = 0;
    uint64_t commands = 0;
    uint64_t reply_frames = 0;
    uint64_t transactions = 0;
    uint64_t replies = 0;
    uint64_t timeouts = 0;
    uint64_t echo_attempts = 0;
    uint64_t echo_retries = 0;
    uint64_t echo_timeouts = 0;
    uint64_t collisions = 0;
    uint64_t write_failures = 0;
    uint64_t busy_waits = 0;
    uint64_t busy_giveups = 0;
    uint64_t hangups = 0;
};

void expect_counts(const vexo_stats &s, const Expected &e) {
    EXPECT_EQ(s.size, sizeof(vexo_stats));
    EXPECT_EQ(s.bytes_in, e.bytes_in) << "bytes_in";
    EXPECT_EQ(s.bytes_out, e.bytes_out) << "bytes_out";
    EXPECT_EQ(s.frames, e.frames) << "frames";
    EXPECT_EQ(s.discarded, e.discarded) << "discarded";
    EXPECT_EQ(s.commands, e.commands) << "commands";
    EXPECT_EQ(s.reply_frames, e.reply_frames) << "reply_frames";
    EXPECT_EQ(s.transactions, e.transactions) << "transactions";
    EXPECT_EQ(s.replies, e.replies) << "replies";
    EXPECT_EQ(s.timeouts, e.timeouts) << "timeouts";
    EXPECT_EQ(s.echo_attempts, e.echo_attempts) << "echo_attempts";
    EXPECT_EQ(s.echo_retries, e.echo_retries) << "echo_retries";
    EXPECT_EQ(s.echo_timeouts, e.echo_timeouts) << "echo_timeouts";
    EXPECT_EQ(s.collisions, e.collisions) << "collisions";
    EXPECT_EQ(s.write_failures, e.write_failures) << "write_failures";
    EXPECT_EQ(s.busy_waits, e.busy_waits) << "busy_waits";
    EXPECT_EQ(s.busy_giveups, e.busy_giveups) << "busy_giveups";
    EXPECT_EQ(s.hangups, e.hangups) << "hangups";
    EXPECT_EQ(s.uart_counters, 0u) << "a pty keeps no UART error counts";
}

class StatsTest : public BusTest {
protected:
    // Opens the port and waits until its reader has scanned what was
    // waiting, so the counters hold only what the test scripts.
    void open_ready() {
        open_bus();
        for (int i = 0; i < 300 && port_access::reader_ready() == 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(port_access::reader_ready(), 1);
    }
};

// Junk, another master's command and its reply, then a transaction that
// gets its reply and one that times out: every counter is exact, the
// close logs them in one line, and the next open starts from zero.
TEST_F(StatsTest, ScriptedTrafficIsCountedExactlyAndSummedUpAtClose) {
    open_ready();
    Bytes other_cmd = vtest::make_frame(0xAA, 0xDF, 0x40);
    Bytes other_reply = vtest::make_frame(0xAB, 0xDF, 0x40);
    bus.inject({0x01, 0x02, 0x03, 0xAA, 0x04});  // 0xAA: a head without its frame
    bus.inject(other_cmd);
    bus.inject(other_reply);
    ASSERT_TRUE(vtest::log_wait_for(TAG, 0, "BUS_RECV: " + vtest::to_hex(other_reply)));

    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x01);
    uint8_t dst[14] = {0};
    station.answer_after(0);
    ASSERT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 1000), UART_REPLY);
    station.stay_silent();
    ASSERT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 50), UART_NO_REPLY);

    vexo_stats s = default_stats();
    expect_counts(s, [] {
        Expected e;
        e.bytes_in = 5 + 14 + 14 + 14;
        e.bytes_out = 28;
        e.frames = 3;
        e.discarded = 5;
        e.commands = 1;
        e.reply_frames = 2;
        e.transactions = 2;
        e.replies = 1;
        e.timeouts = 1;
        return e;
    }());
    uint64_t by_row[VEXO_STATS_ROWS] = {};
    by_row[row_of(other_cmd)]++;
    by_row[row_of(other_reply)]++;
    by_row[row_of(vtest::reply_to(cmd))]++;
    for (int i = 0; i < VEXO_STATS_ROWS; i++) {
        EXPECT_EQ(s.frames_by_row[i], by_row[i]) << "row " << i;
    }

    serial_close();
    std::string rows;
    for (int i = 0; i < DEFAULT_CMD_TABLE_ROWS; i++) {
        rows += (i == 0 ? "" : " ") + std::to_string(by_row[i]);
    }
    std::string line =
        "port closed: " + bus.device() + ": in 47 bytes, out 28 bytes, frames 3 (by row " + rows +
        "), discarded 5, commands 1, reply frames 2, transactions 2, replies 1, "
        "timeouts 1, failed 0, echo attempts 0 (retries 0, no echo 0, collisions 0), write "
        "failures 0, busy waits 0 (0 ms, longest 0 ms, gave up 0), hang-ups 0, "
        "uart errors: n/a";
    EXPECT_EQ(vtest::log_count(SERIAL, ANDROID_LOG_INFO, line), 1) << vtest::log_dump();
    EXPECT_EQ(default_stats().bytes_out, 28u) << "still readable after the close";

    open_ready();
    expect_counts(default_stats(), Expected{});
}

// Echo-verified writes: the station answers the first two attempts with
// another master's command (a collision each), the third with the echo
// and the reply.
TEST_F(StatsTest, EchoVerifiedAttemptsRetriesAndCollisions) {
    open_ready();
    Bytes foreign = vtest::make_frame(0xAA, 0xDF, 0x60);
    station.set_behaviour([&](Station &st, const Bytes &command, int n) {
        if (n < 3) {
            st.send_after(0, foreign);
        } else {
            st.send_after(0, command);
            st.send_after(5, vtest::reply_to(command));
        }
    });
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x02);
    uint8_t dst[14] = {0};
    ASSERT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 1, 1000), UART_REPLY)
        << vtest::log_dump();
    expect_counts(default_stats(), [] {
        Expected e;
        e.bytes_in = 14 * 4;
        e.bytes_out = 14 * 3;
        e.frames = 4;
        e.commands = 3;
        e.reply_frames = 1;
        e.transactions = 1;
        e.replies = 1;
        e.echo_attempts = 3;
        e.echo_retries = 2;
        e.collisions = 2;
        return e;
    }());

    // No echo at all: five attempts, each heard nothing.
    serial_reset_stats();
    station.stay_silent();
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 1, 50), UART_WRITE_NO_ECHO);
    expect_counts(default_stats(), [] {
        Expected e;
        e.bytes_out = 14 * 5;
        e.transactions = 1;
        e.echo_attempts = 5;
        e.echo_retries = 4;
        e.echo_timeouts = 5;
        return e;
    }());
}

// On a timed line with echo, another station talks over every attempt:
// the garbled bytes are discarded, and every attempt ends as heard
// nothing, heard another frame, or (at most the last) its own echo.
TEST(StatsTimedLine, CollisionsOnTheWireAreCountedConsistently) {
    vtest::BusOptions o;
    o.echo = true;
    o.baud = 9600;
    VirtualBus bus(o);
    ASSERT_TRUE(bus.ok());
    vexo_port *port = vexo_port_open(bus.device().c_str(), nullptr, 0, 9600);
    ASSERT_NE(port, nullptr);
    std::atomic<bool> talking{true};
    std::thread other([&] {
        // The other station starts once the port's first attempt is on its
        // way (it takes 14.6 ms on the wire): started any earlier, its first
        // command could be heard whole before the port's transaction
        // begins, and the port would wait for a free bus, sending nothing.
        bus.wait_heard(1, 10000);
        Bytes frame = vtest::make_frame(0xAA, 0xDF, 0x70);
        while (talking.load()) {
            bus.inject_from(1, frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x03);
    int32_t result = vexo_port_transact(port, cmd.data(), 14, nullptr, 0, 1, 100);
    talking.store(false);
    other.join();
    vexo_port_close(port);
    vexo_stats s = stats_of(port);  // closed: the bytes of an unfinished frame count as discarded

    EXPECT_GT(bus.collisions(), 0u) << "the two senders met on the wire";
    EXPECT_EQ(s.transactions, 1u);
    EXPECT_EQ(s.bytes_out, 14 * s.echo_attempts);
    EXPECT_EQ(s.echo_retries, s.echo_attempts - 1);
    uint64_t own_echo = result == UART_WRITE_NO_ECHO || result == UART_WRITE_OTHER_FRAME ? 0 : 1;
    EXPECT_EQ(s.echo_timeouts + s.collisions + own_echo, s.echo_attempts) << "result " << result;
    EXPECT_GT(s.discarded, 0u) << "garbled bytes";
    EXPECT_EQ(s.bytes_in, s.discarded + 14 * s.frames)
        << "every byte read is a frame's or discarded";
}

// A bus that stays busy: the sender gives up (counted as a busy wait and
// a give-up, nothing sent); then a bus that frees while the sender waits.
TEST_F(StatsTest, BusyWaitsTheirTimeAndGiveUps) {
    open_ready();
    ASSERT_NO_FATAL_FAILURE(hold_bus_busy());
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x04);
    uint8_t dst[14] = {0};
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 100), UART_NO_REPLY);
    vexo_stats s = default_stats();
    EXPECT_EQ(s.busy_waits, 1u);
    EXPECT_EQ(s.busy_giveups, 1u);
    // The 1100 ms count from the call; the wait itself starts a little
    // later (a loaded emulator has been seen to take 13 ms): well above
    // the idle second alone all the same.
    EXPECT_GE(s.busy_wait_ms, 1050u) << "its timeout and the idle second";
    EXPECT_EQ(s.busy_wait_max_ms, s.busy_wait_ms) << "one wait";
    EXPECT_EQ(s.bytes_out, 0u);
    EXPECT_EQ(s.transactions, 1u);
    EXPECT_EQ(s.timeouts, 0u) << "a wait for the bus is no reply timeout";

    serial_reset_stats();
    set_bus_status(1);
    station.answer_after(0);
    station.send_after(100, vtest::make_frame(0xAB, 0xDF, 0x50));  // frees the bus
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 1000), UART_REPLY);
    s = default_stats();
    EXPECT_EQ(s.busy_waits, 1u);
    EXPECT_EQ(s.busy_giveups, 0u);
    EXPECT_GE(s.busy_wait_max_ms, 50u);
    EXPECT_LT(s.busy_wait_max_ms, 1000u) << "freed by the reply, not by the idle second";
}

// A sender right behind the open waits for the reader to start, which is
// no busy bus.
TEST_F(StatsTest, WaitingForTheReaderToStartIsNoBusyWait) {
    station.answer_after(0);
    ASSERT_EQ(open_port(), 1);
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x06);
    uint8_t dst[14] = {0};
    ASSERT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 1000), UART_REPLY);
    vexo_stats s = default_stats();
    EXPECT_EQ(s.busy_waits, 0u);
    EXPECT_EQ(s.busy_wait_max_ms, 0u);
}

// A device that goes away: one hang-up; a transmission after it fails and
// is counted; the close line says so.
TEST_F(StatsTest, VanishedDeviceCountsOneHangUp) {
    open_ready();
    bus.hang_up();
    for (int i = 0; i < 300 && default_stats().hangups == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    uint8_t byte = 0x55;
    EXPECT_EQ(serial_write(&byte, 1), -1);
    vexo_stats s = default_stats();
    EXPECT_EQ(s.hangups, 1u);
    EXPECT_EQ(s.write_failures, 1u);
    serial_close();
    std::vector<vtest::LogLine> lines = vtest::log_with_prefix(SERIAL, "port closed: ");
    ASSERT_EQ(lines.size(), 1u) << vtest::log_dump();
    EXPECT_NE(lines[0].text.find(", write failures 1, "), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find(", hang-ups 1, "), std::string::npos) << lines[0].text;
}

// Two ports on buses of their own, and the default port: each counts its
// own traffic only.
TEST_F(SerialTest, SeveralPortsAreCountedApart) {
    struct Line {
        VirtualBus bus{false};
        Station station{bus};
    } a, b;
    a.station.answer_after(0);
    b.station.answer_after(0);
    vexo_port *pa = vexo_port_open(a.bus.device().c_str(), nullptr, 0, 115200);
    vexo_port *pb = vexo_port_open(b.bus.device().c_str(), nullptr, 0, 115200);
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    serial_reset_stats();
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x05);
    uint8_t dst[14];
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(vexo_port_transact(pa, cmd.data(), 14, dst, 14, 0, 1000), UART_REPLY);
    }
    ASSERT_EQ(vexo_port_transact(pb, cmd.data(), 14, dst, 14, 0, 1000), UART_REPLY);
    vexo_stats sa = stats_of(pa);
    vexo_stats sb = stats_of(pb);
    EXPECT_EQ(sa.transactions, 3u);
    EXPECT_EQ(sa.bytes_out, 42u);
    EXPECT_EQ(sa.replies, 3u);
    EXPECT_EQ(sb.transactions, 1u);
    EXPECT_EQ(sb.bytes_out, 14u);
    EXPECT_EQ(sb.replies, 1u);
    EXPECT_EQ(default_stats().transactions, 0u) << "the default port saw none of it";

    vexo_port_reset_stats(pa);
    EXPECT_EQ(stats_of(pa).transactions, 0u);
    EXPECT_EQ(stats_of(pb).transactions, 1u) << "a reset is the port's own";
    vexo_port_close(pa);
    vexo_port_close(pb);
    EXPECT_EQ(vtest::log_with_prefix(SERIAL, "port closed: ").size(), 2u) << "one line a port";
}

// out->size decides how much is written; the rest of the caller's memory
// is left alone, and what was filled is reported back.
TEST(StatsStruct, SizeSetByTheCallerBoundsWhatIsFilled) {
    struct Case {
        const char *name;
        size_t size;
        int32_t result;
        size_t filled;
    } cases[] = {
        {"below the first word", 4, VEXO_STATS_INVALID, 0},
        {"the header only", 8, VEXO_STATS_OK, 8},
        {"an older, shorter struct", offsetof(vexo_stats, frames), VEXO_STATS_OK,
         offsetof(vexo_stats, frames)},
        {"this struct", sizeof(vexo_stats), VEXO_STATS_OK, sizeof(vexo_stats)},
        {"a newer, longer struct", sizeof(vexo_stats) + 16, VEXO_STATS_OK, sizeof(vexo_stats)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> mem(sizeof(vexo_stats) + 32, 0xEE);
        uint32_t size = static_cast<uint32_t>(c.size);
        memcpy(mem.data(), &size, sizeof size);
        EXPECT_EQ(serial_get_stats(reinterpret_cast<vexo_stats *>(mem.data())), c.result);
        uint32_t reported = 0;
        memcpy(&reported, mem.data(), sizeof reported);
        EXPECT_EQ(reported, c.result == VEXO_STATS_OK ? c.filled : c.size);
        size_t untouched_from = c.result == VEXO_STATS_OK ? c.filled : sizeof size;
        for (size_t i = untouched_from; i < mem.size(); i++) {
            ASSERT_EQ(mem[i], 0xEE) << "byte " << i << " written";
        }
    }
    EXPECT_EQ(serial_get_stats(nullptr), VEXO_STATS_INVALID);
    vexo_stats s;
    s.size = sizeof s;
    EXPECT_EQ(vexo_port_stats(nullptr, &s), VEXO_STATS_INVALID);
    vexo_port_reset_stats(nullptr);  // nothing
}

// The counters the scanner fills, and what a handler saw of them when it
// ran: frames counted so far, discarded bytes so far.
port_counters *g_scan_counts = nullptr;
std::vector<std::pair<uint64_t, uint64_t>> g_seen_by_handler;

int32_t note_counts(uint8_t * /*frame*/, int32_t /*len*/) {
    g_seen_by_handler.emplace_back(g_scan_counts->frames.load(), g_scan_counts->discarded.load());
    return 0;
}

// Rows beyond those counted one by one count in frames only; bytes no row
// takes are discarded, in the pure scanner as on a port. A frame and the
// bytes discarded before it are counted before its handler runs, so a
// sender the handler wakes reads counters that hold them.
TEST(StatsScanner, FramesByRowAndDiscardedBytes) {
    std::vector<cmd_entry> rows;
    for (int i = 0; i < VEXO_STATS_ROWS + 2; i++) {
        rows.push_back(cmd_entry{static_cast<uint8_t>(0x10 + i), 0xEE, 3, note_counts});
    }
    cmd_table_t table = {rows.data(), static_cast<int32_t>(rows.size())};
    uint8_t buf[] = {0x10, 0x00, 0xEE, 0x99, 0x11, 0x00, 0xEE, 0x11, 0x00,
                     0xEE, 0x19, 0x00, 0xEE, 0x18, 0x00, 0x00, 0x12, 0x00};
    port_counters counts;
    g_scan_counts = &counts;
    g_seen_by_handler.clear();
    int32_t kept = serial_scan_frames(&table, buf, sizeof buf, &counts);
    std::vector<std::pair<uint64_t, uint64_t>> seen = {{1, 0}, {2, 1}, {3, 1}, {4, 1}};
    EXPECT_EQ(g_seen_by_handler, seen) << "(frames, discarded) as each handler saw them";
    EXPECT_EQ(kept, 2) << "the last row-2 frame is incomplete";
    EXPECT_EQ(counts.frames.load(), 4u);
    EXPECT_EQ(counts.frames_by_row[0].load(), 1u);
    EXPECT_EQ(counts.frames_by_row[1].load(), 2u);
    EXPECT_EQ(counts.discarded.load(), 4u) << "0x99, then 0x18 0x00 0x00 (wrong tail)";
    for (int i = 2; i < VEXO_STATS_ROWS; i++) {
        EXPECT_EQ(counts.frames_by_row[i].load(), 0u) << "row " << i;
    }
}

// Senders on several threads while another thread reads the counters:
// every field only grows, and the totals come out exact.
TEST_F(StatsTest, CountersReadWhileThreadsSend) {
    open_ready();
    station.answer_after(0);
    const int threads = 4;
    const int each = 25;
    std::atomic<bool> done{false};
    std::atomic<int> replies{0};
    std::thread watcher([&] {
        vexo_stats last = default_stats();
        while (!done.load()) {
            vexo_stats now = default_stats();
            EXPECT_GE(now.transactions, last.transactions);
            EXPECT_GE(now.bytes_out, last.bytes_out);
            EXPECT_GE(now.bytes_in, last.bytes_in);
            EXPECT_GE(now.frames, last.frames);
            last = now;
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; t++) {
        senders.emplace_back([&, t] {
            Bytes cmd = vtest::make_frame(0x55, 0xEF, static_cast<uint8_t>(0x20 + t));
            uint8_t dst[14];
            for (int i = 0; i < each; i++) {
                if (uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 2000) == UART_REPLY) {
                    replies.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &s : senders) {
        s.join();
    }
    done.store(true);
    watcher.join();
    vexo_stats s = default_stats();
    EXPECT_EQ(replies.load(), threads * each);
    EXPECT_EQ(s.transactions, static_cast<uint64_t>(threads * each));
    EXPECT_EQ(s.replies, static_cast<uint64_t>(threads * each));
    EXPECT_EQ(s.bytes_out, static_cast<uint64_t>(threads * each * 14));
    EXPECT_EQ(s.bytes_in, static_cast<uint64_t>(threads * each * 14));
}

// A transaction cut short by a close ends as a failure: once none is
// under way, transactions = replies + timeouts + busy give-ups + failures.
// The close lands at several moments of the sender's wait.
TEST(StatsPartition, ATransactionCutShortByACloseCountsAsAFailure) {
    std::mt19937 rng(5);
    const Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x62);
    for (int round = 0; round < 6; round++) {
        int pause = std::uniform_int_distribution<int>(0, 120)(rng);
        SCOPED_TRACE("closed after " + std::to_string(pause) + " ms");
        VirtualBus bus(false);
        ASSERT_TRUE(bus.ok());
        vexo_port *p = vexo_port_open(bus.device().c_str(), nullptr, 0, 115200);
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 300 && vexo_port_bus_status(p) != 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::atomic<int32_t> result{1};
        std::thread sender([&] {
            uint8_t reply[14];
            result = vexo_port_transact(p, cmd.data(), 14, reply, 14, 0, 8000);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        vexo_port_close(p);
        sender.join();
        EXPECT_LE(result.load(), 0);
        vexo_stats s;
        s.size = sizeof s;
        ASSERT_EQ(vexo_port_stats(p, &s), VEXO_STATS_OK) << "a closed opener's handle reads on";
        EXPECT_EQ(s.transactions, s.replies + s.timeouts + s.busy_giveups + s.failures);
        EXPECT_EQ(s.timeouts, 0u);
    }
}

}  // namespace
