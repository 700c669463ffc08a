// The state the library is in when it has just been loaded. This
// executable runs nothing before these checks.
#include <gtest/gtest.h>

#include "serial_core/serial_internal.h"
#include "support/virtual_bus.h"

TEST(InitialState, MatchesTheLoadTimeValues) {
    cmd_entry *rows = reinterpret_cast<cmd_entry *>(0x1);
    int32_t count = -5;
    serial_get_cmd_table(&rows, &count);
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(count, 0);

    EXPECT_EQ(get_bus_status(), 1) << "no reader thread: the bus reads busy";
    EXPECT_EQ(serial_fd, 0);
    EXPECT_EQ(rs485_fd, 0);
    EXPECT_EQ(rs485_level, 0);
    EXPECT_EQ(thread_running.load(), 1);
    EXPECT_EQ(reader_active.load(), 0);

    uint8_t byte = 0x55;
    EXPECT_EQ(serial_write(&byte, 1), -1) << "nothing to write to before an open";
}

// Without a pin path, serial_open leaves the pin state as it finds it: the
// load-time 0 first, the -1 of a close later.
TEST(InitialState, NullPinPathLeavesThePinStateAsItWas) {
    vtest::VirtualBus bus;
    ASSERT_TRUE(bus.ok());
    ASSERT_EQ(serial_open(bus.device().c_str(), nullptr, 1, 9600), 1);
    EXPECT_EQ(rs485_fd, 0);
    EXPECT_EQ(rs485_level, 0);
    serial_close();
    EXPECT_EQ(rs485_fd, -1);
    ASSERT_EQ(serial_open(bus.device().c_str(), nullptr, 1, 9600), 1);
    EXPECT_EQ(rs485_fd, -1);
    EXPECT_EQ(rs485_level, 0);
    serial_close();
}
