// vexo-serial monitor --timeline, run as a child process: the picture of
// scripted traffic, bursts, several ports, escaped names, and a file that
// cannot be written.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tool/tool_harness.h"

namespace vtool {
namespace {

// Known traffic, then a pause, in the picture: one mark per frame in its
// lane, the junk's bytes in the discarded lane, the bus flag busy while a
// command waits for its late reply, and the pause as a labelled silence.
TEST(ToolMonitorTimeline, PictureShowsTheScriptedTraffic) {
    SimBus sim(2, true);
    ASSERT_TRUE(sim.bus.ok());
    // Replies 150 ms late; the third command is never answered.
    sim.station->set_behaviour([](vsim::Station &st, const vsim::Bytes &command, int n) {
        if (n < 3) {
            st.send_after(150, vsim::reply_to(command));
        }
    });
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string svg_path = dir.file("bus.svg");
    Tool monitor({"monitor", sim.port(1), "--timeline", svg_path});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    sim.bus.inject(JUNK);
    for (int i = 0; i < 3; i++) {
        Result r = run({"send", sim.port(0), EXCHANGES[i % 2].command, "--timeout", "1000"});
        EXPECT_EQ(r.code, i < 2 ? 0 : 1) << r.describe;
    }
    ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= 5; }))
        << monitor.describe();
    const double PAUSE_S = 1.5;
    std::this_thread::sleep_for(std::chrono::duration<double>(PAUSE_S));
    monitor.signal(SIGINT);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();
    EXPECT_TRUE(contains(monitor.err(), "timeline written to " + svg_path)) << monitor.describe();
    // The frame lines as without --timeline.
    EXPECT_EQ(monitor.out_lines().size(), 5u) << monitor.describe();

    std::string svg = read_file(svg_path);
    ASSERT_EQ(svg.rfind("<?xml", 0), 0u) << svg.substr(0, 200);
    EXPECT_TRUE(contains(svg, "</svg>\n"));
    std::vector<Attributes> rects = svg_rects(svg);
    struct Lane {
        const char *cls;
        uint64_t count;
    } lanes[] = {{"mark command", 3}, {"mark reply", 2}, {"mark other", 0}, {"mark discarded", 7}};
    for (const Lane &l : lanes) {
        SCOPED_TRACE(l.cls);
        std::vector<Attributes> marks = of_class(rects, l.cls);
        EXPECT_EQ(total_count(marks), l.count);
        // Frames 150 ms and more apart stay marks of their own; the junk's
        // bytes may be sampled in one piece or several.
        if (std::string(l.cls) != "mark discarded") {
            EXPECT_EQ(marks.size(), l.count);
        } else {
            EXPECT_GE(marks.size(), 1u);
        }
    }
    for (const char *label :
         {"bus flag", "silence", "commands", "replies", "other frames", "discarded bytes"}) {
        EXPECT_TRUE(contains(svg, std::string(">") + label + "</text>")) << label;
    }
    EXPECT_TRUE(contains(svg, ">" + sim.port(1) + "<"));
    EXPECT_TRUE(contains(svg, "class=\"axis\""));
    EXPECT_TRUE(contains(svg, "class=\"legend\""));

    // A command waiting 150 ms for its reply keeps the flag busy over many
    // pixels (the sliver of a port still opening would be one or two).
    bool wide_busy = false;
    for (const Attributes &b : of_class(rects, "bus busy")) {
        wide_busy = wide_busy || number(b, "width") >= 10;
    }
    EXPECT_TRUE(wide_busy) << svg;
    EXPECT_FALSE(of_class(rects, "bus free").empty());
    bool pause_shown = false;
    for (const Attributes &g : of_class(rects, "gap")) {
        pause_shown = pause_shown || number(g, "data-seconds") >= PAUSE_S;
    }
    EXPECT_TRUE(pause_shown) << svg;
    EXPECT_TRUE(contains(svg, "class=\"gap-label\""));

    expect_renders(svg_path, dir.file("bus.png"));
}

// Bytes that were waiting in the device when the monitor started have marks
// of their own colour, with a key in the legend; the frame heard later is
// marked as any.
TEST(ToolMonitorTimeline, BytesWaitingAtTheStartHaveMarksAndAKeyOfTheirOwn) {
    SimBus sim(1, false);
    ASSERT_TRUE(sim.bus.ok());
    // Held open by the bus's own descriptor, the device keeps them.
    ASSERT_GE(sim.bus.slave_fd(0), 0);
    sim.bus.inject(JUNK);
    sim.bus.inject(vsim::make_frame(0x55, 0xEF, 0x30));
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string svg_path = dir.file("waiting.svg");
    Tool monitor({"monitor", sim.port(0), "--timeline", svg_path});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    sim.bus.inject(vsim::make_frame(0x55, 0xEF, 0x40));
    ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= 2; }))
        << monitor.describe();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();

    std::string svg = read_file(svg_path);
    std::vector<Attributes> rects = svg_rects(svg);
    struct Lane {
        const char *cls;
        uint64_t count;
    } lanes[] = {{"mark command waiting", 1},
                 {"mark discarded waiting", JUNK.size()},
                 {"mark command", 1},
                 {"mark discarded", 0}};
    for (const Lane &l : lanes) {
        EXPECT_EQ(total_count(of_class(rects, l.cls)), l.count) << l.cls;
    }
    EXPECT_FALSE(of_class(rects, "key waiting").empty()) << svg;
    EXPECT_TRUE(contains(svg, ">waiting at start</text>")) << svg;
    expect_renders(svg_path, dir.file("waiting.png"));
}

// A burst of frames: marks nearer than a pixel or two merge, never overlap,
// and together still count every frame; the file stays small.
TEST(ToolMonitorTimeline, BurstsMergeIntoMarksThatKeepTheirCounts) {
    const int BURST = 3000;
    SimBus sim(1, false);
    ASSERT_TRUE(sim.bus.ok());
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string svg_path = dir.file("burst.svg");
    Tool monitor({"monitor", sim.port(0), "--timeline", svg_path});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    // Injected from another thread while this one reads the monitor's
    // lines: a monitor whose stdout is full stops reading its port.
    std::thread injector([&] {
        for (int i = 0; i < BURST; i++) {
            sim.bus.inject(vsim::make_frame(0x55, 0xEF, static_cast<uint8_t>(i)));
        }
    });
    bool all_printed =
        monitor.wait_for([&] { return monitor.out_lines().size() >= static_cast<size_t>(BURST); });
    injector.join();
    ASSERT_TRUE(all_printed) << monitor.describe();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();

    std::string svg = read_file(svg_path);
    std::vector<Attributes> marks = of_class(svg_rects(svg), "mark command");
    EXPECT_EQ(total_count(marks), static_cast<uint64_t>(BURST));
    EXPECT_LT(marks.size(), static_cast<size_t>(BURST));
    std::sort(marks.begin(), marks.end(), [](const Attributes &a, const Attributes &b) {
        return number(a, "x") < number(b, "x");
    });
    for (size_t i = 1; i < marks.size(); i++) {
        EXPECT_GT(number(marks[i], "x"), number(marks[i - 1], "x") + number(marks[i - 1], "width"))
            << "marks " << i - 1 << " and " << i << " touch";
    }
    EXPECT_LT(svg.size(), 500u * 1024);
    expect_renders(svg_path, dir.file("burst.png"));
}

// Several ports: each has its own lanes in the picture and its own counter
// line, with only the traffic of its own bus.
TEST(ToolMonitorTimeline, SeveralPortsKeepTheirOwnLanesAndCounters) {
    SimBus a(1, false);
    SimBus b(1, false);
    ASSERT_TRUE(a.bus.ok() && b.bus.ok());
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string svg_path = dir.file("ports.svg");
    Tool monitor({"monitor", a.port(0), b.port(0), "--stats", "3600", "--timeline", svg_path});
    ASSERT_TRUE(monitor.wait_for([&] {
        return contains(monitor.err(), "listening on " + b.port(0) + "\n");
    })) << monitor.describe();
    a.bus.inject(vsim::make_frame(0x55, 0xEF));
    a.bus.inject(vsim::make_frame(0xAA, 0xDF));
    b.bus.inject(vsim::reply_to(vsim::make_frame(0x55, 0xEF)));
    b.bus.inject(JUNK);
    // The junk is scanned before the frame behind it is printed.
    b.bus.inject(vsim::make_frame(0x55, 0xEF, 0x40));
    ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= 4; }))
        << monitor.describe();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();

    std::vector<StatsLine> stats = stats_lines(monitor.out());
    ASSERT_EQ(stats.size(), 2u) << monitor.describe();
    EXPECT_EQ(stats[0].device, a.port(0));
    expect_counts(stats[0],
                  {{"frames", "2"}, {"commands", "2"}, {"reply_frames", "0"}, {"discarded", "0"}});
    EXPECT_EQ(stats[1].device, b.port(0));
    expect_counts(stats[1], {{"frames", "2"},
                             {"commands", "1"},
                             {"reply_frames", "1"},
                             {"discarded", std::to_string(JUNK.size())}});

    // Each port's header names it and sums up its lanes.
    std::string svg = read_file(svg_path);
    struct Port {
        std::string device;
        const char *totals;
    } ports[] = {
        {a.port(0), "2 commands, 0 replies, 0 other frames, 0 discarded bytes"},
        {b.port(0), "1 command, 1 reply, 0 other frames, 7 discarded bytes"},
    };
    for (const Port &p : ports) {
        SCOPED_TRACE(p.device);
        size_t header = svg.find(">" + p.device + "<tspan");
        ASSERT_NE(header, std::string::npos) << svg;
        size_t end = svg.find("</text>", header);
        EXPECT_TRUE(contains(svg.substr(header, end - header), p.totals))
            << svg.substr(header, end - header);
    }
    expect_renders(svg_path, dir.file("ports.png"));
}

// Names with markup characters, or bytes that are not UTF-8, are written
// as text the XML parser takes.
TEST(ToolMonitorTimeline, DeviceNamesAreEscapedInThePicture) {
    SimBus sim(1, false);
    ASSERT_TRUE(sim.bus.ok());
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string link = dir.file("tty&<\"'>\xff");
    ASSERT_EQ(symlink(sim.port(0).c_str(), link.c_str()), 0);
    const std::string svg_path = dir.file("names.svg");
    Result r = run({"monitor", link, "--timeline", svg_path, "--duration", "0.3"});
    EXPECT_EQ(r.code, 0) << r.describe;

    std::string svg = read_file(svg_path);
    EXPECT_TRUE(contains(svg, "tty&amp;&lt;&quot;&apos;&gt;\xEF\xBF\xBD")) << svg;
    EXPECT_FALSE(contains(svg, "tty&<")) << svg;
    EXPECT_FALSE(contains(svg, "\xff")) << svg;
    expect_renders(svg_path, dir.file("names.png"));
}

// The picture's file is opened before any port: one that cannot be written
// ends the monitor at once, and one it made for a monitor that then failed
// to open its port is removed again.
TEST(ToolMonitorTimeline, AFileThatCannotBeWrittenEndsTheMonitorFirst) {
    struct Case {
        const char *name;
        const char *file;    // under the scratch folder ("" for the folder)
        const char *device;  // "PORT": the bus's port
        const char *stderr_part;
    } cases[] = {
        {"missing folder", "none/t.svg", "PORT", "cannot write DIR/none/t.svg: "},
        {"a folder", "", "PORT", "cannot write DIR: "},
        {"port missing", "t.svg", "/nonexistent/vexo-tty", "cannot open /nonexistent/vexo-tty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(1, false);
        ASSERT_TRUE(sim.bus.ok());
        ScratchDir dir;
        ASSERT_FALSE(dir.path().empty());
        std::string file = *c.file != '\0' ? dir.file(c.file) : dir.path();
        std::string device = std::string(c.device) == "PORT" ? sim.port(0) : c.device;
        std::string message = c.stderr_part;
        if (message.rfind("cannot write DIR", 0) == 0) {
            message.replace(13, 3, dir.path());
        }
        Result r = run({"monitor", device, "--timeline", file, "--duration", "3"});
        EXPECT_EQ(r.code, 1) << r.describe;
        EXPECT_EQ(r.out, "") << r.describe;
        EXPECT_TRUE(contains(r.err, message)) << r.describe;
        EXPECT_FALSE(contains(r.err, "listening on")) << r.describe;
        if (*c.file != '\0') {
            EXPECT_FALSE(exists(file)) << file;
        }
    }
}

}  // namespace
}  // namespace vtool
