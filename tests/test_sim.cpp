// The virtual bus itself: who hears what, line timing, collisions, noise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/virtual_bus.h"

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

TEST(VirtualBusSim, HexHelpers) {
    Bytes b;
    EXPECT_TRUE(vsim::from_hex("55 0a:FF", &b));
    EXPECT_EQ(b, (Bytes{0x55, 0x0A, 0xFF}));
    EXPECT_EQ(vtest::to_hex(b), "550AFF");
    EXPECT_FALSE(vsim::from_hex("5", &b));
    EXPECT_FALSE(vsim::from_hex("zz", &b));
}

}  // namespace
