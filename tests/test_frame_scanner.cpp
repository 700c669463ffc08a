// The frame scanner, fed in chunks the way the reader thread feeds it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "serial_core/serial_internal.h"
#include "support/virtual_bus.h"

namespace {

using vtest::Bytes;

struct Dispatch {
    // The letter or digit given to record<>, which tells the rows of a table apart.
    char row;
    Bytes frame;
};

// Handlers are plain function pointers with no context argument, so they can report only through a
// global.
std::vector<Dispatch> g_dispatched;

// Each ROW value makes a separate function with the handler's signature, which is how a row's
// label reaches the record. The bytes are copied because the scanner's buffer is reused for later
// input.
template <char ROW>
int32_t record(uint8_t *frame, int32_t len) {
    g_dispatched.push_back({ROW, Bytes(frame, frame + len)});
    return 0;
}

// Feeds chunks through a reader-sized buffer as the reader thread does and
// records what is pending after each scan.
class ScanDriver {
public:
    // table_ points into rows_, which the driver owns, so a copied driver would still scan the
    // first one's rows. The record is cleared here, so only the newest driver's results can be
    // read.
    explicit ScanDriver(std::vector<cmd_entry> rows) : rows_(std::move(rows)) {
        g_dispatched.clear();
        table_.entries = rows_.empty() ? nullptr : rows_.data();
        table_.count = static_cast<int32_t>(rows_.size());
    }
    // Like the reader, a read takes at most the free space; a chunk larger
    // than that arrives over several reads, each followed by a scan.
    int32_t feed(const Bytes &chunk) {
        size_t done = 0;
        // The body runs at least once, so an empty chunk still causes a scan.
        do {
            // If a scan ever left the buffer full with input remaining, nothing more could be
            // copied and the outer loop would not end. The scanner must therefore always leave
            // some room.
            while (done < chunk.size() && pending_ < RX_BUF_SIZE) {
                buf_[pending_++] = chunk[done++];
            }
            // The scan returns how many bytes it kept, moved to the start of the buffer, so the
            // next chunk is appended right after them.
            pending_ = serial_scan_frames(&table_, buf_, pending_);
        } while (done < chunk.size());
        return pending_;
    }
    Bytes pending() const { return Bytes(buf_, buf_ + pending_); }

private:
    std::vector<cmd_entry> rows_;
    cmd_table_t table_{};
    uint8_t buf_[RX_BUF_SIZE]{};
    int32_t pending_ = 0;
};

// Same heads, tails, lengths and order as the library's default table. The labels count from 1
// while the matcher's result counts from 0, so label '4' is index 3.
std::vector<cmd_entry> default_rows() {
    return {
        {0xAA, 0xDF, 14, record<'1'>},
        {0xAB, 0xDF, 14, record<'2'>},
        {0x55, 0xEF, 14, record<'3'>},
        {0xAA, 0xEF, 14, record<'4'>},
    };
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The end is exclusive: slices 0 to 8 and 8 to 14 together make the whole 14-byte frame.
Bytes slice(const Bytes &b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// Gives the order as well as the rows hit: "32" means row 3's handler ran first, then row 2's.
std::string rows_of(const std::vector<Dispatch> &d) {
    std::string s;
    for (const Dispatch &x : d) {
        s += x.row;
    }
    return s;
}

struct ScanCase {
    const char *name;
    std::vector<cmd_entry> rows;
    std::vector<Bytes> chunks;
    std::vector<int32_t> pending_after;  // one per chunk
    std::string dispatched_rows;         // rows hit, in order
};

const Bytes CMD_DF = vtest::make_frame(0xAA, 0xDF, 0x20);
const Bytes REPLY_EF = vtest::make_frame(0xAA, 0xEF, 0x30);
const Bytes CMD_55 = vtest::make_frame(0x55, 0xEF, 0x40);
const Bytes REPLY_AB = vtest::make_frame(0xAB, 0xDF, 0x50);

std::vector<ScanCase> scan_cases() {
    Bytes aa_neither = vtest::make_frame(0xAA, 0x00, 0x60);
    Bytes ten_ok = {0x77, 1, 2, 3, 4, 5, 6, 7, 8, 0xA0};
    Bytes ten_bad = {0x77, 1, 2, 3, 4, 5, 6, 7, 8, 0x00};
    // Two rows share the head 77 but end at different places, byte 9 for S and byte 13 for L. The
    // scanner may have to rule out the shorter row and go on waiting for the longer.
    std::vector<cmd_entry> ten_and_fourteen = {
        {0x77, 0xA0, 10, record<'S'>},
        {0x77, 0xB0, 14, record<'L'>},
    };
    // Byte 9 is 00, which rules out S, and byte 13 is B0, which satisfies L.
    Bytes fourteen = cat({ten_bad, {9, 10, 11, 0xB0}});
    // In the stray head case, 00 is dropped and 55 01 02 is held, so 3 bytes are pending. The next
    // 16 bytes put REPLY_AB at index 5, and the stray head's tail position, index 13, falls on
    // that frame's byte 8. This is not EF, so only the head is dropped, and the scan goes on to
    // find the real frame.
    return {
        {"empty table discards everything", {}, {CMD_DF}, {0}, ""},
        {"frame split over two reads",
         default_rows(),
         {slice(CMD_DF, 0, 8), slice(CMD_DF, 8, 14)},
         {8, 0},
         "1"},
        {"leading junk is discarded, partial frame kept",
         default_rows(),
         {cat({{0x01, 0x02, 0x03}, slice(CMD_55, 0, 8)})},
         {8},
         ""},
        {"same head waits for its longest tail position",
         default_rows(),
         {slice(REPLY_EF, 0, 13)},
         {13},
         ""},
        {"same head, tail DF", default_rows(), {CMD_DF}, {0}, "1"},
        {"same head, tail EF", default_rows(), {REPLY_EF}, {0}, "4"},
        {"same head, neither tail: head dropped, scan resumes",
         default_rows(),
         {cat({aa_neither, CMD_55})},
         {0},
         "3"},
        {"stray head near the end is held, then dropped",
         default_rows(),
         {{0x00, 0x55, 0x01, 0x02}, cat({{0x03, 0x04}, REPLY_AB})},
         {3, 0},
         "2"},
        {"shorter row dispatched at once", ten_and_fourteen, {ten_ok}, {0}, "S"},
        {"shorter tail wrong: wait for the longer row",
         ten_and_fourteen,
         {ten_bad, slice(fourteen, 10, 14)},
         {10, 0},
         "L"},
        {"length-1 row takes its head alone",
         {{0x7E, 0, 1, record<'O'>}, {0x7E, 0x7F, 3, record<'T'>}},
         {{0x7E, 0x00, 0x7F, 0x7E}},
         {0},
         "OO"},
        {"two frames back to back in one read",
         default_rows(),
         {cat({CMD_55, REPLY_AB})},
         {0},
         "32"},
        {"frame, junk, frame", default_rows(), {cat({CMD_DF, {0x99, 0x98}, REPLY_EF})}, {0}, "14"},
        {"row of length 0 never matches nor stalls",
         {{0x10, 0, 0, record<'Z'>}, {0x55, 0xEF, 14, record<'3'>}},
         {cat({{0x10, 0x10}, CMD_55})},
         {0},
         "3"},
        {"row longer than the buffer never holds bytes",
         {{0xAA, 0xDF, 14, record<'1'>}, {0x20, 0, 3000, record<'X'>}},
         {{0x20, 0x20, 0x20}, CMD_DF},
         {0, 0},
         "1"},
    };
}

TEST(FrameScanner, CasesFedInChunks) {
    for (const ScanCase &c : scan_cases()) {
        SCOPED_TRACE(c.name);
        ScanDriver drv(c.rows);
        // The loop indexes both lists with one counter, so a case with lists of unequal length
        // must stop here.
        ASSERT_EQ(c.chunks.size(), c.pending_after.size());
        for (size_t i = 0; i < c.chunks.size(); i++) {
            EXPECT_EQ(drv.feed(c.chunks[i]), c.pending_after[i]) << "after chunk " << i;
        }
        EXPECT_EQ(rows_of(g_dispatched), c.dispatched_rows);
    }
}

TEST(FrameScanner, HandlersGetWholeFramesInBufferOrder) {
    ScanDriver drv(default_rows());
    // 14 + 1 + 14 + 5 = 34 bytes go in. The first 29 are consumed and the 5 of the unfinished
    // frame stay.
    drv.feed(cat({CMD_55, {0x00}, REPLY_AB, slice(CMD_DF, 0, 5)}));
    ASSERT_EQ(g_dispatched.size(), 2u);
    EXPECT_EQ(g_dispatched[0].frame, CMD_55);
    EXPECT_EQ(g_dispatched[1].frame, REPLY_AB);
    EXPECT_EQ(drv.pending(), slice(CMD_DF, 0, 5)) << "kept bytes move to the buffer's start";
}

TEST(FrameScanner, HeldHeadWithWrongTailIsDroppedOnceComplete) {
    ScanDriver drv(default_rows());
    EXPECT_EQ(drv.feed({0x00, 0x00, 0x55, 0x01}), 2);

    // The head is held; once enough bytes arrive its tail is checked.
    Bytes rest = slice(CMD_55, 2, 14);
    // Two bytes are already held, so index 11 here is byte 13 of the frame, its tail position.
    rest[11] = 0x00;  // frame's last byte no longer 0xEF
    EXPECT_EQ(drv.feed(rest), 0);
    EXPECT_TRUE(g_dispatched.empty());
}

TEST(FrameScanner, MatcherResults) {
    std::vector<cmd_entry> rows = default_rows();
    Bytes partial = slice(CMD_DF, 0, 13);
    // 13 bytes with the head AA could still become either AA row, so the answer is to wait and not
    // to reject.
    EXPECT_EQ(serial_match_frame(rows.data(), 4, partial.data(), 13), MATCH_INCOMPLETE);
    EXPECT_EQ(serial_match_frame(rows.data(), 4, CMD_DF.data(), 14), 0);
    // Row 0 has the same head and length but the tail DF, so the matcher has to look past it to
    // index 3.
    EXPECT_EQ(serial_match_frame(rows.data(), 4, REPLY_EF.data(), 14), 3);
    uint8_t junk = 0x42;
    EXPECT_EQ(serial_match_frame(rows.data(), 4, &junk, 1), MATCH_NONE);
    // With a count of zero or less no row may be read, even though the pointer and the frame are
    // valid.
    EXPECT_EQ(serial_match_frame(rows.data(), 0, CMD_DF.data(), 14), MATCH_NONE);
    EXPECT_EQ(serial_match_frame(rows.data(), -3, CMD_DF.data(), 14), MATCH_NONE);
}

TEST(FrameScanner, NullHandlerRowConsumesItsFrame) {
    ScanDriver drv({{0x55, 0xEF, 14, nullptr}, {0xAB, 0xDF, 14, record<'2'>}});
    // A result of 0 shows that the frame was skipped whole, and the reply behind it is still found
    // in the same scan.
    EXPECT_EQ(drv.feed(cat({CMD_55, REPLY_AB})), 0);
    EXPECT_EQ(rows_of(g_dispatched), "2");
}

// Whatever the table (rows of length 0, 1 and above the buffer included)
// and whatever the bytes, the pending count stays below the buffer size
// and every dispatched frame has its row's length, head and tail.
TEST(FrameScanner, RandomTablesNeverStallOrOverflow) {
    // A fixed seed repeats the same tables and bytes on each run, so a failing round can be
    // reproduced.
    std::mt19937 rng(1234);
    const uint16_t lengths[] = {0, 1, 2, 3, 14, 100, 2047, 2048, 2049, 4000, 65535};
    for (int round = 0; round < 200; round++) {
        std::vector<cmd_entry> rows;
        int nrows = static_cast<int>(rng() % 6);
        for (int r = 0; r < nrows; r++) {
            // Heads and tails come from 0 to 3 and the bytes from 0 to 4, so matches are frequent,
            // while 4 can never begin a frame.
            rows.push_back({static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng() % 4),
                            lengths[rng() % (sizeof lengths / sizeof lengths[0])], record<'R'>});
        }
        serial_set_cmd_table(rows.empty() ? nullptr : rows.data(),
                             static_cast<int32_t>(rows.size()));
        ScanDriver drv(rows);
        for (int chunk = 0; chunk < 40; chunk++) {
            Bytes bytes(rng() % 300);
            for (uint8_t &b : bytes) {
                b = static_cast<uint8_t>(rng() % 5);
            }
            int32_t pending = drv.feed(bytes);
            ASSERT_GE(pending, 0);
            // Strictly less, because feed needs at least one free byte on every pass to move on.
            ASSERT_LT(pending, RX_BUF_SIZE);
        }
        for (const Dispatch &d : g_dispatched) {
            bool matches_a_row = false;
            for (const cmd_entry &row : rows) {
                // A one-byte frame has no separate tail, so only its head is compared. Any fitting
                // row will do, because all rows here share the label R.
                if (row.length == d.frame.size() && row.head == d.frame[0] &&
                    (row.length < 2 || row.tail == d.frame.back())) {
                    matches_a_row = true;
                }
            }
            ASSERT_TRUE(matches_a_row);
        }
    }
    // The last round's rows no longer exist, so the global table must not go on pointing at them.
    serial_set_cmd_table(nullptr, 0);
}

}  // namespace
