// Hex rendering, hex log lines and CRC-32C.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/virtual_bus.h"
#include "vexo_serial.h"

namespace {

using vtest::Bytes;

TEST(Hex, RendersUpperCaseAndWritesExactly2N) {
    struct Case {
        Bytes in;
        const char *out;
    } cases[] = {
        {{0x00, 0x7F, 0x80, 0xFF}, "007F80FF"},
        {{0xAB, 0xCD, 0xEF, 0x01}, "ABCDEF01"},
        {{0x0A}, "0A"},
    };
    for (const Case &c : cases) {
        char out[16];
        memset(out, '#', sizeof out);
        charArrayToHexString(out, c.in.data(), static_cast<int32_t>(c.in.size()));
        size_t n = 2 * c.in.size();
        EXPECT_EQ(std::string(out, n), c.out);
        EXPECT_EQ(out[n], '#') << "no terminator, nothing past 2n";
    }
}

TEST(Hex, CountZeroOrNegativeWritesNothing) {
    const uint8_t in[] = {0x12};
    for (int32_t n : {0, -1, INT32_MIN}) {
        char out[4] = {'#', '#', '#', '#'};
        charArrayToHexString(out, in, n);
        EXPECT_EQ(std::string(out, 4), "####") << n;
    }
}

TEST(HexLog, OneInfoLinePrefixThenHex) {
    vtest::log_clear();
    Bytes frame = vtest::make_frame(0xAA, 0xEF);
    logOutHexString("BUS_RECV: ", frame.data(), 14);
    std::vector<vtest::LogLine> lines = vtest::log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "vexo_serial");
    EXPECT_EQ(lines[0].priority, ANDROID_LOG_INFO);
    EXPECT_EQ(lines[0].text, "BUS_RECV: AA101112131415161718191A1BEF");
}

TEST(HexLog, CountZeroOrNegativeLogsThePrefixAlone) {
    const uint8_t in[] = {0x12};
    for (int32_t n : {0, -1, INT32_MIN}) {
        vtest::log_clear();
        logOutHexString("P: ", in, n);
        std::vector<vtest::LogLine> lines = vtest::log_lines();
        ASSERT_EQ(lines.size(), 1u) << n << ": one line\n" << vtest::log_dump();
        EXPECT_EQ(lines[0].tag, "vexo_serial");
        EXPECT_EQ(lines[0].priority, ANDROID_LOG_INFO);
        EXPECT_EQ(lines[0].text, "P: ") << n;
    }
}

// A line is put together on the stack up to liblog's own buffer and on the
// heap beyond it: around that edge (odd and even prefix lengths) each line
// is the prefix and every byte's hex, cut only where liblog cuts a long
// line itself; a null prefix reads as the format printed it.
TEST(HexLog, LinesAroundTheStackBufferKeepPrefixAndHex) {
    struct Case {
        const char *prefix;
        int32_t n;
    } cases[] = {{"BUS_RECV: ", 505}, {"BUS_RECV: ", 506}, {"BUS_RECV: ", 507}, {"P: ", 509},
                 {"P: ", 510},        {"P: ", 511},        {"P: ", 2048},       {nullptr, 1}};
    std::vector<uint8_t> bytes(2048);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    for (const Case &c : cases) {
        std::string want = c.prefix != nullptr ? c.prefix : "(null)";
        std::vector<char> hex(2 * static_cast<size_t>(c.n));
        charArrayToHexString(hex.data(), bytes.data(), c.n);
        want.append(hex.data(), hex.size());
        SCOPED_TRACE(want.size());
        vtest::log_clear();
        logOutHexString(c.prefix, bytes.data(), c.n);
        std::vector<vtest::LogLine> lines = vtest::log_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, ANDROID_LOG_INFO);
        if (want.size() < 1024) {
            EXPECT_EQ(lines[0].text, want);
        } else {
            ASSERT_GE(lines[0].text.size(), 1000u);
            EXPECT_EQ(want.compare(0, lines[0].text.size(), lines[0].text), 0);
        }
    }
}

const uint8_t CHECK_INPUT[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(Crc32c, KnownValues) {
    EXPECT_EQ(do_crc32(CHECK_INPUT, 9), 0xE3069283u);
    EXPECT_EQ(do_crc32(nullptr, 0), 0x00000000u);
    const uint8_t zeros[32] = {0};
    EXPECT_EQ(do_crc32(zeros, 32), 0x8A9136AAu);  // RFC 3720 B.4
    uint8_t ones[32];
    memset(ones, 0xFF, sizeof ones);
    EXPECT_EQ(do_crc32(ones, 32), 0x62A8AB43u);  // RFC 3720 B.4
}

TEST(Crc32c, EmptyPieces) {
    EXPECT_EQ(update_crc32(0x12345678u, nullptr, 0), 0x12345678u);
    EXPECT_EQ(final_crc32(0x12345678u, nullptr, 0), 0x12345678u ^ 0xFFFFFFFFu);
    EXPECT_EQ(final_crc32(0xFFFFFFFFu, nullptr, 0), 0x00000000u);
}

TEST(Crc32c, PiecewiseEqualsOneCall) {
    // Every split of the check input into two pieces, the last possibly empty.
    for (uint32_t cut = 0; cut <= 9; cut++) {
        uint32_t reg = update_crc32(0xFFFFFFFFu, CHECK_INPUT, cut);
        EXPECT_EQ(final_crc32(reg, CHECK_INPUT + cut, 9 - cut), 0xE3069283u) << "cut " << cut;
    }
    // Byte by byte.
    uint32_t reg = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < 8; i++) {
        reg = update_crc32(reg, CHECK_INPUT + i, 1);
    }
    EXPECT_EQ(final_crc32(reg, CHECK_INPUT + 8, 1), 0xE3069283u);
}

TEST(Version, TheLibraryAndTheHeaderAgree) {
    EXPECT_STREQ(vexo_serial_version(), VEXO_SERIAL_VERSION);
    std::string parts = std::to_string(VEXO_SERIAL_VERSION_MAJOR) + "." +
                        std::to_string(VEXO_SERIAL_VERSION_MINOR) + "." +
                        std::to_string(VEXO_SERIAL_VERSION_PATCH);
    EXPECT_EQ(parts, VEXO_SERIAL_VERSION);
}

// The library's own minimum priority drops the lines below it, frames
// included, and keeps the rest; 0 brings every line back.
TEST(LogPriority, LinesBelowTheMinimumAreDropped) {
    const uint8_t frame[2] = {0x55, 0xEF};
    struct Case {
        int32_t minimum;
        int infos;   // the frame line
        int errors;  // a close without an open
    } cases[] = {{ANDROID_LOG_WARN, 0, 1}, {ANDROID_LOG_FATAL, 0, 0}, {0, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.minimum);
        vexo_set_log_priority(c.minimum);
        vtest::log_clear();
        logOutHexString("BUS_RECV: ", frame, 2);
        serial_close();
        EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_INFO, "BUS_RECV: 55EF"), c.infos);
        EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR,
                                   "serial thread: pthread_join failed"),
                  c.errors);
    }
    vexo_set_log_priority(0);
}

}  // namespace
