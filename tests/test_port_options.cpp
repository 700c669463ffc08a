// vexo_port_open_options and the caller's struct: only the fields its size
// covers whole are read, and the direction control's delays are bounded.
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/pin_file.h"
#include "support/serial_fixture.h"
#include "vexo_serial.h"

namespace {

using vtest::Bytes;
using vtest::SerialTest;

const char *const BUS = "vexo_serial";

// The end of a field: a size at least this covers it whole.
#define FIELD_END(field) (offsetof(vexo_port_options, field) + sizeof(vexo_port_options::field))

// A caller's options of size bytes, in a block of exactly that size (the
// size field at least), so that a read beyond it is a read beyond the
// caller's memory; the bytes of a size beyond the struct are 0xA5.
struct CallerOptions {
    CallerOptions(const vexo_port_options &full, size_t size)
        : bytes(static_cast<unsigned char *>(malloc(size > 4 ? size : 4))) {
        memset(bytes, 0xA5, size > 4 ? size : 4);
        memcpy(bytes, &full, size < sizeof full ? size : sizeof full);
        uint32_t n = static_cast<uint32_t>(size);
        memcpy(bytes, &n, sizeof n);
    }
    ~CallerOptions() { free(bytes); }
    CallerOptions(const CallerOptions &) = delete;
    CallerOptions &operator=(const CallerOptions &) = delete;
    const vexo_port_options *get() const {
        return reinterpret_cast<const vexo_port_options *>(bytes);
    }
    unsigned char *bytes;
};

// Every size from none to beyond the struct, with a sysfs pin, a level and
// a table: a field the size cuts through reads as 0, never as the bytes
// the size covers of it (a pointer cut short points anywhere).
TEST_F(SerialTest, AnOptionsSizeReadsOnlyTheFieldsItCoversWhole) {
    cmd_entry rows[] = {{0x55, 0xEF, 14, nullptr}};
    for (size_t size = 0; size <= sizeof(vexo_port_options) + 8; size++) {
        SCOPED_TRACE("size " + std::to_string(size));
        vtest::PinFile pin;
        vexo_port_options full;
        memset(&full, 0, sizeof full);
        full.baud = 115200;
        full.direction = VEXO_DIRECTION_SYSFS;
        full.pin = pin.path().c_str();
        full.line = 3;
        full.level = 1;
        full.table = rows;
        full.table_rows = 1;
        // What the open must make of the fields it sees whole.
        const char *refusal = nullptr;
        std::string pin_written;
        if (size < FIELD_END(baud)) {
            refusal = "vexo_port_open_options: no path or no options";
        } else if (size < FIELD_END(direction)) {
            // No direction control: the pin stays untouched.
        } else if (size < FIELD_END(pin)) {
            refusal =
                "vexo_port_open_options: direction 1, level 0, pin none: "
                "not a direction control";
        } else if (size < FIELD_END(level)) {
            pin_written = "0";
        } else {
            pin_written = "1";
        }
        if (size >= FIELD_END(table) && size < FIELD_END(table_rows)) {
            refusal = "vexo_port_open_options: a table of 0 rows";
            pin_written = "";
        }
        vtest::log_clear();
        CallerOptions caller(full, size);
        vexo_port *port = vexo_port_open_options(bus.device().c_str(), caller.get());
        if (refusal != nullptr) {
            EXPECT_EQ(port, nullptr);
            EXPECT_EQ(vtest::log_count(BUS, ANDROID_LOG_ERROR, refusal), 1) << vtest::log_dump();
        } else {
            EXPECT_NE(port, nullptr) << vtest::log_dump();
        }
        vexo_port_close(port);
        EXPECT_EQ(pin.levels(), pin_written);
    }
}

#undef FIELD_END

// The pauses around a transmission: up to the bound, a negative one as
// none; above the bound the open is refused with the delay, its value and
// the bound, before anything is opened. Without direction control the
// delays are not used, and not looked at.
TEST_F(SerialTest, DirectionDelaysAboveTheirBoundAreRefused) {
    vtest::PinFile pin;
    struct Case {
        int32_t direction;
        int32_t before_us;
        int32_t after_us;
        // nullptr: opens.
        const char *refusal;
    } cases[] = {
        {VEXO_DIRECTION_SYSFS, VEXO_DIRECTION_DELAY_MAX_US, VEXO_DIRECTION_DELAY_MAX_US, nullptr},
        {VEXO_DIRECTION_SYSFS, VEXO_DIRECTION_DELAY_MAX_US + 1, 0,
         "vexo_port_open_options: delay_before_us 1000001 above the bound of 1000000 us"},
        {VEXO_DIRECTION_SYSFS, 0, INT_MAX,
         "vexo_port_open_options: delay_after_us 2147483647 above the bound of 1000000 us"},
        {VEXO_DIRECTION_SYSFS, INT_MAX, INT_MAX,
         "vexo_port_open_options: delay_before_us 2147483647 above the bound of 1000000 us"},
        // A pty has no RTS line: the delay is refused before that is found.
        {VEXO_DIRECTION_RTS, 2000000, 0,
         "vexo_port_open_options: delay_before_us 2000000 above the bound of 1000000 us"},
        {VEXO_DIRECTION_RS485, 0, 5000000,
         "vexo_port_open_options: delay_after_us 5000000 above the bound of 1000000 us"},
        {VEXO_DIRECTION_GPIOCHIP, INT_MAX, 0,
         "vexo_port_open_options: delay_before_us 2147483647 above the bound of 1000000 us"},
        {VEXO_DIRECTION_NONE, INT_MAX, INT_MAX, nullptr},
        {VEXO_DIRECTION_SYSFS, -1, INT_MIN, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.direction) + ": " + std::to_string(c.before_us) + ", " +
                     std::to_string(c.after_us));
        vexo_port_options o;
        memset(&o, 0, sizeof o);
        o.size = sizeof o;
        o.baud = 115200;
        o.direction = c.direction;
        o.pin = pin.path().c_str();
        o.line = 0;
        o.delay_before_us = c.before_us;
        o.delay_after_us = c.after_us;
        std::string levels = pin.levels();
        vtest::log_clear();
        vexo_port *port = vexo_port_open_options(bus.device().c_str(), &o);
        if (c.refusal != nullptr) {
            EXPECT_EQ(port, nullptr);
            std::vector<vtest::LogLine> lines = vtest::log_lines();
            ASSERT_EQ(lines.size(), 1u) << vtest::log_dump();
            EXPECT_EQ(lines[0].tag, BUS);
            EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
            EXPECT_EQ(lines[0].text, c.refusal);
            EXPECT_EQ(pin.levels(), levels) << "nothing opened";
            continue;
        }
        ASSERT_NE(port, nullptr) << vtest::log_dump();
        if (c.before_us < 0) {
            // Negative delays count as none: the same settings as delays
            // of 0, so such an open joins the port.
            vexo_port_options zero = o;
            zero.delay_before_us = 0;
            zero.delay_after_us = 0;
            vexo_port *joined = vexo_port_open_options(bus.device().c_str(), &zero);
            EXPECT_EQ(vexo_port_same(port, joined), 1) << vtest::log_dump();
            Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x26);
            EXPECT_EQ(vexo_port_write(port, cmd.data(), 14), 14);
            ASSERT_TRUE(bus.wait_heard(14));
            bus.clear_heard();
            vexo_port_close(joined);
        }
        vexo_port_close(port);
    }
}

// The caller's strings are read during the open only: the port keeps its
// own copies. With the caller's path and pin buffers overwritten after the
// open, the pin still switches around a write, and an open naming the same
// device and pin anew joins the port (the settings compared with the
// port's copy).
TEST_F(SerialTest, AnOpenKeepsNoneOfTheCallersStrings) {
    vtest::PinFile pin;
    std::vector<char> path_text(bus.device().begin(), bus.device().end());
    path_text.push_back('\0');
    std::vector<char> pin_text(pin.path().begin(), pin.path().end());
    pin_text.push_back('\0');
    vexo_port_options o = VEXO_PORT_OPTIONS_INIT;
    o.baud = 115200;
    o.direction = VEXO_DIRECTION_SYSFS;
    o.pin = pin_text.data();
    o.level = 0;
    vexo_port *port = vexo_port_open_options(path_text.data(), &o);
    ASSERT_NE(port, nullptr) << vtest::log_dump();
    // What the caller does with its memory afterwards is its own business.
    memset(path_text.data(), 'x', path_text.size() - 1);
    memset(pin_text.data(), 'y', pin_text.size() - 1);
    memset(&o, 0xA5, sizeof o);
    const Bytes frame = vtest::make_frame(0x55, 0xEF, 0x01);
    EXPECT_EQ(vexo_port_write(port, frame.data(), 14), 14);
    EXPECT_EQ(pin.levels(), "010") << "receive, transmit, receive";
    vexo_port_options again = VEXO_PORT_OPTIONS_INIT;
    again.baud = 115200;
    again.direction = VEXO_DIRECTION_SYSFS;
    again.pin = pin.path().c_str();
    vexo_port *joined = vexo_port_open_options(bus.device().c_str(), &again);
    EXPECT_EQ(vexo_port_same(joined, port), 1) << vtest::log_dump();
    vexo_port_close(joined);
    vexo_port_close(port);
}

}  // namespace
