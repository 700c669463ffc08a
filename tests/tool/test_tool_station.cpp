// vexo-serial station, run as a child process on a port of a virtual bus
// in the test process.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tool/tool_harness.h"

namespace vtool {
namespace {

// The station on one port of a bus (as on a second adapter) answers sends
// on another: both families, after its delay, and with --echo the sender's
// own frame first, so an echo-verified write hears itself on a line that
// does not echo.
TEST(ToolStation, AnswersEveryCommandOnItsPortAfterItsDelay) {
    struct Case {
        const char *name;
        Argv station_args;
        Argv send_args;
    } cases[] = {
        {"plain", {}, {}},
        {"delayed", {"--reply-delay", "300"}, {"--timeout", "2000"}},
        {"echo", {"--echo", "--reply-delay", "100"}, {"--sync", "--timeout", "2000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(2, false);
        Argv args = {"station", sim.port(0)};
        args.insert(args.end(), c.station_args.begin(), c.station_args.end());
        Tool station(args);
        ASSERT_TRUE(station.wait_for([&] { return contains(station.err(), "answering on"); }))
            << station.describe();
        for (const Exchange &x : EXCHANGES) {
            SCOPED_TRACE(x.family);
            Argv send = {"send", sim.port(1), x.command};
            send.insert(send.end(), c.send_args.begin(), c.send_args.end());
            Result r = run(send);
            EXPECT_EQ(r.code, 0) << r.describe;
            EXPECT_EQ(r.out, std::string(x.reply) + "\n") << r.describe;
        }
        station.signal(SIGTERM);
        ASSERT_TRUE(station.wait_exit()) << station.describe();
        EXPECT_EQ(station.code(), 0) << station.describe();
        EXPECT_TRUE(contains(station.err(), "2 commands answered")) << station.describe();
    }
}

}  // namespace
}  // namespace vtool
