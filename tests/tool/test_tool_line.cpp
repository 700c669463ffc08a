// --line FORMAT of send, monitor and station: the character format is
// checked as it is read, reaches the port each command opens (a pty keeps
// the stop bits, so 8N2 shows on it and works), and a format the port does
// not take fails the command with the library's reason. --line N, the GPIO
// chip's line, goes on beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <string>

#include "tool/tool_harness.h"

namespace vtool {
namespace {

TEST(ToolLine, ABadFormatIsAUsageErrorNamingWhatIsWrong) {
    struct Case {
        Argv args;
        const char *message;
    } cases[] = {
        {{"send", "/dev/null", "55", "--line", "9N1"},
         "'9N1' is not a character format: data bits"},
        {{"send", "/dev/null", "55", "--line", "4E1"},
         "'4E1' is not a character format: data bits"},
        {{"send", "/dev/null", "55", "--line", "8X1"}, "'8X1' is not a character format: parity"},
        {{"send", "/dev/null", "55", "--line", "8N3"},
         "'8N3' is not a character format: stop bits"},
        {{"send", "/dev/null", "55", "--line", "8N0"},
         "'8N0' is not a character format: stop bits"},
        {{"monitor", "/dev/null", "--line", "8N"}, "'8N' is neither a character format"},
        {{"monitor", "/dev/null", "--line", "8N1x"}, "'8N1x' is neither a character format"},
        {{"monitor", "/dev/null", "--raw", "--line", "E81"}, "'E81' is neither a character"},
        {{"station", "/dev/null", "--line", "8-1"}, "'8-1' is neither a character format"},
        {{"station", "/dev/null", "--line="}, "option --line needs a value (N or FORMAT)"},
        {{"station", "/dev/null", "--line"}, "option --line needs a value (N or FORMAT)"},
        // Every --line counts, so every one is checked, the last not alone.
        {{"send", "/dev/null", "55", "--line", "9N1", "--line", "8N1"},
         "'9N1' is not a character format: data bits"},
        // A number is a GPIO line: it needs its chip.
        {{"send", "/dev/null", "55", "--line", "8"}, "--gpiochip DEV and --line N go together"},
        {{"send", "/dev/null", "55", "--gpiochip", "/dev/gpiochip0", "--line", "99999"},
         "'99999' is not a GPIO line from 0 to 65535"},
        {{"send", "/dev/null", "55", "--gpiochip", "/dev/gpiochip0", "--line", "8E1"},
         "--gpiochip DEV and --line N go together"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(bracketed(c.args));
        Result r = run(c.args);
        EXPECT_EQ(r.code, 2) << r.describe;
        EXPECT_EQ(r.out, "") << r.describe;
        EXPECT_TRUE(contains(r.err, c.message)) << r.describe;
    }
}

// The tty's stop bits as the port left them (the bus keeps the pty open).
bool two_stop_bits(const SimBus &sim, int port) {
    struct termios t;
    EXPECT_EQ(tcgetattr(sim.bus.slave_fd(port), &t), 0);
    return (t.c_cflag & CSTOPB) != 0;
}

TEST(ToolLine, SendOpensItsPortInTheFormat) {
    for (const char *format : {"8N2", "8n2", "8N1"}) {
        SCOPED_TRACE(format);
        SimBus sim(1, true);
        Result r = run({"send", sim.port(0), EXCHANGES[0].command, "--line", format});
        EXPECT_EQ(r.code, 0) << r.describe;
        EXPECT_EQ(r.out, std::string(EXCHANGES[0].reply) + "\n") << r.describe;
        EXPECT_EQ(two_stop_bits(sim, 0), format[2] == '2');
    }
}

TEST(ToolLine, StationAndMonitorOpenTheirPortsInTheFormat) {
    struct Case {
        const char *name;
        Argv args;  // after the device
        const char *ready;
    } cases[] = {
        {"station", {"station"}, "answering on"},
        {"monitor", {"monitor"}, "listening on"},
        {"monitor --raw", {"monitor", "--raw"}, "listening on"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(2, false);
        Argv args = {c.args[0], sim.port(0), "--line", "8N2"};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        Tool tool(args);
        ASSERT_TRUE(tool.wait_for([&] { return contains(tool.err(), c.ready); }))
            << tool.describe();
        EXPECT_TRUE(two_stop_bits(sim, 0));
        EXPECT_FALSE(two_stop_bits(sim, 1)) << "the other port is untouched";
        // The line works in it: the station answers a send, the monitors
        // hear it.
        Result r = run({"send", sim.port(1), EXCHANGES[1].command, "--timeout", "300"});
        if (c.args[0] == "station") {
            EXPECT_EQ(r.code, 0) << r.describe;
        } else {
            ASSERT_TRUE(tool.wait_for([&] { return contains(tool.out(), "command"); }))
                << tool.describe();
        }
        tool.signal(SIGTERM);
        ASSERT_TRUE(tool.wait_exit()) << tool.describe();
        EXPECT_EQ(tool.code(), 0) << tool.describe();
    }
}

// A pty runs no parity and always 8 data bits: each command fails to
// open, saying why.
TEST(ToolLine, AFormatThePortDoesNotTakeFailsTheCommandWithTheReason) {
    struct Case {
        Argv args;  // the device goes second
        const char *reason;
    } cases[] = {
        {{"send", EXCHANGES[0].command, "--line", "8E1"}, "line 8E1 not taken: the port runs 8N1"},
        {{"send", EXCHANGES[0].command, "--line", "7N2", "--rts"},
         "line 7N2 not taken: the port runs 8N2"},
        {{"station", "--line", "8O1"}, "line 8O1 not taken: the port runs 8N1"},
        {{"monitor", "--line", "8S2", "--duration", "5"}, "line 8S2 not taken: the port runs 8N2"},
        {{"monitor", "--raw", "--line", "8M1", "--duration", "5"}, "line 8M1 not taken"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(bracketed(c.args));
        SimBus sim(1, true);
        Argv args = {c.args[0], sim.port(0)};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        Result r = run(args);
        EXPECT_EQ(r.code, 1) << r.describe;
        EXPECT_TRUE(contains(r.err, sim.port(0) + ": " + c.reason)) << r.describe;
    }
}

// --line N (the GPIO chip's line) and --line FORMAT in one command line,
// in either order: each keeps its meaning.
TEST(ToolLine, TheGpioLineAndTheFormatGoTogether) {
    for (bool format_first : {false, true}) {
        SCOPED_TRACE(format_first ? "format first" : "line first");
        SimBus sim(1, true);
        Argv args = {"send", sim.port(0), EXCHANGES[0].command, "--gpiochip",
                     "/nonexistent/gpiochip7"};
        Argv lines = format_first ? Argv{"--line", "8N2", "--line", "2"}
                                  : Argv{"--line", "2", "--line", "8N2"};
        args.insert(args.end(), lines.begin(), lines.end());
        Result r = run(args);
        EXPECT_EQ(r.code, 1) << r.describe;
        EXPECT_TRUE(contains(r.err, "with line 2 of /nonexistent/gpiochip7")) << r.describe;
    }
}

TEST(ToolLine, EachCommandsHelpNamesTheOption) {
    for (const char *command : {"send", "monitor", "station"}) {
        SCOPED_TRACE(command);
        Result r = run({command, "--help"});
        EXPECT_EQ(r.code, 0) << r.describe;
        EXPECT_TRUE(contains(r.out, "[--line FORMAT]")) << r.describe;
        EXPECT_TRUE(contains(r.out, "  --line FORMAT     the character format")) << r.describe;
    }
}

}  // namespace
}  // namespace vtool
