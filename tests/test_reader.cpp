// The reader thread over a real pseudo-terminal: dispatch, the idle rule,
// waits that fail, a device that goes away, high descriptor numbers.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "serial_core/serial_internal.h"
#include "support/port_access.h"
#include "support/serial_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vtest::Bytes;
using vtest::SerialTest;

// Runs the library's reader thread on a pseudo-terminal and checks what comes out of it. Each test
// opens the port, puts bytes on the line through bus or sends the thread signals, then looks at
// the frames the recorder handler stored, at the bus status or at the log. The bus status is
// shared between the test and the reader: a test sets it to 1 and the reader sets it back to 0
// after a silent second. Several tests therefore first wait for 0 after opening, so that they
// start from a settled state.
class ReaderTest : public SerialTest {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        serial_set_cmd_table(rows_, 2);
    }
    cmd_entry rows_[2] = {
        {0x55, 0xEF, 14, vtest::recorder_handler},
        {0xAB, 0xDF, 14, vtest::recorder_handler},
    };
};

TEST_F(ReaderTest, FramesReachTheirHandlerOnTheReaderThreadWhateverTheSplit) {
    ASSERT_EQ(open_port(), 1);
    Bytes a = vtest::make_frame(0x55, 0xEF, 0x01);
    Bytes b = vtest::make_frame(0xAB, 0xDF, 0x21);
    // Two bytes that match no row's head, so the scan has to step over them to find the first
    // frame.
    Bytes stream = {0x00, 0x13};
    stream.insert(stream.end(), a.begin(), a.end());
    stream.insert(stream.end(), b.begin(), b.end());

    // One piece, then pieces cut at every few bytes, with pauses long
    // enough for each piece to arrive in a read of its own.
    bus.inject(stream);
    // Waiting for both frames before the second pass fixes the order of the records. The count is
    // cumulative, hence 4 after the next pass.
    ASSERT_TRUE(vtest::recorder_wait(2));
    std::vector<Bytes> pieces;
    // The stream has 2 + 14 + 14 = 30 bytes, so six pieces of 5. The piece at i = 15 holds the
    // last byte of a and the first four of b, so one read both ends a frame and begins another.
    for (size_t i = 0; i < stream.size(); i += 5) {
        pieces.emplace_back(stream.begin() + static_cast<long>(i),
                            stream.begin() + static_cast<long>(std::min(i + 5, stream.size())));
    }
    bus.inject_pieces(pieces, 20);
    ASSERT_TRUE(vtest::recorder_wait(4));

    std::vector<vtest::RecordedFrame> got = vtest::recorded_frames();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].frame, a);
    EXPECT_EQ(got[1].frame, b);
    EXPECT_EQ(got[2].frame, a);
    EXPECT_EQ(got[3].frame, b);
    EXPECT_TRUE(pthread_equal(got[0].thread, port_access::read_thread()));
    EXPECT_FALSE(pthread_equal(got[0].thread, pthread_self()));
}

TEST_F(ReaderTest, IdleSecondFreesABusyBusButTrafficKeepsItBusy) {
    ASSERT_EQ(open_port(), 1);
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));

    set_bus_status(1);
    EXPECT_TRUE(vtest::wait_bus_status(0, 3000)) << "a silent second frees the bus";

    // A byte every 300 ms: the reader never waits a whole second.
    set_bus_status(1);
    auto until = steady_clock::now() + milliseconds(2500);
    bool stayed_busy = true;
    while (steady_clock::now() < until) {
        bus.inject({0x00});
        // 30 polls of 10 ms space the injected bytes about 300 ms apart. Over 2500 ms that is
        // longer than two idle seconds, and stayed_busy keeps any single lapse.
        for (int i = 0; i < 30; i++) {
            stayed_busy = stayed_busy && get_bus_status() == 1;
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
    EXPECT_TRUE(stayed_busy);
    EXPECT_TRUE(vtest::wait_bus_status(0, 3000));
}

TEST_F(ReaderTest, IdleRuleClearsOnlyTheValueOne) {
    ASSERT_EQ(open_port(), 1);
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    set_bus_status(0x102);  // low 8 bits: 2
    EXPECT_EQ(get_bus_status(), 2);
    // Longer than two idle seconds, so a rule that cleared any nonzero value would have acted by
    // now.
    std::this_thread::sleep_for(milliseconds(2200));
    EXPECT_EQ(get_bus_status(), 2);
    set_bus_status(-255);  // low 8 bits: 1
    EXPECT_EQ(get_bus_status(), 1);
}

TEST_F(ReaderTest, WaitInterruptedBySignalsIsRetriedQuietly) {
    struct sigaction sa = {};
    // An empty handler is enough to interrupt the wait; without one, SIGUSR1 would end the
    // process.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);  // no SA_RESTART: the wait fails with EINTR

    ASSERT_EQ(open_port(), 1);
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    for (int i = 0; i < 50; i++) {
        pthread_kill(port_access::read_thread(), SIGUSR1);
        std::this_thread::sleep_for(milliseconds(2));
    }
    bus.inject(vtest::make_frame(0x55, 0xEF));
    EXPECT_TRUE(vtest::recorder_wait(1)) << "the reader still runs";
    EXPECT_EQ(vtest::log_count("serial_core", 0, "select error!"), 0) << vtest::log_dump();
    signal(SIGUSR1, SIG_DFL);
}

TEST_F(ReaderTest, DeviceGoneLeavesTheReaderIdleUntilClose) {
    ASSERT_EQ(open_port(), 1);
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    Bytes frame = vtest::make_frame(0x55, 0xEF);
    bus.inject(Bytes(frame.begin(), frame.begin() + 8));  // pending, never completed
    // Gives the reader time to take the 8 of 14 bytes before the device vanishes.
    std::this_thread::sleep_for(milliseconds(100));
    bus.hang_up();

    set_bus_status(1);
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(port_access::thread_running(), 1) << "the thread waits for close";
    EXPECT_TRUE(vtest::recorded_frames().empty()) << "failed reads add nothing";
    // Nothing will be heard on a vanished device: a sender waiting for the
    // bus must not wait forever.
    EXPECT_TRUE(vtest::wait_bus_status(0, 3000));

    auto start = steady_clock::now();
    serial_close();
    EXPECT_LT(steady_clock::now() - start, milliseconds(2500));
    EXPECT_EQ(port_access::thread_running(), 0);
}

TEST_F(ReaderTest, CloseReturnsWithinAboutOneWait) {
    ASSERT_EQ(open_port(), 1);
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    std::this_thread::sleep_for(milliseconds(300));  // the reader sits in its wait
    auto start = steady_clock::now();
    serial_close();
    EXPECT_LT(steady_clock::now() - start, milliseconds(2500));
}

// An app may hold more than FD_SETSIZE descriptors; the port then gets a
// number select() could not wait on.
TEST_F(ReaderTest, PortAboveDescriptor1024) {
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < 1200) {
        GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " is below 1200";
    }
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
    std::vector<int> fillers;
    int fd = -1;
    // open returns the lowest free number, so holding everything below 1100 pushes the port's
    // descriptor past FD_SETSIZE. The limit of 1200 leaves room above the fillers.
    while ((fd = open("/dev/null", O_RDONLY)) >= 0 && fd < 1100) {
        fillers.push_back(fd);
    }
    // The descriptor that ended the loop was not stored inside it, so it is added here to be
    // closed with the others.
    fillers.push_back(fd);

    ASSERT_EQ(open_port(), 1);
    EXPECT_GT(port_access::serial_fd(), 1024);
    Bytes frame = vtest::make_frame(0xAB, 0xDF);
    bus.inject(frame);
    ASSERT_TRUE(vtest::recorder_wait(1));
    EXPECT_EQ(vtest::recorded_frames()[0].frame, frame);
    EXPECT_EQ(vtest::log_count("serial_core", 0, "select error!"), 0);
    serial_close();
    for (int f : fillers) {
        close(f);
    }
}

TEST_F(ReaderTest, TableInstalledWhileRunningIsUsedByTheNextScan) {
    ASSERT_EQ(open_port(), 1);
    Bytes frame = vtest::make_frame(0x42, 0x24);
    bus.inject(frame);
    // Long enough for the reader to scan the frame while only the rows from SetUp are installed.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(vtest::recorded_frames().empty()) << "no row for head 0x42 yet";

    cmd_entry rows[] = {{0x42, 0x24, 14, vtest::recorder_handler}};
    serial_set_cmd_table(rows, 1);
    bus.inject(frame);
    ASSERT_TRUE(vtest::recorder_wait(1));
    EXPECT_EQ(vtest::recorded_frames()[0].frame, frame);
    // Closes the port while rows, a local array, is still in scope.
    serial_close();
}

}  // namespace
