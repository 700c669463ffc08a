// A transaction's failure lines: the library's long-standing line, kept as
// it was, then one that names the device and the figures of what failed.
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/serial_fixture.h"

namespace {

using std::chrono::milliseconds;
using vtest::BusTest;
using vtest::Bytes;

const char *const TAG = "vexo_serial";

// The command every case sends: 55 31 32 33 ..., shown by its first bytes.
Bytes command() {
    return vtest::make_frame(0x55, 0xEF, 0x31);
}
const char *const SHOWN = "55313233...";

struct FailureLine {
    const char *name;
    // Brings the bus to the failure; then the call (timeout) fails.
    std::function<void(BusTest &t)> before;
    int32_t timeout;
    // How the failure comes about while the call waits (none: by itself).
    bool closed_meanwhile;
    int32_t result;
    const char *line;
    // The second line after "<device>: ".
    std::string named;
};

class FailureLineTest : public BusTest {
public:
    void hold_busy() { hold_bus_busy(); }
    vtest::Station &answering() { return station; }
};

TEST_F(FailureLineTest, EveryFailureOfATransactionNamesTheDeviceAndTheFigures) {
    const FailureLine cases[] = {
        {"no reply", [](BusTest &) {}, 300, false, UART_NO_REPLY, "read to",
         std::string("no reply within 300 ms to ") + SHOWN},
        {"closed during the reply wait", [](BusTest &) {}, 8000, true, UART_NO_REPLY,
         "uart send: port closed while waiting for the reply",
         std::string("closed while waiting for the reply to ") + SHOWN},
        {"closed during the wait for the bus", [](BusTest &) { set_bus_status(2); }, 8000, true, -1,
         "uart send: serial port not open",
         std::string("closed while waiting for a free bus; ") + SHOWN + " not sent"},
        // Last: its chatter goes on for a while.
        {"the bus stays busy", [](BusTest &t) { static_cast<FailureLineTest &>(t).hold_busy(); },
         200, false, UART_NO_REPLY, "uart send: bus stayed busy, nothing sent",
         std::string("the bus stayed busy 1200 ms from the call; ") + SHOWN + " not sent"},
    };
    for (const FailureLine &c : cases) {
        SCOPED_TRACE(c.name);
        open_bus();
        station.stay_silent();
        c.before(*this);
        vtest::log_clear();
        std::atomic<int32_t> result{99};
        std::thread sender([&] {
            Bytes cmd = command();
            uint8_t dst[14];
            result = uart_write_and_recv(cmd.data(), 14, dst, 14, 0, c.timeout);
        });
        if (c.closed_meanwhile) {
            std::this_thread::sleep_for(milliseconds(100));
            serial_close();
        }
        sender.join();
        EXPECT_EQ(result.load(), c.result);
        std::vector<vtest::LogLine> lines = vtest::log_lines();
        size_t at = lines.size();
        for (size_t i = 0; i < lines.size() && at == lines.size(); i++) {
            if (lines[i].tag == TAG && lines[i].text == c.line) {
                at = i;
            }
        }
        // The sender's next line; a close on the test's thread may log its
        // own (the core's) between the two.
        size_t next = at + 1;
        while (next < lines.size() && lines[next].tag != TAG) {
            next++;
        }
        ASSERT_LT(next, lines.size()) << "the line, and one after it\n" << vtest::log_dump();
        EXPECT_EQ(lines[at].priority, ANDROID_LOG_ERROR);
        EXPECT_EQ(lines[next].priority, ANDROID_LOG_ERROR);
        EXPECT_EQ(lines[next].text, bus.device() + ": " + c.named) << vtest::log_dump();
        serial_close();
    }
}

// A sender that waits for another's transaction past its own bound: the
// line after "bus stayed busy" says what held it.
TEST_F(FailureLineTest, ASenderHeldOffByAnotherTransactionSaysSo) {
    open_bus();
    station.stay_silent();
    std::thread first([] {
        Bytes other = vtest::make_frame(0x55, 0xEF, 0x70);
        uint8_t dst[14];
        EXPECT_EQ(uart_write_and_recv(other.data(), 14, dst, 14, 0, 2500), UART_NO_REPLY);
    });
    std::this_thread::sleep_for(milliseconds(100));
    vtest::log_clear();
    Bytes cmd = command();
    uint8_t dst[14];
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, 100), UART_NO_REPLY);
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR, "uart send: bus stayed busy, nothing sent"),
              1)
        << vtest::log_dump();
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR,
                               bus.device() +
                                   ": other senders' transactions held the port 1100 ms from the "
                                   "call; " +
                                   SHOWN + " not sent"),
              1)
        << vtest::log_dump();
    first.join();
}

}  // namespace
