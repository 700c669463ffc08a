// What the port family offers beyond the one-port calls: an open that
// installs its own table before the reader scans a byte, a context a
// handler reads from its port, a reply callback for native callers on any
// port, and the default table's frame classification.
#include <stddef.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/serial_fixture.h"
#include "vexo_serial.h"

namespace {

using std::chrono::milliseconds;
using vtest::Bytes;
using vtest::SerialTest;
using vtest::Station;
using vtest::VirtualBus;

// What handlers and callbacks on the reader threads saw.
std::mutex g_lock;
std::vector<Bytes> g_frames;
std::vector<void *> g_contexts;
std::vector<vexo_port *> g_ports;
std::atomic<int> g_calls{0};

void clear_seen() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_frames.clear();
    g_contexts.clear();
    g_ports.clear();
    g_calls = 0;
}

int32_t recorder(uint8_t *frame, int32_t len) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_frames.emplace_back(frame, frame + len);
    g_contexts.push_back(vexo_port_context(vexo_current_port()));
    g_calls++;
    return 0;
}

void reply_recorder(vexo_port *port, const uint8_t *frame, int32_t len, void *context) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_frames.emplace_back(frame, frame + len);
    g_contexts.push_back(context);
    g_ports.push_back(port);
    g_calls++;
}

bool wait_calls(int n) {
    for (int i = 0; i < 300 && g_calls.load() < n; i++) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    return g_calls.load() >= n;
}

class PortFamilyTest : public SerialTest {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        clear_seen();
    }
    void TearDown() override {
        for (vexo_port *p : opened_) {
            vexo_port_close(p);
        }
        SerialTest::TearDown();
        clear_seen();
    }
    vexo_port *keep(vexo_port *p) {
        if (p != nullptr) {
            opened_.push_back(p);
        }
        return p;
    }
    void close(vexo_port *p) {
        vexo_port_close(p);
        for (size_t i = 0; i < opened_.size(); i++) {
            if (opened_[i] == p) {
                opened_.erase(opened_.begin() + static_cast<long>(i));
                return;
            }
        }
    }
    std::vector<vexo_port *> opened_;
};

vexo_port_options options_with(cmd_entry *table, int32_t rows) {
    vexo_port_options o = {};
    o.size = sizeof o;
    o.baud = 115200;
    o.table = table;
    o.table_rows = rows;
    return o;
}

// Bytes that wait in the tty when the port opens are scanned with the
// opener's table, not with the default one it would install afterwards.
TEST_F(PortFamilyTest, AnOpenWithATableScansEveryByteWithIt) {
    VirtualBus line{true};
    Station station{line};
    station.stay_silent();
    // Held open by the bus's own descriptor between the opens, the device
    // keeps what the line carries.
    ASSERT_GE(line.slave_fd(), 0);
    // The rate of the race with the reader's first read varies: rounds.
    for (uint8_t round = 0; round < 5; round++) {
        SCOPED_TRACE(static_cast<int>(round));
        clear_seen();
        vexo_port *first = vexo_port_open(line.device().c_str(), nullptr, 0, 115200);
        ASSERT_NE(first, nullptr) << vtest::log_dump();
        vexo_port_close(first);
        Bytes waiting = vtest::make_frame(0x42, 0x24, static_cast<uint8_t>(0x10 + round));
        line.inject(waiting);
        std::this_thread::sleep_for(milliseconds(20));

        cmd_entry rows[] = {{0x42, 0x24, 14, recorder}};
        vexo_port_options o = options_with(rows, 1);
        vexo_port *port = keep(vexo_port_open_options(line.device().c_str(), &o));
        ASSERT_NE(port, nullptr) << vtest::log_dump();
        ASSERT_TRUE(wait_calls(1)) << "the waiting frame reached the opener's handler";
        vexo_stats stats = {};
        stats.size = sizeof stats;
        ASSERT_EQ(vexo_port_stats(port, &stats), 0);
        EXPECT_EQ(stats.discarded, 0u) << "no byte met another table";
        {
            std::lock_guard<std::mutex> lock(g_lock);
            EXPECT_EQ(g_frames.front(), waiting);
        }
        close(port);
    }
}

TEST_F(PortFamilyTest, AnOpenWithATableOfNoRowsIsRefused) {
    VirtualBus line{true};
    cmd_entry rows[] = {{0x42, 0x24, 14, recorder}};
    for (int32_t count : {0, -1}) {
        vexo_port_options o = options_with(rows, count);
        EXPECT_EQ(vexo_port_open_options(line.device().c_str(), &o), nullptr);
        EXPECT_EQ(vtest::log_count(
                      "vexo_serial", 0,
                      "vexo_port_open_options: a table of " + std::to_string(count) + " rows"),
                  1);
        vtest::log_clear();
    }
    // A caller that knows no table field (an older, smaller size) gets the
    // default table.
    vexo_port_options o = options_with(nullptr, 0);
    o.size = static_cast<uint32_t>(offsetof(vexo_port_options, table));
    vexo_port *port = keep(vexo_port_open_options(line.device().c_str(), &o));
    ASSERT_NE(port, nullptr) << vtest::log_dump();
}

// Each port keeps its own context, read by its handlers through their
// port; it ends with the open.
TEST_F(PortFamilyTest, AHandlerReadsItsOwnPortsContext) {
    VirtualBus a_bus{true};
    VirtualBus b_bus{true};
    cmd_entry a_rows[] = {{0x42, 0x24, 14, recorder}};
    cmd_entry b_rows[] = {{0x42, 0x24, 14, recorder}};
    vexo_port_options a_options = options_with(a_rows, 1);
    vexo_port_options b_options = options_with(b_rows, 1);
    vexo_port *a = keep(vexo_port_open_options(a_bus.device().c_str(), &a_options));
    vexo_port *b = keep(vexo_port_open_options(b_bus.device().c_str(), &b_options));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    int a_data = 1;
    int b_data = 2;
    vexo_port_set_context(a, &a_data);
    vexo_port_set_context(b, &b_data);
    EXPECT_EQ(vexo_port_context(a), &a_data);

    a_bus.inject(vtest::make_frame(0x42, 0x24, 0x01));
    ASSERT_TRUE(wait_calls(1));
    b_bus.inject(vtest::make_frame(0x42, 0x24, 0x02));
    ASSERT_TRUE(wait_calls(2));
    {
        std::lock_guard<std::mutex> lock(g_lock);
        ASSERT_EQ(g_contexts.size(), 2u);
        EXPECT_EQ(g_contexts[0], &a_data);
        EXPECT_EQ(g_contexts[1], &b_data);
    }
    EXPECT_EQ(vexo_port_context(nullptr), nullptr);
    close(a);
    EXPECT_EQ(vexo_port_context(a), nullptr) << "a closed handle reads none";
    vexo_port *again = keep(vexo_port_open(a_bus.device().c_str(), nullptr, 0, 115200));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(vexo_port_context(again), nullptr) << "the context was the closed open's";
}

// A native caller's reply in callback mode reaches its callback on every
// port; without one it only ends the wait.
TEST_F(PortFamilyTest, ReplyCallbacksReachNativeCallersOnAnyPort) {
    VirtualBus line{true};
    Station station{line};
    station.answer_after(1);
    vexo_port *port = keep(vexo_port_open(line.device().c_str(), nullptr, 0, 115200));
    ASSERT_NE(port, nullptr) << vtest::log_dump();
    for (int i = 0; i < 300 && vexo_port_bus_status(port) != 0; i++) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(vexo_port_bus_status(port), 0);

    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x21);
    EXPECT_EQ(vexo_port_transact(port, cmd.data(), 14, nullptr, 0, 0, 2000), 1);
    EXPECT_EQ(g_calls.load(), 0) << "no callback set: the reply ends the wait only";

    int context = 7;
    EXPECT_EQ(vexo_port_set_reply_callback(port, reply_recorder, &context), 0);
    for (uint8_t i = 0; i < 3; i++) {
        cmd = vtest::make_frame(0x55, 0xEF, static_cast<uint8_t>(0x30 + i));
        EXPECT_EQ(vexo_port_transact(port, cmd.data(), 14, nullptr, 0, 0, 2000), 1);
        ASSERT_EQ(g_calls.load(), i + 1) << "the call returns once the callback has run";
        std::lock_guard<std::mutex> lock(g_lock);
        EXPECT_EQ(g_frames.back(), vtest::reply_to(cmd));
        EXPECT_EQ(g_contexts.back(), &context);
        EXPECT_EQ(vexo_port_same(g_ports.back(), port), 1) << "the port the reply came from";
    }
    uint8_t dst[14] = {0};
    cmd = vtest::make_frame(0x55, 0xEF, 0x40);
    EXPECT_EQ(vexo_port_transact(port, cmd.data(), 14, dst, 14, 0, 2000), 1);
    EXPECT_EQ(g_calls.load(), 3) << "a reply into a buffer goes to the buffer only";
    EXPECT_EQ(Bytes(dst, dst + 14), vtest::reply_to(cmd));

    EXPECT_EQ(vexo_port_set_reply_callback(nullptr, reply_recorder, nullptr), -1);
    close(port);
    EXPECT_EQ(vexo_port_set_reply_callback(port, reply_recorder, nullptr), -1);
}

// A transaction whose reply does not come in time calls no reply callback,
// neither at its timeout nor when the reply comes late (it frees the bus
// and reaches nobody); a reply in time still reaches it, before the call
// returns. The deadline falls at several points of the station's delay.
TEST_F(PortFamilyTest, ATimeoutCallsNoReplyCallbackAndALateReplyReachesNone) {
    VirtualBus line{true};
    Station station{line};
    const int reply_delay_ms = 120;
    station.answer_after(reply_delay_ms);
    vexo_port *port = keep(vexo_port_open(line.device().c_str(), nullptr, 0, 115200));
    ASSERT_NE(port, nullptr) << vtest::log_dump();
    int context = 3;
    ASSERT_EQ(vexo_port_set_reply_callback(port, reply_recorder, &context), 0);
    const int timeouts_ms[] = {1, 30, 90};
    for (size_t i = 0; i < sizeof timeouts_ms / sizeof timeouts_ms[0]; i++) {
        SCOPED_TRACE("timeout " + std::to_string(timeouts_ms[i]) + " ms");
        vexo_stats before;
        before.size = sizeof before;
        ASSERT_EQ(vexo_port_stats(port, &before), VEXO_STATS_OK);
        Bytes cmd = vtest::make_frame(0x55, 0xEF, static_cast<uint8_t>(0x50 + i));
        EXPECT_EQ(vexo_port_transact(port, cmd.data(), 14, nullptr, 0, 0, timeouts_ms[i]), 0);
        EXPECT_EQ(g_calls.load(), 0) << "a timeout calls nothing";
        // The late reply is heard (the bus layer counts it) and goes
        // nowhere.
        vexo_stats after;
        after.size = sizeof after;
        for (int k = 0; k < 300; k++) {
            ASSERT_EQ(vexo_port_stats(port, &after), VEXO_STATS_OK);
            if (after.reply_frames > before.reply_frames) {
                break;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        EXPECT_EQ(after.reply_frames, before.reply_frames + 1) << vtest::log_dump();
        std::this_thread::sleep_for(milliseconds(20));
        EXPECT_EQ(g_calls.load(), 0) << "the late reply reached the callback";
    }
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x5F);
    EXPECT_EQ(vexo_port_transact(port, cmd.data(), 14, nullptr, 0, 0, 2000), 1);
    EXPECT_EQ(g_calls.load(), 1) << "a reply in time reaches it before the call returns";
}

TEST(FrameKindTest, ClassifiesByTheDefaultTablesHeadsAndTails) {
    struct Case {
        uint8_t head;
        uint8_t tail;
        int32_t len;
        int32_t kind;
    };
    const Case cases[] = {
        {0x55, 0xEF, 14, VEXO_FRAME_COMMAND}, {0xAA, 0xEF, 14, VEXO_FRAME_REPLY},
        {0xAA, 0xDF, 14, VEXO_FRAME_COMMAND}, {0xAB, 0xDF, 14, VEXO_FRAME_REPLY},
        {0xAB, 0xEF, 14, VEXO_FRAME_OTHER},   {0x55, 0xDF, 14, VEXO_FRAME_OTHER},
        {0x42, 0x24, 14, VEXO_FRAME_OTHER},   {0x55, 0xEF, 13, VEXO_FRAME_OTHER},
    };
    for (const Case &c : cases) {
        Bytes frame = vtest::make_frame(c.head, c.tail, 0x01);
        EXPECT_EQ(vexo_frame_kind(frame.data(), c.len), c.kind)
            << std::hex << int{c.head} << " " << int{c.tail} << " len " << std::dec << c.len;
    }
    EXPECT_EQ(vexo_frame_kind(nullptr, 14), VEXO_FRAME_OTHER);
}

}  // namespace
