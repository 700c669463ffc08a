// vexo_port_flush: the bytes waiting for a port (in the device, in the
// reader's buffer) are dropped, so a frame cut short on the line does not
// swallow the next one; from the port's own frame handler, from another
// port's, and on handles that name no open port.
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/serial_fixture.h"
#include "vexo_serial.h"

namespace {

using std::chrono::milliseconds;
using vtest::Bytes;

const char *const TAG = "vexo_serial";

// The start of a frame whose end never came.
const Bytes PARTIAL = {0x55, 0x01, 0x02, 0x03, 0x04, 0x05};
// A whole frame with the tail byte at its 8th byte too: behind PARTIAL it
// ends a bogus frame of 14 bytes (PARTIAL and its first 8 bytes), and is
// itself lost.
const Bytes WHOLE = {0x55, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66,
                     0xEF, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0xEF};

vexo_stats stats_of(vexo_port *p) {
    vexo_stats s;
    s.size = sizeof s;
    EXPECT_EQ(vexo_port_stats(p, &s), VEXO_STATS_OK);
    return s;
}

vexo_port *open_recording(const std::string &device, cmd_entry *rows, int32_t n) {
    vexo_port_options o;
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.baud = 115200;
    o.table = rows;
    o.table_rows = n;
    return vexo_port_open_options(device.c_str(), &o);
}

bool wait_bytes_in(vexo_port *p, uint64_t n) {
    for (int i = 0; i < 3000 && stats_of(p).bytes_in < n; i++) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    return stats_of(p).bytes_in >= n;
}

class FlushTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::log_clear();
        vtest::recorder_clear();
    }
    cmd_entry rows[2] = {{0x55, 0xEF, 14, vtest::recorder_handler}, {0, 0, 0, nullptr}};
};

// The partial frame in the reader's buffer: without a flush the next frame
// is lost behind it, with one it is scanned whole.
TEST_F(FlushTest, APartialFrameInTheReadersBufferIsDroppedAndTheNextFrameScannedWhole) {
    for (bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "flushed" : "not flushed");
        vtest::recorder_clear();
        vtest::VirtualBus bus(false);
        ASSERT_TRUE(bus.ok());
        vexo_port *p = open_recording(bus.device(), rows, 1);
        ASSERT_NE(p, nullptr) << vtest::log_dump();
        bus.inject(PARTIAL);
        ASSERT_TRUE(wait_bytes_in(p, PARTIAL.size())) << "the reader holds it";
        if (flush) {
            EXPECT_EQ(vexo_port_flush(p), 0);
            EXPECT_EQ(stats_of(p).discarded, PARTIAL.size());
        }
        bus.inject(WHOLE);
        ASSERT_TRUE(vtest::recorder_wait(1));
        std::this_thread::sleep_for(milliseconds(20));
        std::vector<vtest::RecordedFrame> got = vtest::recorded_frames();
        ASSERT_EQ(got.size(), 1u);
        if (flush) {
            EXPECT_EQ(got[0].frame, WHOLE);
        } else {
            EXPECT_NE(got[0].frame, WHOLE) << "the bogus frame the flush is for";
        }
        vexo_port_close(p);
    }
}

// The flush lands at every moment of the partial frame's way: still in the
// device, being read, or in the reader's buffer; the next frame always
// comes out whole, and alone.
TEST_F(FlushTest, AFlushAtAnyMomentOfThePartialFramesWayLeavesNothingOfIt) {
    vtest::VirtualBus bus(false);
    ASSERT_TRUE(bus.ok());
    vexo_port *p = open_recording(bus.device(), rows, 1);
    ASSERT_NE(p, nullptr) << vtest::log_dump();
    std::mt19937 rng(9);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        vtest::recorder_clear();
        if (round % 3 == 0) {
            bus.inject_pieces({Bytes(PARTIAL.begin(), PARTIAL.begin() + 2),
                               Bytes(PARTIAL.begin() + 2, PARTIAL.end())},
                              static_cast<int>(rng() % 2));
        } else {
            bus.inject(PARTIAL);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        ASSERT_EQ(vexo_port_flush(p), 0);
        bus.inject(WHOLE);
        ASSERT_TRUE(vtest::recorder_wait(1));
        std::vector<vtest::RecordedFrame> got = vtest::recorded_frames();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].frame, WHOLE);
    }
    vexo_stats s = stats_of(p);
    EXPECT_EQ(s.frames, 40u);
    vexo_port_close(p);
}

// A frame handler that flushes its own port: the frames after its own in
// the buffer and the bytes still in the device go; the next frame is
// scanned whole.
struct InHandler {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool injected = false;
    int32_t result = 99;
};
InHandler g_in_handler;

int32_t flush_after_waiting(uint8_t * /*frame*/, int32_t /*len*/) {
    std::unique_lock<std::mutex> lock(g_in_handler.mutex);
    g_in_handler.entered = true;
    g_in_handler.cv.notify_all();
    g_in_handler.cv.wait_for(lock, milliseconds(3000), [] { return g_in_handler.injected; });
    g_in_handler.result = vexo_port_flush(vexo_current_port());
    return 0;
}

TEST_F(FlushTest, AFrameHandlerFlushingItsOwnPortEndsTheScanAfterItsFrame) {
    vtest::VirtualBus bus(false);
    ASSERT_TRUE(bus.ok());
    rows[1] = {0x42, 0x24, 14, flush_after_waiting};
    vexo_port *p = open_recording(bus.device(), rows, 2);
    ASSERT_NE(p, nullptr) << vtest::log_dump();
    Bytes first = vtest::make_frame(0x55, 0xEF, 0x10);
    Bytes trigger = vtest::make_frame(0x42, 0x24, 0x20);
    Bytes behind = vtest::make_frame(0x55, 0xEF, 0x30);
    Bytes chunk = first;
    chunk.insert(chunk.end(), trigger.begin(), trigger.end());
    chunk.insert(chunk.end(), behind.begin(), behind.end());
    bus.inject(chunk);
    {
        std::unique_lock<std::mutex> lock(g_in_handler.mutex);
        ASSERT_TRUE(g_in_handler.cv.wait_for(lock, milliseconds(3000),
                                             [] { return g_in_handler.entered; }));
    }
    // Bytes that reach the device while the handler runs.
    bus.inject(PARTIAL);
    {
        std::lock_guard<std::mutex> lock(g_in_handler.mutex);
        g_in_handler.injected = true;
    }
    g_in_handler.cv.notify_all();
    Bytes last = vtest::make_frame(0x55, 0xEF, 0x40);
    // After the handler has flushed: its own frame is counted by then.
    for (int i = 0; i < 3000; i++) {
        std::lock_guard<std::mutex> lock(g_in_handler.mutex);
        if (g_in_handler.result != 99) {
            break;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(g_in_handler.result, 0);
    bus.inject(last);
    ASSERT_TRUE(vtest::recorder_wait(2));
    std::this_thread::sleep_for(milliseconds(20));
    std::vector<vtest::RecordedFrame> got = vtest::recorded_frames();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].frame, first);
    EXPECT_EQ(got[1].frame, last) << "neither the frame behind the handler's nor the partial one";
    vexo_port_close(p);
}

// From a frame handler of another port: refused, nothing flushed.
std::atomic<vexo_port *> g_other{nullptr};
std::atomic<int32_t> g_cross_result{99};

int32_t flush_the_other_port(uint8_t * /*frame*/, int32_t /*len*/) {
    g_cross_result = vexo_port_flush(g_other.load());
    return 0;
}

TEST_F(FlushTest, AFlushIsRefusedInAnotherPortsFrameHandlerAndOnNoOpenPort) {
    vtest::VirtualBus a(false);
    vtest::VirtualBus b(false);
    ASSERT_TRUE(a.ok() && b.ok());
    cmd_entry a_rows[] = {{0x42, 0x24, 14, flush_the_other_port}};
    vexo_port *pa = open_recording(a.device(), a_rows, 1);
    vexo_port *pb = open_recording(b.device(), rows, 1);
    ASSERT_TRUE(pa != nullptr && pb != nullptr) << vtest::log_dump();
    g_other = pb;
    b.inject(PARTIAL);
    ASSERT_TRUE(wait_bytes_in(pb, PARTIAL.size()));
    a.inject(vtest::make_frame(0x42, 0x24));
    for (int i = 0; i < 3000 && g_cross_result.load() == 99; i++) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(g_cross_result.load(), -1);
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR,
                               "vexo_port_flush refused in another port's frame handler"),
              1)
        << vtest::log_dump();
    EXPECT_EQ(stats_of(pb).discarded, 0u) << "nothing of the other port dropped";

    // The device gone, a closed handle, NULL.
    b.hang_up();
    for (int i = 0; i < 3000 && stats_of(pb).hangups == 0; i++) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    vtest::log_clear();
    EXPECT_EQ(vexo_port_flush(pb), -1);
    EXPECT_EQ(
        vtest::log_count(TAG, ANDROID_LOG_ERROR, "vexo_port_flush: " + b.device() + " hung up"), 1)
        << vtest::log_dump();
    vexo_port_close(pb);
    vexo_port_close(pa);
    vtest::log_clear();
    EXPECT_EQ(vexo_port_flush(pa), -1);
    EXPECT_EQ(vexo_port_flush(nullptr), -1);
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR, "vexo_port_flush: serial port not open"), 2)
        << vtest::log_dump();
}

}  // namespace
