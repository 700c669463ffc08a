// Captures: the pcap file a port's capture writes (headers, records by
// kind, rows and flags, the bytes), the scanner's observations cut around
// frames, the buffer that drops records instead of holding up the bus,
// and starts, stops and closes landing anywhere in a port's traffic.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "support/serial_fixture.h"

namespace {

using vtest::Bytes;
using vtest::SerialTest;
using vtest::Station;
using vtest::VirtualBus;

const char *const TAG = "vexo_serial";

// One record of a capture file, as read back.
struct Record {
    uint32_t sec = 0;
    uint32_t nsec = 0;
    uint16_t port = 0;
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint16_t row = 0;
    Bytes bytes;
};

uint32_t le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint16_t le16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

Bytes file_bytes(const std::string &path) {
    Bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    fclose(f);
    return out;
}

// Parses a whole capture as the library writes it (host byte order): false
// with the reason for anything that is not exactly that, a record cut
// short included.
bool parse_capture(const Bytes &file, std::vector<Record> *out, std::string *why) {
    out->clear();
    if (file.size() < 24) {
        *why = "no file header";
        return false;
    }
    const uint8_t *h = file.data();
    if (le32(h) != 0xA1B23C4Du || le16(h + 4) != 2 || le16(h + 6) != 4 || le32(h + 8) != 0 ||
        le32(h + 16) != 65535 || le32(h + 20) != VEXO_CAPTURE_LINKTYPE) {
        *why = "file header";
        return false;
    }
    size_t at = 24;
    uint64_t last_ns = 0;
    while (at < file.size()) {
        if (file.size() - at < 16) {
            *why = "record header cut short at " + std::to_string(at);
            return false;
        }
        const uint8_t *r = file.data() + at;
        Record rec;
        rec.sec = le32(r);
        rec.nsec = le32(r + 4);
        uint32_t incl = le32(r + 8);
        uint32_t orig = le32(r + 12);
        if (rec.nsec >= 1000000000u || incl != orig || incl < VEXO_CAPTURE_HEADER_SIZE ||
            file.size() - at - 16 < incl) {
            *why = "record header at " + std::to_string(at);
            return false;
        }
        const uint8_t *v = r + 16;
        if (v[0] != VEXO_CAPTURE_VERSION || v[1] != VEXO_CAPTURE_HEADER_SIZE || v[4] < 1 ||
            v[4] > VEXO_CAPTURE_DROPPED) {
            *why = "record at " + std::to_string(at);
            return false;
        }
        rec.port = be16(v + 2);
        rec.kind = v[4];
        rec.flags = v[5];
        rec.row = be16(v + 6);
        rec.bytes.assign(v + VEXO_CAPTURE_HEADER_SIZE, v + incl);
        uint64_t ns = uint64_t{rec.sec} * 1000000000u + rec.nsec;
        if (ns + 1000000 < last_ns) {
            // Records of threads that raced for the buffer may swap by a
            // hair; anything more is out of order.
            *why = "time going back at " + std::to_string(at);
            return false;
        }
        last_ns = ns > last_ns ? ns : last_ns;
        out->push_back(rec);
        at += 16 + incl;
    }
    return true;
}

std::vector<Record> read_capture(const std::string &path) {
    std::vector<Record> records;
    std::string why;
    EXPECT_TRUE(parse_capture(file_bytes(path), &records, &why)) << path << ": " << why;
    return records;
}

std::vector<Record> of_kinds(const std::vector<Record> &all, std::vector<uint8_t> kinds) {
    std::vector<Record> out;
    for (const Record &r : all) {
        for (uint8_t k : kinds) {
            if (r.kind == k) {
                out.push_back(r);
            }
        }
    }
    return out;
}

class CaptureDir {
public:
    CaptureDir() {
        char pattern[] = "/tmp/vexo_capture_XXXXXX";
        const char *made = mkdtemp(pattern);
        dir_ = made != nullptr ? made : "/tmp";
    }
    ~CaptureDir() {
        for (const std::string &f : files_) {
            unlink(f.c_str());
        }
        rmdir(dir_.c_str());
    }
    CaptureDir(const CaptureDir &) = delete;
    CaptureDir &operator=(const CaptureDir &) = delete;
    std::string file(const std::string &name) {
        files_.push_back(dir_ + "/" + name);
        return files_.back();
    }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

// A port of vexo_port_open on an echoing bus with an answering station.
class CaptureTest : public SerialTest {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        bus.set_echo(true);
        station.answer_after(1);
    }
    void TearDown() override {
        if (port != nullptr) {
            vexo_port_close(port);
        }
        capture_buffer_bytes = size_t{512} * 1024;
        SerialTest::TearDown();
    }
    void open() {
        port = vexo_port_open(bus.device().c_str(), nullptr, 0, 115200);
        ASSERT_NE(port, nullptr) << vtest::log_dump();
        // The reader has scanned what was waiting: every record is of now.
        vexo_stats s;
        for (int i = 0; i < 300 && vexo_port_bus_status(port) != 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        s.size = sizeof s;
        ASSERT_EQ(vexo_port_stats(port, &s), VEXO_STATS_OK);
    }
    int32_t transact(const Bytes &cmd, Bytes *reply) {
        reply->assign(14, 0);
        return vexo_port_transact(port, cmd.data(), static_cast<int32_t>(cmd.size()), reply->data(),
                                  14, 0, 1000);
    }

    Station station{bus};
    vexo_port *port = nullptr;
    CaptureDir dir;
};

Bytes command(uint8_t n) {
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x20);
    cmd[1] = n;
    return cmd;
}

// Each transaction gives its transmission, its echo (a command: the line
// echoes) and the station's reply, in that order, with their bytes and
// rows; the bus flag's changes go busy, free, busy ...; bytes that no row
// matches come as one record of their own, before the frame that ends them.
TEST_F(CaptureTest, RecordsWhatThePortSendsAndHearsInOrder) {
    open();
    std::string path = dir.file("traffic.pcap");
    ASSERT_EQ(vexo_port_capture_start(port, path.c_str()), 0) << vtest::log_dump();
    const int n = 5;
    for (int i = 0; i < n; i++) {
        Bytes reply;
        ASSERT_EQ(transact(command(static_cast<uint8_t>(i)), &reply), 1) << i;
    }
    // Junk, then a reply nobody asked for: the junk is discarded whole.
    Bytes junk = {0x01, 0x02, 0x03};
    Bytes unasked = vtest::reply_to(command(0x77));
    Bytes both = junk;
    both.insert(both.end(), unasked.begin(), unasked.end());
    bus.inject(both);
    vexo_stats s;
    s.size = sizeof s;
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(vexo_port_stats(port, &s), VEXO_STATS_OK);
        if (s.reply_frames == static_cast<uint64_t>(n) + 1) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(vexo_port_capture_stop(port), 0);
    EXPECT_EQ(vexo_port_capture_stop(port), -1) << "ended already";

    std::vector<Record> all = read_capture(path);
    std::vector<Record> traffic = of_kinds(
        all, {VEXO_CAPTURE_SENT, VEXO_CAPTURE_COMMAND, VEXO_CAPTURE_REPLY, VEXO_CAPTURE_DISCARDED});
    ASSERT_EQ(traffic.size(), static_cast<size_t>(3 * n + 2)) << vtest::log_dump();
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        Bytes cmd = command(static_cast<uint8_t>(i));
        const Record &sent = traffic[static_cast<size_t>(3 * i)];
        const Record &echo = traffic[static_cast<size_t>(3 * i + 1)];
        const Record &reply = traffic[static_cast<size_t>(3 * i + 2)];
        EXPECT_EQ(sent.kind, VEXO_CAPTURE_SENT);
        EXPECT_EQ(sent.bytes, cmd);
        EXPECT_EQ(sent.row, VEXO_CAPTURE_NO_ROW);
        EXPECT_EQ(echo.kind, VEXO_CAPTURE_COMMAND);
        EXPECT_EQ(echo.bytes, cmd);
        EXPECT_EQ(reply.kind, VEXO_CAPTURE_REPLY);
        EXPECT_EQ(reply.bytes, vtest::reply_to(cmd));
        EXPECT_EQ(reply.flags, 0);
    }
    const Record &discarded = traffic[static_cast<size_t>(3 * n)];
    EXPECT_EQ(discarded.kind, VEXO_CAPTURE_DISCARDED);
    EXPECT_EQ(discarded.bytes, junk);
    EXPECT_EQ(traffic.back().kind, VEXO_CAPTURE_REPLY);
    EXPECT_EQ(traffic.back().bytes, unasked);

    // Rows are those of the port's installed (sorted) table.
    handle_target t;
    ASSERT_TRUE(handle_resolve(handle_of(port), &t));
    const cmd_table_t &table = t.port->core.cmd_table;
    EXPECT_EQ(traffic[1].row, vexo_match_frame(table.entries, table.count, command(0).data(), 14));
    EXPECT_EQ(traffic[2].row,
              vexo_match_frame(table.entries, table.count, vtest::reply_to(command(0)).data(), 14));
    EXPECT_NE(traffic[1].row, traffic[2].row);

    // Every record names the port; the bus flag only changes.
    for (const Record &r : all) {
        EXPECT_EQ(r.port, all[0].port);
    }
    std::vector<Record> flags = of_kinds(all, {VEXO_CAPTURE_BUS});
    ASSERT_GE(flags.size(), static_cast<size_t>(2 * n));
    for (size_t i = 0; i < flags.size(); i++) {
        ASSERT_EQ(flags[i].bytes.size(), 1u);
        if (i > 0) {
            EXPECT_NE(flags[i].bytes[0], flags[i - 1].bytes[0]) << "a record per change";
        }
    }
    EXPECT_TRUE(of_kinds(all, {VEXO_CAPTURE_DROPPED}).empty());
    EXPECT_EQ(
        vtest::log_with_prefix(TAG, "capture of " + bus.device() + " started: " + path).size(), 1u);
    EXPECT_EQ(vtest::log_with_prefix(TAG, "capture of " + bus.device() + " ended: " + path + ": " +
                                              std::to_string(all.size()) + " records, 0 dropped")
                  .size(),
              1u)
        << vtest::log_dump();
}

// The default port's records say port 0; a hang-up is recorded with its
// reason, and the port's close ends the capture with the file whole.
TEST_F(CaptureTest, DefaultPortHangUpAndCloseEndTheFileWhole) {
    int32_t count = 0;
    cmd_entry *rows = get_default_cmd_table(&count);
    serial_set_cmd_table(rows, count);
    ASSERT_EQ(uart_trx_create(), 0);
    ASSERT_EQ(open_port(), 1);
    std::string path = dir.file("default.pcap");
    ASSERT_EQ(vexo_port_capture_start(vexo_port_default(), path.c_str()), 0);
    Bytes cmd = command(1);
    Bytes reply(14, 0);
    ASSERT_EQ(uart_write_and_recv(cmd.data(), 14, reply.data(), 14, 0, 1000), 1);
    bus.hang_up();
    vexo_stats s;
    s.size = sizeof s;
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(serial_get_stats(&s), VEXO_STATS_OK);
        if (s.hangups > 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(s.hangups, 1u);
    // A capture of the hung-up port is refused with what happened to it
    // (the hang-up is counted a moment before the port reads hung up: until
    // then the refusal is the capture that runs).
    std::string second = dir.file("second.pcap");
    std::string gone_line = "vexo_port_capture_start: " + bus.device() + " hung up";
    for (int i = 0; i < 300; i++) {
        vtest::log_clear();
        ASSERT_EQ(vexo_port_capture_start(vexo_port_default(), second.c_str()), -1);
        if (vtest::log_count(TAG, ANDROID_LOG_ERROR, gone_line) > 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR, gone_line), 1) << vtest::log_dump();
    serial_close();
    uart_trx_destroy();
    EXPECT_EQ(vexo_port_capture_stop(vexo_port_default()), -1) << "the close ended it";

    std::vector<Record> all = read_capture(path);
    ASSERT_FALSE(all.empty());
    for (const Record &r : all) {
        EXPECT_EQ(r.port, 0);
    }
    std::vector<Record> gone = of_kinds(all, {VEXO_CAPTURE_HANGUP});
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_FALSE(gone[0].bytes.empty()) << "the reason";
    EXPECT_EQ(of_kinds(all, {VEXO_CAPTURE_SENT}).size(), 1u);
    EXPECT_EQ(vtest::log_with_prefix(TAG, "capture of " + bus.device() + " ended: ").size(), 1u);
}

// What is refused, and that a refusal touches nothing: the capture that
// runs goes on into its own file.
TEST_F(CaptureTest, RefusalsLeaveTheRunningCaptureAlone) {
    open();
    std::string path = dir.file("first.pcap");
    EXPECT_EQ(vexo_port_capture_stop(port), -1) << "none runs";
    ASSERT_EQ(vexo_port_capture_start(port, path.c_str()), 0);
    struct Case {
        const char *what;
        vexo_port *port;
        const char *path;
        const char *line;
    };
    std::string other = dir.file("second.pcap");
    std::string missing = dir.file("no/such/dir.pcap");
    const Case cases[] = {
        {"a NULL handle", nullptr, other.c_str(), "vexo_port_capture_start: serial port not open"},
        {"no path", port, nullptr, "vexo_port_capture_start: no path"},
        {"a second capture", port, other.c_str(), nullptr},
        {"the file that runs", port, path.c_str(), nullptr},
        {"the default port, closed", vexo_port_default(), other.c_str(),
         "vexo_port_capture_start: serial port not open"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vtest::log_clear();
        EXPECT_EQ(vexo_port_capture_start(c.port, c.path), -1);
        if (c.line != nullptr) {
            EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR, c.line), 1) << vtest::log_dump();
        } else {
            EXPECT_EQ(vtest::log_with_prefix(TAG, "vexo_port_capture_start: a capture of ").size(),
                      1u)
                << vtest::log_dump();
        }
    }
    struct stat st;
    EXPECT_NE(stat(other.c_str(), &st), 0) << "a refused start creates no file";
    Bytes reply;
    ASSERT_EQ(transact(command(9), &reply), 1);
    ASSERT_EQ(vexo_port_capture_stop(port), 0);
    std::vector<Record> sent = of_kinds(read_capture(path), {VEXO_CAPTURE_SENT});
    ASSERT_EQ(sent.size(), 1u) << "the first capture's file, never emptied";
    EXPECT_EQ(sent[0].bytes, command(9));

    // A file that cannot be opened: the system's reason.
    vtest::log_clear();
    EXPECT_EQ(vexo_port_capture_start(port, missing.c_str()), -1);
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR,
                               "vexo_port_capture_start: " + missing + ": " + strerror(ENOENT)),
              1)
        << vtest::log_dump();
    // A closed handle.
    vexo_port_close(port);
    vexo_port *closed = port;
    port = nullptr;
    EXPECT_EQ(vexo_port_capture_start(closed, other.c_str()), -1);
    EXPECT_EQ(vexo_port_capture_stop(closed), -1);
}

// A transmission that stops short: its record as it began, then one with
// the failed flag and the bytes that were written (none here: the
// direction pin, /dev/full, cannot be driven, so nothing is sent).
TEST_F(CaptureTest, ATransmissionThatFailsIsRecordedAsSuch) {
    port = vexo_port_open(bus.device().c_str(), "/dev/full", 0, 115200);
    ASSERT_NE(port, nullptr) << vtest::log_dump();
    std::string path = dir.file("failed.pcap");
    ASSERT_EQ(vexo_port_capture_start(port, path.c_str()), 0);
    Bytes cmd = command(3);
    EXPECT_EQ(vexo_port_write(port, cmd.data(), 14), -1);
    ASSERT_EQ(vexo_port_capture_stop(port), 0);
    std::vector<Record> sent = of_kinds(read_capture(path), {VEXO_CAPTURE_SENT});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].flags, 0);
    EXPECT_EQ(sent[0].bytes, cmd);
    EXPECT_EQ(sent[1].flags, VEXO_CAPTURE_FAILED);
    EXPECT_TRUE(sent[1].bytes.empty());
}

// Started and stopped from a frame handler (the reader thread): refused.
TEST_F(CaptureTest, RefusedOnTheReaderThread) {
    static std::string path;
    static std::atomic<int> start_result{0};
    static std::atomic<int> stop_result{0};
    static std::atomic<bool> called{false};
    path = dir.file("reader.pcap");
    static cmd_entry rows[] = {{0x55, 0xEF, 14, [](uint8_t *, int32_t) -> int32_t {
                                    start_result =
                                        vexo_port_capture_start(vexo_current_port(), path.c_str());
                                    stop_result = vexo_port_capture_stop(vexo_current_port());
                                    called = true;
                                    return 0;
                                }}};
    vexo_port_options o = {};
    o.size = sizeof o;
    o.baud = 115200;
    o.table = rows;
    o.table_rows = 1;
    port = vexo_port_open_options(bus.device().c_str(), &o);
    ASSERT_NE(port, nullptr);
    bus.inject(command(1));
    for (int i = 0; i < 300 && !called; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(called);
    EXPECT_EQ(start_result, -1);
    EXPECT_EQ(stop_result, -1);
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR,
                               "vexo_port_capture_start refused on the read thread"),
              1);
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR,
                               "vexo_port_capture_stop refused on the read thread"),
              1);
}

// A file that takes nothing (a pipe nobody reads, the buffer made small):
// every transaction still gets its reply, the records that do not fit are
// dropped, and once there is room the drop is recorded with its count. The
// counts add up to the number the end's line gives.
TEST_F(CaptureTest, AFileThatFallsBehindDropsRecordsNotTheBus) {
    capture_buffer_bytes = 2048;
    open();
    std::string fifo = dir.file("slow.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    // The pipe made small where the kernel lets it (not under every
    // emulator): the transactions make records for twice the pipe and the
    // buffer, a transaction's being 120 bytes at least.
    (void)fcntl(rd, F_SETPIPE_SZ, 4096);
    int pipe_bytes = fcntl(rd, F_GETPIPE_SZ);
    if (pipe_bytes <= 0) {
        pipe_bytes = 65536;
    }
    ASSERT_EQ(vexo_port_capture_start(port, fifo.c_str()), 0) << vtest::log_dump();
    const int n = 2 * (pipe_bytes + static_cast<int>(capture_buffer_bytes)) / 120;
    for (int i = 0; i < n; i++) {
        Bytes reply;
        ASSERT_EQ(transact(command(static_cast<uint8_t>(i)), &reply), 1) << i;
    }
    // Now the pipe is read, until the capture's end closes it; stop writes
    // out the rest.
    Bytes got;
    std::thread reader([&] {
        uint8_t buf[4096];
        for (;;) {
            ssize_t r = read(rd, buf, sizeof buf);
            if (r > 0) {
                got.insert(got.end(), buf, buf + r);
            } else if (r == 0) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    ASSERT_EQ(vexo_port_capture_stop(port), 0);
    reader.join();
    close(rd);

    std::vector<Record> all;
    std::string why;
    ASSERT_TRUE(parse_capture(got, &all, &why)) << why;
    std::vector<Record> drops = of_kinds(all, {VEXO_CAPTURE_DROPPED});
    ASSERT_FALSE(drops.empty());
    uint64_t dropped = 0;
    for (const Record &d : drops) {
        ASSERT_EQ(d.bytes.size(), 4u);
        EXPECT_GT(be32(d.bytes.data()), 0u);
        dropped += be32(d.bytes.data());
    }
    EXPECT_LT(all.size(), static_cast<size_t>(3 * n)) << "some were dropped";
    std::string ended = "capture of " + bus.device() + " ended: " + fifo + ": " +
                        std::to_string(all.size()) + " records, " + std::to_string(dropped) +
                        " dropped";
    EXPECT_EQ(vtest::log_with_prefix(TAG, ended).size(), 1u) << ended << "\n" << vtest::log_dump();
}

// Starts, stops and closes landing anywhere in a port's traffic (random
// pauses, many rounds, frames and junk coming in while a sender transacts):
// every file is whole, record by record, and nothing is recorded into a
// capture that has ended.
TEST_F(CaptureTest, StartStopAndCloseAnywhereInTheTrafficLeaveWholeFiles) {
    std::mt19937 rng(27);
    auto pause_us = [&rng](int max_us) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(rng() % static_cast<unsigned>(max_us)));
    };
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        open();
        std::atomic<bool> stop{false};
        vexo_port *used = port;
        std::thread traffic([&stop, used, this] {
            int i = 0;
            while (!stop) {
                Bytes reply(14, 0);
                Bytes cmd = command(static_cast<uint8_t>(i++));
                if (vexo_port_transact(used, cmd.data(), 14, reply.data(), 14, 0, 1000) < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                bus.inject({0x00, 0x11});
            }
        });
        std::string path = dir.file("round" + std::to_string(round) + ".pcap");
        pause_us(3000);
        ASSERT_EQ(vexo_port_capture_start(port, path.c_str()), 0) << vtest::log_dump();
        pause_us(8000);
        bool by_close = rng() % 2 == 0;
        if (by_close) {
            // In the middle of the traffic: the sender's next call fails.
            vexo_port_close(port);
            port = nullptr;
            stop = true;
            traffic.join();
        } else {
            ASSERT_EQ(vexo_port_capture_stop(port), 0);
            pause_us(2000);
            stop = true;
            traffic.join();
        }
        Bytes before = file_bytes(path);
        std::vector<Record> records;
        std::string why;
        EXPECT_TRUE(parse_capture(before, &records, &why)) << why;
        pause_us(2000);
        EXPECT_EQ(file_bytes(path), before) << "nothing after its end";
        if (port != nullptr) {
            vexo_port_close(port);
            port = nullptr;
        }
    }
}

// Two ports with traffic, captures started and stopped on each at random
// moments, one right after the other's stop (it takes the capture object
// that stop has just finished) or both at once: every file is whole and
// holds its own port's traffic only, whatever the other port's threads
// were recording as its capture ended.
TEST_F(CaptureTest, CapturesOfTwoPortsHoldTheirOwnTrafficOnly) {
    VirtualBus other_bus;
    ASSERT_TRUE(other_bus.ok());
    other_bus.set_echo(true);
    Station other_station{other_bus};
    other_station.answer_after(1);
    open();
    vexo_port *other = vexo_port_open(other_bus.device().c_str(), nullptr, 0, 115200);
    ASSERT_NE(other, nullptr) << vtest::log_dump();
    const uint8_t marks[2] = {0x0A, 0x0B};
    vexo_port *ports[2] = {port, other};
    std::atomic<bool> stop{false};
    std::vector<std::thread> traffic;
    for (int i = 0; i < 2; i++) {
        traffic.emplace_back([&stop, &marks, &ports, i] {
            Bytes cmd = command(marks[i]);
            while (!stop) {
                Bytes reply(14, 0);
                if (vexo_port_transact(ports[i], cmd.data(), 14, reply.data(), 14, 0, 1000) < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    std::mt19937 rng(41);
    auto pause_us = [&rng](int max_us) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(rng() % static_cast<unsigned>(max_us)));
    };
    // Each file with its port's traffic mark and device.
    struct Captured {
        std::string path;
        uint8_t mark;
        std::string device;
    };
    const std::string devices[2] = {bus.device(), other_bus.device()};
    std::vector<Captured> files;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        int first = static_cast<int>(rng() % 2);
        int second = 1 - first;
        std::string a = dir.file("first" + std::to_string(round) + ".pcap");
        std::string b = dir.file("second" + std::to_string(round) + ".pcap");
        bool together = rng() % 3 == 0;
        ASSERT_EQ(vexo_port_capture_start(ports[first], a.c_str()), 0) << vtest::log_dump();
        if (together) {
            ASSERT_EQ(vexo_port_capture_start(ports[second], b.c_str()), 0);
        }
        pause_us(4000);
        ASSERT_EQ(vexo_port_capture_stop(ports[first]), 0);
        if (!together) {
            ASSERT_EQ(vexo_port_capture_start(ports[second], b.c_str()), 0);
        }
        pause_us(4000);
        ASSERT_EQ(vexo_port_capture_stop(ports[second]), 0);
        files.push_back({a, marks[first], devices[first]});
        files.push_back({b, marks[second], devices[second]});
    }
    stop = true;
    for (std::thread &t : traffic) {
        t.join();
    }
    vexo_port_close(other);
    size_t seen = 0;
    for (const Captured &f : files) {
        SCOPED_TRACE(f.path);
        std::vector<Record> records;
        std::string why;
        ASSERT_TRUE(parse_capture(file_bytes(f.path), &records, &why)) << why;
        for (const Record &r : of_kinds(records, {VEXO_CAPTURE_SENT, VEXO_CAPTURE_COMMAND})) {
            ASSERT_GE(r.bytes.size(), 2u);
            EXPECT_EQ(r.bytes[1], f.mark) << "the other port's traffic";
            seen++;
        }
        for (const Record &r : records) {
            EXPECT_EQ(r.port, records[0].port);
        }
        // The end's line counts this capture's records alone.
        EXPECT_EQ(
            vtest::log_with_prefix(TAG, "capture of " + f.device + " ended: " + f.path + ": " +
                                            std::to_string(records.size()) + " records, 0 dropped")
                .size(),
            1u)
            << vtest::log_dump();
    }
    EXPECT_GT(seen, files.size()) << "traffic while the captures ran";
}

// The scanner's observations, straight from a scan: discarded runs cut at
// each frame and at the end (bytes of a frame still incomplete are not
// reported), kinds by the default table's rules or on_frame_callback's
// heads, and the waiting flag while the reader scans what was waiting at
// the open.
TEST(CaptureScan, FramesAndDiscardedRunsAsTheScannerSeesThem) {
    CaptureDir dir;
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x30);
    Bytes rep = vtest::reply_to(cmd);
    Bytes echo3 = {0x5A, 0x01, 0x02};
    Bytes bb3 = {0xBB, 0x01, 0x02};
    Bytes other = vtest::make_frame(0x55, 0xDF, 0x40);  // neither kind
    auto cat = [](std::vector<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    struct Expect {
        uint8_t kind;
        Bytes bytes;
    };
    struct Case {
        const char *what;
        Bytes stream;
        std::vector<Expect> records;
        uint8_t reader;
    };
    Bytes head_only = {0x55, 0x01};
    const Case cases[] = {
        {"frames back to back",
         cat({cmd, rep}),
         {{VEXO_CAPTURE_COMMAND, cmd}, {VEXO_CAPTURE_REPLY, rep}},
         READER_READY},
        {"junk around frames",
         cat({{0x01}, cmd, {0x02, 0x03}, rep, {0x04}}),
         {{VEXO_CAPTURE_DISCARDED, {0x01}},
          {VEXO_CAPTURE_COMMAND, cmd},
          {VEXO_CAPTURE_DISCARDED, {0x02, 0x03}},
          {VEXO_CAPTURE_REPLY, rep},
          {VEXO_CAPTURE_DISCARDED, {0x04}}},
         READER_READY},
        {"a frame still coming is not discarded",
         cat({{0x09}, head_only}),
         {{VEXO_CAPTURE_DISCARDED, {0x09}}},
         READER_READY},
        {"on_frame_callback's heads",
         cat({echo3, bb3}),
         {{VEXO_CAPTURE_COMMAND, echo3}, {VEXO_CAPTURE_REPLY, bb3}},
         READER_READY},
        {"a frame of neither kind", other, {{VEXO_CAPTURE_FRAME, other}}, READER_READY},
        {"waiting at the open",
         cat({{0x07}, cmd}),
         {{VEXO_CAPTURE_DISCARDED, {0x07}}, {VEXO_CAPTURE_COMMAND, cmd}},
         READER_STARTING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmd_entry rows[] = {
            {0x5A, 0x02, 3, on_frame_callback}, {0xBB, 0x02, 3, on_frame_callback},
            {0x55, 0xEF, 14, nullptr},          {0xAA, 0xEF, 14, nullptr},
            {0x55, 0xDF, 14, nullptr},
        };
        bus_port *p = new bus_port();
        p->core.cmd_table = {rows, 5};
        p->core.reader.store(c.reader);
        std::string path = dir.file("scan.pcap");
        bus_registry_lock();
        int32_t started = capture_start_locked(p, path.c_str(), "test");
        bus_registry_unlock();
        ASSERT_EQ(started, 0);
        Bytes buf = c.stream;
        pthread_mutex_lock(&p->core.table_lock);
        serial_scan_frames(&p->core.cmd_table, buf.data(), static_cast<int32_t>(buf.size()),
                           nullptr, &p->core);
        pthread_mutex_unlock(&p->core.table_lock);
        capture_finish(capture_take(p));
        std::vector<Record> got = read_capture(path);
        ASSERT_EQ(got.size(), c.records.size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].kind, c.records[i].kind);
            EXPECT_EQ(got[i].bytes, c.records[i].bytes);
            EXPECT_EQ(got[i].flags, c.reader == READER_STARTING ? VEXO_CAPTURE_WAITING : 0);
            bool frame = got[i].kind != VEXO_CAPTURE_DISCARDED;
            if (frame) {
                int32_t m = serial_match_frame(rows, 5, got[i].bytes.data(),
                                               static_cast<int32_t>(got[i].bytes.size()));
                EXPECT_EQ(got[i].row, m);
            } else {
                EXPECT_EQ(got[i].row, VEXO_CAPTURE_NO_ROW);
            }
        }
        p->core.reader.store(READER_STOPPED);
        delete p;
    }
}

}  // namespace
