// A test fixture with a virtual bus and the port closed again after each
// test, plus a frame recorder usable as a cmd_handler.
#ifndef VEXO_TEST_SERIAL_FIXTURE_H
#define VEXO_TEST_SERIAL_FIXTURE_H

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <vector>

#include "support/log_capture.h"
#include "support/virtual_bus.h"
#include "vexo_serial.h"

namespace vtest {

struct RecordedFrame {
    Bytes frame;
    pthread_t thread;
};

// Frames handed to recorder_handler, in order, with the thread they came on.
std::vector<RecordedFrame> recorded_frames();
void recorder_clear();
bool recorder_wait(size_t n, int timeout_ms = 3000);
int32_t recorder_handler(uint8_t *frame, int32_t len);

// Polls get_bus_status until it reads want.
bool wait_bus_status(int want, int timeout_ms);

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // serial_open on the bus's device.
    int32_t open_port(const char *pin_path = nullptr, int32_t level = 0, int32_t baud = 115200);

    VirtualBus bus;
};

// The bus layer on a virtual bus: default table installed, transaction
// objects created, port open, reader running, and one answering station.
class BusTest : public SerialTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Opens the port and waits until the reader has freed the bus.
    void open_bus();
    // A bus that stays busy: the station falls silent, another master's
    // command marks the bus busy, and a noise byte every 300 ms (for six
    // seconds) keeps the idle rule from freeing it.
    void hold_bus_busy();

    Station station{bus};
};

}  // namespace vtest

#endif  // VEXO_TEST_SERIAL_FIXTURE_H
