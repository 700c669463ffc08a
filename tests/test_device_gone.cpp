// A device that goes away under the library: logged once, the bus freed,
// the reader idle until close, and a reopen on a new device works.
#include <time.h>

#include <chrono>
#include <memory>
#include <thread>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "support/port_access.h"
#include "support/serial_fixture.h"

namespace {

using std::chrono::milliseconds;
using vtest::BusTest;
using vtest::Bytes;
using vtest::Station;
using vtest::VirtualBus;

bool hung_up_logged(int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (!vtest::log_with_prefix("serial_core", "serial port hung up: ").empty()) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

TEST_F(BusTest, DeviceGoneIsLoggedOnceFreesTheBusAndAReopenWorks) {
    open_bus();
    station.answer_after(0);
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x01);
    uint8_t reply[14];
    ASSERT_EQ(uart_write_and_recv(cmd.data(), 14, reply, 14, 0, 1000), 1);

    set_bus_status(1);
    bus.hang_up();
    ASSERT_TRUE(hung_up_logged(3000)) << vtest::log_dump();
    EXPECT_TRUE(vtest::wait_bus_status(0, 3000)) << "nothing will be heard: the bus is free";
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(vtest::log_with_prefix("serial_core", "serial port hung up").size(), 1u)
        << "logged once, not once per wake-up";
    EXPECT_EQ(port_access::thread_running(), 1) << "the reader waits for close";
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, reply, 14, 0, 1000), -1) << "sends fail at once";
    serial_close();

    VirtualBus fresh(true);
    Station answering(fresh);
    answering.answer_after(0);
    ASSERT_EQ(serial_open(fresh.device().c_str(), nullptr, 0, 115200), 1);
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, reply, 14, 0, 1000), 1) << vtest::log_dump();
    serial_close();
}

}  // namespace
