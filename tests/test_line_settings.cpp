// The line's character format (data bits, parity, stop bits) of
// vexo_port_open_options: what the open asks of the tty, what it reads
// back and refuses, the input flags that keep bytes with a parity error
// from the command table, an older caller's smaller struct, and what a
// second opener of the device must agree on. On a pty, which keeps only
// the stop bits (always 8 data bits without parity), and through a
// wrapped tcsetattr that records what the open asks of the device and can
// play a driver that keeps 8N1 whatever it is asked.
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "support/descriptors.h"
#include "support/serial_fixture.h"
#include "vexo_serial.h"

namespace {

// What the wrapper records and plays, for the device (st_rdev) of the
// test's bus; other ttys pass through untouched. Under g_lock.
std::mutex g_lock;
dev_t g_device = 0;
bool g_keep_8n1 = false;
std::vector<struct termios> g_asked;

const tcflag_t FORMAT_BITS = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

}  // namespace

extern "C" int __real_tcsetattr(int fd, int action, const struct termios *t);
extern "C" int __wrap_tcsetattr(int fd, int action, const struct termios *t) {
    struct stat st;
    bool tty = t != nullptr && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    std::lock_guard<std::mutex> lock(g_lock);
    if (!tty || g_device == 0 || st.st_rdev != g_device) {
        return __real_tcsetattr(fd, action, t);
    }
    g_asked.push_back(*t);
    if (!g_keep_8n1) {
        return __real_tcsetattr(fd, action, t);
    }
    // A driver without the other formats: it runs 8N1 and still reports
    // success.
    struct termios kept = *t;
    kept.c_cflag &= ~FORMAT_BITS;
    kept.c_cflag |= CS8;
    return __real_tcsetattr(fd, action, &kept);
}

namespace {

using vtest::Bytes;
using vtest::SerialTest;

const char *const BUS = "vexo_serial";
const char *const CORE = "serial_core";

struct Format {
    int32_t data_bits;
    int32_t parity;
    int32_t stop_bits;
};

const char PARITY_LETTERS[] = "NEOMS";

std::string name_of(const Format &f) {
    return std::to_string(f.data_bits) + PARITY_LETTERS[f.parity] + std::to_string(f.stop_bits);
}

// Every format the library takes: 5 to 8 data bits, each parity, 1 or 2
// stop bits.
std::vector<Format> every_format() {
    std::vector<Format> all;
    for (int32_t bits = 5; bits <= 8; bits++) {
        for (int32_t parity = VEXO_PARITY_NONE; parity <= VEXO_PARITY_SPACE; parity++) {
            for (int32_t stop = 1; stop <= 2; stop++) {
                all.push_back({bits, parity, stop});
            }
        }
    }
    return all;
}

// The termios c_cflag bits of a format, as termios(3) defines them: CSn,
// PARENB for any parity, PARODD for odd, CMSPAR for stick parity (mark:
// with PARODD, space: without), CSTOPB for two stop bits.
tcflag_t format_bits(const Format &f) {
    const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    const tcflag_t parities[] = {0, PARENB, PARENB | PARODD, PARENB | CMSPAR | PARODD,
                                 PARENB | CMSPAR};
    return sizes[f.data_bits - 5] | parities[f.parity] | (f.stop_bits == 2 ? CSTOPB : 0);
}

// The termios an open asked for, field by field (c_cc and the speeds
// included).
void expect_same_termios(const struct termios &got, const struct termios &want) {
    EXPECT_EQ(got.c_iflag, want.c_iflag);
    EXPECT_EQ(got.c_oflag, want.c_oflag);
    EXPECT_EQ(got.c_cflag, want.c_cflag);
    EXPECT_EQ(got.c_lflag, want.c_lflag);
    EXPECT_EQ(got.c_line, want.c_line);
    EXPECT_EQ(memcmp(got.c_cc, want.c_cc, sizeof want.c_cc), 0);
    EXPECT_EQ(cfgetispeed(&got), cfgetispeed(&want));
    EXPECT_EQ(cfgetospeed(&got), cfgetospeed(&want));
}

// The helpers are public: the cases' tables call them through the fixture.
class LineTest : public SerialTest {
public:
    void SetUp() override {
        SerialTest::SetUp();
        struct stat st;
        ASSERT_EQ(stat(bus.device().c_str(), &st), 0);
        std::lock_guard<std::mutex> lock(g_lock);
        g_device = st.st_rdev;
        g_keep_8n1 = false;
        g_asked.clear();
    }
    void TearDown() override {
        for (vexo_port *p : ports_) {
            vexo_port_close(p);
        }
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_device = 0;
            g_keep_8n1 = false;
            g_asked.clear();
        }
        SerialTest::TearDown();
    }

    vexo_port_options options(const Format &f, int32_t baud = 115200) const {
        vexo_port_options o;
        memset(&o, 0, sizeof o);
        o.size = sizeof o;
        o.baud = baud;
        o.data_bits = f.data_bits;
        o.parity = f.parity;
        o.stop_bits = f.stop_bits;
        return o;
    }
    // An open of the bus's device in format f, closed after the test.
    vexo_port *open_format(const Format &f, int32_t baud = 115200) {
        vexo_port_options o = options(f, baud);
        return kept(vexo_port_open_options(bus.device().c_str(), &o));
    }
    vexo_port *kept(vexo_port *port) {
        if (port != nullptr) {
            ports_.push_back(port);
        }
        return port;
    }
    void close_all() {
        for (vexo_port *p : ports_) {
            vexo_port_close(p);
        }
        ports_.clear();
    }
    // The line as the tty runs it now.
    struct termios line() const {
        struct termios t;
        memset(&t, 0, sizeof t);
        EXPECT_EQ(tcgetattr(bus.slave_fd(), &t), 0);
        return t;
    }
    static std::vector<struct termios> asked() {
        std::lock_guard<std::mutex> lock(g_lock);
        return g_asked;
    }
    static void clear_asked() {
        std::lock_guard<std::mutex> lock(g_lock);
        g_asked.clear();
    }
    static void keep_8n1(bool on) {
        std::lock_guard<std::mutex> lock(g_lock);
        g_keep_8n1 = on;
    }
    std::string not_taken(const Format &f, const std::string &runs) const {
        return bus.device() + ": line " + name_of(f) + " not taken: the port runs " + runs;
    }
    const std::string &device() const { return bus.device(); }
    int32_t open_default() { return open_port(); }

private:
    std::vector<vexo_port *> ports_;
};

// Every format is asked of the tty as termios(3) spells it, with the
// input flags that drop a byte with a parity or framing error (INPCK and
// IGNPAR) exactly when there is parity. A pty runs 8 data bits without
// parity whatever it is asked, and keeps the stop bits: 8N1 and 8N2 open
// and read back as asked; every other format is refused, naming what the
// port runs instead, and no reader starts.
TEST_F(LineTest, EveryFormatIsAskedAsSetAndOnAPtyRefusedUnlessTheStopBitsAreAllItChanges) {
    for (const Format &f : every_format()) {
        SCOPED_TRACE(name_of(f));
        vtest::log_clear();
        clear_asked();
        vexo_port *port = open_format(f);
        std::vector<struct termios> calls = asked();
        ASSERT_EQ(calls.size(), 1u) << "one tcsetattr of the device an open";
        EXPECT_EQ(calls[0].c_cflag & FORMAT_BITS, format_bits(f));
        tcflag_t drop_errors = f.parity != VEXO_PARITY_NONE ? INPCK | IGNPAR : 0;
        EXPECT_EQ(calls[0].c_iflag & (INPCK | IGNPAR), drop_errors);
        struct termios now = line();
        EXPECT_EQ(now.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8)) << "a pty's own";
        EXPECT_EQ((now.c_cflag & CSTOPB) != 0, f.stop_bits == 2) << "kept by a pty";
        bool pty_runs_it = f.data_bits == 8 && f.parity == VEXO_PARITY_NONE;
        if (pty_runs_it) {
            ASSERT_NE(port, nullptr) << vtest::log_dump();
            EXPECT_EQ(now.c_iflag & (INPCK | IGNPAR), 0u);
            EXPECT_EQ(vtest::log_with_prefix(CORE, bus.device() + ": line ").size(), 0u);
            close_all();
            continue;
        }
        EXPECT_EQ(port, nullptr);
        std::string runs = f.stop_bits == 2 ? "8N2" : "8N1";
        EXPECT_EQ(vtest::log_count(CORE, ANDROID_LOG_ERROR, not_taken(f, runs)), 1)
            << vtest::log_dump();
        EXPECT_EQ(vtest::log_count(CORE, 0, "create read data thread success"), 0);
    }
}

// The same refused format asked again changes nothing the pty keeps,
// which glibc's tcsetattr reports as a failure (EINVAL) where the first
// ask succeeded: refused naming the format either way.
TEST_F(LineTest, AFormatRefusedTwiceInARowIsNamedBothTimes) {
    for (const Format &f : {Format{8, VEXO_PARITY_EVEN, 1}, Format{7, VEXO_PARITY_NONE, 2}}) {
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(name_of(f) + " round " + std::to_string(round));
            vtest::log_clear();
            EXPECT_EQ(open_format(f), nullptr);
            std::string runs = f.stop_bits == 2 ? "8N2" : "8N1";
            EXPECT_EQ(vtest::log_count(CORE, ANDROID_LOG_ERROR, not_taken(f, runs)), 1)
                << vtest::log_dump();
        }
    }
}

// A driver that keeps 8N1 whatever it is asked (and reports success): the
// stop bits, the parity and the data bits it did not take are each
// refused with what it runs; the descriptors are closed again, the device
// is let go of, and it opens at once at 8N1.
TEST_F(LineTest, AFormatTheDriverDoesNotTakeIsRefusedWithWhatItRuns) {
    keep_8n1(true);
    const Format refused[] = {
        {8, VEXO_PARITY_NONE, 2},  {8, VEXO_PARITY_EVEN, 1},  {7, VEXO_PARITY_NONE, 1},
        {7, VEXO_PARITY_ODD, 2},   {5, VEXO_PARITY_SPACE, 1}, {6, VEXO_PARITY_MARK, 2},
        {8, VEXO_PARITY_SPACE, 2},
    };
    std::set<int> before = vtest::open_descriptors();
    for (const Format &f : refused) {
        SCOPED_TRACE(name_of(f));
        vtest::log_clear();
        EXPECT_EQ(open_format(f), nullptr);
        EXPECT_EQ(vtest::log_count(CORE, ANDROID_LOG_ERROR, not_taken(f, "8N1")), 1)
            << vtest::log_dump();
        EXPECT_EQ(vtest::open_descriptors(), before) << "the device is closed again";
    }
    // Let go of: another port of this process opens the device at once.
    vexo_port *port = open_format({8, VEXO_PARITY_NONE, 1});
    ASSERT_NE(port, nullptr) << vtest::log_dump();
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x31);
    EXPECT_EQ(vexo_port_write(port, cmd.data(), 14), 14);
    ASSERT_TRUE(bus.wait_heard(14));
}

// 8N1 is the open of before there was a choice, byte for byte: whether
// asked by serial_open, vexo_port_open, or options with the fields 0 or
// naming 8N1, the tty is asked exactly cfmakeraw of what it ran, at the
// rate; no line is logged beyond the open's usual ones, and every one of
// them opens.
TEST_F(LineTest, EightNOneIsTodaysRawLineByteForByte) {
    struct Case {
        const char *how;
        vexo_port *(*open)(LineTest *t);
    } cases[] = {
        {"serial_open",
         [](LineTest *t) -> vexo_port * {
             return t->open_default() == 1 ? vexo_port_default() : nullptr;
         }},
        {"vexo_port_open",
         [](LineTest *t) {
             return t->kept(vexo_port_open(t->device().c_str(), nullptr, 0, 115200));
         }},
        {"options of 0s",
         [](LineTest *t) {
             return t->open_format({0, 0, 0});
         }},
        {"options naming 8N1",
         [](LineTest *t) {
             return t->open_format({8, VEXO_PARITY_NONE, 1});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        struct termios want = line();
        cfmakeraw(&want);
        cfsetispeed(&want, B115200);
        cfsetospeed(&want, B115200);
        vtest::log_clear();
        clear_asked();
        vexo_port *port = c.open(this);
        ASSERT_NE(port, nullptr) << vtest::log_dump();
        std::vector<struct termios> calls = asked();
        ASSERT_EQ(calls.size(), 1u);
        expect_same_termios(calls[0], want);
        std::vector<std::string> texts;
        for (const vtest::LogLine &l : vtest::log_lines()) {
            texts.push_back(l.text.compare(0, 10, "open() fd ") == 0 ? "open() fd" : l.text);
        }
        std::vector<std::string> usual = {"Opening serial port " + bus.device(), "open() fd",
                                          "Configuring serial port",
                                          "create read data thread success"};
        EXPECT_EQ(texts, usual) << vtest::log_dump();
        if (port == vexo_port_default()) {
            serial_close();
        }
        close_all();
    }
}

// Every open sets the whole format: one after an 8N2 open and a refused
// 8E2 (which left two stop bits and parity checking on the tty) runs 8N1
// with the input flags of a line that never had parity.
TEST_F(LineTest, AnOpenInheritsNothingOfTheFormatAnEarlierOpenLeft) {
    ASSERT_NE(open_format({8, VEXO_PARITY_NONE, 2}), nullptr) << vtest::log_dump();
    close_all();
    EXPECT_EQ(open_format({8, VEXO_PARITY_EVEN, 2}), nullptr);
    struct termios left = line();
    ASSERT_NE(left.c_cflag & CSTOPB, 0u) << "the refused open left two stop bits";
    ASSERT_EQ(left.c_iflag & (INPCK | IGNPAR), static_cast<tcflag_t>(INPCK | IGNPAR))
        << "and parity checking";
    struct termios fresh = left;
    fresh.c_cflag &= ~CSTOPB;
    fresh.c_iflag &= ~(INPCK | IGNPAR);
    cfmakeraw(&fresh);
    cfsetispeed(&fresh, B115200);
    cfsetospeed(&fresh, B115200);
    for (int via_options = 0; via_options <= 1; via_options++) {
        SCOPED_TRACE(via_options != 0 ? "options" : "serial_open");
        clear_asked();
        if (via_options != 0) {
            ASSERT_NE(open_format({0, 0, 0}), nullptr) << vtest::log_dump();
        } else {
            ASSERT_EQ(open_port(), 1) << vtest::log_dump();
        }
        std::vector<struct termios> calls = asked();
        ASSERT_EQ(calls.size(), 1u);
        expect_same_termios(calls[0], fresh);
        struct termios now = line();
        EXPECT_EQ(now.c_cflag & CSTOPB, 0u);
        EXPECT_EQ(now.c_iflag & (INPCK | IGNPAR), 0u);
        serial_close();
        close_all();
        // The next round starts from what the refused open left.
        EXPECT_EQ(open_format({8, VEXO_PARITY_EVEN, 2}), nullptr);
    }
}

// A field out of its range is refused at open with one line naming the
// field and its value, before the device is touched.
TEST_F(LineTest, AFormatFieldOutOfItsRangeIsRefusedNamingIt) {
    struct Case {
        Format f;
        const char *line;
    } cases[] = {
        {{4, 0, 0}, "vexo_port_open_options: data_bits 4: not 5 to 8"},
        {{9, 0, 0}, "vexo_port_open_options: data_bits 9: not 5 to 8"},
        {{-8, 0, 0}, "vexo_port_open_options: data_bits -8: not 5 to 8"},
        {{0, 5, 0}, "vexo_port_open_options: parity 5: not a VEXO_PARITY_ value"},
        {{0, -1, 0}, "vexo_port_open_options: parity -1: not a VEXO_PARITY_ value"},
        {{0, 0, 3}, "vexo_port_open_options: stop_bits 3: not 1 or 2"},
        {{8, 0, -1}, "vexo_port_open_options: stop_bits -1: not 1 or 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        vtest::log_clear();
        clear_asked();
        EXPECT_EQ(open_format(c.f), nullptr);
        std::vector<vtest::LogLine> lines = vtest::log_lines();
        ASSERT_EQ(lines.size(), 1u) << vtest::log_dump();
        EXPECT_EQ(lines[0].tag, BUS);
        EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_TRUE(asked().empty()) << "the device was not configured";
    }
}

// The struct as callers built it before the format was added: up to
// table_rows, with its tail padding.
struct OptionsBeforeFormat {
    uint32_t size;
    int32_t baud;
    int32_t direction;
    const char *pin;
    int32_t line;
    int32_t level;
    int32_t delay_before_us;
    int32_t delay_after_us;
    cmd_entry *table;
    int32_t table_rows;
};
static_assert(offsetof(OptionsBeforeFormat, table_rows) == offsetof(vexo_port_options, table_rows),
              "the older struct is the newer one's beginning");

#define FIELD_END(field) (offsetof(vexo_port_options, field) + sizeof(vexo_port_options::field))

// An older caller's struct reads as 8N1: where its tail padding lies under
// data_bits (8-byte pointers) whatever bytes that padding holds. A newer
// one's size that cuts a format field reads that field and those after it
// as 0.
TEST_F(LineTest, AnOlderCallersSizeReadsTheFormatAs8N1) {
    struct Case {
        const char *what;
        size_t size;
        // nullptr: opens, with two stop bits or not; else refused so.
        const char *refused_as;
        Format asked;  // in the caller's bytes (the older one's padding)
        bool two_stop_bits;
    } cases[] = {
        {"the older struct, its padding 0xA5",
         sizeof(OptionsBeforeFormat),
         nullptr,
         {static_cast<int32_t>(0xA5A5A5A5), 0, 0},
         false},
        {"the older struct, data_bits 7 in its padding",
         sizeof(OptionsBeforeFormat),
         nullptr,
         {7, VEXO_PARITY_EVEN, 2},
         false},
        {"up to parity", FIELD_END(parity), "7E1", {7, VEXO_PARITY_EVEN, 2}, false},
        {"stop_bits cut short", FIELD_END(stop_bits) - 1, nullptr, {8, VEXO_PARITY_NONE, 2}, false},
        {"the whole struct", sizeof(vexo_port_options), nullptr, {8, VEXO_PARITY_NONE, 2}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.size, sizeof(vexo_port_options));
        vexo_port_options full = options(c.asked);
        // The caller's bytes, in a block of exactly its size.
        std::vector<unsigned char> bytes(c.size);
        memcpy(bytes.data(), &full, c.size);
        uint32_t n = static_cast<uint32_t>(c.size);
        memcpy(bytes.data(), &n, sizeof n);
        vtest::log_clear();
        vexo_port *port = kept(vexo_port_open_options(
            bus.device().c_str(), reinterpret_cast<const vexo_port_options *>(bytes.data())));
        if (c.refused_as != nullptr) {
            EXPECT_EQ(port, nullptr);
            EXPECT_EQ(vtest::log_count(CORE, ANDROID_LOG_ERROR,
                                       bus.device() + ": line " + c.refused_as +
                                           " not taken: the port runs 8N1"),
                      1)
                << vtest::log_dump();
            continue;
        }
        ASSERT_NE(port, nullptr) << vtest::log_dump();
        EXPECT_EQ((line().c_cflag & CSTOPB) != 0, c.two_stop_bits);
        close_all();
    }
}

#undef FIELD_END

void no_host(void * /*ctx*/) {}

// A second opener of an open device needs its format too (0s and the
// fields naming 8N1 are one format); the refusal names both formats where
// either is not 8N1, and reads as it always did where both are. A Java
// module naming no pin joins a port native code opened with options,
// whatever its format: Java cannot ask for one.
TEST_F(LineTest, ASecondOpenerMustAgreeOnTheFormat) {
    vexo_port *first = open_format({8, VEXO_PARITY_NONE, 2});
    ASSERT_NE(first, nullptr) << vtest::log_dump();
    const std::string dev = bus.device();
    const std::string refusal = dev +
                                " is open already with baud 115200, line 8N2 and pin \"\" (level "
                                "0), not baud 115200, line 8N1 and pin \"\" (level 0)";
    struct Refused {
        const char *how;
        vexo_port *(*open)(LineTest *t);
    } refused[] = {
        {"vexo_port_open",
         [](LineTest *t) {
             return t->kept(vexo_port_open(t->device().c_str(), nullptr, 0, 115200));
         }},
        {"options of 0s",
         [](LineTest *t) {
             return t->open_format({0, 0, 0});
         }},
        {"options naming 8N1",
         [](LineTest *t) {
             return t->open_format({8, VEXO_PARITY_NONE, 1});
         }},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.how);
        vtest::log_clear();
        EXPECT_EQ(r.open(this), nullptr);
        EXPECT_EQ(vtest::log_count(BUS, ANDROID_LOG_ERROR, refusal), 1) << vtest::log_dump();
    }
    // Another rate and format: both named.
    vtest::log_clear();
    EXPECT_EQ(open_format({7, VEXO_PARITY_EVEN, 1}, 9600), nullptr);
    EXPECT_EQ(vtest::log_count(BUS, ANDROID_LOG_ERROR,
                               dev + " is open already with baud 115200, line 8N2 and pin \"\" "
                                     "(level 0), not baud 9600, line 7E1 and pin \"\" (level 0)"),
              1)
        << vtest::log_dump();
    EXPECT_EQ(serial_open(dev.c_str(), nullptr, 0, 115200), 0) << "the default port is refused";

    for (const Format &same : {Format{8, VEXO_PARITY_NONE, 2}, Format{0, 0, 2}}) {
        vexo_port *joined = open_format(same);
        EXPECT_EQ(vexo_port_same(joined, first), 1) << name_of(same) << vtest::log_dump();
    }
    bus_module_host host = {no_host, no_host, nullptr};
    port_direction no_pin = direction_of_pin(nullptr, 0);
    port_handle module = bus_module_open(dev.c_str(), &no_pin, 115200, &host, nullptr, nullptr);
    EXPECT_NE(module, 0u) << "a Java module joins" << vtest::log_dump();
    bus_module_close(module, &host);
    close_all();

    // Both 8N1: the line as it always read, and 0s join a port opened
    // naming 8N1.
    ASSERT_NE(open_format({8, VEXO_PARITY_NONE, 1}), nullptr) << vtest::log_dump();
    EXPECT_NE(open_format({0, 0, 0}), nullptr) << vtest::log_dump();
    vtest::log_clear();
    EXPECT_EQ(kept(vexo_port_open(dev.c_str(), nullptr, 0, 9600)), nullptr);
    EXPECT_EQ(vtest::log_count(BUS, ANDROID_LOG_ERROR,
                               dev + " is open already with baud 115200 and pin \"\" (level 0), "
                                     "not baud 9600 and pin \"\" (level 0)"),
              1)
        << vtest::log_dump();
}

}  // namespace
