// vexo-serial send, run as a child process against virtual buses: replies,
// failures with their reasons, the direction pin, --reply-size, --stats and
// a stop signal during the wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/pin_file.h"
#include "tool/tool_harness.h"

namespace vtool {
namespace {

// A device another process has open through the library (a monitor) is
// refused, with the process that holds it, instead of splitting its bytes.
TEST(ToolSend, ADeviceAnotherProcessHoldsIsRefusedWithItsHolder) {
    SimBus sim(1, true);
    Tool monitor({"monitor", sim.port(0), "--duration", "10"});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    Result r = run({"send", sim.port(0), EXCHANGES[0].command});
    EXPECT_EQ(r.code, 1) << r.describe;
    EXPECT_EQ(r.out, "") << r.describe;
    EXPECT_TRUE(contains(r.err, sim.port(0) + " is in use by process " +
                                    std::to_string(monitor.pid()) + " (vexo-serial)"))
        << r.describe;
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    Result after = run({"send", sim.port(0), EXCHANGES[0].command});
    EXPECT_EQ(after.code, 0) << after.describe;
}

TEST(ToolSend, FailuresExitOneWithAReason) {
    struct Case {
        const char *name;
        bool station;
        const char *device;  // "PORT": the bus's port
        Argv options;
        const char *stderr_part;
    } cases[] = {
        {"no station answers", false, "PORT", {"--timeout", "200"}, "no reply within 200 ms"},
        {"missing device", true, "/nonexistent/vexo-tty", {}, "cannot open /nonexistent/vexo-tty"},
        {"not a terminal", true, "/dev/null", {}, "/dev/null: not a terminal"},
        {"gpio not exported", true, "PORT", {"--gpio", "4242"}, "/sys/class/gpio/gpio4242/value"},
        {"missing pin file",
         true,
         "PORT",
         {"--pin-path", "/nonexistent/value"},
         "direction pin /nonexistent/value"},
        // A pty has neither modem lines nor RS-485 mode.
        {"rts on a pty", true, "PORT", {"--rts"}, "no RTS line to drive"},
        {"rs485 on a pty", true, "PORT", {"--rs485", "--level", "1"}, "has no RS-485 mode"},
        {"missing gpio chip",
         true,
         "PORT",
         {"--gpiochip", "/nonexistent/gpiochip7", "--line", "2"},
         "with line 2 of /nonexistent/gpiochip7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(1, c.station);
        ASSERT_TRUE(sim.bus.ok());
        std::string device = std::string(c.device) == "PORT" ? sim.port(0) : c.device;
        Argv args = {"send", device, EXCHANGES[0].command};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result r = run(args);
        EXPECT_EQ(r.code, 1) << r.describe;
        EXPECT_EQ(r.out, "") << r.describe;
        EXPECT_TRUE(contains(r.err, c.stderr_part)) << r.describe;
    }
}

// Bytes that are no frame of the default table are sent as given, with a
// warning on stderr; the frames of its rows, commands and replies alike,
// without one.
TEST(ToolSend, WarnsOfBytesThatAreNoFrameOfTheTableAndSendsThem) {
    const std::string command = EXCHANGES[0].command;
    struct Case {
        const char *name;
        std::string hex;
        bool warned;
    } cases[] = {
        {"a command", command, false},
        {"a reply", EXCHANGES[1].reply, false},
        {"a head alone", "55", true},
        {"a frame cut short", command.substr(0, 26), true},
        {"no row's tail", command.substr(0, 26) + "DF", true},
        {"no row's head", "12" + command.substr(2), true},
        {"two frames", command + command, true},
    };
    SimBus sim(1, false);
    ASSERT_TRUE(sim.bus.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run({"send", sim.port(0), c.hex, "--timeout", "0", "--stats"});
        EXPECT_EQ(contains(r.err, "warning: HEX (" + std::to_string(c.hex.size() / 2) +
                                      " bytes) is no frame of the default table"),
                  c.warned)
            << r.describe;
        std::vector<StatsLine> lines = stats_lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.describe;
        EXPECT_EQ(lines[0].values["bytes_out"], std::to_string(c.hex.size() / 2))
            << "sent all the same\n"
            << r.describe;
    }
}

TEST(ToolSend, DrivesTheDirectionPinFileAroundTheFrame) {
    // The receive level before and after, the other level while sending.
    struct Case {
        const char *level;
        const char *pin_writes;
    } cases[] = {{"0", "010"}, {"1", "101"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        SimBus sim(1, true);
        vtest::PinFile pin;
        ASSERT_FALSE(pin.path().empty());
        const Exchange &x = EXCHANGES[1];
        Result r =
            run({"send", sim.port(0), x.command, "--pin-path", pin.path(), "--level", c.level});
        EXPECT_EQ(r.code, 0) << r.describe;
        EXPECT_EQ(r.out, std::string(x.reply) + "\n") << r.describe;
        EXPECT_EQ(pin.levels(), c.pin_writes);
    }
}

TEST(ToolSend, ReplySizeCutsOrPadsThePrintedReply) {
    struct Case {
        const char *size;
        std::string printed;
    } cases[] = {
        {"4", "AA101112"},
        {"16", std::string(EXCHANGES[0].reply) + "0000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        SimBus sim(1, true);
        Result r = run({"send", sim.port(0), EXCHANGES[0].command, "--reply-size", c.size});
        EXPECT_EQ(r.code, 0) << r.describe;
        EXPECT_EQ(r.out, c.printed + "\n") << r.describe;
    }
}

// The counters in the other forms: a block of "key value" lines, or one
// JSON object (numbers as numbers, n/a as null, the rows by name).
TEST(ToolSend, StatsFormatsTextAndJson) {
    struct Case {
        const char *format;
        std::vector<std::string> parts;
    } cases[] = {
        {"text",
         {"\n  bytes_out            14\n", "\n  frames_by_row        AADF:0,ABDF:0,55EF:0,AAEF:1\n",
          "\n  uart_frame           n/a"}},
        {"json",
         {"\"bytes_out\":14,", "\"frames_by_row\":{\"AADF\":0,\"ABDF\":0,\"55EF\":0,\"AAEF\":1}",
          "\"uart_frame\":null"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        SimBus sim(1, true);
        Result r =
            run({"send", sim.port(0), EXCHANGES[0].command, "--stats", "--stats-format", c.format});
        EXPECT_EQ(r.code, 0) << r.describe;
        for (const std::string &part : c.parts) {
            EXPECT_TRUE(contains(r.err, part)) << part << "\n" << r.describe;
        }
    }
    EXPECT_EQ(run({"send", "/dev/null", "55", "--stats-format", "xml"}).code, 2);
}

// The JSON form is one valid object whatever the device's path holds: the
// path is the device's string, the counters follow it once each (a path
// with " seconds=" in it once gave two "seconds" keys).
TEST(ToolSend, StatsJsonIsValidWhateverTheDevicePathHolds) {
    struct Case {
        const char *name;
        std::string link;
        // The device as the JSON string decodes: the link's path, a byte
        // that is not UTF-8 as the code point of its value.
        std::string decoded;
    } cases[] = {
        {"the line's own keys", "tty seconds=9.5 bytes_in=7 \"x\"",
         "tty seconds=9.5 bytes_in=7 \"x\""},
        {"escapes", "back\\slash\ttab\nline\x01\x1f\x7f", "back\\slash\ttab\nline\x01\x1f\x7f"},
        {"not UTF-8", "caf\xc3\xa9 \xff\xc3 \xed\xa0\x80",
         "caf\xc3\xa9 \xc3\xbf\xc3\x83 \xc3\xad\xc2\xa0\xc2\x80"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(1, true);
        ScratchDir dir;
        std::string device = dir.file(c.link);
        ASSERT_EQ(symlink(sim.port(0).c_str(), device.c_str()), 0) << device;
        Result r = run({"send", device, EXCHANGES[0].command, "--stats", "--stats-format", "json"});
        EXPECT_EQ(r.code, 0) << r.describe;
        std::vector<std::string> objects;
        std::istringstream err(r.err);
        for (std::string line; std::getline(err, line);) {
            if (!line.empty() && line[0] == '{') {
                objects.push_back(line);
            }
        }
        if (objects.size() != 1u) {
            ADD_FAILURE() << "not one JSON line\n" << r.describe;
            continue;
        }
        JsonMembers members;
        std::string error;
        if (!parse_json_object(objects[0], &members, &error)) {
            ADD_FAILURE() << "not JSON: " << error << "\n" << objects[0];
            continue;
        }
        std::vector<std::string> keys;
        for (const auto &m : members) {
            keys.push_back(m.first);
        }
        std::vector<std::string> want_keys = {"device"};
        want_keys.insert(want_keys.end(), STATS_KEYS.begin(), STATS_KEYS.end());
        EXPECT_EQ(keys, want_keys);
        ASSERT_FALSE(members.empty());
        EXPECT_EQ(members[0].second, dir.path() + "/" + c.decoded);
        for (const auto &m : members) {
            if (m.first == "bytes_out") {
                EXPECT_EQ(m.second, "14");
            }
        }
    }
}

// send --stats: the counters of its one exchange on stderr, the reply
// alone on stdout and the exit status of the exchange.
TEST(ToolSend, StatsOptionPrintsTheExchangesCountersOnStderr) {
    struct Case {
        const char *name;
        bool station;
        bool echo;
        Argv options;
        int code;
        Counts counts;  // empty: no counter line at all
    } cases[] = {
        {"without --stats", true, false, {}, 0, {}},
        {"answered",
         true,
         false,
         {"--stats"},
         0,
         {{"bytes_out", "14"},
          {"bytes_in", "14"},
          {"frames", "1"},
          {"frames_by_row", "AADF:0,ABDF:0,55EF:0,AAEF:1"},
          {"commands", "0"},
          {"reply_frames", "1"},
          {"transactions", "1"},
          {"replies", "1"},
          {"timeouts", "0"},
          {"echo_attempts", "0"}}},
        {"no reply",
         false,
         false,
         {"--stats", "--timeout", "200"},
         1,
         {{"bytes_out", "14"},
          {"bytes_in", "0"},
          {"frames", "0"},
          {"transactions", "1"},
          {"replies", "0"},
          {"timeouts", "1"}}},
        // The echo is heard as a command frame.
        {"echo-verified",
         true,
         true,
         {"--stats", "--sync", "--timeout", "2000"},
         0,
         {{"bytes_out", "14"},
          {"bytes_in", "28"},
          {"frames", "2"},
          {"commands", "1"},
          {"reply_frames", "1"},
          {"echo_attempts", "1"},
          {"echo_retries", "0"},
          {"echo_timeouts", "0"},
          {"collisions", "0"},
          {"transactions", "1"},
          {"replies", "1"}}},
    };
    const Exchange &x = EXCHANGES[0];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(1, c.station, c.echo);
        ASSERT_TRUE(sim.bus.ok());
        if (c.station) {
            // Late enough that the reply never shares a read with the echo.
            sim.station->answer_after(100);
        }
        Argv args = {"send", sim.port(0), x.command};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result r = run(args);
        EXPECT_EQ(r.code, c.code) << r.describe;
        EXPECT_EQ(r.out, c.code == 0 ? std::string(x.reply) + "\n" : "") << r.describe;
        std::vector<StatsLine> lines = stats_lines(r.err);
        if (c.counts.empty()) {
            EXPECT_TRUE(lines.empty()) << r.describe;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << r.describe;
        EXPECT_EQ(lines[0].device, sim.port(0));
        EXPECT_GT(strtod(lines[0].values["seconds"].c_str(), nullptr), 0.0);
        expect_counts(lines[0], with(NO_UART, c.counts));
    }
}

// A stop signal while send waits for a reply that never comes ends the wait
// at once, long before its timeout: the counter line of --stats still
// comes, stderr says what stopped it, and the exit status is the shell's
// 128 + the signal.
TEST(ToolSend, InterruptEndsTheReplyWaitWithStatsAndSignalStatus) {
    struct Case {
        int sig;
        const char *message;
    } cases[] = {
        {SIGINT, "send: interrupted by SIGINT"},
        {SIGTERM, "send: interrupted by SIGTERM"},
    };
    // Far below the 10 s the tool would otherwise wait.
    const int PROMPT_EXIT_MS = 3000;
    const Exchange &x = EXCHANGES[0];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        SimBus sim(1, false);
        ASSERT_TRUE(sim.bus.ok());
        Tool send({"send", sim.port(0), x.command, "--stats", "--timeout", "10000"});
        ASSERT_TRUE(send.started());
        // The command is out: the tool is waiting for the reply.
        ASSERT_TRUE(sim.bus.wait_heard(14)) << send.describe();
        send.signal(c.sig);
        ASSERT_TRUE(send.wait_exit(PROMPT_EXIT_MS)) << "still running\n" << send.describe();
        EXPECT_EQ(send.code(), 128 + c.sig) << send.describe();
        EXPECT_EQ(send.out(), "") << send.describe();
        EXPECT_TRUE(contains(send.err(), c.message)) << send.describe();
        EXPECT_FALSE(contains(send.err(), "no reply within")) << send.describe();
        std::vector<StatsLine> lines = stats_lines(send.err());
        ASSERT_EQ(lines.size(), 1u) << send.describe();
        EXPECT_EQ(lines[0].device, sim.port(0));
        expect_counts(lines[0], with(NO_UART, {{"bytes_out", "14"},
                                               {"bytes_in", "0"},
                                               {"transactions", "1"},
                                               {"replies", "0"}}));
    }
}

}  // namespace
}  // namespace vtool
