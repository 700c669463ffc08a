// User code that takes its time or blocks: a reply callback that waits for
// a lock its own sender holds, a callback that close gives up on, a slow
// frame handler beside other ports' opens and closes, and what an opener
// leaves on a port others go on using. None of it may hang the library,
// and none of it may act on a later open.
#include <android/log.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/port_access.h"
#include "support/serial_fixture.h"
#include "vexo_serial.h"

namespace {

using std::chrono::milliseconds;
using vtest::Bytes;
using vtest::Station;
using vtest::VirtualBus;
using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
}

// Runs fn on a thread of its own and gives its result; a call that has not
// returned within ms is a hang: reported, and the process ends (the thread
// cannot be taken back).
template <typename Fn>
auto bounded(int ms, const char *what, Fn fn) -> decltype(fn()) {
    auto result = std::async(std::launch::async, fn);
    if (result.wait_for(milliseconds(ms)) != std::future_status::ready) {
        fprintf(stderr, "FAILED: %s still running after %d ms\n%s", what, ms,
                vtest::log_dump().c_str());
        fflush(stderr);
        _exit(1);
    }
    return result.get();
}

bool wait_ready(vexo_port *p) {
    for (int i = 0; i < 300 && vexo_port_bus_status(p) != 0; i++) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    return vexo_port_bus_status(p) == 0;
}

// Calls done until it holds (once more after that: never), ms at most.
bool wait_for(const std::function<bool()> &done, int ms = 5000) {
    Clock::time_point t0 = Clock::now();
    for (;;) {
        if (done()) {
            return true;
        }
        if (ms_since(t0) >= ms) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
}

vexo_stats stats_of(vexo_port *p) {
    vexo_stats s;
    s.size = sizeof s;
    vexo_port_stats(p, &s);
    return s;
}

// A gate a callback or handler waits at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0};
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        waiting++;
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

class UserCodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::log_clear();
        ASSERT_TRUE(bus.ok());
        station.answer_after(0);
    }
    void TearDown() override {
        for (vexo_port *p : opened_) {
            vexo_port_close(p);
        }
    }
    vexo_port *open(const std::string &path) {
        vexo_port *p = vexo_port_open(path.c_str(), nullptr, 0, 115200);
        if (p != nullptr) {
            opened_.push_back(p);
            EXPECT_TRUE(wait_ready(p));
        }
        return p;
    }
    void forget(vexo_port *p) {
        for (size_t i = 0; i < opened_.size(); i++) {
            if (opened_[i] == p) {
                opened_.erase(opened_.begin() + static_cast<long>(i));
                return;
            }
        }
    }

    VirtualBus bus{false};
    Station station{bus};
    const Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x31);

private:
    std::vector<vexo_port *> opened_;
};

// --- a reply callback behind the sender's own lock ------------------------

struct LockedCallback {
    std::mutex *app_lock;
    std::atomic<int> calls{0};
};

void takes_the_app_lock(vexo_port * /*port*/, const uint8_t * /*frame*/, int32_t /*len*/,
                        void *context) {
    LockedCallback *c = static_cast<LockedCallback *>(context);
    std::lock_guard<std::mutex> lock(*c->app_lock);
    c->calls++;
}

// A thread holds its own mutex across a transaction in callback mode and
// the reply callback takes that mutex: the sender returns by its deadline
// plus a second, the reply counted as received, and the callback runs once
// the sender lets go; the port reads on afterwards. Rounds with the
// station answering at once and later, so the reply meets the sender at
// different points of its wait.
TEST_F(UserCodeTest, ASenderWhoseOwnLockBlocksItsReplyCallbackReturnsInTime) {
    vexo_port *p = open(bus.device());
    ASSERT_NE(p, nullptr);
    std::mutex app_lock;
    LockedCallback callback;
    callback.app_lock = &app_lock;
    ASSERT_EQ(vexo_port_set_reply_callback(p, takes_the_app_lock, &callback), 0);
    std::mt19937 rng(3);
    const int rounds = 4;
    for (int round = 0; round < rounds; round++) {
        int delay = std::uniform_int_distribution<int>(0, 120)(rng);
        SCOPED_TRACE("station answers after " + std::to_string(delay) + " ms");
        station.answer_after(delay);
        int64_t took = 0;
        int32_t result = bounded(5000, "a sender holding the lock its callback takes", [&] {
            std::lock_guard<std::mutex> lock(app_lock);
            Clock::time_point t0 = Clock::now();
            int32_t r = vexo_port_transact(p, cmd.data(), 14, nullptr, 0, 0, 200);
            took = ms_since(t0);
            return r;
        });
        EXPECT_EQ(result, 1) << "the reply came in time\n" << vtest::log_dump();
        EXPECT_LT(took, 200 + 1000 + 800) << "its deadline plus a second, and a margin";
        EXPECT_TRUE(wait_for([&] { return callback.calls.load() == round + 1; }))
            << "the callback ran once the sender let go";
    }
    vexo_stats s = stats_of(p);
    EXPECT_EQ(s.replies, static_cast<uint64_t>(rounds));
    EXPECT_EQ(s.timeouts, 0u);
    station.answer_after(0);
    uint8_t reply[14];
    EXPECT_EQ(vexo_port_transact(p, cmd.data(), 14, reply, 14, 0, 1000), 1) << "reads on";
}

// --- a callback that close gave up on --------------------------------------

struct Abandoned {
    Gate gate;
    std::atomic<bool> done{false};
    vexo_port *current = nullptr;
    void *context = reinterpret_cast<void *>(1);
    int32_t port_write = 0;
    int32_t plain_write = 0;
};

void blocks_then_acts(vexo_port * /*port*/, const uint8_t * /*frame*/, int32_t /*len*/,
                      void *context) {
    Abandoned *a = static_cast<Abandoned *>(context);
    a->gate.wait();
    a->current = vexo_current_port();
    a->context = vexo_port_context(a->current);
    const Bytes frame = vtest::make_frame(0x55, 0xEF, 0x77);
    a->port_write = vexo_port_write(a->current, frame.data(), 14);
    a->plain_write = serial_write(frame.data(), 14);
    a->done = true;
}

// A reply callback blocks; its port's close gives up on it within a second
// and another device is opened at once, with a context of its own. When
// the old callback goes on, nothing it does reaches the new open: its
// current port names nothing, has no context, and its writes (through its
// port and through serial_write) reach no device.
TEST_F(UserCodeTest, ACallbackThatCloseGaveUpOnActsOnNothingOfTheNextOpen) {
    VirtualBus other(false);
    ASSERT_TRUE(other.ok());
    vexo_port *p = open(bus.device());
    ASSERT_NE(p, nullptr);
    Abandoned a;
    ASSERT_EQ(vexo_port_set_reply_callback(p, blocks_then_acts, &a), 0);
    std::thread sender([&] { vexo_port_transact(p, cmd.data(), 14, nullptr, 0, 0, 200); });
    ASSERT_TRUE(wait_for([&] { return a.gate.waiting.load() == 1; })) << vtest::log_dump();

    Clock::time_point t0 = Clock::now();
    bounded(5000, "the close of a port whose callback blocks", [&] {
        vexo_port_close(p);
        return 0;
    });
    forget(p);
    EXPECT_LT(ms_since(t0), 1000 + 800) << "a second at most, and a margin";
    sender.join();

    int context = 0;
    vexo_port *q = open(other.device());
    ASSERT_NE(q, nullptr) << vtest::log_dump();
    vexo_port_set_context(q, &context);
    other.clear_heard();
    a.gate.release();
    ASSERT_TRUE(wait_for([&] { return a.done.load(); }));
    EXPECT_EQ(vexo_port_same(a.current, q), 0) << "the old reader's port is not the new one";
    EXPECT_EQ(a.context, nullptr) << "nor its context";
    EXPECT_EQ(a.port_write, -1);
    EXPECT_EQ(a.plain_write, -1);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(other.heard().empty()) << "nothing reached the new open's device";
    // The device opens again.
    vexo_port *again = nullptr;
    ASSERT_TRUE(wait_for([&] {
        again = vexo_port_open(bus.device().c_str(), nullptr, 0, 115200);
        return again != nullptr;
    }));
    vexo_port_close(again);
}

// --- a slow frame handler ----------------------------------------------------

Gate *g_slow_gate = nullptr;
std::atomic<int> g_slow_done{0};

int32_t slow_handler(uint8_t *frame, int32_t len) {
    if (g_slow_gate != nullptr) {
        g_slow_gate->wait();
    }
    int32_t result = vexo_cmd_callback(frame, len);
    g_slow_done++;
    return result;
}

// A frame handler of the caller's own table takes its time (until the
// test lets it go). The close of its port gives up on it within a second;
// meanwhile and afterwards, another device opens and closes without
// waiting for it. The close lands at several moments after the frame.
TEST_F(UserCodeTest, ASlowFrameHandlerHoldsUpNoOtherPort) {
    std::mt19937 rng(11);
    g_slow_done = 0;
    for (int round = 0; round < 3; round++) {
        int pause = std::uniform_int_distribution<int>(0, 100)(rng);
        SCOPED_TRACE("close " + std::to_string(pause) + " ms into the handler");
        VirtualBus slow_bus(false);
        VirtualBus other(false);
        ASSERT_TRUE(slow_bus.ok() && other.ok());
        Gate gate;
        g_slow_gate = &gate;
        cmd_entry rows[] = {{0x55, 0xEF, 14, slow_handler}, {0xAA, 0xEF, 14, slow_handler}};
        vexo_port_options o = {};
        o.size = sizeof o;
        o.baud = 115200;
        o.table = rows;
        o.table_rows = 2;
        vexo_port *p = vexo_port_open_options(slow_bus.device().c_str(), &o);
        ASSERT_NE(p, nullptr) << vtest::log_dump();
        ASSERT_TRUE(wait_ready(p));
        slow_bus.inject(vtest::make_frame(0x55, 0xEF, 0x50));
        ASSERT_TRUE(wait_for([&] { return gate.waiting.load() == 1; }));
        std::this_thread::sleep_for(milliseconds(pause));

        std::atomic<int64_t> close_took{-1};
        std::thread closer([&] {
            Clock::time_point t0 = Clock::now();
            vexo_port_close(p);
            close_took = ms_since(t0);
        });
        std::this_thread::sleep_for(milliseconds(50));
        Clock::time_point t0 = Clock::now();
        bounded(5000, "an open and close beside a slow handler's close", [&] {
            vexo_port *q = vexo_port_open(other.device().c_str(), nullptr, 0, 115200);
            EXPECT_NE(q, nullptr);
            vexo_port_close(q);
            return 0;
        });
        EXPECT_LT(ms_since(t0), 700) << "no wait for the other port's reader";
        closer.join();
        EXPECT_GE(close_took.load(), 0);
        EXPECT_LT(close_took.load(), 1000 + 800) << "a second at most, and a margin";
        gate.release();
        // The handler returns; its reader then reads nothing more of the
        // table (on this round's stack) and leaves.
        ASSERT_TRUE(wait_for([&] { return g_slow_done.load() == round + 1; }));
        // The handler's device opens again.
        vexo_port *again = nullptr;
        ASSERT_TRUE(wait_for([&] {
            again = vexo_port_open(slow_bus.device().c_str(), nullptr, 0, 115200);
            return again != nullptr;
        }));
        vexo_port_close(again);
        g_slow_gate = nullptr;
    }
}

// A slow handler on the default port, released at three moments of its
// port's close: before close gives up on it (close joins it), while the
// close that gave up on it is still under way (the reader leaves first,
// then the close ends), and after the close has returned (the reader
// leaves last). Each time the close takes a second at most, and the device
// opens again on the default port with a reader that runs its handlers:
// at once where the reader has left by the close's end, and once it has
// left otherwise.
enum slow_release { BEFORE_GIVE_UP, DURING_CLOSE, AFTER_CLOSE };

const char *const GAVE_UP_LINE =
    "serial close: the read thread is still in a callback; it ends by itself";
std::function<void()> *g_on_gave_up = nullptr;
std::atomic<int> g_gave_up_lines{0};

// Stands in for the capturing logger: acts on the close's give-up line.
void gave_up_logger(const struct __android_logger_data * /*data*/, const char *message) {
    if (strcmp(message, GAVE_UP_LINE) == 0) {
        g_gave_up_lines++;
        if (g_on_gave_up != nullptr) {
            (*g_on_gave_up)();
        }
    }
}

TEST_F(UserCodeTest, TheDefaultPortOpensAgainWheneverItsSlowHandlerReturns) {
    struct Case {
        const char *what;
        slow_release when;
    };
    const Case cases[] = {
        {"handler returns before close gives up", BEFORE_GIVE_UP},
        {"handler returns while the close that gave up runs", DURING_CLOSE},
        {"handler returns after the close", AFTER_CLOSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VirtualBus line(false);
        ASSERT_TRUE(line.ok());
        Gate gate;
        g_slow_gate = &gate;
        g_slow_done = 0;
        g_gave_up_lines = 0;
        cmd_entry rows[] = {{0x55, 0xEF, 14, slow_handler}, {0xAA, 0xEF, 14, slow_handler}};
        serial_set_cmd_table(rows, 2);
        ASSERT_EQ(serial_open(line.device().c_str(), nullptr, 0, 115200), 1);
        ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
        line.inject(vtest::make_frame(0x55, 0xEF, 0x51));
        ASSERT_TRUE(wait_for([&] { return gate.waiting.load() == 1; }));

        // The reader leaves the port before the close's last step.
        std::function<void()> during = [&] {
            gate.release();
            wait_for([] { return port_reader_stage(&port_access::core()) == READER_ENDED; }, 3000);
        };
        g_on_gave_up = c.when == DURING_CLOSE ? &during : nullptr;
        __android_log_set_logger(gave_up_logger);
        std::thread early;
        if (c.when == BEFORE_GIVE_UP) {
            early = std::thread([&] {
                std::this_thread::sleep_for(milliseconds(300));
                gate.release();
            });
        }
        Clock::time_point t0 = Clock::now();
        int32_t closed = bounded(5000, "the slow handler's close", [] { return serial_close(); });
        int64_t took = ms_since(t0);
        if (early.joinable()) {
            early.join();
        }
        vtest::log_capture_install();
        g_on_gave_up = nullptr;
        EXPECT_EQ(closed, 0);
        EXPECT_LT(took, 1000 + 800) << "a second at most, and a margin";
        EXPECT_EQ(g_gave_up_lines.load(), c.when == BEFORE_GIVE_UP ? 0 : 1);
        if (c.when == AFTER_CLOSE) {
            gate.release();
        }
        ASSERT_TRUE(wait_for([] { return g_slow_done.load() == 1; }));
        g_slow_gate = nullptr;

        int32_t opened = 0;
        if (c.when == AFTER_CLOSE) {
            wait_for([&] {
                opened = serial_open(line.device().c_str(), nullptr, 0, 115200);
                return opened == 1;
            });
        } else {
            opened = serial_open(line.device().c_str(), nullptr, 0, 115200);
        }
        ASSERT_EQ(opened, 1) << vtest::log_dump();
        line.inject(vtest::make_frame(0x55, 0xEF, 0x52));
        EXPECT_TRUE(wait_for([] { return g_slow_done.load() == 2; }))
            << "the reopened port's reader runs its handlers";
        serial_close();
        serial_set_cmd_table(nullptr, 0);
    }
}

// --- what an opener leaves behind ---------------------------------------------

std::atomic<int> g_own_calls{0};

int32_t own_handler(uint8_t *frame, int32_t len) {
    g_own_calls++;
    return vexo_cmd_callback(frame, len);
}

void own_callback(vexo_port * /*port*/, const uint8_t * /*frame*/, int32_t /*len*/,
                  void * /*context*/) {
    g_own_calls++;
}

// An opener whose table and reply callback the port uses closes while
// another opener keeps the port: from its close on, neither is used again
// (its memory is its own once more); the port goes on with the default
// table.
TEST_F(UserCodeTest, AnOpenersTableAndCallbackLeaveThePortWithIt) {
    g_own_calls = 0;
    cmd_entry rows[] = {{0x55, 0xEF, 14, own_handler}, {0xAA, 0xEF, 14, own_handler}};
    vexo_port_options o = {};
    o.size = sizeof o;
    o.baud = 115200;
    o.table = rows;
    o.table_rows = 2;
    vexo_port *first = vexo_port_open_options(bus.device().c_str(), &o);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(wait_ready(first));
    vexo_port *second = open(bus.device());
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(vexo_port_same(first, second), 1) << "one port";
    ASSERT_EQ(vexo_port_set_reply_callback(first, own_callback, nullptr), 0);
    EXPECT_EQ(vexo_port_transact(second, cmd.data(), 14, nullptr, 0, 0, 1000), 1);
    EXPECT_EQ(g_own_calls.load(), 2) << "its handler and its callback, while it is open";

    vexo_port_close(first);
    g_own_calls = 0;
    vtest::log_clear();
    EXPECT_EQ(vexo_port_transact(second, cmd.data(), 14, nullptr, 0, 0, 1000), 1);
    Bytes reply = vtest::reply_to(cmd);
    EXPECT_TRUE(vtest::log_wait_for("vexo_serial", 0, "BUS_RECV: " + vtest::to_hex(reply)))
        << "the default table's handler\n"
        << vtest::log_dump();
    EXPECT_EQ(g_own_calls.load(), 0) << "neither is used after its opener's close";
}

}  // namespace
