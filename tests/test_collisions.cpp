// Masters that collide on an echoing line: garbled echoes count as
// collisions, the attempt after a collision backs off by a random number of
// frame times, so two masters sending at the same instant both get through,
// and a close during the wait between attempts ends the transaction.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus_internal.h"
#include "support/serial_fixture.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vtest::BusOptions;
using vtest::Bytes;
using vtest::Station;
using vtest::VirtualBus;

const char *const TAG = "vexo_serial";

BusOptions timed_line(int ports, int baud) {
    BusOptions o;
    o.ports = ports;
    o.echo = true;
    o.baud = baud;
    return o;
}

vexo_stats stats_of(vexo_port *port) {
    vexo_stats s = {};
    s.size = sizeof s;
    EXPECT_EQ(vexo_port_stats(port, &s), VEXO_STATS_OK);
    return s;
}

Bytes command(int master, int round) {
    Bytes cmd = vtest::make_frame(0x55, 0xEF, 0x10);
    cmd[1] = static_cast<uint8_t>(master + 1);
    cmd[2] = static_cast<uint8_t>(round + 1);
    return cmd;
}

// Every attempt of an echo-verified write ends one way: its own echo
// (success), nothing heard, a collision, or a write that failed.
void expect_attempts_add_up(const vexo_stats &s) {
    EXPECT_EQ(s.echo_attempts,
              s.replies + s.timeouts + s.echo_timeouts + s.collisions + s.write_failures);
}

class CollisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::log_clear();
        seed_ = static_cast<uint32_t>(steady_clock::now().time_since_epoch().count());
        rng_.seed(seed_);
    }
    void TearDown() override {
        for (vexo_port *p : opened_) {
            vexo_port_close(p);
        }
    }
    vexo_port *open(const VirtualBus &bus, int index, int32_t baud) {
        vexo_port *p = vexo_port_open(bus.device(index).c_str(), nullptr, 0, baud);
        if (p != nullptr) {
            opened_.push_back(p);
        }
        return p;
    }
    void close(vexo_port *p) {
        vexo_port_close(p);
        for (size_t i = 0; i < opened_.size(); i++) {
            if (opened_[i] == p) {
                opened_.erase(opened_.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    uint32_t seed_ = 0;
    std::mt19937 rng_;
    std::vector<vexo_port *> opened_;
};

// Two masters on one echoing 9600-baud line send at the same instant, round
// after round (the instant's phase against the readers and the line moved
// by a random pause each round). Retransmitting in step, they would meet
// again on every attempt; backing off at random, the one that draws fewer
// frame times goes first and the other waits for the bus, so both get
// their replies in nearly every round.
TEST_F(CollisionTest, TwoMastersSendingAtOnceBothGetThrough) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    VirtualBus bus(timed_line(2, 9600));
    ASSERT_TRUE(bus.ok());
    Station station(bus);
    station.answer_after(0);
    vexo_port *ports[2] = {open(bus, 0, 9600), open(bus, 1, 9600)};
    ASSERT_NE(ports[0], nullptr) << vtest::log_dump();
    ASSERT_NE(ports[1], nullptr) << vtest::log_dump();

    const int rounds = 30;
    int both = 0;
    int met = 0;  // rounds whose first attempts collided on the wire
    std::vector<std::string> failures;
    for (int round = 0; round < rounds; round++) {
        auto start = steady_clock::now() + milliseconds(20 + uniform(0, 30));
        int32_t results[2] = {99, 99};
        bool right[2] = {false, false};
        uint64_t collided_before = bus.collisions();
        std::vector<std::thread> masters;
        for (int m = 0; m < 2; m++) {
            // Within a byte time of each other: the frames overlap.
            auto at = start + microseconds(uniform(0, 500));
            masters.emplace_back([&, m, at] {
                Bytes cmd = command(m, round);
                uint8_t rep[14] = {0};
                std::this_thread::sleep_until(at);
                results[m] = vexo_port_transact(ports[m], cmd.data(), 14, rep, 14, 1, 300);
                right[m] = Bytes(rep, rep + 14) == vtest::reply_to(cmd);
            });
        }
        for (std::thread &t : masters) {
            t.join();
        }
        met += bus.collisions() != collided_before ? 1 : 0;
        if (results[0] == 1 && results[1] == 1 && right[0] && right[1]) {
            both++;
        } else {
            failures.push_back("round " + std::to_string(round) + ": " +
                               std::to_string(results[0]) + " " + std::to_string(results[1]));
        }
    }
    vexo_stats s[2] = {stats_of(ports[0]), stats_of(ports[1])};
    std::string seen;
    for (const std::string &f : failures) {
        seen += f + "\n";
    }
    // Rounds are lost only when the draws agree on every retry, or a
    // loaded machine wakes a master far too late: a few at most.
    EXPECT_GE(both, rounds * 9 / 10) << seen;
    EXPECT_GT(met, rounds / 2) << "the masters' first frames met on the wire";
    for (const vexo_stats &p : s) {
        EXPECT_GT(p.collisions, 0u) << "garbled echoes are collisions";
        EXPECT_EQ(p.echo_timeouts, 0u) << "on an echoing line every attempt hears something";
        EXPECT_GE(p.echo_attempts, static_cast<uint64_t>(rounds));
        expect_attempts_add_up(p);
    }
}

// One master, and garbage on the wire under its first frame: the echo
// comes back garbled. That is a collision, not an echo timeout (the
// attempt still ends with its long-standing line), and the next attempt,
// once the line has fallen quiet, gets through.
TEST_F(CollisionTest, AGarbledEchoIsACollision) {
    VirtualBus bus(timed_line(1, 9600));
    ASSERT_TRUE(bus.ok());
    Station station(bus);
    station.answer_after(0);
    vexo_port *p = open(bus, 0, 9600);
    ASSERT_NE(p, nullptr);
    Bytes cmd = command(0, 0);
    // 60 bytes from another station (62 ms on the wire): the command goes
    // out under them.
    bus.inject_from(1, Bytes(60, 0x00));
    uint8_t rep[14] = {0};
    EXPECT_EQ(vexo_port_transact(p, cmd.data(), 14, rep, 14, 1, 1000), 1) << vtest::log_dump();
    EXPECT_EQ(Bytes(rep, rep + 14), vtest::reply_to(cmd));
    EXPECT_GT(bus.collisions(), 0u);
    vexo_stats s = stats_of(p);
    EXPECT_EQ(s.echo_attempts, 2u);
    EXPECT_EQ(s.collisions, 1u);
    EXPECT_EQ(s.echo_timeouts, 0u);
    expect_attempts_add_up(s);
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_ERROR, "write syn to!"), 1) << vtest::log_dump();
    EXPECT_EQ(vtest::log_count(TAG, ANDROID_LOG_INFO, "send ok"), 1);
    EXPECT_EQ(station.commands_heard(), 1) << "the first command was lost";
}

// A close while the write waits between attempts (the line kept busy by
// another station, so the wait would otherwise last up to its bound) ends
// the transaction at once. The close lands at a random moment: in the
// first echo wait, the wait for a free bus or a quiet line, the backoff.
TEST_F(CollisionTest, ACloseEndsTheWaitBetweenAttempts) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    struct Case {
        const char *name;
        Bytes talk;  // what the other station keeps saying
    } cases[] = {
        {"garbage: the line never falls quiet", Bytes(14, 0x00)},
        {"commands: the bus flag reads busy", vtest::make_frame(0xAA, 0xDF, 0x40)},
    };
    // A line of its own each round, every one kept until the end: a close
    // that cut a wait short leaves its device's next open with a busy bus.
    std::vector<std::unique_ptr<VirtualBus>> lines;
    for (const Case &c : cases) {
        for (int round = 0; round < 4; round++) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            vtest::log_clear();
            lines.push_back(std::make_unique<VirtualBus>(timed_line(1, 9600)));
            VirtualBus &bus = *lines.back();
            ASSERT_TRUE(bus.ok());
            vexo_port *p = open(bus, 0, 9600);
            ASSERT_NE(p, nullptr);
            // Garbage first, so the first attempt finds the bus free and
            // goes out under it; then the station's talk keeps the line busy.
            bus.inject_from(1, Bytes(30, 0x00));
            std::atomic<bool> talking{true};
            std::thread other([&] {
                while (talking.load()) {
                    bus.inject_from(1, c.talk);
                    std::this_thread::sleep_for(milliseconds(10));
                }
            });
            std::atomic<int32_t> result{99};
            std::atomic<int64_t> returned_ns{0};
            std::thread sender([&] {
                Bytes cmd = command(0, round);
                uint8_t rep[14];
                result = vexo_port_transact(p, cmd.data(), 14, rep, 14, 1, 5000);
                returned_ns = steady_clock::now().time_since_epoch().count();
            });
            std::this_thread::sleep_for(milliseconds(uniform(150, 800)));
            auto closing = steady_clock::now();
            close(p);
            sender.join();
            talking = false;
            other.join();
            auto took =
                steady_clock::time_point(std::chrono::nanoseconds(returned_ns.load())) - closing;
            EXPECT_LT(took, milliseconds(300)) << "not the wait's own bound";
            EXPECT_TRUE(result.load() == UART_WRITE_NO_ECHO ||
                        result.load() == UART_WRITE_OTHER_FRAME)
                << result.load() << "\n"
                << vtest::log_dump();
        }
    }
}

// --- the draws ---------------------------------------------------------------

// After the k-th collision of a write the wait is r slots, r uniform in
// [0, 2^k - 1], the exponent stopping at ten.
TEST(Backoff, DrawsCoverAWindowThatDoublesWithEachCollision) {
    struct Case {
        int32_t collisions;
        uint32_t largest;
    } cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 7}, {4, 15}, {10, 1023}, {11, 1023}, {1000, 1023}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.collisions);
        std::set<uint32_t> seen;
        for (int i = 0; i < 20000; i++) {
            uint32_t r = backoff_slots(c.collisions);
            ASSERT_LE(r, c.largest);
            seen.insert(r);
        }
        if (c.largest < 16) {
            EXPECT_EQ(seen.size(), c.largest + 1) << "every slot of the window is drawn";
        } else {
            EXPECT_GT(*seen.rbegin(), c.largest * 9 / 10) << "the window's far end is reached";
        }
    }
}

// A slot is the frame's time on the line at the port's rate (10 bits a
// byte), or 1 ms per 14 bytes at a rate the bus layer does not know; an
// empty frame counts as one byte, and no slot is longer than a second.
TEST(Backoff, ASlotIsTheFramesTimeOnTheLine) {
    struct Case {
        int32_t baud;
        int32_t len;
        int64_t ns;
    } cases[] = {
        {9600, 14, 14583333},
        {115200, 14, 1215277},
        {9600, 28, 29166666},
        {300, 14, 466666666},
        {4000000, 1, 2500},
        {0, 14, 1000000},
        {0, 28, 2000000},
        {-1, 14, 1000000},
        {9600, 0, 1041666},
        {0, 0, 71428},
        {300, INT32_MAX, 1000000000},
        {1, 14, 1000000000},
        {0, INT32_MAX, 1000000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " baud, " + std::to_string(c.len) + " bytes");
        EXPECT_EQ(backoff_slot_ns(c.baud, c.len), c.ns);
    }
}

// Two processes started alike, and two threads of one, draw apart: the
// generator is seeded by process, thread and time, never alike.
TEST(Backoff, ProcessesAndThreadsDrawApart) {
    auto draws = [] {
        std::vector<uint64_t> v;
        for (int i = 0; i < 8; i++) {
            v.push_back(backoff_random());
        }
        return v;
    };
    // This thread's generator is seeded before the fork: each child must
    // still draw its own.
    (void)backoff_random();
    std::vector<std::vector<uint64_t>> children;
    for (int child = 0; child < 2; child++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<uint64_t> v = draws();
            ssize_t n = write(fds[1], v.data(), v.size() * sizeof(uint64_t));
            _exit(n == static_cast<ssize_t>(v.size() * sizeof(uint64_t)) ? 0 : 1);
        }
        ::close(fds[1]);
        std::vector<uint64_t> v(8);
        size_t got = 0;
        while (got < v.size() * sizeof(uint64_t)) {
            ssize_t n = read(fds[0], reinterpret_cast<char *>(v.data()) + got,
                             v.size() * sizeof(uint64_t) - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        ::close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_EQ(got, v.size() * sizeof(uint64_t));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        children.push_back(v);
    }
    std::vector<uint64_t> threads[2];
    std::thread t0([&] { threads[0] = draws(); });
    std::thread t1([&] { threads[1] = draws(); });
    t0.join();
    t1.join();
    std::vector<uint64_t> parent = draws();
    EXPECT_NE(children[0], children[1]);
    EXPECT_NE(children[0], parent);
    EXPECT_NE(threads[0], threads[1]);
    EXPECT_NE(threads[0], parent);
}

}  // namespace
