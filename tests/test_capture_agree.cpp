// The two ways of making a capture read the same: the library's own
// (vexo_port_capture_start on a program's port) and the tool's
// (vexo-serial monitor --pcap, and --raw --pcap, each on another port of
// the same virtual bus, since one device is held by one port only). The
// same traffic crosses the bus; every file is read back with the tool's
// reader (tools/capture_file.h) and their frames compared: kind, table row,
// flags and bytes, in order.
//
// Left out of the comparison, because they differ by design
// (docs/capture.md, "What each records"):
// - the program's own "sent" records (a monitor sends nothing);
// - bus flag records (the library records every change as it happens, the
//   monitor after each frame and every 0.1 s, --raw never);
// - the port index (the port's place in the library against the device's
//   place on the monitor's command line) and the time stamps;
// - "discarded" records against the plain monitor, which keeps none; against
//   --raw the bytes discarded between two frames are compared as one run,
//   since where a run is cut depends on how the reads fell.
// The default table has commands and replies only, so no "frame" records
// come up here.
#include <signal.h>
#include <stdint.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.h"
#include "support/serial_fixture.h"
#include "tool/tool_harness.h"
#include "vexo_serial.h"

namespace {

using vsim::Bytes;
using vtool::contains;
using vtool::Tool;

// A frame of a capture, or (kind discarded) every byte discarded between
// two frames.
struct Seen {
    uint8_t kind;
    uint16_t row;
    uint8_t flags;
    Bytes bytes;

    bool operator==(const Seen &o) const {
        return kind == o.kind && row == o.row && flags == o.flags && bytes == o.bytes;
    }
};

std::ostream &operator<<(std::ostream &os, const Seen &s) {
    return os << vcli::capture_kind_name(s.kind) << " row " << s.row << " flags "
              << static_cast<int>(s.flags) << " " << vsim::to_hex(s.bytes);
}

// What two captures must agree on, in order: frames, and runs of discarded
// bytes merged when with_discarded (left out otherwise).
std::vector<Seen> comparable(const std::string &path, bool with_discarded) {
    std::vector<vcli::CaptureRecord> records;
    std::string error;
    EXPECT_TRUE(vcli::read_capture(path, &records, &error)) << error;
    std::vector<Seen> out;
    for (const vcli::CaptureRecord &r : records) {
        switch (r.kind) {
            case VEXO_CAPTURE_COMMAND:
            case VEXO_CAPTURE_REPLY:
            case VEXO_CAPTURE_FRAME:
                out.push_back({r.kind, r.row, r.flags, r.bytes});
                break;
            case VEXO_CAPTURE_DISCARDED:
                if (!with_discarded) {
                    break;
                }
                if (!out.empty() && out.back().kind == VEXO_CAPTURE_DISCARDED) {
                    out.back().bytes.insert(out.back().bytes.end(), r.bytes.begin(), r.bytes.end());
                } else {
                    out.push_back({r.kind, r.row, r.flags, r.bytes});
                }
                break;
            case VEXO_CAPTURE_SENT:
            case VEXO_CAPTURE_BUS:
                break;
            default:
                ADD_FAILURE() << path << ": unexpected record " << vcli::capture_kind_name(r.kind)
                              << " " << vsim::to_hex(r.bytes);
        }
    }
    return out;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

uint64_t frames_scanned(vexo_port *port) {
    vexo_stats st{};
    st.size = sizeof st;
    return vexo_port_stats(port, &st) == VEXO_STATS_OK ? st.frames : 0;
}

// The frame with its second byte replaced by round.
Bytes with_body(const char *hex_frame, uint8_t round) {
    Bytes b;
    EXPECT_TRUE(vsim::from_hex(hex_frame, &b)) << hex_frame;
    b[1] = round;
    return b;
}

TEST(CaptureAgree, LibraryAndMonitorCapturesReadTheSame) {
    vsim::BusOptions options;
    options.ports = 3;
    options.echo = true;
    vsim::VirtualBus bus(options);
    ASSERT_TRUE(bus.ok());
    vsim::Station station(bus);
    station.answer_after(5);
    vtool::ScratchDir dir;
    const std::string lib_file = dir.file("library.pcap");
    const std::string mon_file = dir.file("monitor.pcap");
    const std::string raw_file = dir.file("raw.pcap");

    Tool monitor({"monitor", bus.device(1), "--pcap", mon_file});
    Tool raw({"monitor", bus.device(2), "--raw", "--pcap", raw_file});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    ASSERT_TRUE(raw.wait_for([&] { return contains(raw.err(), "listening on"); }))
        << raw.describe();

    std::unique_ptr<vexo_port, void (*)(vexo_port *)> held(
        vexo_port_open(bus.device(0).c_str(), nullptr, 0, 115200), vexo_port_close);
    vexo_port *port = held.get();
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(vexo_port_capture_start(port, lib_file.c_str()), 0);

    // Rounds of: the program's transactions of both families, bytes no row
    // matches, a reply nobody asked for, and another master's command with
    // its answer (the station answers the ports only). Each round waits for
    // the library and the monitor to have scanned it all, so the program's
    // next transmission follows the foreign frames instead of meeting them.
    // Pauses of random length between the foreign pieces let them land in
    // one read or in several, and so be cut differently into records.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pause_us(0, 3000);
    auto inject = [&](const Bytes &bytes) {
        bus.inject(bytes);
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    };
    size_t frames = 0;
    const int ROUNDS = 6;
    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE(round);
        for (const vtool::Exchange &x : vtool::EXCHANGES) {
            Bytes cmd = with_body(x.command, static_cast<uint8_t>(0x40 + round));
            uint8_t reply[64] = {};
            ASSERT_EQ(vexo_port_transact(port, cmd.data(), static_cast<int32_t>(cmd.size()), reply,
                                         sizeof reply, 1, 1000),
                      1);
            frames += 2;
        }
        inject(vtool::JUNK);
        inject(with_body(vtool::EXCHANGES[1].reply, static_cast<uint8_t>(0x60 + round)));
        inject(vtool::JUNK);
        inject(with_body(vtool::EXCHANGES[0].command, static_cast<uint8_t>(0x70 + round)));
        inject(with_body(vtool::EXCHANGES[0].reply, static_cast<uint8_t>(0x70 + round)));
        frames += 3;
        ASSERT_TRUE(monitor.wait_for([&] {
            return frames_scanned(port) >= frames && monitor.out_lines().size() >= frames;
        })) << monitor.describe();
    }

    ASSERT_TRUE(raw.wait_for([&] {
        return count_of(raw.out(), "[command") + count_of(raw.out(), "[reply") >= frames;
    })) << raw.describe();
    ASSERT_EQ(vexo_port_capture_stop(port), 0);
    held.reset();
    monitor.signal(SIGTERM);
    raw.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    ASSERT_TRUE(raw.wait_exit()) << raw.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();
    EXPECT_EQ(raw.code(), 0) << raw.describe();

    std::vector<Seen> lib_frames = comparable(lib_file, false);
    EXPECT_EQ(lib_frames.size(), frames);
    EXPECT_EQ(comparable(mon_file, false), lib_frames);
    std::vector<Seen> lib_all = comparable(lib_file, true);
    size_t runs = 0;
    for (const Seen &s : lib_all) {
        if (s.kind == VEXO_CAPTURE_DISCARDED) {
            EXPECT_EQ(s.bytes, vtool::JUNK);
            runs++;
        }
    }
    EXPECT_EQ(runs, 2u * ROUNDS);
    EXPECT_EQ(comparable(raw_file, true), lib_all);
}

}  // namespace
