// The transmit path: direction pin around each write, the log threshold,
// failing pin writes, empty writes, no port.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "serial_core/serial_internal.h"
#include "support/pin_file.h"
#include "support/serial_fixture.h"

namespace {

using vtest::Bytes;
using vtest::SerialTest;

// Byte i is i * 7 + 1 modulo 256, so 14 bytes run 1, 8, 15 up to 92. Since 7 is odd, no value
// repeats within 256 bytes, and a lost, doubled or swapped byte shows in a comparison.
Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return b;
}

// Both strings are the whole history of levels since the pin file was made, one character a level,
// so the second begins with the first.
struct PinCase {
    int32_t idle_level;
    const char *after_open;
    const char *after_two_writes;
};

TEST_F(SerialTest, DirectionPinGoesToTransmitAndBackAroundEachWrite) {
    // With idle level 0 the open writes "0" and each of the two writes adds "10", giving "01010";
    // idle level 1 mirrors this.
    const PinCase cases[] = {
        {0, "0", "01010"},
        {1, "1", "10101"},
    };
    for (const PinCase &c : cases) {
        SCOPED_TRACE(c.idle_level);
        vtest::PinFile pin;
        // The bus outlives the round, unlike the pin file; without this the first round's 17 bytes
        // would satisfy the second round's wait.
        bus.clear_heard();
        ASSERT_EQ(open_port(pin.path().c_str(), c.idle_level), 1);
        EXPECT_EQ(pin.levels(), c.after_open);
        Bytes data = counting(14);
        EXPECT_EQ(serial_write(data.data(), 14), 14);
        EXPECT_EQ(serial_write(data.data(), 3), 3);
        EXPECT_EQ(pin.levels(), c.after_two_writes);
        ASSERT_TRUE(bus.wait_heard(17));
        Bytes expect = data;
        expect.insert(expect.end(), data.begin(), data.begin() + 3);
        EXPECT_EQ(bus.heard(), expect);
        serial_close();
        EXPECT_EQ(pin.levels(), c.after_two_writes) << "close leaves the pin at rest";
    }
}

TEST_F(SerialTest, LongWritesLogTheirFirst14Bytes) {
    ASSERT_EQ(open_port(), 1);
    // 14 and 15 sit on either side of the threshold; 0 and 300 cover an empty write and one far
    // longer than the logged part.
    struct Case {
        size_t len;
        bool logged;
    } cases[] = {{0, false}, {1, false}, {14, false}, {15, true}, {300, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        vtest::log_clear();
        bus.clear_heard();
        Bytes data = counting(c.len);
        EXPECT_EQ(serial_write(data.data(), static_cast<int32_t>(c.len)),
                  static_cast<int32_t>(c.len));
        ASSERT_TRUE(bus.wait_heard(c.len));
        EXPECT_EQ(bus.heard(), data) << "every byte goes out, not only the logged ones";
        std::vector<vtest::LogLine> lines = vtest::log_lines();
        if (!c.logged) {
            EXPECT_TRUE(lines.empty()) << vtest::log_dump();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << vtest::log_dump();
        EXPECT_EQ(lines[0].tag, "serial_core");
        EXPECT_EQ(lines[0].priority, ANDROID_LOG_INFO);
        EXPECT_EQ(lines[0].text, "send: " + vtest::to_hex(Bytes(data.begin(), data.begin() + 14)));
    }
}

// A pin that cannot be switched to transmit leaves the line driver off:
// the bytes would never reach the bus, so none are sent and the write
// reports a failure. The pin's failure is logged once an open: here at the
// open already, so none of the writes logs it again.
TEST_F(SerialTest, PinThatCannotSwitchToTransmitSendsNothing) {
    // The second round shows that both the once-only log line and the failure count start afresh
    // with each open.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        vtest::log_clear();
        // /dev/full opens, and every write to it fails.
        ASSERT_EQ(open_port("/dev/full", 1), 1);
        EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR, "Rs485 gpio set 1 failure"), 1)
            << vtest::log_dump();
        EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR,
                                   bus.device() + ": gpio value at open: " + strerror(ENOSPC) +
                                       " (logged once)"),
                  1)
            << vtest::log_dump();
        // Drops the lines the open logged, so that the check after the loop sees only what the
        // writes add.
        vtest::log_clear();
        // 15 bytes is long enough for a "send: " line, so the empty log also shows that a refused
        // write does not log its data.
        Bytes data = counting(15);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(serial_write(data.data(), 15), -1);
        }
        EXPECT_TRUE(vtest::log_lines().empty()) << vtest::log_dump();
        vexo_stats s;
        // The size has to be set before the call; the other fields hold nothing usable until it
        // succeeds, hence the ASSERT.
        s.size = sizeof s;
        ASSERT_EQ(serial_get_stats(&s), VEXO_STATS_OK);
        EXPECT_EQ(s.write_failures, 3u);
        // There is no event to wait for when nothing should arrive, so stray bytes get 100 ms to
        // turn up.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(bus.heard().empty()) << "nothing went out with the driver off";
        serial_close();
    }
}

TEST_F(SerialTest, ZeroByteWriteStillSwitchesThePin) {
    vtest::PinFile pin;
    ASSERT_EQ(open_port(pin.path().c_str(), 0), 1);
    vtest::log_clear();
    // A null pointer is accepted with a count of 0; the pin still goes 0, 1, 0, the first being
    // the open's.
    EXPECT_EQ(serial_write(nullptr, 0), 0);
    EXPECT_EQ(pin.levels(), "010");
    EXPECT_TRUE(vtest::log_lines().empty());
}

TEST_F(SerialTest, NoWriteWithoutAPortOrWithANegativeCount) {
    vtest::PinFile pin;
    Bytes data = counting(14);
    EXPECT_EQ(serial_write(data.data(), 14), -1) << "before any open";

    ASSERT_EQ(open_port(pin.path().c_str(), 0), 1);
    EXPECT_EQ(serial_write(data.data(), -1), -1);
    EXPECT_EQ(serial_write(data.data(), INT32_MIN), -1);
    EXPECT_EQ(pin.levels(), "0") << "a refused count touches nothing";

    serial_close();
    EXPECT_EQ(serial_write(data.data(), 14), -1) << "after close";
    // Still the single level from the open: neither the close nor the write after it adds one.
    EXPECT_EQ(pin.levels(), "0");
    EXPECT_TRUE(bus.heard().empty());
}

TEST(PinWriter, WritesTheLevelCharacterOrRefusesNegativeDescriptors) {
    vtest::PinFile pin;
    int fd = open(pin.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_rs485_pin(fd, 1), 0);
    EXPECT_EQ(write_rs485_pin(fd, 0), 0);
    EXPECT_EQ(write_rs485_pin(-1, 1), -1);
    close(fd);
    EXPECT_EQ(pin.levels(), "10");
    // Cleared so that EBADF can only come from the next call. The old number is not negative, so
    // it gets past the refusal of negative descriptors; a file opened and kept since the close
    // could take that number and let the write succeed.
    errno = 0;
    EXPECT_EQ(write_rs485_pin(fd, 1), -1) << "closed descriptor: the write fails";
    EXPECT_EQ(errno, EBADF) << "the reason, for the backend's line";
}

}  // namespace
