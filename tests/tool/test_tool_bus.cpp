// vexo-serial bus, run as a child process: the ports it prints, its
// station, its echo, its stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tool/tool_harness.h"

namespace vtool {
namespace {

TEST(ToolBus, PrintsItsPortsAndItsStationAnswersSendsOnThem) {
    Tool bus({"bus", "--ports", "2", "--station", "--duration", "5"});
    ASSERT_TRUE(bus.started());
    ASSERT_TRUE(bus.wait_for([&] { return bus.out_lines().size() >= 2; })) << bus.describe();
    std::vector<std::string> ports = bus.out_lines();
    ASSERT_EQ(ports.size(), 2u) << bus.describe();
    for (const std::string &p : ports) {
        EXPECT_EQ(access(p.c_str(), R_OK | W_OK), 0) << p;
    }
    EXPECT_NE(ports[0], ports[1]);

    for (const Exchange &x : EXCHANGES) {
        SCOPED_TRACE(x.family);
        Result r = run({"send", ports[0], x.command});
        EXPECT_EQ(r.code, 0) << r.describe;
        EXPECT_EQ(r.out, std::string(x.reply) + "\n") << r.describe;
    }
    // --duration ends it.
    ASSERT_TRUE(bus.wait_exit()) << bus.describe();
    EXPECT_EQ(bus.code(), 0) << bus.describe();
}

TEST(ToolBus, StopsCleanlyOnSigintAndSigterm) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Tool bus({"bus", "--ports", "3"});
        ASSERT_TRUE(bus.wait_for([&] { return bus.out_lines().size() >= 3; })) << bus.describe();
        bus.signal(sig);
        ASSERT_TRUE(bus.wait_exit()) << bus.describe();
        EXPECT_EQ(bus.code(), 0) << bus.describe();
        EXPECT_EQ(bus.err(), "");
    }
}

// The bus's echo as a sender sees it: --echo lets an echo-verified write
// hear itself; without it the write gives up. The station waits a little:
// a reply arriving in the same read as the echo comes while the sender
// still waits for the echo, and then only frees the bus.
TEST(ToolBus, EchoOptionServesSyncWrites) {
    struct Case {
        const char *name;
        Argv bus_args;
        int code;
        const char *stderr_part;
    } cases[] = {
        {"echo", {"--echo", "--station", "--reply-delay", "100"}, 0, ""},
        {"no echo", {"--station", "--reply-delay", "100"}, 1, "no echo heard"},
    };
    const Exchange &x = EXCHANGES[0];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Argv args = {"bus"};
        args.insert(args.end(), c.bus_args.begin(), c.bus_args.end());
        Tool bus(args);
        ASSERT_TRUE(bus.wait_for([&] { return bus.out_lines().size() >= 1; })) << bus.describe();
        Result r = run({"send", bus.out_lines()[0], x.command, "--sync", "--timeout", "2000"});
        EXPECT_EQ(r.code, c.code) << r.describe;
        EXPECT_EQ(r.out, c.code == 0 ? std::string(x.reply) + "\n" : "") << r.describe;
        EXPECT_TRUE(contains(r.err, c.stderr_part)) << r.describe;
    }
}

}  // namespace
}  // namespace vtool
