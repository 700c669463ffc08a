/*
 * Sets up and tears down the port around each test, and records frames on the handler's thread for
 * the test's thread to wait on. The recorder's list is global, shared through one mutex and
 * condition variable, so SetUp clears it along with the captured log. BusTest adds the default
 * command table and the transaction objects, but leaves opening the port to the test, through
 * open_bus or open_port.
 */
#include "support/serial_fixture.h"

#include <chrono>
#include <condition_variable>
#include <thread>

namespace vtest {
namespace {
std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<RecordedFrame> g_frames;
}  // namespace

std::vector<RecordedFrame> recorded_frames() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_frames;
}

void recorder_clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_frames.clear();
}

bool recorder_wait(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate is checked before any waiting, so frames recorded earlier count too.
    return g_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return g_frames.size() >= n; });
}

int32_t recorder_handler(uint8_t *frame, int32_t len) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_frames.push_back({Bytes(frame, frame + len), pthread_self()});
    }
    g_cv.notify_all();
    return 0;
}

bool wait_bus_status(int want, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (get_bus_status() == want) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return get_bus_status() == want;
}

void SerialTest::SetUp() {
    log_clear();
    recorder_clear();
    ASSERT_TRUE(bus.ok()) << "no pseudo-terminal";
}

void SerialTest::TearDown() {
    serial_close();
    serial_set_cmd_table(nullptr, 0);
}

int32_t SerialTest::open_port(const char *pin_path, int32_t level, int32_t baud) {
    return serial_open(bus.device().c_str(), pin_path, level, baud);
}

void BusTest::SetUp() {
    SerialTest::SetUp();
    int32_t count = 0;
    cmd_entry *rows = get_default_cmd_table(&count);
    serial_set_cmd_table(rows, count);
    ASSERT_EQ(uart_trx_create(), 0);
}

void BusTest::TearDown() {
    // The port is closed first, so the transaction objects are destroyed only after serial_close
    // has returned.
    SerialTest::TearDown();
    uart_trx_destroy();
}

void BusTest::hold_bus_busy() {
    station.stay_silent();
    bus.inject(make_frame(0xAA, 0xDF, 0x40));  // another master's command
    ASSERT_TRUE(wait_bus_status(1, 3000));
    // 20 bytes at 300 ms make 6 s, which bounds how long the test can rely on a busy bus.
    station.chatter({0x00}, 300, 20);
}

void BusTest::open_bus() {
    ASSERT_EQ(open_port(), 1);
    ASSERT_TRUE(wait_bus_status(0, 3000));
}

}  // namespace vtest
