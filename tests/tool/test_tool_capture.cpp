// Captures with the tool: monitor --pcap (and --raw --pcap) read back and
// read by tshark through the library's dissector, replay as the recorded
// station and as the recorded master, replay's --capture (the library's
// own writer) read by tshark, the exchanges replay reads out of a capture,
// and damaged captures refused with a message.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <vexo_serial.h>

#include <chrono>
#include <string>
#include <vector>

#include "capture_file.h"
#include "replay_plan.h"
#include "tool/tool_harness.h"

namespace vtool {
namespace {

using vsim::Bytes;

// Runs the tool against a simulated bus and checks the captures it writes and reads, through
// vcli::read_capture and, where it is installed, through tshark with this Lua dissector. Captures
// made by the tests go from Rec through payload and record to capture_of, which puts them behind
// file_header, and write_file stores the bytes for replay. A capture written by the tool is read
// back after the tool has exited. One test calls the replay planning functions directly, without a
// child process.
const std::string DISSECTOR = std::string(VEXO_SOURCE_DIR) + "/tools/wireshark/vexo_serial.lua";

// A record of a capture written by the test, at a time of its choosing.
struct Rec {
    // Seconds from the start of the recording. For a file, record adds a fixed epoch time;
    // ExchangesOfACapture uses the value as it stands.
    double at;
    uint8_t kind;
    Bytes bytes;
    // The members from here on have defaults, so that most records in the tables need just a time,
    // a kind and bytes; a test that wants another port or a flag sets it on a named Rec.
    uint16_t port = 0;
    uint8_t flags = 0;
    uint16_t row = VEXO_CAPTURE_NO_ROW;
};

// Appends the value in the byte order of the machine. That is valid for a pcap file because the
// magic number is written the same way, and a reader learns the order of the other header fields
// from it.
void put32(std::string *out, uint32_t v) {
    out->append(reinterpret_cast<const char *>(&v), sizeof v);
}

void put16(std::string *out, uint16_t v) {
    out->append(reinterpret_cast<const char *>(&v), sizeof v);
}

// Builds the 24 bytes of a pcap file header. The link type comes last, so cutting the result to 20
// bytes removes exactly that field, and passing another value yields an intact file of a foreign
// link type.
std::string file_header(uint32_t linktype = VEXO_CAPTURE_LINKTYPE) {
    std::string out;
    // This magic number marks a pcap file whose record times have nanoseconds in their second
    // field, which is what record writes. With the microsecond magic the same fields would be read
    // as wrong times.
    put32(&out, 0xA1B23C4Du);
    put16(&out, 2);
    put16(&out, 4);
    put32(&out, 0);
    put32(&out, 0);
    put32(&out, 65535);
    put32(&out, linktype);
    return out;
}

// The library's header and the bytes; version and header length as given.
std::string payload(const Rec &r, uint8_t version = VEXO_CAPTURE_VERSION,
                    uint8_t header = VEXO_CAPTURE_HEADER_SIZE) {
    // Port and row go high byte first whatever the machine, unlike the pcap fields around them:
    // port 1 is 00 01. The header argument is merely written into its byte and does not change how
    // much is appended, so a test can claim a length that is not true. A 14-byte frame gives 8 +
    // 14 = 22 bytes.
    std::string p;
    p += static_cast<char>(version);
    p += static_cast<char>(header);
    p += static_cast<char>(r.port >> 8);
    p += static_cast<char>(r.port);
    p += static_cast<char>(r.kind);
    p += static_cast<char>(r.flags);
    p += static_cast<char>(r.row >> 8);
    p += static_cast<char>(r.row);
    p.append(r.bytes.begin(), r.bytes.end());
    return p;
}

// Puts the 16-byte pcap record header before the data. An original length of 0 means the data is
// complete; a larger one than the data, such as 40 for 22 bytes, marks the record as cut short
// when it was captured.
std::string record(double at, const std::string &data, size_t original = 0) {
    std::string out;
    const double base = 1700000000.0;
    // The cast drops the fraction, which the next line turns into nanoseconds: at 0.25 gives
    // 1700000000 and 250000000. A double of this size has steps of about 0.24 microseconds, so
    // times in the file are close to those asked for, not exact to the nanosecond.
    uint32_t sec = static_cast<uint32_t>(base + at);
    uint32_t nsec = static_cast<uint32_t>((base + at - sec) * 1e9);
    put32(&out, sec);
    put32(&out, nsec);
    put32(&out, static_cast<uint32_t>(data.size()));
    put32(&out, static_cast<uint32_t>(original > 0 ? original : data.size()));
    return out + data;
}

// Keeps the order of the vector and does not sort by time, so the tests list their records in the
// order they want them in the file.
std::string capture_of(const std::vector<Rec> &recs) {
    std::string out = file_header();
    for (const Rec &r : recs) {
        out += record(r.at, payload(r));
    }
    return out;
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this helper, not the test
// that called it. Mode "wb" empties an existing file, which lets the cases of a table reuse one
// name.
void write_file(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// A function with a result cannot use ASSERT, so malformed hex fails the test through EXPECT and
// whatever was parsed is still returned.
Bytes hex(const std::string &text) {
    Bytes out;
    EXPECT_TRUE(vsim::from_hex(text, &out)) << text;
    return out;
}

// tshark with the dissector: the fields of each record, tab-separated, one
// line a record (those the filter keeps).
std::vector<std::string> tshark_fields(const std::string &file, const std::string &filter,
                                       const std::vector<std::string> &fields) {
    // With -T fields, tshark prints a column for each -e argument and leaves it empty where the
    // record lacks the field. The tests rely on that to see that a reply has no request or is not
    // unsolicited.
    Argv args = {"-X", "lua_script:" + DISSECTOR, "-r", file, "-T", "fields"};
    if (!filter.empty()) {
        args.push_back("-Y");
        args.push_back(filter);
    }
    for (const std::string &f : fields) {
        args.push_back("-e");
        args.push_back(f);
    }
    Tool t(Program{"tshark"}, args);
    EXPECT_TRUE(t.wait_exit()) << t.describe();
    EXPECT_EQ(t.code(), 0) << t.describe();
    // The script's own errors are looked for on stderr as well, so that a broken dissector fails
    // the test even if tshark ends with status 0.
    EXPECT_FALSE(contains(t.err(), "Lua: Error")) << t.err();
    return t.out_lines();
}

// This has to be a macro: GTEST_SKIP returns from the function it is written in, and inside a
// helper it would leave the helper and let the test go on. Tests place it after the checks that
// need no tshark, so those run everywhere.
#define SKIP_WITHOUT_TSHARK()                                                               \
    if (!on_path("tshark")) {                                                               \
        GTEST_SKIP() << "tshark (Debian package tshark) is not installed: the dissector's " \
                        "checks are skipped";                                               \
    }

// A device that goes away, with and without --raw: the capture ends with
// its hang-up record ("went away", the DEVICE's place), and is written
// whole before the monitor exits with status 3.
TEST(ToolCapture, MonitorPcapRecordsTheDeviceGoingAway) {
    struct Case {
        const char *name;
        Argv options;
    } cases[] = {
        {"ports of the library", {}},
        {"--raw", {"--raw"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(2, false);
        ASSERT_TRUE(sim.bus.ok());
        ScratchDir dir;
        std::string file = dir.file("gone.pcap");
        Argv args = {"monitor", sim.port(0), sim.port(1), "--pcap", file, "--duration", "30"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Tool monitor(args);
        // The hang-up must not come while the monitor is still opening its devices. The second
        // port is the last on its command line, so the test waits for that one to be reported.
        ASSERT_TRUE(monitor.wait_for([&] {
            return contains(monitor.err(), "listening on " + sim.port(1));
        })) << monitor.describe();
        sim.bus.hang_up();
        ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
        EXPECT_EQ(monitor.code(), 3) << monitor.describe();
        EXPECT_TRUE(contains(monitor.err(), "capture written to " + file)) << monitor.describe();

        std::vector<vcli::CaptureRecord> records;
        std::string error;
        ASSERT_TRUE(vcli::read_capture(file, &records, &error)) << error;
        ASSERT_FALSE(records.empty());
        const vcli::CaptureRecord &last = records.back();
        EXPECT_EQ(last.kind, VEXO_CAPTURE_HANGUP);
        // Both ports lose the bus at once and either may be noticed first, so the test accepts
        // port 0 or 1.
        EXPECT_LT(last.port, 2);
        EXPECT_EQ(std::string(last.bytes.begin(), last.bytes.end()), "went away");
        size_t hangups = 0;
        for (const vcli::CaptureRecord &r : records) {
            // Although two devices went away, one record is expected, since the monitor ends at
            // the first hang-up it sees.
            hangups += r.kind == VEXO_CAPTURE_HANGUP ? 1 : 0;
        }
        EXPECT_EQ(hangups, 1u) << "one device's, the one that ended the monitor";
    }
}

// monitor --pcap: the frames it prints are records of their kinds, with
// the port's row and the bus flag's changes; tshark shows the kinds, links
// each reply to its command with the time between them, and marks the
// reply nobody asked for.
TEST(ToolCapture, MonitorPcapReadsBackAndInTshark) {
    SimBus sim(2, true);
    ASSERT_TRUE(sim.bus.ok());
    ScratchDir dir;
    std::string file = dir.file("monitor.pcap");
    Tool monitor({"monitor", sim.port(1), "--pcap", file});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    for (const Exchange &x : EXCHANGES) {
        Result r = run({"send", sim.port(0), x.command});
        ASSERT_EQ(r.code, 0) << r.describe;
    }
    Bytes unasked = hex(EXCHANGES[0].reply);
    // No command precedes this reply, which makes it the unsolicited one. With two exchanges of
    // two frames before it, the monitor has five lines to print, the number waited for next.
    sim.bus.inject(unasked);
    ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= 5; }))
        << monitor.describe();
    // The monitor was started without --duration, so it needs a signal to end. Its capture is read
    // after the exit, when the file is complete.
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();
    EXPECT_TRUE(contains(monitor.err(), "capture written to " + file)) << monitor.describe();

    std::vector<vcli::CaptureRecord> records;
    std::string error;
    ASSERT_TRUE(vcli::read_capture(file, &records, &error)) << error;
    std::vector<vcli::CaptureRecord> frames;
    int flags_changes = 0;
    for (const vcli::CaptureRecord &r : records) {
        // The monitor listens on the bus's port 1, yet the records say 0: a capture numbers the
        // devices by their place on the monitor's command line, and there is one here.
        EXPECT_EQ(r.port, 0);
        // Changes of the bus flag are counted apart, because their number and their place between
        // the frames depend on timing, while the frames must match in order.
        if (r.kind == VEXO_CAPTURE_BUS) {
            flags_changes++;
        } else {
            frames.push_back(r);
        }
    }
    ASSERT_EQ(frames.size(), 5u);
    const uint8_t kinds[] = {VEXO_CAPTURE_COMMAND, VEXO_CAPTURE_REPLY, VEXO_CAPTURE_COMMAND,
                             VEXO_CAPTURE_REPLY, VEXO_CAPTURE_REPLY};
    const char *bytes[] = {EXCHANGES[0].command, EXCHANGES[0].reply, EXCHANGES[1].command,
                           EXCHANGES[1].reply, EXCHANGES[0].reply};
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].kind, kinds[i]);
        EXPECT_EQ(frames[i].bytes, hex(bytes[i]));
        EXPECT_NE(frames[i].row, VEXO_CAPTURE_NO_ROW);
        EXPECT_EQ(frames[i].flags, 0);
        if (i > 0) {
            // Equal times are allowed; the rule is that time does not run backwards from one frame
            // to the next.
            EXPECT_GE(frames[i].seconds(), frames[i - 1].seconds());
        }
    }
    EXPECT_NE(frames[0].row, frames[2].row) << "the two families are rows of their own";
    // Two exchanges with a change to busy and one back to free make four. It is a lower bound, as
    // the reply nobody asked for may add changes of its own.
    EXPECT_GE(flags_changes, 4) << "busy and free around each exchange";

    SKIP_WITHOUT_TSHARK();
    std::vector<std::string> got = tshark_fields(
        file, "vexo.kind != \"bus\"",
        {"vexo.port", "vexo.kind", "vexo.request_in", "vexo.response_time", "vexo.unsolicited"});
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(got[i]);
        std::vector<std::string> f;
        size_t at = 0;
        // Splits by hand to keep empty columns: "0", "reply", two empty ones and a last value must
        // still give five pieces. Reading with std::getline would lose an empty last column, and
        // the size check below would fail for an ordinary command. The piece after the last tab is
        // added once the loop ends.
        for (size_t tab; (tab = got[i].find('\t', at)) != std::string::npos; at = tab + 1) {
            f.push_back(got[i].substr(at, tab - at));
        }
        f.push_back(got[i].substr(at));
        ASSERT_EQ(f.size(), 5u);
        EXPECT_EQ(f[0], "0");
        EXPECT_EQ(f[1], vcli::capture_kind_name(kinds[i]));
        // Indexes 1 and 3 are the replies that follow their commands; index 4 is the injected one,
        // which must name no command.
        bool answered_reply = i == 1 || i == 3;
        EXPECT_EQ(!f[2].empty(), answered_reply) << "a reply names its command's record";
        if (answered_reply) {
            EXPECT_GE(std::stod(f[3]), 0.0);
            // A generous upper limit: it catches a time in the wrong unit or taken from the wrong
            // record without depending on the speed of the machine.
            EXPECT_LT(std::stod(f[3]), 10.0);
        }
        EXPECT_EQ(!f[4].empty(), i == 4) << "only the last reply is nobody's";
    }
}

// monitor --raw --pcap: the bytes discarded are records too, with the
// bytes themselves.
TEST(ToolCapture, RawMonitorRecordsTheBytesItDiscards) {
    SimBus sim(1, false);
    ASSERT_TRUE(sim.bus.ok());
    ScratchDir dir;
    std::string file = dir.file("raw.pcap");
    Tool monitor({"monitor", sim.port(0), "--raw", "--pcap", file});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    // The junk and the command go out in one injection with the junk in front, so once the command
    // is printed, the monitor has already passed over the junk.
    Bytes stream = JUNK;
    Bytes cmd = hex(EXCHANGES[0].command);
    stream.insert(stream.end(), cmd.begin(), cmd.end());
    sim.bus.inject(stream);
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.out(), "[command"); }))
        << monitor.describe();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();
    std::vector<vcli::CaptureRecord> records;
    std::string error;
    ASSERT_TRUE(vcli::read_capture(file, &records, &error)) << error;
    // The discarded bytes are joined before they are compared, because the monitor may record them
    // in one piece or several, depending on how its reads fall.
    Bytes discarded;
    std::vector<vcli::CaptureRecord> frames;
    for (const vcli::CaptureRecord &r : records) {
        if (r.kind == VEXO_CAPTURE_DISCARDED) {
            discarded.insert(discarded.end(), r.bytes.begin(), r.bytes.end());
        } else {
            // Records of any other kind land here, so the size check below also demands that this
            // raw capture holds no bus flag or hang-up record.
            frames.push_back(r);
        }
    }
    EXPECT_EQ(discarded, JUNK);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, VEXO_CAPTURE_COMMAND);
    EXPECT_EQ(frames[0].bytes, cmd);
}

// The exchanges replay reads out of a capture.
TEST(ToolCapture, ExchangesOfACapture) {
    // Two commands of different framing, 55..EF and AA..DF, with their replies. Since ra and rb
    // differ, a reply paired with the wrong command shows up in the comparison.
    Bytes a = hex("55A0A1A2A3A4A5A6A7A8A9AAABEF");
    Bytes ra = vsim::reply_to(a);
    Bytes b = hex("AAB0B1B2B3B4B5B6B7B8B9BABBDF");
    Bytes rb = vsim::reply_to(b);
    struct Case {
        const char *what;
        std::vector<Rec> recs;
        int port;
        // The port that first_command_port must pick, which need not be the port whose exchanges
        // are read. In the last case port 1 has a command at 0.02 s, before port 0's at 0.1 s, so
        // 1 is expected here while the exchanges are those of port 0.
        int first_port;
        // Per exchange: command, reply ("" for none), delay in ms.
        std::vector<std::pair<Bytes, Bytes>> want;
        // Runs parallel to want. The entry of an unanswered exchange keeps the indexes aligned and
        // is not compared.
        std::vector<int> delay_ms;
    };
    // Carries the reply to b before any command was heard. The flag says that it was already
    // waiting when the recording began, so it must not be taken for an answer.
    Rec waiting_reply{0.001, VEXO_CAPTURE_REPLY, rb};
    waiting_reply.flags = VEXO_CAPTURE_WAITING;
    Rec failed_send{0.5, VEXO_CAPTURE_SENT, b};
    // A command whose sending failed never becomes an exchange: this one is on the port being read
    // and must still be left out.
    failed_send.flags = VEXO_CAPTURE_FAILED;
    Rec other_port{0.02, VEXO_CAPTURE_COMMAND, b};
    other_port.port = 1;
    const Case cases[] = {
        {"heard commands and replies",
         {{0.0, VEXO_CAPTURE_COMMAND, a},
          {0.010, VEXO_CAPTURE_REPLY, ra},
          {0.100, VEXO_CAPTURE_COMMAND, b},
          {0.130, VEXO_CAPTURE_REPLY, rb}},
         0,
         0,
         {{a, ra}, {b, rb}},
         {10, 30}},
        {"a sent command and its echo are one, timed at the echo",
         {{0.0, VEXO_CAPTURE_SENT, a},
          {0.002, VEXO_CAPTURE_COMMAND, a},
          {0.012, VEXO_CAPTURE_REPLY, ra}},
         0,
         0,
         {{a, ra}},
         {10}},
        {"the same command again after its reply is a second exchange",
         {{0.0, VEXO_CAPTURE_SENT, a},
          {0.005, VEXO_CAPTURE_REPLY, ra},
          {0.010, VEXO_CAPTURE_SENT, a},
          {0.020, VEXO_CAPTURE_REPLY, ra}},
         0,
         0,
         {{a, ra}, {a, ra}},
         {5, 10}},
        {"a command without a reply, then one with",
         {{0.0, VEXO_CAPTURE_COMMAND, a},
          {0.600, VEXO_CAPTURE_COMMAND, b},
          {0.601, VEXO_CAPTURE_REPLY, rb}},
         0,
         0,
         {{a, {}}, {b, rb}},
         {0, 1}},
        {"replies nobody asked for, frames waiting at the start, a failed send and "
         "other ports are left out",
         {waiting_reply,
          {0.002, VEXO_CAPTURE_REPLY, ra},
          other_port,
          {0.1, VEXO_CAPTURE_COMMAND, a},
          {0.11, VEXO_CAPTURE_REPLY, ra},
          {0.12, VEXO_CAPTURE_REPLY, rb},
          failed_send,
          {0.6, VEXO_CAPTURE_BUS, {1}}},
         0,
         1,
         {{a, ra}},
         {10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<vcli::CaptureRecord> records;
        for (const Rec &r : c.recs) {
            vcli::CaptureRecord cr;
            cr.sec = static_cast<int64_t>(r.at);
            // Splits the time into whole seconds and nanoseconds. The added 0.5 rounds to the
            // nearest nanosecond, so that 0.130 gives 130000000 even if the double lies slightly
            // below it.
            cr.nsec = static_cast<int32_t>((r.at - static_cast<double>(cr.sec)) * 1e9 + 0.5);
            cr.port = r.port;
            cr.kind = r.kind;
            cr.flags = r.flags;
            cr.bytes = r.bytes;
            records.push_back(cr);
        }
        EXPECT_EQ(vcli::first_command_port(records), c.first_port);
        std::vector<vcli::Exchange> got = vcli::exchanges_of(records, c.port);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].command, c.want[i].first);
            EXPECT_EQ(got[i].answered, !c.want[i].second.empty());
            EXPECT_EQ(got[i].reply, c.want[i].second);
            if (got[i].answered) {
                // The delay is in seconds and the table in milliseconds. For the echoed command it
                // runs from the echo at 2 ms to the reply at 12 ms, which makes 10; counted from
                // the sent record it would be 12.
                EXPECT_NEAR(got[i].delay * 1000.0, c.delay_ms[i], 0.01);
            }
        }
    }
    // The station takes each command's recordings in turn, round again.
    std::vector<vcli::Exchange> plan(3);
    // The plan holds command a twice, with different replies, and an unanswered b between them.
    // The station must therefore count its turns per command and not walk the plan as one list.
    plan[0].command = a;
    plan[0].answered = true;
    plan[0].reply = ra;
    plan[1].command = b;
    plan[2].command = a;
    plan[2].answered = true;
    plan[2].reply = rb;
    vcli::StationAnswers station(plan);
    bool known = false;
    // Two recordings and three requests: the third starts again with the first recording's reply.
    const Bytes want[] = {ra, rb, ra};
    for (const Bytes &w : want) {
        const vcli::Exchange *e = station.next(a, &known);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(known);
        EXPECT_EQ(e->reply, w);
    }
    // A command recorded without a reply yields an exchange that is not answered, whereas one that
    // was not recorded yields nullptr and clears known. Both mean silence on the bus, but the
    // station reports them differently.
    const vcli::Exchange *silent = station.next(b, &known);
    ASSERT_NE(silent, nullptr);
    EXPECT_FALSE(silent->answered);
    EXPECT_EQ(station.next(rb, &known), nullptr);
    EXPECT_FALSE(known);
}

// replay --station: each command gets the reply recorded after it (the
// n-th time, the n-th recording's), not before the recorded delay (scaled
// by --speed); a command recorded without a reply gets none, and one not
// in the recording none either, said on stderr.
TEST(ToolCapture, ReplayAsStationAnswersAsRecorded) {
    const char *a = "55C0C1C2C3C4C5C6C7C8C9CACBEF";
    const char *b = "AAD0D1D2D3D4D5D6D7D8D9DADBDF";
    const char *c = "55E0E1E2E3E4E5E6E7E8E9EAEBEF";
    const char *ra1 = "AAC0C1C2C3C4C5C6C7C8C9CACBEF";
    const char *ra2 = "AA111111111111111111111111EF";
    const char *rc = "AAE0E1E2E3E4E5E6E7E8E9EAEBEF";
    ScratchDir dir;
    std::string file = dir.file("field.pcap");
    // Command a appears twice with different replies, b has none, and c is answered after 600 ms,
    // long enough for the delay to be measured.
    write_file(file, capture_of({
                         {0.0, VEXO_CAPTURE_SENT, hex(a)},
                         {0.005, VEXO_CAPTURE_REPLY, hex(ra1)},
                         {0.100, VEXO_CAPTURE_SENT, hex(b)},
                         {0.900, VEXO_CAPTURE_SENT, hex(a)},
                         {0.905, VEXO_CAPTURE_REPLY, hex(ra2)},
                         {1.000, VEXO_CAPTURE_SENT, hex(c)},
                         {1.600, VEXO_CAPTURE_REPLY, hex(rc)},
                     }));
    // The simulated bus gets no station of its own here, so that the replay process is the one
    // that answers.
    SimBus sim(2, false);
    ASSERT_TRUE(sim.bus.ok());
    Tool station({"replay", file, sim.port(1), "--station", "--speed", "2"});
    ASSERT_TRUE(station.wait_for([&] { return contains(station.err(), "answering on"); }))
        << station.describe();
    EXPECT_TRUE(contains(station.err(), "port 0, 4 commands, 3 of them answered"))
        << station.describe();
    struct Ask {
        const char *command;
        const char *reply;  // nullptr: none
    };
    // The order matters: the third request for a has used up both recordings and gets ra1 again.
    const Ask asks[] = {{a, ra1}, {a, ra2}, {a, ra1}, {b, nullptr}};
    for (const Ask &q : asks) {
        SCOPED_TRACE(q.command);
        Result r = run({"send", sim.port(0), q.command, "--timeout", "400"});
        if (q.reply != nullptr) {
            EXPECT_EQ(r.code, 0) << r.describe;
            EXPECT_EQ(r.out, std::string(q.reply) + "\n") << r.describe;
        } else {
            // The send gives up after its 400 ms without a reply and reports that with status 1.
            EXPECT_EQ(r.code, 1) << r.describe;
        }
    }
    // 600 ms recorded, at twice the speed: not before 300 ms.
    auto t0 = std::chrono::steady_clock::now();
    Result slow = run({"send", sim.port(0), c, "--timeout", "5000"});
    double took_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(slow.code, 0) << slow.describe;
    EXPECT_EQ(slow.out, std::string(rc) + "\n");
    // Just the lower bound is checked. Starting the child process adds to the time, so an upper
    // bound would depend on the load of the machine.
    EXPECT_GE(took_ms, 300.0);
    const char *unknown = "55F0F1F2F3F4F5F6F7F8F9FAFBEF";
    Result none = run({"send", sim.port(0), unknown, "--timeout", "300"});
    EXPECT_EQ(none.code, 1) << none.describe;
    station.signal(SIGTERM);
    ASSERT_TRUE(station.wait_exit()) << station.describe();
    EXPECT_EQ(station.code(), 0) << station.describe();
    EXPECT_TRUE(contains(station.err(), std::string("no recording of command ") + unknown))
        << station.describe();
    // The totals follow from the requests above: a three times and c once make 4, b is the 1 left
    // unanswered, and the unknown command is the 1 not in the recording.
    EXPECT_TRUE(contains(station.err(),
                         "4 commands answered as recorded, 1 left unanswered as recorded, 1 not "
                         "in the recording"))
        << station.describe();
}

// replay --master: the recorded commands go out with their spacing; every
// reply that differs from the recording (another reply, one where none was
// recorded, none where one was) is a line, and the exit status says so.
// Its --capture is the library's own capture of the run, read by tshark.
TEST(ToolCapture, ReplayAsMasterReportsTheRepliesThatDiffer) {
    const char *a = "5501A1A2A3A4A5A6A7A8A9AAABEF";
    const char *b = "5502A1A2A3A4A5A6A7A8A9AAABEF";
    const char *c = "AA03A1A2A3A4A5A6A7A8A9AAABDF";
    SimBus sim(1, true);
    ASSERT_TRUE(sim.bus.ok());
    ScratchDir dir;
    struct Case {
        const char *what;
        std::vector<Rec> recs;
        std::vector<std::string> lines;
    };
    // The simulated station answers with reply_to as well, so a recording that holds these replies
    // matches the run and any other must be reported.
    Bytes ra = vsim::reply_to(hex(a));
    Bytes rc = vsim::reply_to(hex(c));
    const Case cases[] = {
        {"as recorded",
         {{0.0, VEXO_CAPTURE_SENT, hex(a)},
          {0.001, VEXO_CAPTURE_REPLY, ra},
          {0.050, VEXO_CAPTURE_SENT, hex(c)},
          {0.051, VEXO_CAPTURE_REPLY, rc}},
         {}},
        {"other replies, none recorded, none heard",
         {{0.0, VEXO_CAPTURE_SENT, hex(a)},
          {0.001, VEXO_CAPTURE_REPLY, rc},
          {0.050, VEXO_CAPTURE_SENT, hex(b)},
          {0.600, VEXO_CAPTURE_SENT, hex(c)},
          {0.601, VEXO_CAPTURE_REPLY, rc}},
         {std::string("differs: command ") + a + ": heard " + vsim::to_hex(ra) + ", recorded " +
              vsim::to_hex(rc),
          std::string("differs: command ") + b + ": heard " + vsim::to_hex(vsim::reply_to(hex(b))) +
              ", recorded nothing"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string file = dir.file("recorded.pcap");
        std::string own = dir.file("own.pcap");
        write_file(file, capture_of(k.recs));
        // At four times the speed, the 50 ms between the first two commands shrink to 12.5 ms, and
        // the 550 ms before the last one to about 138 ms.
        Result r = run({"replay", file, sim.port(0), "--master", "--speed", "4", "--capture", own});
        EXPECT_EQ(r.code, k.lines.empty() ? 0 : 1) << r.describe;
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), k.lines.size()) << r.describe;
        for (size_t i = 0; i < lines.size(); i++) {
            EXPECT_TRUE(contains(lines[i], k.lines[i])) << lines[i] << "\nwant " << k.lines[i];
        }
        // Tied to the two cases above: the matching one has two commands, the differing one three,
        // of which two differ, leaving 3 - 2 = 1 reply as recorded. A further case with other
        // numbers needs a change here.
        size_t commands = k.lines.empty() ? 2 : 3;
        EXPECT_TRUE(contains(r.err, std::to_string(commands) + " commands sent, " +
                                        std::to_string(commands - k.lines.size()) +
                                        " replies as recorded, " + std::to_string(k.lines.size()) +
                                        " differ"))
            << r.describe;

        // The run's own capture: a sent record for each command, its reply
        // linked to it.
        std::vector<vcli::CaptureRecord> records;
        std::string error;
        ASSERT_TRUE(vcli::read_capture(own, &records, &error)) << error;
        std::vector<vcli::Exchange> ran = vcli::exchanges_of(records, records.front().port);
        EXPECT_EQ(ran.size(), commands);
        // Uses continue and not the skip macro, which would return from the test and leave the
        // second recording unplayed.
        if (!on_path("tshark")) {
            continue;
        }
        std::vector<std::string> replies =
            tshark_fields(own, "vexo.kind == \"reply\"", {"vexo.request_in", "vexo.unsolicited"});
        EXPECT_EQ(replies.size(), ran.size());
        for (const std::string &line : replies) {
            // vexo.request_in is the first column, so a line that starts with a tab belongs to a
            // reply linked to no command.
            EXPECT_NE(line[0], '\t') << "each reply names its command: " << line;
        }
    }
}

// Files that are not captures of the library's format: refused by replay
// with a message saying what and where (never a crash); tshark marks a
// record of another version malformed.
TEST(ToolCapture, DamagedCapturesAreRefusedWithAMessage) {
    ScratchDir dir;
    Rec good{0.0, VEXO_CAPTURE_COMMAND, hex("55101112131415161718191A1BEF")};
    // One complete record of 16 + 22 = 38 bytes. Its first 30 hold the whole record header and 8
    // bytes too few of the data; its first 10 do not even complete the record header.
    std::string one = record(0.0, payload(good));
    Rec nine = good;
    nine.kind = 9;
    struct Case {
        const char *what;
        std::string bytes;
        std::string message;
    };
    // Record numbers in the messages count from 1. Where the table puts an intact record in front,
    // the message must name record 2, which shows that the position is counted and not fixed.
    const Case cases[] = {
        {"an empty file", "", "not a pcap capture"},
        {"text", "hello, world\n", "not a pcap capture"},
        {"a file header cut short", file_header().substr(0, 20), "not a pcap capture"},
        {"another link type", file_header(1) + one, "link type 1, not the library's"},
        {"a record cut short", file_header() + one + one.substr(0, 30), "record 2: truncated"},
        {"a record header cut short", file_header() + one.substr(0, 10), "record 1: truncated"},
        {"a record shorter than the header", file_header() + record(0.0, std::string(4, '\1')),
         "record 1: shorter (4 bytes) than the library's header"},
        {"another version", file_header() + one + record(0.1, payload(good, 2)),
         "record 2: version 2, not 1"},
        {"a header longer than its record", file_header() + record(0.0, payload(good, 1, 40)),
         "record 1: a header of 40 bytes in a record of 22"},
        {"a header shorter than the library's", file_header() + record(0.0, payload(good, 1, 3)),
         "record 1: a header of 3 bytes"},
        {"an unknown kind", file_header() + record(0.0, payload(nine)), "record 1: unknown kind 9"},
        {"a frame cut short", file_header() + record(0.0, payload(good), 40),
         "record 1: a frame cut short (22 of 40 bytes)"},
        {"no command at all", file_header() + record(0.0, payload({0.0, VEXO_CAPTURE_BUS, {1}})),
         "no command to play"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = dir.file("damaged.pcap");
        write_file(file, c.bytes);
        // DEVICE is required on the command line, so /dev/null is given; the messages expected are
        // about the capture file.
        Result r = run({"replay", file, "/dev/null", "--master"});
        EXPECT_EQ(r.code, 1) << r.describe;
        EXPECT_TRUE(contains(r.err, c.message)) << r.describe;
        EXPECT_TRUE(contains(r.err, "vexo-serial replay: ")) << r.describe;
    }
    Result missing = run({"replay", dir.file("none.pcap"), "/dev/null", "--station"});
    EXPECT_EQ(missing.code, 1) << missing.describe;
    EXPECT_TRUE(contains(missing.err, "No such file")) << missing.describe;

    SKIP_WITHOUT_TSHARK();
    std::string file = dir.file("version2.pcap");
    // An intact record comes first and one of version 2 second. The dissector must mark the second
    // alone and let tshark finish with status 0, so two summary lines are expected.
    write_file(file, file_header() + one + record(0.1, payload(good, 2)));
    Tool t(Program{"tshark"}, {"-X", "lua_script:" + DISSECTOR, "-r", file});
    ASSERT_TRUE(t.wait_exit()) << t.describe();
    EXPECT_EQ(t.code(), 0) << t.describe();
    std::vector<std::string> lines = t.out_lines();
    ASSERT_EQ(lines.size(), 2u) << t.describe();
    EXPECT_TRUE(contains(lines[0], "port 0 command 55..EF")) << lines[0];
    EXPECT_TRUE(contains(lines[1], "malformed record")) << lines[1];
}

TEST(ToolCapture, UsageErrors) {
    struct Case {
        Argv args;
        const char *message;
    };
    // An option written with "=" and nothing after it counts as having no value, the same as one
    // at the end of the command line.
    const Case cases[] = {
        {{"replay"}, "FILE is required"},
        {{"replay", "f.pcap"}, "DEVICE is required"},
        {{"replay", "f.pcap", "/dev/a", "/dev/b", "--station"}, "not expected: /dev/b"},
        {{"replay", "f.pcap", "/dev/a"}, "give one of --station and --master"},
        {{"replay", "f.pcap", "/dev/a", "--station", "--master"}, "give one of --station and"},
        {{"replay", "f.pcap", "/dev/a", "--master", "--duration", "3"}, "--duration is for"},
        {{"replay", "f.pcap", "/dev/a", "--station", "--timeout", "3"}, "--timeout is for"},
        {{"replay", "f.pcap", "/dev/a", "--station", "--speed", "0"}, "--speed: '0'"},
        {{"replay", "f.pcap", "/dev/a", "--station", "--speed", "1000"}, "--speed: '1000'"},
        {{"replay", "f.pcap", "/dev/a", "--station", "--port", "-1"}, "--port: '-1'"},
        {{"replay", "f.pcap", "/dev/a", "--station", "--capture="},
         "--capture needs a value (OUT)"},
        {{"monitor", "/dev/null", "--pcap"}, "--pcap needs a value"},
        {{"monitor", "/dev/null", "--pcap="}, "--pcap needs a value (FILE)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(bracketed(c.args));
        Result r = run(c.args);
        // Status 2 is kept for wrong usage and differs from the 1 that a refused capture or an
        // unanswered send gives, so scripts can tell them apart.
        EXPECT_EQ(r.code, 2) << r.describe;
        EXPECT_TRUE(contains(r.err, c.message)) << r.describe;
    }
    // A capture that cannot be written ends the monitor before it listens.
    ScratchDir dir;
    // The directories in this path do not exist, so creating the file fails whatever rights the
    // user running the tests has.
    Result r = run({"monitor", "/dev/null", "--pcap", dir.file("no/such/dir.pcap")});
    EXPECT_EQ(r.code, 1) << r.describe;
    EXPECT_TRUE(contains(r.err, "cannot write " + dir.file("no/such/dir.pcap"))) << r.describe;
    EXPECT_FALSE(contains(r.err, "listening")) << r.describe;
}

}  // namespace
}  // namespace vtool
