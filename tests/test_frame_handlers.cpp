// The frame handlers against every transaction state, called directly as
// the scanner calls them.
#include <string.h>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "support/port_access.h"
#include "support/serial_fixture.h"

namespace {

using vtest::Bytes;

const char *const TAG = "vexo_serial";

// The names spell out what one handler call may change. BUSY expects bus status 1 and FREE expects
// 0; effects with neither word expect the status left as it was. COPY means the frame's bytes land
// in the transaction buffer, SIGNAL means the echo flag is set while the state stays echo, and
// IDLE means the state moves to idle.
enum Effect { NOTHING, BUSY, FREE, COPY_SIGNAL, FREE_COPY_IDLE, FREE_IDLE, COPY_IDLE };

struct Frame {
    const char *name;
    Bytes bytes;
    // Called directly with the bytes, so a row fixes which handler sees the frame and no table
    // lookup takes part.
    cmd_handler handler;
    const char *log_prefix;  // nullptr: no line
};

struct Cell {
    trx_state state;
    size_t frame;  // index into frames()
    Effect effect;
};

// The order is part of the contract with cells(), which picks frames by index: 0 and 1 are
// commands, 2 and 3 replies, 4 and 5 the heads 5A and A5, 6 the head BB. A row inserted in the
// middle shifts every later index.
std::vector<Frame> frames() {
    return {
        {"command 55/EF", vtest::make_frame(0x55, 0xEF), vexo_cmd_callback, "BUS_CMD: "},
        {"command AA/DF", vtest::make_frame(0xAA, 0xDF), vexo_cmd_callback, "BUS_CMD: "},
        {"reply AA/EF", vtest::make_frame(0xAA, 0xEF), vexo_cmd_callback, "BUS_RECV: "},
        {"reply AB/DF", vtest::make_frame(0xAB, 0xDF), vexo_cmd_callback, "BUS_RECV: "},
        {"head 5A", vtest::make_frame(0x5A, 0x00), on_frame_callback, nullptr},
        {"head A5", vtest::make_frame(0xA5, 0x00), on_frame_callback, nullptr},
        {"head BB", vtest::make_frame(0xBB, 0x00), on_frame_callback, nullptr},
    };
}

// Every cell of the handlers' state table.
std::vector<Cell> cells() {
    // Each state gets 2 + 2 + 2 + 1 = 7 cells, so the four states give 28.
    std::vector<Cell> out;
    const trx_state states[] = {trx_state::idle, trx_state::echo, trx_state::reply_callback,
                                trx_state::reply_buffer};
    for (trx_state s : states) {
        // A command marks the bus busy except in echo, where it is copied to the sender instead
        // and the bus status is left alone.
        for (size_t cmd : {0u, 1u}) {
            out.push_back({s, cmd, s == trx_state::echo ? COPY_SIGNAL : BUSY});
        }
        for (size_t reply : {2u, 3u}) {
            // A reply frees the bus in every state. It also ends the transaction in the two reply
            // states, and is copied only in reply_buffer; in echo a buffer exists, but a reply
            // must not land in it.
            Effect e = s == trx_state::reply_callback ? FREE_IDLE
                       : s == trx_state::reply_buffer ? FREE_COPY_IDLE
                                                      : FREE;
            out.push_back({s, reply, e});
        }
        for (size_t echo : {4u, 5u}) {
            out.push_back({s, echo, s == trx_state::echo ? COPY_SIGNAL : NOTHING});
        }
        // Index 6, the head BB, can end a buffered wait just as a reply does, but without touching
        // the bus status.
        out.push_back({s, 6, s == trx_state::reply_buffer ? COPY_IDLE : NOTHING});
    }
    return out;
}

// The states in which the sender has handed a buffer to the handlers.
bool has_buffer(trx_state state) {
    // The other two states run with a null buffer pointer, so a handler that copied there without
    // checking would write through null.
    return state == trx_state::echo || state == trx_state::reply_buffer;
}

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::log_clear();
        ASSERT_EQ(uart_trx_create(), 0);
    }
    void TearDown() override {
        pthread_mutex_lock(port_access::trx_lock());
        // Handlers never free the buffer, so the one left by the last arm is released here. When
        // the state had none, free(nullptr) does nothing.
        free(port_access::trx_buf());
        port_access::trx_buf() = nullptr;
        port_access::trx_buf_size() = 0;
        port_access::trx_state() = trx_state::idle;
        pthread_mutex_unlock(port_access::trx_lock());
        // Comes after the unlock, so the transaction objects are not destroyed while this thread
        // still holds the lock.
        uart_trx_destroy();
    }
    // Puts the transaction in state, with a 0xEE-filled buffer where the
    // state has one.
    void arm(trx_state state, int32_t buf_size) {
        // All the transaction fields change under one hold of the lock. The previous buffer is
        // freed first, which lets a test call arm again and again. In idle and reply_callback
        // buf_size is not used.
        pthread_mutex_lock(port_access::trx_lock());
        free(port_access::trx_buf());
        port_access::trx_buf() = nullptr;
        port_access::trx_buf_size() = 0;
        if (has_buffer(state)) {
            port_access::trx_buf() = static_cast<uint8_t *>(malloc(static_cast<size_t>(buf_size)));
            // No frame in these tests starts with 0xEE, so a buffer that still holds the fill
            // can't be mistaken for a copied frame.
            memset(port_access::trx_buf(), 0xEE, static_cast<size_t>(buf_size));
            port_access::trx_buf_size() = buf_size;
        }
        port_access::trx_state() = state;
        // Cleared on each arm, so a true value afterwards comes from the handler call under test
        // and not from an earlier cell.
        port_access::trx_echo_heard() = false;
        pthread_mutex_unlock(port_access::trx_lock());
    }
};

TEST_F(HandlerTest, EveryStateAgainstEveryFrameKind) {
    std::vector<Frame> fs = frames();
    for (const Cell &c : cells()) {
        const Frame &f = fs[c.frame];
        SCOPED_TRACE(std::string(f.name) + " in state " +
                     std::to_string(static_cast<int>(c.state)));
        arm(c.state, 14);
        // 7 is neither busy (1) nor free (0), so a handler that leaves the status alone can be
        // told from one that writes either value.
        const int8_t bus_before = 7;
        set_bus_status(bus_before);
        // Cleared after arming, so the line count below covers the handler call alone.
        vtest::log_clear();
        // Handlers take a non-const pointer, so they get a copy and the table's bytes stay intact
        // for the cells of the other states.
        Bytes frame = f.bytes;
        f.handler(frame.data(), 14);

        // The buffer is the sender's: a handler copies into it, never frees it.
        ASSERT_EQ(port_access::trx_buf() != nullptr, has_buffer(c.state));
        // The null check must come first: without a buffer there is nothing to compare, and copied
        // is simply false.
        bool copied = port_access::trx_buf() != nullptr &&
                      memcmp(port_access::trx_buf(), frame.data(), 14) == 0;
        int bus = get_bus_status();
        switch (c.effect) {
            case NOTHING:
                EXPECT_EQ(bus, bus_before);
                EXPECT_EQ(port_access::trx_state(), c.state);
                EXPECT_FALSE(copied);
                break;
            // The copy check has weight in reply_buffer, where a buffer is waiting and a command
            // must not be taken for the reply. In idle and reply_callback it holds because there
            // is no buffer.
            case BUSY:
                EXPECT_EQ(bus, 1);
                EXPECT_EQ(port_access::trx_state(), c.state);
                EXPECT_FALSE(copied);
                break;
            case FREE:
                EXPECT_EQ(bus, 0);
                EXPECT_EQ(port_access::trx_state(), c.state);
                EXPECT_FALSE(copied);
                break;
            // The state is expected to stay echo: the handler stores the bytes and raises the
            // flag, but does not end the transaction itself.
            case COPY_SIGNAL:
                EXPECT_EQ(bus, bus_before);
                EXPECT_EQ(port_access::trx_state(), trx_state::echo);
                EXPECT_TRUE(copied);
                EXPECT_TRUE(port_access::trx_echo_heard());
                break;
            case FREE_COPY_IDLE:
                EXPECT_EQ(bus, 0);
                EXPECT_EQ(port_access::trx_state(), trx_state::idle);
                EXPECT_TRUE(copied);
                break;
            // No check of copied here, because reply_callback has no buffer and the value would be
            // false whatever the handler did.
            case FREE_IDLE:
                EXPECT_EQ(bus, 0);
                EXPECT_EQ(port_access::trx_state(), trx_state::idle);
                break;
            case COPY_IDLE:
                EXPECT_EQ(bus, bus_before);
                EXPECT_EQ(port_access::trx_state(), trx_state::idle);
                EXPECT_TRUE(copied);
                break;
        }
        std::vector<vtest::LogLine> lines = vtest::log_lines();
        if (f.log_prefix == nullptr) {
            EXPECT_TRUE(lines.empty()) << vtest::log_dump();
        } else {
            // ASSERT rather than EXPECT, since the checks below index lines[0] and an empty list
            // must stop the test first.
            ASSERT_EQ(lines.size(), 1u) << vtest::log_dump();
            EXPECT_EQ(lines[0].tag, TAG);
            EXPECT_EQ(lines[0].priority, ANDROID_LOG_INFO);
            EXPECT_EQ(lines[0].text, f.log_prefix + vtest::to_hex(frame));
        }
    }
}

// vexo_handle_command and vexo_handle_reply take every frame they are given
// as a command or a reply, whatever its head, tail and length, in every
// state as vexo_cmd_callback takes the default table's kinds: the frames
// of the default kinds included, given to the other handler.
TEST_F(HandlerTest, OwnRowsAreCommandsOrRepliesWhateverTheirBytes) {
    // The lengths are 8, 1, 14, 14 and 40 against a 14-byte buffer, so copies shorter than, equal
    // to and longer than the buffer all occur.
    const Bytes bytes[] = {
        {0x3A, 1, 2, 3, 4, 5, 6, 0x0D},
        {0x7E},
        vtest::make_frame(0xAA, 0xEF),  // a reply of the default table
        vtest::make_frame(0x55, 0xEF),  // a command of the default table
        Bytes(40, 0x21),
    };
    const trx_state states[] = {trx_state::idle, trx_state::echo, trx_state::reply_callback,
                                trx_state::reply_buffer};
    for (bool command : {true, false}) {
        for (const Bytes &b : bytes) {
            for (trx_state state : states) {
                SCOPED_TRACE(std::string(command ? "command " : "reply ") + vtest::to_hex(b) +
                             " in state " + std::to_string(static_cast<int>(state)));
                arm(state, 14);
                set_bus_status(7);
                vtest::log_clear();
                Bytes frame = b;
                int32_t len = static_cast<int32_t>(frame.size());
                (command ? vexo_handle_command : vexo_handle_reply)(frame.data(), len);
                // The part of the frame that fits the buffer: 8 bytes give 8, 40 bytes give 14.
                // Comparing more would read past one of the two blocks.
                size_t n = frame.size() < 14 ? frame.size() : 14;
                bool copied = port_access::trx_buf() != nullptr &&
                              memcmp(port_access::trx_buf(), frame.data(), n) == 0;
                // A command in echo is the only command that reaches the buffer; in the other
                // states it just marks the bus busy.
                if (command && state == trx_state::echo) {
                    EXPECT_EQ(get_bus_status(), 7);
                    EXPECT_TRUE(copied);
                    EXPECT_TRUE(port_access::trx_echo_heard());
                    EXPECT_EQ(port_access::trx_state(), trx_state::echo);
                } else if (command) {
                    EXPECT_EQ(get_bus_status(), 1);
                    EXPECT_FALSE(copied);
                    EXPECT_EQ(port_access::trx_state(), state);
                } else {
                    EXPECT_EQ(get_bus_status(), 0);
                    // False in echo too, although a buffer exists there: only a transaction
                    // waiting for its reply in a buffer receives one.
                    EXPECT_EQ(copied, state == trx_state::reply_buffer);
                    EXPECT_EQ(port_access::trx_state(),
                              state == trx_state::reply_callback || state == trx_state::reply_buffer
                                  ? trx_state::idle
                                  : state);
                }
                // For the 8-byte frame, bytes 8 to 13 must still hold the fill. Frames of 14 bytes
                // or more leave no remainder to check.
                if (copied && n < 14) {
                    for (size_t i = n; i < 14; i++) {
                        EXPECT_EQ(port_access::trx_buf()[i], 0xEE) << "nothing past the frame";
                    }
                }
                std::vector<vtest::LogLine> lines = vtest::log_lines();
                ASSERT_EQ(lines.size(), 1u) << vtest::log_dump();
                EXPECT_EQ(lines[0].text,
                          std::string(command ? "BUS_CMD: " : "BUS_RECV: ") + vtest::to_hex(frame));
            }
        }
    }
    // No frame: nothing at all.
    for (cmd_handler h : {vexo_handle_command, vexo_handle_reply}) {
        // In this state an accepted frame would show: a reply would free the bus and end the wait,
        // and a command would mark the bus busy.
        arm(trx_state::reply_buffer, 14);
        set_bus_status(7);
        vtest::log_clear();
        Bytes frame(8, 0x3A);
        h(nullptr, 8);
        h(frame.data(), 0);
        h(frame.data(), -1);
        // The vector holds only 8 bytes, so the length must be refused before any byte is read.
        // One set of checks after the four calls covers them all, as each must leave no trace.
        h(frame.data(), RX_BUF_SIZE + 1);
        EXPECT_EQ(get_bus_status(), 7);
        EXPECT_EQ(port_access::trx_state(), trx_state::reply_buffer);
        EXPECT_TRUE(vtest::log_lines().empty()) << vtest::log_dump();
    }
}

TEST_F(HandlerTest, FramesOfNoKindAreLeftAlone) {
    // A kind needs a matching pair of head and tail. AB/EF and 55/DF join a known head to a tail
    // that belongs with another, and 5A is a head that on_frame_callback acts on but
    // vexo_cmd_callback does not.
    const Bytes none[] = {
        vtest::make_frame(0xAB, 0xEF), vtest::make_frame(0x55, 0xDF), vtest::make_frame(0xAA, 0x00),
        vtest::make_frame(0x01, 0xEF), vtest::make_frame(0x5A, 0xEF),
    };
    for (trx_state state : {trx_state::idle, trx_state::echo, trx_state::reply_buffer}) {
        for (const Bytes &f : none) {
            SCOPED_TRACE(vtest::to_hex(f) + " in state " + std::to_string(static_cast<int>(state)));
            arm(state, 14);
            set_bus_status(7);
            Bytes frame = f;
            vexo_cmd_callback(frame.data(), 14);
            EXPECT_EQ(get_bus_status(), 7);
            EXPECT_EQ(port_access::trx_state(), state);
            if (has_buffer(state)) {
                // Stops the test before the next check builds a vector from the pointer.
                ASSERT_NE(port_access::trx_buf(), nullptr) << "the sender's buffer stays";
                EXPECT_EQ(Bytes(port_access::trx_buf(), port_access::trx_buf() + 14),
                          Bytes(14, 0xEE))
                    << "nothing copied";
            } else {
                EXPECT_EQ(port_access::trx_buf(), nullptr);
            }
        }
    }
    // Shorter than 14 bytes: no byte 13, no kind.
    Bytes shorty = {0x55, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xEF};
    // The head is 55 and the last byte, at index 12, is EF. A handler that took the last byte for
    // the tail would see a command and set the status to 1.
    arm(trx_state::idle, 14);
    set_bus_status(7);
    vexo_cmd_callback(shorty.data(), 13);
    EXPECT_EQ(get_bus_status(), 7);
    // The log was last cleared in SetUp, so this also covers every frame of the loop above.
    EXPECT_TRUE(vtest::log_lines().empty());
}

TEST_F(HandlerTest, CopiesAreBoundedByTheBufferAndLeaveTheRestAlone) {
    Bytes reply = vtest::make_frame(0xAA, 0xEF);
    // With 4 bytes of room for a 14-byte reply, the first 4 are stored, the other 10 dropped, and
    // the transaction still ends.
    arm(trx_state::reply_buffer, 4);
    vexo_cmd_callback(reply.data(), 14);
    EXPECT_EQ(port_access::trx_state(), trx_state::idle);
    EXPECT_EQ(Bytes(port_access::trx_buf(), port_access::trx_buf() + 4),
              Bytes(reply.begin(), reply.begin() + 4));

    // The opposite case: 20 bytes of room for 14, so bytes 14 to 19 must keep the fill.
    arm(trx_state::echo, 20);
    Bytes cmd = vtest::make_frame(0x55, 0xEF);
    vexo_cmd_callback(cmd.data(), 14);
    EXPECT_EQ(Bytes(port_access::trx_buf(), port_access::trx_buf() + 14), cmd);
    for (int i = 14; i < 20; i++) {
        EXPECT_EQ(port_access::trx_buf()[i], 0xEE);
    }
    // A second command before the sender runs again overwrites the first.
    Bytes other = vtest::make_frame(0xAA, 0xDF, 0x77);
    // No arm in between, so this call meets the state, buffer and echo flag that the first command
    // left.
    vexo_cmd_callback(other.data(), 14);
    EXPECT_EQ(Bytes(port_access::trx_buf(), port_access::trx_buf() + 14), other);
    EXPECT_EQ(port_access::trx_state(), trx_state::echo);
}

TEST_F(HandlerTest, OnFrameCallbackIgnoresOtherHeadsWithoutTheLock) {
    Bytes frame = vtest::make_frame(0x55, 0xEF);
    arm(trx_state::echo, 14);
    pthread_mutex_lock(port_access::trx_lock());  // a handler that took it would hang here
    // In echo, vexo_cmd_callback would copy this very frame as a command. Here the head 55 must be
    // turned away before the lock is reached.
    on_frame_callback(frame.data(), 14);
    pthread_mutex_unlock(port_access::trx_lock());
    EXPECT_EQ(Bytes(port_access::trx_buf(), port_access::trx_buf() + 14), Bytes(14, 0xEE))
        << "nothing copied";
    EXPECT_FALSE(port_access::trx_echo_heard());
}

TEST(DefaultTable, RowsAndInstallation) {
    int32_t count = 0;
    cmd_entry *rows = get_default_cmd_table(&count);
    // The loop below reads four rows, so a shorter table has to stop the test here.
    ASSERT_EQ(count, 4);
    // Read together with tails by index: AA/DF, AB/DF, 55/EF, AA/EF. AA appears twice, so the head
    // alone does not pick a row.
    const uint8_t heads[] = {0xAA, 0xAB, 0x55, 0xAA};
    const uint8_t tails[] = {0xDF, 0xDF, 0xEF, 0xEF};
    serial_set_cmd_table(rows, count);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(rows[i].head, heads[i]);
        EXPECT_EQ(rows[i].tail, tails[i]);
        EXPECT_EQ(rows[i].length, 14);
        EXPECT_EQ(rows[i].handler, vexo_cmd_callback);
    }
    cmd_entry *installed = nullptr;
    int32_t n = 0;
    serial_get_cmd_table(&installed, &n);
    // The same pointer comes back, so the installed table is the caller's own array and not a
    // copy. The array must outlive its installation.
    EXPECT_EQ(installed, rows);
    EXPECT_EQ(n, 4);
    // The installed table is shared by the whole process, so it is removed again for tests that
    // run later.
    serial_set_cmd_table(nullptr, 0);
}

}  // namespace
