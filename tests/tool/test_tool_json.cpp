// --json of vexo-serial monitor and send, run as a child process on ports
// of virtual buses: stdout holds JSON objects only, one a line, each named
// by its "type": frames, counters, raw reads and send's outcomes alike.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tool/tool_harness.h"

namespace vtool {
namespace {

// Every line of text as a JSON object; a line that is none fails the test.
std::vector<JsonMembers> objects_of(const std::string &text) {
    // Text is cut at each newline, and empty text gives no objects. Failures here are non-fatal
    // and a bad line is left out of the result, so later entries move down one place; callers
    // therefore check the size with ASSERT before they index.
    std::vector<JsonMembers> objects;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Output that stops in the middle of a line is reported and its fragment is not parsed,
        // even if it happens to be a complete object.
        if (end == std::string::npos) {
            ADD_FAILURE() << "a last line without its newline: " << text.substr(start);
            break;
        }
        std::string line = text.substr(start, end - start);
        JsonMembers members;
        std::string error;
        if (parse_json_object(line, &members, &error)) {
            objects.push_back(members);
        } else {
            ADD_FAILURE() << "not a JSON object (" << error << "): " << line;
        }
        start = end + 1;
    }
    return objects;
}

// The keys keep the order in which they were printed, so comparing the result with a list also
// catches a moved, extra or missing key.
std::vector<std::string> keys_of(const JsonMembers &members) {
    std::vector<std::string> keys;
    for (const auto &m : members) {
        keys.push_back(m.first);
    }
    return keys;
}

// The keys of a counter object: its type, then those of --stats-format json.
std::vector<std::string> stats_keys() {
    std::vector<std::string> keys = {"type", "device"};
    keys.insert(keys.end(), STATS_KEYS.begin(), STATS_KEYS.end());
    return keys;
}

// The order matters: the whole list is compared with each frame object's keys.
const std::vector<std::string> FRAME_KEYS = {"type", "seconds", "device",
                                             "kind", "hex",     "waiting_at_start"};

// The monitor's frames and counters on one port and on two of one bus: the
// frames of both exchanges on each port, in order, then at the stop a
// counter object a port; nothing else on stdout.
TEST(ToolJson, MonitorPrintsFramesAndCountersAsObjects) {
    for (int ports : {1, 2}) {
        SCOPED_TRACE(std::to_string(ports) + " ports");
        // Port 0 is kept for the sender and the monitor gets ports 1 to `ports`, so two monitored
        // ports need a bus of three.
        SimBus sim(1 + ports, true);
        ASSERT_TRUE(sim.bus.ok());
        Argv args = {"monitor"};
        for (int i = 1; i <= ports; i++) {
            args.push_back(sim.port(i));
        }
        // With a period of an hour no periodic counters fall among the frames, so the counter
        // objects come at the stop alone and can be found by position.
        args.insert(args.end(), {"--json", "--stats", "3600"});
        Tool monitor(args);
        // Sending waits until the last port is reported as listening, because the frames are
        // expected below with waiting_at_start false.
        ASSERT_TRUE(monitor.wait_for([&] {
            return contains(monitor.err(), "listening on " + sim.port(ports));
        })) << monitor.describe();
        // Each send has exited before the next one starts, which fixes the order command, reply,
        // command, reply that is checked below.
        for (const Exchange &x : EXCHANGES) {
            Result r = run({"send", sim.port(0), x.command});
            ASSERT_EQ(r.code, 0) << r.describe;
        }
        // Two exchanges of a command and a reply make 4 frames a port: 4 objects for one port, 8
        // for two.
        const size_t frames = 4 * static_cast<size_t>(ports);
        // The stop is held back until every frame is printed, so that the signal cannot cut the
        // traffic short.
        ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= frames; }))
            << monitor.describe();
        monitor.signal(SIGTERM);
        ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
        EXPECT_EQ(monitor.code(), 0) << monitor.describe();

        std::vector<JsonMembers> objects = objects_of(monitor.out());
        ASSERT_EQ(objects.size(), frames + static_cast<size_t>(ports)) << monitor.describe();
        for (int p = 1; p <= ports; p++) {
            SCOPED_TRACE(sim.port(p));
            std::vector<std::pair<std::string, std::string>> seen;  // kind, hex
            // Starts below zero so that a first timestamp of 0 passes.
            double previous = -1;
            // Time order is checked over the frames of all ports together, since they share one
            // output; only the kind and hex are then sorted out by device.
            for (size_t i = 0; i < frames; i++) {
                const JsonMembers &o = objects[i];
                EXPECT_EQ(keys_of(o), FRAME_KEYS);
                EXPECT_EQ(member(o, "type"), "frame");
                EXPECT_EQ(member(o, "waiting_at_start"), "false");
                double seconds = std::stod(member(o, "seconds"));
                EXPECT_GE(seconds, previous) << "in the order of their timestamps";
                previous = seconds;
                if (member(o, "device") == sim.port(p)) {
                    seen.emplace_back(member(o, "kind"), member(o, "hex"));
                }
            }
            std::vector<std::pair<std::string, std::string>> want = {
                {"command", EXCHANGES[0].command},
                {"reply", EXCHANGES[0].reply},
                {"command", EXCHANGES[1].command},
                {"reply", EXCHANGES[1].reply}};
            EXPECT_EQ(seen, want);
            // The counter objects follow the frames in the order the ports were given: with two
            // ports, objects[8] is for port 1 and objects[9] for port 2.
            const JsonMembers &stats = objects[frames + static_cast<size_t>(p - 1)];
            EXPECT_EQ(keys_of(stats), stats_keys());
            EXPECT_EQ(member(stats, "type"), "stats");
            EXPECT_EQ(member(stats, "device"), sim.port(p));
            // Each port counts what it heard itself, so this stays 4 with two ports and does not
            // become 8.
            EXPECT_EQ(member(stats, "frames"), "4");
        }
    }
}

// --raw --json: a read an object, each mark where it stands among the
// read's bytes (after 0: for bytes of earlier reads alone), the bytes
// still waiting at the stop in a last object without bytes.
TEST(ToolJson, RawMonitorPrintsEveryReadAsAnObject) {
    const vsim::Bytes command = vsim::make_frame(0x55, 0xEF, 0x31);
    const vsim::Bytes reply = vsim::make_frame(0xAA, 0xEF, 0x10);
    // The 14-byte reply is split 5 + 9 over two reads, so its mark can only come in the second
    // one, after byte 9. The 0x00 added behind it makes that read 10 bytes long and gives the
    // discarded mark after 10.
    const vsim::Bytes reply_head(reply.begin(), reply.begin() + 5);
    vsim::Bytes reply_rest(reply.begin() + 5, reply.end());
    reply_rest.push_back(0x00);
    // One injected read and the marks expected in its object, compared as JSON text, so key order
    // and spacing count. The last piece has no mark yet: its three bytes stay undecided until the
    // stop.
    struct Piece {
        vsim::Bytes bytes;
        std::string marks;
    } pieces[] = {
        {JUNK, R"([{"after":7,"kind":"discarded","length":7}])"},
        {command, R"([{"after":14,"kind":"command","head":"55","tail":"EF","length":14}])"},
        {reply_head, "[]"},
        {reply_rest, R"([{"after":9,"kind":"reply","head":"AA","tail":"EF","length":14},)"
                     R"({"after":10,"kind":"discarded","length":1}])"},
        {{0xAB, 0x01, 0x02}, "[]"},
    };
    SimBus sim(1, false);
    ASSERT_TRUE(sim.bus.ok());
    Tool monitor({"monitor", sim.port(0), "--raw", "--json"});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    size_t lines = 0;
    for (const Piece &p : pieces) {
        sim.bus.inject(p.bytes);
        lines++;
        // The next piece waits for this one's object; otherwise two pieces could arrive in a
        // single read and the objects would no longer match the pieces one to one.
        ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= lines; }))
            << monitor.describe();
    }
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();

    std::vector<JsonMembers> objects = objects_of(monitor.out());
    // Five pieces give five objects, and the stop adds a sixth.
    ASSERT_EQ(objects.size(), lines + 1) << monitor.describe();
    for (size_t i = 0; i <= lines; i++) {
        SCOPED_TRACE(i);
        const JsonMembers &o = objects[i];
        EXPECT_EQ(keys_of(o), (std::vector<std::string>{"type", "seconds", "device",
                                                        "waiting_at_start", "hex", "marks"}));
        EXPECT_EQ(member(o, "type"), "raw");
        EXPECT_EQ(member(o, "device"), sim.port(0));
        EXPECT_EQ(member(o, "waiting_at_start"), "false");
        // The last index has no piece behind it, so it must not reach into `pieces`.
        if (i < lines) {
            EXPECT_EQ(member(o, "hex"), vsim::to_hex(pieces[i].bytes));
            EXPECT_EQ(member(o, "marks"), pieces[i].marks);
        } else {
            EXPECT_EQ(member(o, "hex"), "");
            // The 3 bytes were already shown in the read before, hence empty hex and a mark after
            // 0.
            EXPECT_EQ(member(o, "marks"), R"([{"after":0,"kind":"discarded","length":3}])");
        }
    }
}

// send --json: one outcome object on stdout whatever happens, then with
// --stats the counters there too; stderr keeps its lines for people.
TEST(ToolJson, SendPrintsItsOutcomeAndCountersAsObjects) {
    SimBus sim(1, true);
    ASSERT_TRUE(sim.bus.ok());
    // A bus without a station: nothing answers or echoes here, which the no_reply and failed cases
    // rely on.
    SimBus quiet(1, false);
    ASSERT_TRUE(quiet.bus.ok());
    // `members` lists what follows "type" in the outcome object, in printed order; the expected
    // keys are built from it as well as the values.
    struct Case {
        const char *name;
        Argv args;
        int code;
        std::string type;
        std::vector<std::pair<std::string, std::string>> members;
    } cases[] = {
        {"a reply",
         {"send", sim.port(0), EXCHANGES[0].command, "--json", "--stats"},
         0,
         "reply",
         {{"device", sim.port(0)}, {"hex", EXCHANGES[0].reply}}},
        {"no reply",
         {"send", quiet.port(0), EXCHANGES[0].command, "--json", "--stats", "--timeout", "100"},
         1,
         "no_reply",
         {{"device", quiet.port(0)}, {"timeout_ms", "100"}}},
        {"no echo on a line without one",
         {"send", quiet.port(0), EXCHANGES[1].command, "--json", "--stats", "--sync"},
         1,
         "failed",
         {{"device", quiet.port(0)},
          {"code", "-2"},
          {"reason", "no echo heard (--sync needs a line that echoes)"}}},
        {"a device that cannot be opened",
         {"send", "/nonexistent/vexo-tty", EXCHANGES[0].command, "--json"},
         1,
         "not_opened",
         {{"device", "/nonexistent/vexo-tty"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.describe;
        std::vector<JsonMembers> objects = objects_of(r.out);
        // Only the case that cannot open its device runs without --stats, so the type tells
        // whether a second object is due. A new case without --stats has to be covered here too.
        bool stats = c.type != "not_opened";
        ASSERT_EQ(objects.size(), stats ? 2u : 1u) << r.describe;
        std::vector<std::string> want_keys = {"type"};
        for (const auto &m : c.members) {
            want_keys.push_back(m.first);
        }
        EXPECT_EQ(keys_of(objects[0]), want_keys) << r.describe;
        EXPECT_EQ(member(objects[0], "type"), c.type) << r.describe;
        for (const auto &m : c.members) {
            EXPECT_EQ(member(objects[0], m.first), m.second) << m.first;
        }
        if (stats) {
            EXPECT_EQ(keys_of(objects[1]), stats_keys()) << r.describe;
            EXPECT_EQ(member(objects[1], "type"), "stats");
            // A transaction counts whether it was answered, timed out or failed for want of an
            // echo.
            EXPECT_EQ(member(objects[1], "transactions"), "1") << r.describe;
            EXPECT_TRUE(stats_lines(r.err).empty()) << "the counters went to stdout";
        }
        // A brace on stderr would mean that an object went to the wrong stream.
        EXPECT_FALSE(contains(r.err, "{")) << r.describe;
    }
}

// A signal during the wait: the outcome says which, and the exit status
// stays the shell's.
TEST(ToolJson, SendInterruptedSaysBySignal) {
    SimBus quiet(1, false);
    ASSERT_TRUE(quiet.bus.ok());
    Tool send({"send", quiet.port(0), EXCHANGES[0].command, "--json", "--timeout", "20000"});
    // Gives the child time to start and reach its wait; 300 ms is far inside the 20 s timeout, so
    // the signal ends the wait and not the timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send.signal(SIGINT);
    ASSERT_TRUE(send.wait_exit()) << send.describe();
    // SIGINT is 2, so the status is 130. The object checked next shows that send handled the
    // signal and still reported, where a plain kill would leave stdout empty.
    EXPECT_EQ(send.code(), 128 + SIGINT) << send.describe();
    std::vector<JsonMembers> objects = objects_of(send.out());
    ASSERT_EQ(objects.size(), 1u) << send.describe();
    EXPECT_EQ(keys_of(objects[0]), (std::vector<std::string>{"type", "device", "signal"}));
    EXPECT_EQ(member(objects[0], "type"), "interrupted");
    EXPECT_EQ(member(objects[0], "signal"), "SIGINT");
}

}  // namespace
}  // namespace vtool
