// A device that goes away under the library: logged once, the bus freed,
// the reader idle until close, and a reopen on a new device works; every
// wait of the port ends at once, and the device is let go of at once.
#include <limits.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "support/descriptors.h"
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

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
}

// Descriptors of this process open on path.
int descriptors_on(const std::string &path) {
    int n = 0;
    for (int fd : vtest::open_descriptors()) {
        char link[PATH_MAX];
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        ssize_t len = readlink(proc.c_str(), link, sizeof link - 1);
        if (len > 0 && std::string(link, static_cast<size_t>(len)) == path) {
            n++;
        }
    }
    return n;
}

bool wait_ready(vexo_port *p) {
    for (int i = 0; i < 300 && vexo_port_bus_status(p) != 0; i++) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    return vexo_port_bus_status(p) == 0;
}

vexo_stats stats_of(vexo_port *p) {
    vexo_stats s;
    s.size = sizeof s;
    EXPECT_EQ(vexo_port_stats(p, &s), VEXO_STATS_OK);
    return s;
}

// What a sender waits for when the device goes away.
struct GoneCase {
    const char *wait;
    int32_t sync;
    bool bus_busy;       // another master's command has marked the bus busy
    bool second_sender;  // a second sender waits for its turn behind the first
};

// However far a sender has got into its wait (a free bus, its turn, the
// echo, the reply), the device going away ends it at once with a failure,
// well before its 8 s; the hang-up is counted once and the sender's line
// names the device; every transaction ends as exactly one of the
// outcomes the counters tell apart.
TEST(DeviceGone, EveryWaitOfThePortEndsAtOnce) {
    const GoneCase cases[] = {
        {"the reply", 0, false, false},
        {"a free bus", 0, true, false},
        {"the turn", 0, false, true},
        {"the echo", 1, false, false},
    };
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pause_ms(0, 150);
    const Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x11);
    for (const GoneCase &c : cases) {
        for (int round = 0; round < 5; round++) {
            int pause = pause_ms(rng);
            SCOPED_TRACE(std::string(c.wait) + ", device gone after " + std::to_string(pause) +
                         " ms");
            vtest::log_clear();
            VirtualBus bus(false);
            ASSERT_TRUE(bus.ok());
            vexo_port *p = vexo_port_open(bus.device().c_str(), nullptr, 0, 115200);
            ASSERT_NE(p, nullptr) << vtest::log_dump();
            ASSERT_TRUE(wait_ready(p));
            if (c.bus_busy) {
                bus.inject(vtest::make_frame(0xAA, 0xDF, 0x40));
                for (int i = 0; i < 300 && vexo_port_bus_status(p) != 1; i++) {
                    std::this_thread::sleep_for(milliseconds(2));
                }
            }
            std::vector<std::thread> senders;
            std::atomic<int> failed{0};
            std::atomic<int64_t> longest{0};
            int count = c.second_sender ? 2 : 1;
            for (int i = 0; i < count; i++) {
                senders.emplace_back([&, i] {
                    if (i > 0) {
                        std::this_thread::sleep_for(milliseconds(20));
                    }
                    uint8_t reply[14];
                    Clock::time_point t0 = Clock::now();
                    int32_t r = vexo_port_transact(p, cmd.data(), 14, reply, 14, c.sync, 8000);
                    int64_t took = ms_since(t0);
                    if (r < 0) {
                        failed++;
                    }
                    int64_t seen = longest.load();
                    while (took > seen && !longest.compare_exchange_weak(seen, took)) {
                    }
                });
            }
            std::this_thread::sleep_for(milliseconds(pause));
            bus.hang_up();
            for (std::thread &t : senders) {
                t.join();
            }
            EXPECT_EQ(failed.load(), count) << vtest::log_dump();
            EXPECT_LT(longest.load(), 3000) << "ended by the hang-up, not by the timeout";
            vexo_stats s = stats_of(p);
            EXPECT_EQ(s.hangups, 1u);
            EXPECT_EQ(s.transactions, s.replies + s.timeouts + s.busy_giveups + s.failures);
            EXPECT_EQ(s.timeouts, 0u) << "no timeout is counted for a device that went away";
            bool named = false;
            for (const vtest::LogLine &l : vtest::log_lines()) {
                named = named || (l.tag == "vexo_serial" && l.priority == ANDROID_LOG_ERROR &&
                                  l.text.find(bus.device()) != std::string::npos);
            }
            EXPECT_TRUE(named) << "the sender's line names the device\n" << vtest::log_dump();
            vexo_port_close(p);
        }
    }
}

// Whoever reads the hang-up's line finds the port hung up already: a call
// made on the strength of the line fails as one on a device that is gone.
TEST_F(BusTest, TheHangUpIsInForceByTheTimeItsLineIsLogged) {
    open_bus();
    std::atomic<int> seen{0};
    std::atomic<bool> hung_up_then{false};
    vtest::log_watch([&](const vtest::LogLine &l) {
        if (l.tag != "serial_core" || l.text.compare(0, 21, "serial port hung up: ") != 0) {
            return;
        }
        pthread_mutex_lock(&port_access::core().state_lock);
        hung_up_then = port_hung_up(&port_access::core());
        pthread_mutex_unlock(&port_access::core().state_lock);
        seen++;
    });
    bus.hang_up();
    // The watch runs just after the line is stored: wait for the watch.
    for (int i = 0; i < 600 && seen.load() == 0; i++) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    vtest::log_watch({});
    ASSERT_EQ(seen.load(), 1) << vtest::log_dump();
    EXPECT_TRUE(hung_up_then.load()) << "the line came before the port was hung up";
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x01);
    EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, nullptr, 0, 0, 1000), -1);
    EXPECT_EQ(vtest::log_count(
                  "vexo_serial", ANDROID_LOG_ERROR,
                  "uart send: " + bus.device() + " hung up: nothing sent until it is closed"),
              1)
        << vtest::log_dump();
}

// A port whose device went away holds nothing of it any more (so a
// replugged adapter gets its old name back, and another port may open
// it), fails every call until it is closed, and its close still sums it
// up.
TEST(DeviceGone, TheDeviceIsLetGoOfAtOnce) {
    vtest::log_clear();
    VirtualBus bus(false);
    ASSERT_TRUE(bus.ok());
    const std::string device = bus.device();
    vexo_port *p = vexo_port_open(device.c_str(), nullptr, 0, 115200);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(wait_ready(p));
    // The port's descriptor and its reader's duplicate.
    int before = descriptors_on(device);
    EXPECT_GE(before, 2) << "the port's and its reader's";
    bus.hang_up();
    ASSERT_TRUE(hung_up_logged(3000)) << vtest::log_dump();
    EXPECT_EQ(vtest::log_with_prefix("serial_core", "serial port hung up: " + device + ": ").size(),
              1u)
        << "the line names the device\n"
        << vtest::log_dump();
    EXPECT_EQ(descriptors_on(device), 0) << "nothing of the device is held";

    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x12);
    uint8_t reply[14];
    EXPECT_EQ(vexo_port_write(p, cmd.data(), 14), -1);
    EXPECT_EQ(vexo_port_transact(p, cmd.data(), 14, reply, 14, 0, 8000), -1);
    EXPECT_EQ(
        vtest::log_count("vexo_serial", ANDROID_LOG_ERROR,
                         "uart send: " + device + " hung up: nothing sent until it is closed"),
        1);

    // Another device opens beside it and works.
    VirtualBus fresh(true);
    Station answering(fresh);
    answering.answer_after(0);
    vexo_port *q = vexo_port_open(fresh.device().c_str(), nullptr, 0, 115200);
    ASSERT_NE(q, nullptr) << vtest::log_dump();
    ASSERT_TRUE(wait_ready(q));
    EXPECT_EQ(vexo_port_transact(q, cmd.data(), 14, reply, 14, 0, 2000), 1);
    vexo_port_close(q);

    // (The fresh device may have the gone one's name: a pty's number is
    // free again once nothing holds it.)
    vtest::log_clear();
    vexo_port_close(p);
    std::vector<vtest::LogLine> closed =
        vtest::log_with_prefix("serial_core", "port closed: " + device);
    ASSERT_EQ(closed.size(), 1u) << vtest::log_dump();
    EXPECT_NE(closed[0].text.find(", hang-ups 1, "), std::string::npos) << closed[0].text;
}

// A path that names a device again once it is back (a replugged adapter
// under its old name; here a link moved to a new pty): a C opener opens it
// again while its hung-up handle is still open, and a Java module's close
// and open open it again.
void no_host(void * /*ctx*/) {}

void point(const std::string &link, const std::string &device) {
    unlink(link.c_str());
    ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0) << link;
}

TEST(DeviceGone, ThePathOpensAgainOnceTheDeviceIsBack) {
    char folder[] = "/tmp/vexo-gone-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string link = std::string(folder) + "/adapter";
    const Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x13);
    uint8_t reply[14];
    for (bool module : {false, true}) {
        SCOPED_TRACE(module ? "a Java module's close and open" : "a C opener");
        vtest::log_clear();
        auto first = std::make_unique<VirtualBus>(true);
        ASSERT_NO_FATAL_FAILURE(point(link, first->device()));
        bus_module_host host = {no_host, no_host, nullptr};
        port_direction dir = direction_of_pin(nullptr, 0);
        vexo_port *p = nullptr;
        port_handle handle = 0;
        if (module) {
            handle = bus_module_open(link.c_str(), &dir, 115200, &host, nullptr, nullptr);
            ASSERT_NE(handle, 0u) << vtest::log_dump();
        } else {
            p = vexo_port_open(link.c_str(), nullptr, 0, 115200);
            ASSERT_NE(p, nullptr) << vtest::log_dump();
        }
        first->hang_up();
        ASSERT_TRUE(hung_up_logged(3000)) << vtest::log_dump();
        // The device back under the old name.
        VirtualBus back(true);
        Station answering(back);
        answering.answer_after(0);
        ASSERT_NO_FATAL_FAILURE(point(link, back.device()));
        if (module) {
            bus_module_close(handle, &host);
            handle = bus_module_open(link.c_str(), &dir, 115200, &host, nullptr, nullptr);
            ASSERT_NE(handle, 0u) << vtest::log_dump();
            ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
            EXPECT_EQ(uart_write_and_recv(cmd.data(), 14, reply, 14, 0, 2000), 1)
                << vtest::log_dump();
            bus_module_close(handle, &host);
        } else {
            vexo_port *q = vexo_port_open(link.c_str(), nullptr, 0, 115200);
            ASSERT_NE(q, nullptr) << "opened beside the hung-up handle\n" << vtest::log_dump();
            EXPECT_EQ(vexo_port_same(p, q), 0) << "a port of its own";
            for (int i = 0; i < 300 && vexo_port_bus_status(q) != 0; i++) {
                std::this_thread::sleep_for(milliseconds(10));
            }
            EXPECT_EQ(vexo_port_transact(q, cmd.data(), 14, reply, 14, 0, 2000), 1)
                << vtest::log_dump();
            vexo_port_close(q);
            vexo_port_close(p);
        }
    }
    unlink(link.c_str());
    rmdir(folder);
}

}  // namespace
