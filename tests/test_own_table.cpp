// A table of the caller's own, with other heads, tails and lengths than the
// default table's: its rows take part in transactions and in the bus flag
// when their handler is vexo_handle_command or vexo_handle_reply, or calls
// one of them after its own work, and not otherwise.
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/serial_fixture.h"
#include "vexo_serial.h"

namespace {

using std::chrono::milliseconds;
using vtest::Bytes;

// ":" ... CR, 8 bytes, for commands; "<" ... CR, 10 bytes, for replies.
const uint8_t CMD_HEAD = 0x3A;
const uint8_t REPLY_HEAD = 0x3C;
const uint8_t TAIL = 0x0D;
const int32_t CMD_LEN = 8;
const int32_t REPLY_LEN = 10;

Bytes own_command(uint8_t fill) {
    Bytes f(CMD_LEN, fill);
    f.front() = CMD_HEAD;
    f.back() = TAIL;
    return f;
}

// The reply to a command: its body, two bytes more, the reply head.
Bytes own_reply(const Bytes &command) {
    Bytes r(command.begin(), command.end() - 1);
    r.front() = REPLY_HEAD;
    r.push_back(0x4F);
    r.push_back(0x4B);
    r.push_back(TAIL);
    return r;
}

// What the caller's own handlers saw, frame by frame.
std::mutex g_seen_mutex;
std::vector<Bytes> g_seen;

void note(const uint8_t *frame, int32_t len) {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    g_seen.emplace_back(frame, frame + len);
}

std::vector<Bytes> seen() {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    return g_seen;
}

// Handlers of the caller's own: work of their own only (what a program
// gets today from a handler that reaches none of the bus layer's), or that
// work and then the bus layer's handler.
int32_t note_only(uint8_t *frame, int32_t len) {
    note(frame, len);
    return 0;
}
int32_t note_then_command(uint8_t *frame, int32_t len) {
    note(frame, len);
    return vexo_handle_command(frame, len);
}
int32_t note_then_reply(uint8_t *frame, int32_t len) {
    note(frame, len);
    return vexo_handle_reply(frame, len);
}

struct Handlers {
    const char *name;
    cmd_handler command;
    cmd_handler reply;
    bool heard;  // the rows reach the bus layer
};

const Handlers HANDLERS[] = {
    {"the bus layer's handlers", vexo_handle_command, vexo_handle_reply, true},
    {"own handlers that go on to the bus layer's", note_then_command, note_then_reply, true},
    {"own handlers alone", note_only, note_only, false},
};

// A station that answers every own command it hears with own_reply.
class Answering {
public:
    explicit Answering(vtest::VirtualBus &bus) : bus_(bus) {
        bus_.set_listener([this](const Bytes &chunk) { on_bytes(chunk); });
    }
    ~Answering() { bus_.set_listener(nullptr); }
    Answering(const Answering &) = delete;
    Answering &operator=(const Answering &) = delete;
    int commands() const { return commands_.load(); }

private:
    void on_bytes(const Bytes &chunk) {
        rx_.insert(rx_.end(), chunk.begin(), chunk.end());
        while (!rx_.empty()) {
            if (rx_.front() != CMD_HEAD) {
                rx_.erase(rx_.begin());
                continue;
            }
            if (rx_.size() < static_cast<size_t>(CMD_LEN)) {
                return;
            }
            Bytes command(rx_.begin(), rx_.begin() + CMD_LEN);
            rx_.erase(rx_.begin(), rx_.begin() + CMD_LEN);
            if (command.back() == TAIL) {
                commands_++;
                bus_.inject(own_reply(command));
            }
        }
    }
    vtest::VirtualBus &bus_;
    Bytes rx_;  // the bus thread's
    std::atomic<int> commands_{0};
};

struct OwnTableTest : ::testing::Test {
    void SetUp() override {
        vtest::log_clear();
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        g_seen.clear();
    }
    // Opens dev with the rows of h; the rows stay this fixture's.
    vexo_port *open(const std::string &dev, const Handlers &h) {
        rows[0] = {CMD_HEAD, TAIL, CMD_LEN, h.command};
        rows[1] = {REPLY_HEAD, TAIL, REPLY_LEN, h.reply};
        vexo_port_options o;
        memset(&o, 0, sizeof o);
        o.size = sizeof o;
        o.baud = 115200;
        o.table = rows;
        o.table_rows = 2;
        vexo_port *p = vexo_port_open_options(dev.c_str(), &o);
        for (int i = 0; p != nullptr && i < 300 && vexo_port_bus_status(p) != 0; i++) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        return p;
    }
    cmd_entry rows[2] = {};
};

vexo_stats stats_of(vexo_port *p) {
    vexo_stats s;
    s.size = sizeof s;
    EXPECT_EQ(vexo_port_stats(p, &s), VEXO_STATS_OK);
    return s;
}

bool wait_status(vexo_port *p, int want, int timeout_ms) {
    for (int i = 0; i < timeout_ms && vexo_port_bus_status(p) != want; i++) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    return vexo_port_bus_status(p) == want;
}

// A reply callback's record.
struct CallbackRecord {
    std::mutex mutex;
    std::vector<Bytes> frames;
    int bad_port = 0;
};

void record_reply(vexo_port *port, const uint8_t *frame, int32_t len, void *context) {
    CallbackRecord *r = static_cast<CallbackRecord *>(context);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->frames.emplace_back(frame, frame + len);
    if (vexo_current_port() == nullptr || !vexo_port_same(port, vexo_current_port())) {
        r->bad_port++;
    }
}

// Each kind of handlers, plain and echo-verified, the reply into a buffer
// and to the reply callback: the reply of the caller's own length ends
// the transaction, and nothing does when the rows reach no handler of the
// bus layer.
TEST_F(OwnTableTest, TransactionsHearTheRowsThatReachTheBusLayer) {
    for (const Handlers &h : HANDLERS) {
        for (int sync : {0, 1}) {
            for (bool buffered : {true, false}) {
                SCOPED_TRACE(std::string(h.name) + (sync != 0 ? ", echo-verified" : ", plain") +
                             (buffered ? ", into a buffer" : ", to the reply callback"));
                vtest::log_clear();
                vtest::VirtualBus bus(sync != 0);
                ASSERT_TRUE(bus.ok());
                Answering station(bus);
                vexo_port *p = open(bus.device(), h);
                ASSERT_NE(p, nullptr) << vtest::log_dump();
                ASSERT_EQ(vexo_port_bus_status(p), 0);
                CallbackRecord record;
                ASSERT_EQ(vexo_port_set_reply_callback(p, record_reply, &record), 0);

                Bytes cmd = own_command(static_cast<uint8_t>(0x40 + sync * 2 + (buffered ? 1 : 0)));
                uint8_t dst[14];
                memset(dst, 0xEE, sizeof dst);
                int32_t timeout = h.heard ? 2000 : 300;
                int32_t r = vexo_port_transact(p, cmd.data(), CMD_LEN, buffered ? dst : nullptr,
                                               buffered ? 14 : 0, sync, timeout);
                vexo_stats s = stats_of(p);
                Bytes reply = own_reply(cmd);
                if (!h.heard) {
                    EXPECT_EQ(r, sync != 0 ? UART_WRITE_NO_ECHO : UART_NO_REPLY);
                    EXPECT_EQ(s.commands + s.reply_frames, 0u);
                    EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_ERROR,
                                               sync != 0 ? "write syn to!" : "read to"),
                              sync != 0 ? 5 : 1);
                    vexo_port_close(p);
                    continue;
                }
                EXPECT_EQ(r, UART_REPLY) << vtest::log_dump();
                EXPECT_EQ(s.replies, 1u);
                EXPECT_EQ(s.reply_frames, 1u);
                if (sync != 0) {
                    EXPECT_EQ(s.commands, 1u) << "the echo";
                    EXPECT_EQ(s.echo_attempts, 1u);
                    EXPECT_EQ(s.echo_timeouts + s.collisions, 0u);
                    EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_INFO, "send ok"), 1);
                    EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_INFO,
                                               "BUS_CMD: " + vtest::to_hex(cmd)),
                              1);
                }
                EXPECT_EQ(vtest::log_count("vexo_serial", ANDROID_LOG_INFO,
                                           "BUS_RECV: " + vtest::to_hex(reply)),
                          1);
                if (buffered) {
                    Bytes want = reply;
                    want.resize(14, 0);  // zero-filled beyond the shorter reply
                    EXPECT_EQ(Bytes(dst, dst + 14), want);
                    std::lock_guard<std::mutex> lock(record.mutex);
                    EXPECT_TRUE(record.frames.empty());
                } else {
                    EXPECT_EQ(Bytes(dst, dst + 14), Bytes(14, 0xEE));
                    std::lock_guard<std::mutex> lock(record.mutex);
                    ASSERT_EQ(record.frames.size(), 1u);
                    EXPECT_EQ(record.frames[0], reply);
                    EXPECT_EQ(record.bad_port, 0) << "on the port's own reader";
                }
                if (h.command == note_then_command) {
                    // The caller's own work saw the frames too.
                    std::vector<Bytes> frames = seen();
                    ASSERT_FALSE(frames.empty());
                    EXPECT_EQ(frames.back(), reply);
                }
                vexo_port_close(p);
            }
        }
    }
}

// Another station's command of the caller's table marks the bus busy and
// its reply frees it, long before the idle second would.
TEST_F(OwnTableTest, CommandsMarkTheBusBusyAndRepliesFreeIt) {
    for (const Handlers &h : HANDLERS) {
        SCOPED_TRACE(h.name);
        vtest::VirtualBus bus(false);
        ASSERT_TRUE(bus.ok());
        vexo_port *p = open(bus.device(), h);
        ASSERT_NE(p, nullptr) << vtest::log_dump();
        ASSERT_EQ(vexo_port_bus_status(p), 0);
        Bytes cmd = own_command(0x61);
        bus.inject(cmd);
        if (h.heard) {
            EXPECT_TRUE(wait_status(p, 1, 500));
            bus.inject(own_reply(cmd));
            EXPECT_TRUE(wait_status(p, 0, 500)) << "freed by the reply, not the idle second";
            vexo_stats s = stats_of(p);
            EXPECT_EQ(s.commands, 1u);
            EXPECT_EQ(s.reply_frames, 1u);
        } else {
            for (int i = 0; i < 300 && stats_of(p).frames < 1; i++) {
                std::this_thread::sleep_for(milliseconds(1));
            }
            EXPECT_EQ(stats_of(p).frames, 1u);
            EXPECT_EQ(vexo_port_bus_status(p), 0) << "a frame no handler took moves nothing";
        }
        vexo_port_close(p);
    }
}

}  // namespace
