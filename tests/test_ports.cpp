// Several ports at once: ports on separate buses in parallel, the same
// device through both APIs, settings that disagree, close orders, and
// handlers that learn their port from the reader thread.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "support/serial_fixture.h"

namespace {

using vtest::Bytes;
using vtest::SerialTest;
using vtest::Station;
using vtest::VirtualBus;

const char *const TAG = "vexo_serial";

// One virtual bus with an answering station per port.
struct Line {
    VirtualBus bus{true};
    Station station{bus};
};

Bytes command_for(int port, int i) {
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x10);
    cmd[1] = static_cast<uint8_t>(port + 1);
    cmd[2] = static_cast<uint8_t>(i + 1);
    return cmd;
}

class PortsTest : public SerialTest {
protected:
    void TearDown() override {
        for (vexo_port *p : opened_) {
            vexo_port_close(p);
        }
        SerialTest::TearDown();
    }
    vexo_port *open(const std::string &path, int32_t baud = 115200) {
        vexo_port *p = vexo_port_open(path.c_str(), nullptr, 0, baud);
        if (p != nullptr) {
            opened_.push_back(p);
        }
        return p;
    }
    void forget(vexo_port *p) {
        for (size_t i = 0; i < opened_.size(); i++) {
            if (opened_[i] == p) {
                opened_.erase(opened_.begin() + static_cast<long>(i));
                return;
            }
        }
    }
    std::vector<vexo_port *> opened_;
};

// Every port has its own reader and transaction: senders on different
// ports run in parallel and each gets the reply to its own command.
TEST_F(PortsTest, PortsOnSeparateBusesRunInParallel) {
    for (int count : {2, 8}) {
        SCOPED_TRACE(count);
        std::vector<std::unique_ptr<Line>> lines;
        std::vector<vexo_port *> ports;
        for (int i = 0; i < count; i++) {
            lines.push_back(std::make_unique<Line>());
            lines.back()->station.answer_after(1);
            ports.push_back(open(lines.back()->bus.device()));
            ASSERT_NE(ports.back(), nullptr) << vtest::log_dump();
        }
        EXPECT_EQ(std::set<vexo_port *>(ports.begin(), ports.end()).size(),
                  static_cast<size_t>(count))
            << "one port each";
        const int per_port = 40;
        std::atomic<int> wrong{0};
        std::atomic<int> missing{0};
        std::vector<std::thread> senders;
        for (int p = 0; p < count; p++) {
            senders.emplace_back([&, p] {
                for (int i = 0; i < per_port; i++) {
                    Bytes cmd = command_for(p, i);
                    uint8_t dst[14] = {0};
                    int32_t got = vexo_port_transact(ports[static_cast<size_t>(p)], cmd.data(), 14,
                                                     dst, 14, 0, 2000);
                    if (got != 1) {
                        missing++;
                    } else if (Bytes(dst, dst + 14) != vtest::reply_to(cmd)) {
                        wrong++;
                    }
                }
            });
        }
        for (std::thread &t : senders) {
            t.join();
        }
        EXPECT_EQ(missing.load(), 0) << vtest::log_count(TAG, 0, "read to") << " timeouts";
        EXPECT_EQ(wrong.load(), 0);
        for (int p = 0; p < count; p++) {
            EXPECT_EQ(lines[static_cast<size_t>(p)]->station.commands_heard(), per_port)
                << "nothing went out on another port's line";
        }
        for (vexo_port *p : ports) {
            vexo_port_close(p);
            forget(p);
        }
    }
}

TEST_F(PortsTest, TheSameDeviceThroughEitherApiIsOnePort) {
    Line other;
    vexo_port *a = open(other.bus.device());
    ASSERT_NE(a, nullptr);
    vexo_port *joined = open(other.bus.device());
    EXPECT_NE(joined, a) << "every opener has a handle of its own";
    EXPECT_EQ(vexo_port_same(joined, a), 1) << "a second opener gets the open port";

    vtest::log_clear();
    EXPECT_EQ(vexo_port_open(other.bus.device().c_str(), nullptr, 0, 9600), nullptr)
        << "other settings: a clear failure";
    EXPECT_EQ(vtest::log_with_prefix(TAG, other.bus.device() + " is open already").size(), 1u)
        << vtest::log_dump();

    // The default port cannot open a device another port has.
    vtest::log_clear();
    EXPECT_EQ(serial_open(other.bus.device().c_str(), nullptr, 0, 115200), 0);
    EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR,
                               other.bus.device() + " is open in another port"),
              1)
        << vtest::log_dump();

    // And a device the default port has is the default port.
    ASSERT_EQ(open_port(), 1);
    EXPECT_EQ(vexo_port_same(open(bus.device()), vexo_port_default()), 1);
}

TEST_F(PortsTest, APortClosesWithItsLastOpener) {
    Line line;
    line.station.answer_after(0);
    vexo_port *first = open(line.bus.device());
    vexo_port *second = open(line.bus.device());
    ASSERT_EQ(vexo_port_same(first, second), 1);
    Bytes cmd = command_for(0, 0);
    uint8_t dst[14];
    vexo_port_close(first);
    forget(first);
    EXPECT_EQ(vexo_port_transact(second, cmd.data(), 14, dst, 14, 0, 1000), 1)
        << "still open for the other opener";
    vexo_port_close(second);
    forget(second);
    vtest::log_clear();
    EXPECT_EQ(vexo_port_transact(second, cmd.data(), 14, dst, 14, 0, 1000), -1);
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR, "uart send: serial port not open"), 1);
    EXPECT_EQ(vexo_port_bus_status(second), 1) << "a closed port reads busy";

    // A closed port's device can be opened again.
    vexo_port *again = open(line.bus.device());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(vexo_port_transact(again, cmd.data(), 14, dst, 14, 0, 1000), 1);
}

TEST_F(PortsTest, NullPortsAreRefusedQuietly) {
    uint8_t b[14] = {0};
    EXPECT_EQ(vexo_port_open(nullptr, nullptr, 0, 115200), nullptr);
    EXPECT_EQ(vexo_port_transact(nullptr, b, 14, nullptr, 0, 0, 10), -1);
    EXPECT_EQ(vexo_port_write(nullptr, b, 14), -1);
    EXPECT_EQ(vexo_port_bus_status(nullptr), 1);
    vexo_port_set_cmd_table(nullptr, nullptr, 0);
    vexo_port_close(nullptr);
    EXPECT_EQ(vexo_current_port(), nullptr) << "not on a reader thread";
}

// --- handlers learn their port ----------------------------------------------

std::mutex g_seen_mutex;
std::vector<std::pair<vexo_port *, Bytes>> g_seen;

int32_t port_recorder(uint8_t *frame, int32_t len) {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    g_seen.emplace_back(vexo_current_port(), Bytes(frame, frame + len));
    // Calls without a port act on the handler's own port.
    set_bus_status(2);
    return 0;
}

TEST_F(PortsTest, HandlersLearnTheirPortFromTheReaderThread) {
    Line a_line;
    Line b_line;
    a_line.station.stay_silent();
    b_line.station.stay_silent();
    vexo_port *a = open(a_line.bus.device());
    vexo_port *b = open(b_line.bus.device());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    cmd_entry a_rows[] = {{0x42, 0x24, 14, port_recorder}};
    cmd_entry b_rows[] = {{0x42, 0x24, 14, port_recorder}};
    vexo_port_set_cmd_table(a, a_rows, 1);
    vexo_port_set_cmd_table(b, b_rows, 1);
    ASSERT_EQ(open_port(), 1);
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));

    Bytes to_a = vtest::make_frame(0x42, 0x24, 0x01);
    Bytes to_b = vtest::make_frame(0x42, 0x24, 0x02);
    a_line.bus.inject(to_a);
    b_line.bus.inject(to_b);
    for (int i = 0; i < 300; i++) {
        {
            std::lock_guard<std::mutex> lock(g_seen_mutex);
            if (g_seen.size() >= 2) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    std::map<Bytes, vexo_port *> port_of_frame;
    for (const auto &seen : g_seen) {
        port_of_frame[seen.second] = seen.first;
    }
    EXPECT_EQ(g_seen.size(), 2u) << "one handler call per frame";
    ASSERT_EQ(port_of_frame.size(), 2u);
    EXPECT_EQ(vexo_port_same(port_of_frame[to_a], a), 1)
        << "each frame's handler learnt the port that heard it";
    EXPECT_EQ(vexo_port_same(port_of_frame[to_b], b), 1);
    EXPECT_EQ(vexo_port_same(port_of_frame[to_a], b), 0);
    vexo_port_close(port_of_frame[to_a]);
    EXPECT_EQ(vexo_port_bus_status(a), 2) << "a port's own handle cannot be closed";
    EXPECT_EQ(vexo_port_bus_status(a), 2);
    EXPECT_EQ(vexo_port_bus_status(b), 2);
    EXPECT_EQ(get_bus_status(), 0) << "the default port's flag is its own";
    g_seen.clear();
}

// A table change refused on the reader thread changes nothing, not even
// whose table the port runs: the opener that installed it still takes it
// away with its close.
std::atomic<vexo_port *> g_refused_for{nullptr};
std::atomic<int> g_owner_rows_heard{0};
cmd_entry g_refused_rows[] = {{0x42, 0x24, 14, vtest::recorder_handler}};

int32_t owner_row(uint8_t * /*frame*/, int32_t /*len*/) {
    vexo_port *other = g_refused_for.exchange(nullptr);
    if (other != nullptr) {
        vexo_port_set_cmd_table(other, g_refused_rows, 1);
    }
    // Counted after the refusal, so a test that sees the count sees its line.
    g_owner_rows_heard++;
    return 0;
}

TEST_F(PortsTest, ATableRefusedOnTheReaderLeavesTheOwnerAsItWas) {
    Line line;
    line.station.stay_silent();
    vexo_port *owner = open(line.bus.device());
    vexo_port *other = open(line.bus.device());
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(vexo_port_same(owner, other), 1);
    g_owner_rows_heard = 0;
    vtest::recorder_clear();
    cmd_entry rows[] = {{0x42, 0x24, 14, owner_row}};
    vexo_port_set_cmd_table(owner, rows, 1);
    g_refused_for = other;
    Bytes frame = vtest::make_frame(0x42, 0x24, 0x01);
    line.bus.inject(frame);
    for (int i = 0; i < 300 && g_owner_rows_heard.load() == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(g_owner_rows_heard.load(), 1);
    EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR,
                               "serial_set_cmd_table refused on the read thread"),
              1)
        << vtest::log_dump();
    // The owner leaves; its rows (on its stack here) leave with it.
    vexo_port_close(owner);
    forget(owner);
    line.bus.inject(frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_owner_rows_heard.load(), 1) << "the closed owner's table still ran";
    EXPECT_TRUE(vtest::recorded_frames().empty()) << "the refused table was installed";
}

void no_host(void * /*ctx*/) {}

// A native reply callback whose owner leaves while the reply is on its way
// to it (the scan that heard the reply not over yet): the reply reaches
// nobody, and never the binding's hook, whose up-calls do not run on a
// reader thread.
std::atomic<int> g_hook_calls_on_reader{0};
std::atomic<int> g_reply_stage{0};  // 1: the reply handled; 2: go on

void hook_recorder(bus_port * /*port*/, void * /*ctx*/, const uint8_t * /*frame*/, int32_t /*len*/,
                   bool /*owned*/) {
    if (serial_on_reader_thread()) {
        g_hook_calls_on_reader++;
    }
}

int32_t reply_then_wait(uint8_t *frame, int32_t len) {
    vexo_handle_reply(frame, len);
    g_reply_stage = 1;
    for (int i = 0; i < 300 && g_reply_stage.load() != 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

void ignore_reply(vexo_port * /*port*/, const uint8_t * /*frame*/, int32_t /*len*/,
                  void * /*context*/) {}

cmd_entry g_reply_then_wait_rows[] = {{0xAA, 0xEF, 14, reply_then_wait}};

TEST_F(SerialTest, AReplyWhoseCallbackLeftWithItsOwnerGoesNowhere) {
    Station station(bus);
    station.answer_after(0);
    g_hook_calls_on_reader = 0;
    g_reply_stage = 0;
    bus_module_host host = {no_host, no_host, nullptr};
    port_direction dir = direction_of_pin(nullptr, 0);
    // The hook the binding sets on the default port when it loads.
    vexo_delivery_hook before = bus_default_port()->deliver.exchange(hook_recorder);
    port_handle module =
        bus_module_open(bus.device().c_str(), &dir, 115200, &host, nullptr, nullptr);
    ASSERT_NE(module, 0u) << vtest::log_dump();
    serial_set_cmd_table(g_reply_then_wait_rows, 1);
    vexo_port *native = vexo_port_open(bus.device().c_str(), nullptr, 0, 115200);
    ASSERT_NE(native, nullptr);
    ASSERT_EQ(vexo_port_set_reply_callback(native, ignore_reply, nullptr), 0);
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));

    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x21);
    std::atomic<int32_t> result{99};
    std::thread sender(
        [&] { result = vexo_port_transact(native, cmd.data(), 14, nullptr, 0, 0, 2000); });
    for (int i = 0; i < 300 && g_reply_stage.load() != 1; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(g_reply_stage.load(), 1) << vtest::log_dump();
    vexo_port_close(native);
    g_reply_stage = 2;
    sender.join();
    EXPECT_EQ(result.load(), 1) << "the reply came";
    EXPECT_EQ(g_hook_calls_on_reader.load(), 0) << "the binding's hook ran on the reader";
    bus_module_close(module, &host);
    bus_default_port()->deliver.store(before);
}

// A Java module's port handed to a native opener that joined it, then
// closed behind both by serial_close and opened again on another device:
// the native opener's handle is stale, and its close changes nothing of
// the open in force (it used to close it, transaction objects and all).
TEST_F(SerialTest, AStaleOpenersCloseLeavesTheNextOpenAlone) {
    VirtualBus second(true);
    Station first_station(bus);
    Station second_station(second);
    first_station.answer_after(0);
    second_station.answer_after(0);
    bus_module_host host = {no_host, no_host, nullptr};
    port_direction dir = direction_of_pin(nullptr, 0);
    port_handle module =
        bus_module_open(bus.device().c_str(), &dir, 115200, &host, nullptr, nullptr);
    ASSERT_NE(module, 0u) << vtest::log_dump();
    vexo_port *native = vexo_port_open(bus.device().c_str(), nullptr, 0, 115200);
    ASSERT_NE(native, nullptr);
    ASSERT_EQ(vexo_port_same(native, vexo_port_default()), 1) << "joined the module's port";
    bus_module_close(module, &host);
    EXPECT_EQ(serial_close(), 0);

    ASSERT_EQ(serial_open(second.device().c_str(), nullptr, 0, 115200), 1);
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    const Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x61);
    uint8_t reply[14];
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, reply, 14, 0, 1000), 1) << vtest::log_dump();
    vexo_port_close(native);
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, reply, 14, 0, 1000), 1)
        << "the open in force is untouched\n"
        << vtest::log_dump();
    EXPECT_EQ(serial_close(), 0);
    uart_trx_destroy();
}

}  // namespace
