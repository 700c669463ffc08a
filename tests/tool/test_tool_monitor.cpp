// vexo-serial monitor, run as a child process against virtual buses: its
// frame lines on one port and on several, failed opens, --duration,
// --reopen, a device that goes away, and the counter lines of --stats.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/pin_file.h"
#include "tool/tool_harness.h"

namespace vtool {
namespace {

TEST(ToolMonitor, PrintsCommandsAndRepliesHeardOnItsPort) {
    SimBus sim(2, true);
    ASSERT_TRUE(sim.bus.ok());
    Tool monitor({"monitor", sim.port(1)});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();

    std::vector<std::pair<std::string, std::string>> want;
    for (const Exchange &x : EXCHANGES) {
        Result r = run({"send", sim.port(0), x.command});
        ASSERT_EQ(r.code, 0) << r.describe;
        want.push_back({"command", x.command});
        want.push_back({"reply", x.reply});
    }
    ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= want.size(); }))
        << monitor.describe();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();

    std::vector<std::string> lines = monitor.out_lines();
    ASSERT_EQ(lines.size(), want.size()) << monitor.describe();
    double previous = 0.0;
    for (size_t i = 0; i < lines.size(); i++) {
        MonitorLine m;
        ASSERT_TRUE(parse_monitor_line(lines[i], &m)) << lines[i];
        EXPECT_EQ(m.kind, want[i].first) << lines[i];
        EXPECT_EQ(m.hex, want[i].second) << lines[i];
        EXPECT_GE(m.seconds, previous) << lines[i];
        previous = m.seconds;
    }
}

// One monitor on a port of each of three buses. Every bus carries frames
// of its own (their bodies differ): first an exchange of each family sent
// with the tool on all buses at once and answered by each bus's station,
// then a burst of frames put on all buses at once by other stations, so the
// ports' readers print at the same time. Each frame must come out once,
// whole, under the label of the port that heard it, and the lines of all
// ports in the order of their timestamps.
TEST(ToolMonitor, SeveralPortsLabelEachFrameWithThePortThatHeardIt) {
    const int BUSES = 3;
    const int BURST = 150;
    std::vector<std::unique_ptr<SimBus>> sims;
    Argv args = {"monitor"};
    for (int b = 0; b < BUSES; b++) {
        sims.push_back(std::make_unique<SimBus>(2, true));
        ASSERT_TRUE(sims.back()->bus.ok());
        args.push_back(sims.back()->port(1));
    }
    Tool monitor(args);
    ASSERT_TRUE(monitor.wait_for([&] {
        for (int b = 0; b < BUSES; b++) {
            if (!contains(monitor.err(), "listening on " + sims[b]->port(1) + "\n")) {
                return false;
            }
        }
        return true;
    })) << monitor.describe();

    // What each device must show, as "KIND HEX", in the order sent.
    std::map<std::string, std::vector<std::string>> want;
    size_t total = 0;
    auto expect_frame = [&](int b, const char *kind, const vsim::Bytes &frame) {
        want[sims[b]->port(1)].push_back(std::string(kind) + " " + vsim::to_hex(frame));
        total++;
    };
    // The fill byte keeps every bus's frames apart: 0x00.., 0x40.., 0x80...
    auto fill = [](int b, int i) { return static_cast<uint8_t>(0x40 * b + (i & 0x3F)); };
    const struct {
        uint8_t head;
        uint8_t tail;
    } families[] = {{0x55, 0xEF}, {0xAA, 0xDF}};
    for (const auto &f : families) {
        std::vector<std::unique_ptr<Tool>> senders;
        for (int b = 0; b < BUSES; b++) {
            vsim::Bytes command = vsim::make_frame(f.head, f.tail, fill(b, 0));
            senders.push_back(
                std::make_unique<Tool>(Argv{"send", sims[b]->port(0), vsim::to_hex(command)}));
            expect_frame(b, "command", command);
            expect_frame(b, "reply", vsim::reply_to(command));
        }
        for (const std::unique_ptr<Tool> &s : senders) {
            ASSERT_TRUE(s->wait_exit()) << s->describe();
            ASSERT_EQ(s->code(), 0) << s->describe();
        }
    }
    // Injected frames bypass the stations: nobody answers them.
    std::vector<std::vector<vsim::Bytes>> bursts(BUSES);
    for (int b = 0; b < BUSES; b++) {
        for (int i = 0; i < BURST; i++) {
            const auto &f = families[i % 2];
            vsim::Bytes frame = vsim::make_frame(f.head, f.tail, fill(b, i));
            if (i % 3 == 0) {
                frame = vsim::reply_to(frame);
            }
            bursts[b].push_back(frame);
            expect_frame(b, i % 3 == 0 ? "reply" : "command", frame);
        }
    }
    std::vector<std::thread> injectors;
    for (int b = 0; b < BUSES; b++) {
        injectors.emplace_back([&, b] {
            for (const vsim::Bytes &frame : bursts[b]) {
                sims[b]->bus.inject(frame);
            }
        });
    }
    for (std::thread &t : injectors) {
        t.join();
    }

    ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= total; }))
        << monitor.describe();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();

    std::vector<std::string> lines = monitor.out_lines();
    EXPECT_EQ(lines.size(), total) << monitor.describe();
    std::map<std::string, std::vector<std::string>> got;
    double previous = 0.0;
    for (const std::string &line : lines) {
        LabelledLine m;
        ASSERT_TRUE(parse_labelled_line(line, &m)) << line;
        got[m.device].push_back(m.kind + " " + m.hex);
        EXPECT_GE(m.seconds, previous) << line;
        previous = m.seconds;
    }
    for (const auto &device : want) {
        EXPECT_EQ(got[device.first], device.second) << device.first;
    }
    EXPECT_EQ(got.size(), want.size()) << monitor.describe();
}

// Bytes left in the device's input from before the monitor started: their
// frames come first, each line marked waiting-at-start, and the port counts
// them (the junk among them as discarded); --flush drops them before the
// port reads any. A frame heard once it listens is marked as before.
TEST(ToolMonitor, BytesWaitingAtTheStartAreMarkedOrFlushed) {
    const vsim::Bytes before = vsim::make_frame(0x55, 0xEF, 0x21);
    const vsim::Bytes after = vsim::make_frame(0xAB, 0xDF, 0x22);
    struct Case {
        const char *name;
        Argv options;
        std::vector<std::string> lines;  // "KIND HEX [mark]" in order
        const char *discarded;
    } cases[] = {
        {"marked",
         {},
         {"command " + vsim::to_hex(before) + " waiting-at-start", "reply " + vsim::to_hex(after)},
         "7"},
        {"flushed", {"--flush"}, {"reply " + vsim::to_hex(after)}, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(1, false);
        ASSERT_TRUE(sim.bus.ok());
        // Nobody reads the port yet, but the bus's own descriptor holds it
        // open: the bytes wait in its input.
        ASSERT_GE(sim.bus.slave_fd(0), 0);
        sim.bus.inject(JUNK);
        sim.bus.inject(before);
        Argv args = {"monitor", sim.port(0), "--stats", "3600"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Tool monitor(args);
        ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
            << monitor.describe();
        EXPECT_EQ(contains(monitor.err(), "21 bytes were waiting in " + sim.port(0)),
                  c.options.empty())
            << monitor.describe();
        sim.bus.inject(after);
        ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.out(), " reply "); }))
            << monitor.describe();
        monitor.signal(SIGTERM);
        ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
        EXPECT_EQ(monitor.code(), 0) << monitor.describe();
        std::vector<std::string> got;
        for (const std::string &line : monitor.out_lines()) {
            if (line.rfind("STATS ", 0) != 0) {
                got.push_back(line.substr(line.find(' ') + 1));
            }
        }
        EXPECT_EQ(got, c.lines) << monitor.describe();
        std::vector<StatsLine> stats = stats_lines(monitor.out());
        ASSERT_EQ(stats.size(), 1u) << monitor.describe();
        expect_counts(stats[0], {{"discarded", c.discarded}});
    }
}

// Several ports are monitored together or not at all: one that cannot be
// opened, wherever it stands, or two names of one device, end the monitor
// with exit 1 before it listens on any. --duration bounds a monitor that
// would wrongly run on.
TEST(ToolMonitor, SeveralPortsFailTogetherWhenOneCannotBeOpened) {
    struct Case {
        const char *name;
        Argv devices;  // "A", "B": ports of two buses; "LINK": a link to A
        const char *stderr_part;
    } cases[] = {
        {"missing last", {"A", "B", "/nonexistent/vexo-tty"}, "cannot open /nonexistent/vexo-tty"},
        {"missing first", {"/nonexistent/vexo-tty", "A"}, "cannot open /nonexistent/vexo-tty"},
        {"missing between",
         {"A", "/nonexistent/vexo-tty", "B"},
         "cannot open /nonexistent/vexo-tty"},
        {"a directory", {"A", "/"}, "cannot open /"},
        {"one device, two names", {"A", "B", "LINK"}, "is the same port as"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus a(1, false);
        SimBus b(1, false);
        ASSERT_TRUE(a.bus.ok() && b.bus.ok());
        // A fresh name for the link: the pin-file fixture's file, replaced by
        // the link and removed with it.
        vtest::PinFile link;
        ASSERT_FALSE(link.path().empty());
        ASSERT_EQ(unlink(link.path().c_str()), 0);
        ASSERT_EQ(symlink(a.port(0).c_str(), link.path().c_str()), 0);
        Argv args = {"monitor", "--duration", "3"};
        for (const std::string &d : c.devices) {
            args.push_back(d == "A"      ? a.port(0)
                           : d == "B"    ? b.port(0)
                           : d == "LINK" ? link.path()
                                         : d);
        }
        Result r = run(args);
        EXPECT_EQ(r.code, 1) << r.describe;
        EXPECT_EQ(r.out, "") << r.describe;
        EXPECT_TRUE(contains(r.err, c.stderr_part)) << r.describe;
        EXPECT_FALSE(contains(r.err, "listening on")) << r.describe;
    }
}

TEST(ToolMonitor, EndsAfterItsDurationOrFailsOnAMissingDevice) {
    struct Case {
        const char *name;
        Argv args;  // "PORT" stands for the bus's port
        int code;
        const char *stderr_part;
    } cases[] = {
        {"duration", {"PORT", "--duration", "0.5"}, 0, "listening on"},
        {"missing device", {"/nonexistent/vexo-tty"}, 1, "cannot open /nonexistent/vexo-tty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(1, false);
        Argv args = {"monitor"};
        for (const std::string &a : c.args) {
            args.push_back(a == "PORT" ? sim.port(0) : a);
        }
        Result r = run(args);
        EXPECT_EQ(r.code, c.code) << r.describe;
        EXPECT_EQ(r.out, "") << r.describe;
        EXPECT_TRUE(contains(r.err, c.stderr_part)) << r.describe;
    }
}

// How often part occurs in text.
size_t occurrences(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

// --reopen: a device that goes away and comes back (here a link repointed
// to a new bus, as a udev name follows a replugged adapter) is opened
// again, and its frames are printed as before. While it is away nothing
// is logged (its path is looked for, no open tried: the library's open
// failures would say so at every try); a path that is back but cannot be
// opened (here /dev/null, no terminal) is said once, however often it is
// tried, and so is the return.
TEST(ToolMonitor, ReopenFollowsADeviceThatComesBack) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string link = dir.file("tty");
    auto first = std::make_unique<SimBus>(1, false);
    ASSERT_EQ(symlink(first->port(0).c_str(), link.c_str()), 0);
    Tool monitor({"monitor", link, "--reopen", "--duration", "20"});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    // The name goes first, as a udev link goes with its device; the freed
    // pty's number may soon be another test's.
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(dir.file("away").c_str(), link.c_str()), 0);
    first->bus.hang_up();
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "went away; reopening"); }))
        << monitor.describe();
    // Six tries' worth of time with the device away.
    std::string away = monitor.err();
    monitor.wait_for([] { return false; }, 1300);
    EXPECT_EQ(monitor.err(), away) << "lines while the device is away";
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    ASSERT_TRUE(monitor.wait_for([&] {
        return contains(monitor.err(), link + " is back but cannot be opened");
    })) << monitor.describe();
    monitor.wait_for([] { return false; }, 700);
    SimBus second(1, false);
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(second.port(0).c_str(), link.c_str()), 0);
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "reopened " + link); }))
        << monitor.describe();
    EXPECT_EQ(occurrences(monitor.err(), "went away"), 1u) << monitor.describe();
    EXPECT_EQ(occurrences(monitor.err(), "is back but cannot be opened"), 1u) << monitor.describe();
    EXPECT_EQ(occurrences(monitor.err(), "reopened"), 1u) << monitor.describe();
    second.bus.inject(vsim::make_frame(0x55, 0xEF, 0x61));
    std::string hex = vsim::to_hex(vsim::make_frame(0x55, 0xEF, 0x61));
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.out(), "command " + hex); }))
        << monitor.describe();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();
}

// A session leader (a daemon) is not killed by the hang-up's SIGHUP, and
// a device that went away ends the monitor with its own status, its
// counters printed as at any stop, long before its duration.
TEST(ToolMonitor, SessionLeaderSurvivesTheDeviceHangingUpAndStopsWithItsStatus) {
    vsim::VirtualBus bus(true);
    ASSERT_TRUE(bus.ok());
    Tool monitor({"monitor", bus.device(), "--duration", "30", "--stats", "20"}, true);
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    auto hung_up = std::chrono::steady_clock::now();
    bus.hang_up();
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_LT(std::chrono::steady_clock::now() - hung_up, std::chrono::seconds(10))
        << "not its duration";
    EXPECT_EQ(monitor.code(), 3) << "killed by a signal?\n" << monitor.describe();
    EXPECT_TRUE(contains(monitor.err(), "serial port hung up")) << monitor.describe();
    EXPECT_TRUE(contains(monitor.err(), bus.device() + " went away")) << monitor.describe();
    EXPECT_EQ(stats_lines(monitor.out()).size(), 1u) << "the exit line\n" << monitor.describe();
}

// Known traffic on a monitored port: junk, an exchange that is answered
// and one that times out (a station answers only the first command), each
// of them counted exactly in the one line printed at the exit (the period
// is an hour). The frame lines stay as they were.
TEST(ToolMonitorStats, ExitLineCountsScriptedTrafficExactly) {
    SimBus sim(2, true);
    ASSERT_TRUE(sim.bus.ok());
    sim.station->set_behaviour([](vsim::Station &st, const vsim::Bytes &command, int n) {
        if (n == 1) {
            st.send_after(0, vsim::reply_to(command));
        }
    });
    Tool monitor({"monitor", sim.port(1), "--stats", "3600"});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    sim.bus.inject(JUNK);
    Result answered = run({"send", sim.port(0), EXCHANGES[0].command});
    EXPECT_EQ(answered.code, 0) << answered.describe;
    Result unanswered = run({"send", sim.port(0), EXCHANGES[1].command, "--timeout", "200"});
    EXPECT_EQ(unanswered.code, 1) << unanswered.describe;
    ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= 3; }))
        << monitor.describe();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();

    std::vector<std::string> lines = monitor.out_lines();
    ASSERT_EQ(lines.size(), 4u) << monitor.describe();
    const char *kinds[] = {"command", "reply", "command"};
    for (size_t i = 0; i < 3; i++) {
        MonitorLine m;
        ASSERT_TRUE(parse_monitor_line(lines[i], &m)) << lines[i];
        EXPECT_EQ(m.kind, kinds[i]) << lines[i];
    }
    StatsLine stats;
    ASSERT_TRUE(parse_stats_line(lines[3], &stats)) << lines[3];
    EXPECT_EQ(stats.device, sim.port(1));
    // Rows in the default table's order: AA..DF, AB..DF, 55..EF, AA..EF.
    expect_counts(stats, with(NO_UART, {{"bytes_in", std::to_string(3 * 14 + JUNK.size())},
                                        {"bytes_out", "0"},
                                        {"frames", "3"},
                                        {"frames_by_row", "AADF:1,ABDF:0,55EF:1,AAEF:1"},
                                        {"discarded", std::to_string(JUNK.size())},
                                        {"commands", "2"},
                                        {"reply_frames", "1"},
                                        {"transactions", "0"},
                                        {"replies", "0"},
                                        {"timeouts", "0"},
                                        {"collisions", "0"},
                                        {"busy_waits", "0"},
                                        {"hangups", "0"}}));
}

// While it listens the lines come period after period, each port's
// counters as they grow; the last comes at the exit, whichever way the
// monitor stops.
TEST(ToolMonitorStats, LinesComeEveryPeriodAndOnceAtTheExit) {
    struct Case {
        const char *name;
        Argv options;
        bool by_signal;
        size_t least_lines;  // counter lines before the stop
    } cases[] = {
        {"every 50 ms, stopped by SIGTERM", {"--stats", "0.05"}, true, 3},
        {"hourly, stopped by --duration", {"--stats", "3600", "--duration", "1.5"}, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(1, false);
        ASSERT_TRUE(sim.bus.ok());
        Argv args = {"monitor", sim.port(0)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Tool monitor(args);
        ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
            << monitor.describe();
        sim.bus.inject(vsim::make_frame(0x55, 0xEF));
        ASSERT_TRUE(monitor.wait_for([&] {
            size_t counted = 0;
            for (const StatsLine &s : stats_lines(monitor.out())) {
                counted += s.values.count("frames") != 0 && s.values.at("frames") == "1" ? 1 : 0;
            }
            return contains(monitor.out(), " command ") && counted >= c.least_lines;
        })) << monitor.describe();
        size_t before_stop = stats_lines(monitor.out()).size();
        if (c.by_signal) {
            monitor.signal(SIGTERM);
        }
        ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
        EXPECT_EQ(monitor.code(), 0) << monitor.describe();

        std::vector<StatsLine> all = stats_lines(monitor.out());
        ASSERT_GE(all.size(), before_stop + 1) << monitor.describe();
        ASSERT_EQ(monitor.out_lines().back().rfind("STATS ", 0), 0u) << monitor.describe();
        double previous = -1.0;
        for (const StatsLine &s : all) {
            EXPECT_EQ(s.device, sim.port(0));
            EXPECT_EQ(s.keys, STATS_KEYS);
            double seconds = strtod(s.values.at("seconds").c_str(), nullptr);
            EXPECT_GE(seconds, previous);
            previous = seconds;
        }
        expect_counts(
            all.back(),
            with(NO_UART,
                 {{"bytes_in", "14"}, {"frames", "1"}, {"commands", "1"}, {"discarded", "0"}}));
    }
}

}  // namespace
}  // namespace vtool
