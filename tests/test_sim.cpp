// The virtual bus itself: who hears what, line timing, collisions, noise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "support/serial_fixture.h"
#include "support/virtual_bus.h"
#include "vexo_serial.h"

namespace {

using std::chrono::milliseconds;
using vtest::Bytes;

// A program's end of a port: opens the device as a UART would be opened.
class PortEnd {
public:
    explicit PortEnd(const std::string &device) {
        fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        struct termios tio;
        if (fd_ >= 0 && tcgetattr(fd_, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~PortEnd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    void send(const Bytes &b) {
        ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    // Reads until n bytes arrived or timeout_ms passed.
    Bytes receive(size_t n, int timeout_ms = 2000) {
        Bytes got;
        auto until = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
        while (got.size() < n && std::chrono::steady_clock::now() < until) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                uint8_t buf[256];
                ssize_t r = read(fd_, buf, sizeof buf);
                if (r > 0) {
                    got.insert(got.end(), buf, buf + r);
                }
            }
        }
        return got;
    }

private:
    int fd_ = -1;
};

TEST(VirtualBusSim, EveryPortHearsAWriterAndTheWriterHearsItselfWithEcho) {
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo);
        vtest::BusOptions o;
        o.ports = 3;
        o.echo = echo;
        vtest::VirtualBus bus(o);
        ASSERT_TRUE(bus.ok());
        PortEnd a(bus.device(0)), b(bus.device(1)), c(bus.device(2));
        ASSERT_TRUE(a.ok() && b.ok() && c.ok());
        Bytes frame = vtest::make_frame(0x55, 0xEF);
        a.send(frame);
        EXPECT_EQ(b.receive(14), frame);
        EXPECT_EQ(c.receive(14), frame);
        EXPECT_EQ(a.receive(14, echo ? 2000 : 200), echo ? frame : Bytes{});
        EXPECT_EQ(bus.heard(), frame);
    }
}

TEST(VirtualBusSim, StationBytesReachEveryPort) {
    vtest::BusOptions o;
    o.ports = 2;
    vtest::VirtualBus bus(o);
    PortEnd a(bus.device(0)), b(bus.device(1));
    Bytes reply = vtest::make_frame(0xAA, 0xEF);
    bus.inject(reply);
    EXPECT_EQ(a.receive(14), reply);
    EXPECT_EQ(b.receive(14), reply);
    EXPECT_TRUE(bus.heard().empty()) << "a station's bytes are not a port's transmission";
}

TEST(VirtualBusSim, TimedLineCarriesBytesAtItsSpeedToEveryoneWriterIncluded) {
    vtest::BusOptions o;
    o.ports = 2;
    o.baud = 9600;  // 10 bits a byte: about 1 ms each
    vtest::VirtualBus bus(o);
    PortEnd a(bus.device(0)), b(bus.device(1));
    Bytes data(40, 0x42);
    auto start = std::chrono::steady_clock::now();
    a.send(data);
    EXPECT_EQ(b.receive(40), data);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30)) << "40 bytes take ~42 ms";
    EXPECT_EQ(a.receive(40), data) << "on a wire the writer hears itself";
    EXPECT_EQ(bus.collisions(), 0u);
}

TEST(VirtualBusSim, SimultaneousSendersCollide) {
    vtest::BusOptions o;
    o.ports = 2;
    o.baud = 9600;
    vtest::VirtualBus bus(o);
    PortEnd a(bus.device(0)), b(bus.device(1));
    Bytes fa = vtest::make_frame(0x55, 0xEF, 0x01);
    Bytes fb = vtest::make_frame(0xAA, 0xDF, 0x40);
    a.send(fa);
    b.send(fb);
    bus.inject(vtest::make_frame(0xAB, 0xDF, 0x70));
    Bytes got = b.receive(14);
    EXPECT_GT(bus.collisions(), 0u);
    EXPECT_NE(got, fa);
    EXPECT_NE(got, fb);
}

TEST(VirtualBusSim, NoiseBetweenFrames) {
    vtest::BusOptions o;
    o.noise_per_second = 2000;
    vtest::VirtualBus bus(o);
    PortEnd a(bus.device(0));
    Bytes got = a.receive(5, 3000);
    EXPECT_GE(got.size(), 5u) << "noise bytes at the port, where nobody sends";
    EXPECT_GE(bus.noise_bytes(), got.size()) << "the bus counts every noise byte it put out";
}

// A port that no program holds hears nothing: what the line carries
// meanwhile is not waiting in its device for the next program that opens
// it, on an instant line and on a timed one, from a station and from
// another port.
TEST(VirtualBusSim, APortNobodyHoldsHearsNothing) {
    for (int baud : {0, 115200}) {
        SCOPED_TRACE("baud " + std::to_string(baud));
        vtest::BusOptions o;
        o.ports = 2;
        o.baud = baud;
        vtest::VirtualBus bus(o);
        ASSERT_TRUE(bus.ok());
        EXPECT_FALSE(bus.held(0)) << "the bus holds no descriptor of its own";
        PortEnd a(bus.device(1));
        ASSERT_TRUE(a.ok());
        EXPECT_TRUE(bus.held(1));
        // The line has carried a port's bytes to every port once the
        // listener has them.
        std::atomic<size_t> carried{0};
        bus.set_listener([&](const Bytes &chunk) { carried += chunk.size(); });
        Bytes station = vtest::make_frame(0xAA, 0xDF, 0x20);
        Bytes other = vtest::make_frame(0x55, 0xEF, 0x30);
        bus.inject(station);
        ASSERT_EQ(a.receive(14), station);
        a.send(other);
        for (int i = 0; i < 2000 && carried.load() < 14; i++) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        ASSERT_EQ(carried.load(), 14u);
        if (baud > 0) {
            EXPECT_EQ(a.receive(14), other) << "a timed line: the writer hears itself";
        }
        {
            PortEnd b(bus.device(0));
            ASSERT_TRUE(b.ok());
            EXPECT_TRUE(bus.held(0));
            EXPECT_TRUE(b.receive(1, 100).empty()) << "nothing from before its open";
            Bytes later = vtest::make_frame(0xAB, 0xDF, 0x40);
            bus.inject(later);
            EXPECT_EQ(b.receive(14), later) << "what the line carries from its open on";
            EXPECT_EQ(a.receive(14), later);
        }
        EXPECT_FALSE(bus.held(0)) << "its program closed it";
        bus.set_listener(nullptr);
    }
}

// The bus's own descriptor (slave_fd) holds the port as a program's does;
// reading the line settings holds nothing.
TEST(VirtualBusSim, TheBussOwnDescriptorHoldsThePortTheLineSettingsDoNot) {
    vtest::VirtualBus bus(false);
    ASSERT_TRUE(bus.ok());
    struct termios tio;
    ASSERT_TRUE(bus.line_settings(&tio));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u) << "raw from the start";
    EXPECT_FALSE(bus.held());
    ASSERT_GE(bus.slave_fd(), 0);
    EXPECT_EQ(bus.slave_fd(), bus.slave_fd()) << "one descriptor, kept";
    EXPECT_TRUE(bus.held());
    Bytes waiting = vtest::make_frame(0x55, 0xEF, 0x50);
    bus.inject(waiting);
    PortEnd a(bus.device());
    EXPECT_EQ(a.receive(14), waiting) << "it waited in the held device";
}

// The program closes its port at every moment of a stream of frames: no
// frame put on the line after its close returned and before it opens the
// port again reaches it (the frame on its way at the close may).
TEST(VirtualBusSim, AClosedPortHearsNothingOfTheTrafficUntilItOpensAgain) {
    vtest::VirtualBus bus(false);
    ASSERT_TRUE(bus.ok());
    std::atomic<int> started{0};   // the last frame whose injection began
    std::atomic<int> finished{0};  // the last frame injected whole
    std::atomic<bool> stop{false};
    std::thread injector([&] {
        std::mt19937 rng(7);
        for (int seq = 1; !stop.load(); seq++) {
            Bytes f = vtest::make_frame(0xAA, 0xDF);
            f[1] = static_cast<uint8_t>(seq >> 8);
            f[2] = static_cast<uint8_t>(seq & 0xFF);
            started.store(seq);
            bus.inject(f);
            finished.store(seq);
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        }
    });
    std::mt19937 rng(11);
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        int closed_at = 0;
        {
            PortEnd a(bus.device());
            ASSERT_TRUE(a.ok());
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        }
        closed_at = started.load();
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 3000));
        int opened_after = finished.load();
        PortEnd b(bus.device());
        ASSERT_TRUE(b.ok());
        std::this_thread::sleep_for(milliseconds(5));
        Bytes got = b.receive(4096, 20);
        for (size_t at = 0; at + 14 <= got.size(); at++) {
            if (got[at] != 0xAA || got[at + 13] != 0xDF) {
                continue;
            }
            int seq = got[at + 1] << 8 | got[at + 2];
            EXPECT_FALSE(seq > closed_at && seq <= opened_after)
                << "frame " << seq << " came while the port was closed (" << closed_at << ", "
                << opened_after << "]";
        }
    }
    stop.store(true);
    injector.join();
}

// The library on the bus: other masters' commands while nobody had the
// port open are not waiting for the app that opens it later, so its reader
// scans nothing old and its first transaction finds the bus free.
TEST(VirtualBusSim, AnAppOpeningLaterHearsNothingOldAndSendsAtOnce) {
    vtest::VirtualBus bus(false);
    ASSERT_TRUE(bus.ok());
    vtest::Station station(bus);
    station.answer_after(0);
    for (uint8_t i = 0; i < 12; i++) {
        bus.inject(vtest::make_frame(0xAA, 0xDF, static_cast<uint8_t>(0x10 + i)));
    }
    vexo_port *p = vexo_port_open(bus.device().c_str(), nullptr, 0, 115200);
    ASSERT_NE(p, nullptr);
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x60);
    uint8_t dst[14];
    EXPECT_EQ(vexo_port_transact(p, cmd.data(), 14, dst, 14, 0, 2000), 1);
    EXPECT_EQ(Bytes(dst, dst + 14), vtest::reply_to(cmd));
    vexo_stats s;
    s.size = sizeof s;
    ASSERT_EQ(vexo_port_stats(p, &s), VEXO_STATS_OK);
    EXPECT_EQ(s.bytes_in, 14u) << "the reply only";
    EXPECT_EQ(s.frames, 1u);
    EXPECT_EQ(s.commands, 0u);
    EXPECT_EQ(s.busy_waits, 0u) << "no command from before its open kept the bus busy";
    vexo_port_close(p);
}

// The same with a library port that closes at every moment of a stream of
// other masters' frames and opens again: none of the frames put on the
// line while it was closed reaches its handler.
TEST(VirtualBusSim, AClosedLibraryPortHearsNothingOfTheTrafficMeanwhile) {
    vtest::VirtualBus bus(false);
    ASSERT_TRUE(bus.ok());
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    std::thread injector([&] {
        std::mt19937 rng(3);
        for (int seq = 1; !stop.load(); seq++) {
            Bytes f = vtest::make_frame(0xAA, 0xDF);
            f[1] = static_cast<uint8_t>(seq >> 8);
            f[2] = static_cast<uint8_t>(seq & 0xFF);
            started.store(seq);
            bus.inject(f);
            finished.store(seq);
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        }
    });
    cmd_entry rows[] = {{0xAA, 0xDF, 14, vtest::recorder_handler}};
    vexo_port_options o;
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.baud = 115200;
    o.table = rows;
    o.table_rows = 1;
    std::mt19937 rng(5);
    int closed_at = 0;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        int opened_after = finished.load();
        vtest::recorder_clear();
        vexo_port *p = vexo_port_open_options(bus.device().c_str(), &o);
        ASSERT_NE(p, nullptr);
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 5000));
        vexo_port_close(p);
        for (const vtest::RecordedFrame &f : vtest::recorded_frames()) {
            int seq = f.frame[1] << 8 | f.frame[2];
            EXPECT_FALSE(round > 0 && seq > closed_at && seq <= opened_after)
                << "frame " << seq << " came while the port was closed (" << closed_at << ", "
                << opened_after << "]";
        }
        closed_at = started.load();
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    }
    stop.store(true);
    injector.join();
}

TEST(VirtualBusSim, HexHelpers) {
    Bytes b;
    EXPECT_TRUE(vsim::from_hex("55 0a:FF", &b));
    EXPECT_EQ(b, (Bytes{0x55, 0x0A, 0xFF}));
    EXPECT_EQ(vtest::to_hex(b), "550AFF");
    EXPECT_FALSE(vsim::from_hex("5", &b));
    EXPECT_FALSE(vsim::from_hex("zz", &b));
}

}  // namespace
