// Installation of command tables: the in-place exchange sort and read-back.
#include <gtest/gtest.h>

#include "serial_core/serial_internal.h"
#include "support/port_access.h"

namespace {

// Checks how a command table is installed, sorted by length and read back. Each test passes an
// array of its own to serial_set_cmd_table, which sorts it in place, then inspects that same array
// or what serial_get_cmd_table returns. The handlers differ in address, so comparing pointers
// tells which row ended up where; no test calls them.
int32_t handler_a(uint8_t *, int32_t) {
    return 'A';
}
int32_t handler_b(uint8_t *, int32_t) {
    return 'B';
}
int32_t handler_c(uint8_t *, int32_t) {
    return 'C';
}
int32_t handler_d(uint8_t *, int32_t) {
    return 'D';
}

// Each test installs rows of its own; none is left installed after it.
class CmdTable : public ::testing::Test {
protected:
    // The table keeps the caller's pointer, and the rows are locals of the test body, so the
    // pointer must be replaced before other code reads the table.
    void TearDown() override { serial_set_cmd_table(nullptr, 0); }
};

TEST_F(CmdTable, ExchangeSortMovesWholeRows) {
    // Each tail is 0xF0 plus its head, so a swap that moved only some fields would show. Row 0
    // swaps with row 1 (14 > 10), then row 1 with row 3.
    cmd_entry rows[] = {
        {0x01, 0xF1, 14, handler_a},
        {0x02, 0xF2, 10, handler_b},
        {0x03, 0xF3, 14, handler_c},
        {0x04, 0xF4, 10, handler_d},
    };
    serial_set_cmd_table(rows, 4);

    // The unstable exchange sort gives B, D, C, A, each row intact.
    const uint8_t heads[] = {0x02, 0x04, 0x03, 0x01};
    const cmd_handler handlers[] = {handler_b, handler_d, handler_c, handler_a};
    const uint16_t lengths[] = {10, 10, 14, 14};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(rows[i].head, heads[i]) << "row " << i;
        EXPECT_EQ(rows[i].tail, 0xF0 + heads[i]) << "row " << i;
        EXPECT_EQ(rows[i].length, lengths[i]) << "row " << i;
        EXPECT_EQ(rows[i].handler, handlers[i]) << "row " << i;
    }

    cmd_entry *got = nullptr;
    int32_t count = 0;
    serial_get_cmd_table(&got, &count);
    EXPECT_EQ(got, rows) << "the caller's rows are used by reference";
    EXPECT_EQ(count, 4);

    // Either out-parameter may be NULL: the other is still written.
    got = nullptr;
    // With both cleared, the values checked below can only come from the calls with one NULL.
    count = 0;
    serial_get_cmd_table(&got, nullptr);
    serial_get_cmd_table(nullptr, &count);
    serial_get_cmd_table(nullptr, nullptr);
    EXPECT_EQ(got, rows);
    EXPECT_EQ(count, 4);
}

TEST_F(CmdTable, EqualLengthsKeepTheirOrderAndReinstallChangesNothing) {
    cmd_entry rows[] = {
        {0xAA, 0xDF, 14, handler_a},
        {0xAB, 0xDF, 14, handler_b},
        {0x55, 0xEF, 14, handler_c},
        {0xAA, 0xEF, 14, handler_d},
    };
    // The second round sorts rows already in order; swapping on equal lengths would reorder them.
    // Two rows share head 0xAA, so the handler identifies each.
    for (int round = 0; round < 2; round++) {
        serial_set_cmd_table(rows, 4);
        EXPECT_EQ(rows[0].handler, handler_a);
        EXPECT_EQ(rows[1].handler, handler_b);
        EXPECT_EQ(rows[2].handler, handler_c);
        EXPECT_EQ(rows[3].handler, handler_d);
    }
}

TEST_F(CmdTable, CountZeroOrLessIsAnEmptyTableAndSortsNothing) {
    // INT32_MIN is the edge where computing count - 1 would overflow.
    for (int32_t count : {0, -1, INT32_MIN}) {
        // Lengths descend, so any sorting would bring 0x02 to the front.
        cmd_entry rows[] = {{0x01, 0, 14, handler_a}, {0x02, 0, 10, handler_b}};
        serial_set_cmd_table(rows, count);
        EXPECT_EQ(rows[0].head, 0x01) << "count " << count;

        cmd_entry *got = nullptr;
        int32_t got_count = 99;
        serial_get_cmd_table(&got, &got_count);
        EXPECT_EQ(got, rows);
        // The count reads back as given: -1 stays -1, not 0.
        EXPECT_EQ(got_count, count);

        // The first two bytes match heads in the array, yet must start no frame.
        uint8_t buf[] = {0x01, 0x02, 0x03};
        EXPECT_EQ(serial_scan_frames(port_access::cmd_table(), buf, 3), 0)
            << "every byte is discarded";
    }
}

TEST_F(CmdTable, OddLengthsSortToTheEnds) {
    cmd_entry rows[] = {
        {0x01, 0, 3000, handler_a},
        {0x02, 0, 14, handler_b},
        {0x03, 0, 0, handler_c},
    };
    serial_set_cmd_table(rows, 3);
    EXPECT_EQ(rows[0].length, 0);
    EXPECT_EQ(rows[1].length, 14);
    EXPECT_EQ(rows[2].length, 3000);
}

}  // namespace
