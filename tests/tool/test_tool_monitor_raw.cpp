// vexo-serial monitor --raw, run as a child process on ports of virtual
// buses: every read as a line of bytes with the frames and the discarded
// bytes marked, bytes waiting at the start, several devices, the device's
// lock, a device that goes away, and the options it refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tool/tool_harness.h"

namespace vtool {
namespace {

// A line without its timestamp.
std::string untimed(const std::string &line) {
    return line.substr(line.find(' ') + 1);
}

// Bytes as --raw prints them: "55 01 EF".
std::string spaced(const vsim::Bytes &bytes) {
    std::string hex = vsim::to_hex(bytes);
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        out += (i > 0 ? " " : "") + hex.substr(i, 2);
    }
    return out;
}

std::vector<std::string> untimed_lines(const Tool &tool) {
    std::vector<std::string> lines;
    for (const std::string &line : tool.out_lines()) {
        lines.push_back(untimed(line));
    }
    return lines;
}

// Each piece is put on the line once the monitor has printed the line of
// the piece before, so every piece is a read of its own. A frame in two
// pieces is marked where it ends; a head whose tail does not come is
// discarded, and scanning goes on at the next byte; what still waits for
// the rest of a frame at the stop gets a last line.
TEST(ToolMonitorRaw, EveryReadIsALineWithFramesAndDiscardedBytesMarked) {
    const vsim::Bytes command = vsim::make_frame(0x55, 0xEF, 0x31);
    const vsim::Bytes reply = vsim::make_frame(0xAA, 0xEF, 0x10);
    const vsim::Bytes reply_head(reply.begin(), reply.begin() + 5);
    vsim::Bytes reply_rest(reply.begin() + 5, reply.end());
    reply_rest.push_back(0x00);
    struct Piece {
        vsim::Bytes bytes;
        std::string line;
    } pieces[] = {
        {JUNK, "raw 00 11 22 33 44 66 77 [discarded 7]"},
        {command, "raw " + spaced(command) + " [command 55..EF]"},
        {reply_head, "raw AA 10 11 12 13"},
        {reply_rest, "raw 14 15 16 17 18 19 1A 1B EF [reply AA..EF] 00 [discarded 1]"},
        // 55 starts the row 55..EF, whose tail is not there.
        {{0x55, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
         "raw 55 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D [discarded 14]"},
        {{0xAB, 0x01, 0x02}, "raw AB 01 02"},
    };
    SimBus sim(1, false);
    ASSERT_TRUE(sim.bus.ok());
    Tool monitor({"monitor", sim.port(0), "--raw"});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    std::vector<std::string> want;
    for (const Piece &p : pieces) {
        sim.bus.inject(p.bytes);
        want.push_back(p.line);
        ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= want.size(); }))
            << monitor.describe();
    }
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();
    want.push_back("raw [discarded 3]");
    EXPECT_EQ(untimed_lines(monitor), want) << monitor.describe();
    double previous = 0.0;
    for (const std::string &line : monitor.out_lines()) {
        double seconds = strtod(line.c_str(), nullptr);
        EXPECT_GE(seconds, previous) << line;
        previous = seconds;
    }
}

// Bytes left in the device's input from before the start come first, on a
// line of their own that says so; --flush drops them.
TEST(ToolMonitorRaw, BytesWaitingAtTheStartAreMarkedOrFlushed) {
    const vsim::Bytes frame = vsim::make_frame(0xAA, 0xDF, 0x20);
    const std::string waiting = "raw waiting-at-start 00 11 22 33 44 66 77 [discarded 7] " +
                                spaced(frame) + " [command AA..DF]";
    const std::string later = "raw " + spaced(vsim::reply_to(frame)) + " [reply AB..DF]";
    struct Case {
        const char *name;
        Argv options;
        std::vector<std::string> lines;
    } cases[] = {
        {"marked", {}, {waiting, later}},
        {"flushed", {"--flush"}, {later}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(1, false);
        ASSERT_TRUE(sim.bus.ok());
        vsim::Bytes before = JUNK;
        before.insert(before.end(), frame.begin(), frame.end());
        // Held open by the bus's own descriptor, the device keeps them.
        ASSERT_GE(sim.bus.slave_fd(0), 0);
        sim.bus.inject(before);
        Argv args = {"monitor", sim.port(0), "--raw"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Tool monitor(args);
        ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
            << monitor.describe();
        EXPECT_EQ(contains(monitor.err(), "21 bytes were waiting in " + sim.port(0)),
                  c.options.empty())
            << monitor.describe();
        sim.bus.inject(vsim::reply_to(frame));
        ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.out(), "[reply"); }))
            << monitor.describe();
        monitor.signal(SIGTERM);
        ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
        EXPECT_EQ(monitor.code(), 0) << monitor.describe();
        EXPECT_EQ(untimed_lines(monitor), c.lines) << monitor.describe();
    }
}

// With several devices every line names the device it was read from.
TEST(ToolMonitorRaw, SeveralDevicesNameTheirLines) {
    SimBus a(1, false);
    SimBus b(1, false);
    ASSERT_TRUE(a.bus.ok() && b.bus.ok());
    Tool monitor({"monitor", a.port(0), b.port(0), "--raw", "--duration", "10"});
    ASSERT_TRUE(monitor.wait_for([&] {
        return contains(monitor.err(), "listening on " + b.port(0) + "\n");
    })) << monitor.describe();
    a.bus.inject({0x01, 0x02});
    ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= 1; }))
        << monitor.describe();
    b.bus.inject({0x03});
    ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= 2; }))
        << monitor.describe();
    monitor.signal(SIGINT);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();
    EXPECT_EQ(untimed_lines(monitor),
              (std::vector<std::string>{a.port(0) + " raw 01 02 [discarded 2]",
                                        b.port(0) + " raw 03 [discarded 1]"}))
        << monitor.describe();
}

// The monitor takes the device's lock as a port of the library does: a
// sender is refused while it reads, and it is refused a device a port
// holds, with the process that holds it, as a port's open names it.
// Devices it cannot read end it at once.
TEST(ToolMonitorRaw, HoldsTheDevicesLockAndFailsOnADeviceItCannotRead) {
    SimBus sim(1, true);
    ASSERT_TRUE(sim.bus.ok());
    {
        Tool monitor({"monitor", sim.port(0), "--raw", "--duration", "10"});
        ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
            << monitor.describe();
        Result send = run({"send", sim.port(0), EXCHANGES[0].command});
        EXPECT_EQ(send.code, 1) << send.describe;
        EXPECT_TRUE(contains(
            send.err, sim.port(0) + " is in use by process " + std::to_string(monitor.pid())))
            << send.describe;
    }
    Tool holder({"monitor", sim.port(0), "--duration", "10"});
    ASSERT_TRUE(holder.wait_for([&] { return contains(holder.err(), "listening on"); }))
        << holder.describe();
    struct Case {
        std::string device;
        std::string stderr_part;
    } cases[] = {
        {sim.port(0),
         sim.port(0) + " is in use by process " + std::to_string(holder.pid()) + " (vexo-serial)"},
        {"/nonexistent/vexo-tty", "cannot open /nonexistent/vexo-tty"},
        {"/dev/null", "/dev/null: not a terminal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        Result r = run({"monitor", c.device, "--raw", "--duration", "3"});
        EXPECT_EQ(r.code, 1) << r.describe;
        EXPECT_EQ(r.out, "") << r.describe;
        EXPECT_TRUE(contains(r.err, c.stderr_part)) << r.describe;
        EXPECT_FALSE(contains(r.err, "listening on")) << r.describe;
    }
}

// A device that goes away ends the monitor with the status it has without
// --raw.
TEST(ToolMonitorRaw, ADeviceThatGoesAwayEndsItWithStatusThree) {
    SimBus sim(1, false);
    ASSERT_TRUE(sim.bus.ok());
    Tool monitor({"monitor", sim.port(0), "--raw", "--duration", "30"});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    sim.bus.hang_up();
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 3) << monitor.describe();
    EXPECT_TRUE(contains(monitor.err(), sim.port(0) + " went away")) << monitor.describe();
}

}  // namespace
}  // namespace vtool
