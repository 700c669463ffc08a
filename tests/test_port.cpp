// Port lifecycle: serial_open's steps, refusals and clean-up, serial_close.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "serial_core/serial_internal.h"
#include "support/descriptors.h"
#include "support/lock_holder.h"
#include "support/pin_file.h"
#include "support/port_access.h"
#include "support/serial_fixture.h"

namespace {

using vtest::log_count;
using vtest::SerialTest;

// The expected texts below are compared whole or by prefix under this tag, so rewording a log line
// in the port code breaks these tests.
const char *const TAG = "serial_core";

// The descriptor serial_open reported in its "open() fd = N" line.
int logged_fd() {
    // The first match wins, so a test that opens more than once clears the log before each open it
    // asks about.
    for (const vtest::LogLine &l : vtest::log_with_prefix(TAG, "open() fd = ")) {
        // The prefix is 12 characters long, so "open() fd = 7" leaves "7" for stoi.
        return std::stoi(l.text.substr(12));
    }
    // No open returns this, so a missing log line can be told apart from a logged -1.
    return -100;
}

// The state expected when an open fails after the device itself was opened: both descriptors at
// -1, no direction held, bus marked busy, no reader. A device that could not be opened at all is
// checked separately, because there the pin state keeps its old value.
void expect_cleanup_state() {
    EXPECT_EQ(port_access::serial_fd(), -1);
    EXPECT_EQ(port_access::rs485_fd(), -1);
    EXPECT_FALSE(port_access::direction_held());
    EXPECT_EQ(get_bus_status(), 1);
    EXPECT_EQ(port_access::thread_running(), 0);
}

TEST_F(SerialTest, OpenLogsItsStepsAndConfiguresTheLineRaw) {
    // Compared with its earlier value rather than with -1, so the check does not depend on what
    // ran before in this process.
    const int32_t pin_before = port_access::rs485_fd();
    ASSERT_EQ(open_port(nullptr, 0, 115200), 1);
    std::vector<vtest::LogLine> lines = vtest::log_lines();
    // An exact count, so an extra log line fails the test too; it also guards the indexing of
    // lines in the loop.
    ASSERT_EQ(lines.size(), 4u) << vtest::log_dump();
    const std::string texts[] = {"Opening serial port " + bus.device(),
                                 "open() fd = " + std::to_string(port_access::serial_fd()),
                                 "Configuring serial port", "create read data thread success"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(lines[i].tag, TAG);
        EXPECT_EQ(lines[i].priority, ANDROID_LOG_DEBUG);
        EXPECT_EQ(lines[i].text, texts[i]);
    }
    EXPECT_GT(port_access::serial_fd(), 0);
    // F_GETFL may report other flags as well, so only the access mode and the non-blocking bit are
    // compared.
    EXPECT_EQ(fcntl(port_access::serial_fd(), F_GETFL) & (O_ACCMODE | O_NONBLOCK),
              O_RDWR | O_NONBLOCK);

    struct termios tio;
    ASSERT_TRUE(bus.line_settings(&tio));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
    // With ICANON the terminal layer would hold bytes back until a line end, and with ECHO it
    // would send received bytes back out on the line.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(port_access::rs485_fd(), pin_before)
        << "no pin path: no pin file, the pin state as it was";
    // The status turns 0 some time after serial_open returns, hence a wait of up to 3000 ms
    // instead of a single look.
    EXPECT_TRUE(vtest::wait_bus_status(0, 3000)) << "the running reader frees the bus";
}

// The second call differs from the first in path, pin and rate, so acting on any of them would
// show up in the log, the descriptors, the pin levels or the line speed.
TEST_F(SerialTest, OpenWhileOpenChangesNothingAndLogsNothing) {
    vtest::PinFile pin;
    ASSERT_EQ(open_port(nullptr, 0, 9600), 1);
    const int fd = port_access::serial_fd();
    const int pin_fd = port_access::rs485_fd();
    vtest::log_clear();
    // This path cannot be opened, so a result of 1 means the call did not try it.
    EXPECT_EQ(serial_open("/nonexistent/tty", pin.path().c_str(), 1, 115200), 1);
    EXPECT_TRUE(vtest::log_lines().empty()) << vtest::log_dump();
    EXPECT_EQ(port_access::serial_fd(), fd);
    EXPECT_EQ(port_access::rs485_fd(), pin_fd) << "no pin file was opened";
    EXPECT_EQ(pin.levels(), "");
    struct termios tio;
    ASSERT_TRUE(bus.line_settings(&tio));
    // Still the rate of the first open, not the 115200 asked for by the second.
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
}

// Every rate Linux defines a speed constant for, with the constant's value.
struct Rate {
    int32_t baud;
    int32_t speed;
};
// Kept in ascending order, because the list from serial_baud_rates is compared with it index by
// index; a new rate has to go in at the same place in both. Rate 0 is an accepted entry, not an
// end marker.
const Rate RATES[] = {
    {0, 0x0},          {50, 0x1},         {75, 0x2},         {110, 0x3},        {134, 0x4},
    {150, 0x5},        {200, 0x6},        {300, 0x7},        {600, 0x8},        {1200, 0x9},
    {1800, 0xA},       {2400, 0xB},       {4800, 0xC},       {9600, 0xD},       {19200, 0xE},
    {38400, 0xF},      {57600, 0x1001},   {115200, 0x1002},  {230400, 0x1003},  {460800, 0x1004},
    {500000, 0x1005},  {576000, 0x1006},  {921600, 0x1007},  {1000000, 0x1008}, {1152000, 0x1009},
    {1500000, 0x100A}, {2000000, 0x100B}, {2500000, 0x100C}, {3000000, 0x100D}, {3500000, 0x100E},
    {4000000, 0x100F},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Rate;
// a failing case then prints "9600 baud" instead of the struct's raw bytes.
void PrintTo(const Rate &r, std::ostream *os) {
    *os << r.baud << " baud";
}

class BaudRate : public SerialTest, public ::testing::WithParamInterface<Rate> {};

// Checks the conversion function by itself first, then the speed that an actual open left on the
// line, so a failure shows which of the two is wrong.
TEST_P(BaudRate, OpensAtTheRatesTermiosSpeed) {
    Rate r = GetParam();
    EXPECT_EQ(serial_baud_to_speed(r.baud), r.speed);
    ASSERT_EQ(open_port(nullptr, 0, r.baud), 1) << vtest::log_dump();
    struct termios tio;
    ASSERT_TRUE(bus.line_settings(&tio));
    EXPECT_EQ(static_cast<int32_t>(cfgetospeed(&tio)), r.speed);
}

// The generator names each case after its rate, such as B9600. GoogleTest needs these names to be
// unique, so no rate may appear twice in the table.
INSTANTIATE_TEST_SUITE_P(AllRates, BaudRate, ::testing::ValuesIn(RATES),
                         [](const ::testing::TestParamInfo<Rate> &param_info) {
                             return "B" + std::to_string(param_info.param.baud);
                         });

// The list a caller (the tool) asks for is the table open accepts.
TEST(BaudRates, TheListIsTheAcceptedRatesInOrder) {
    // With no buffer and a capacity of 0 the call only reports how many rates there are, which
    // then sizes the buffer.
    const int32_t count = serial_baud_rates(nullptr, 0);
    // Has to hold before the loop below, which uses count to index RATES.
    ASSERT_EQ(count, static_cast<int32_t>(sizeof RATES / sizeof RATES[0]));
    // One element more than the capacity passed, filled with -7, which is no rate; if the last one
    // changes, the call wrote too far.
    std::vector<int32_t> rates(static_cast<size_t>(count) + 1, -7);
    EXPECT_EQ(serial_baud_rates(rates.data(), count), count);
    for (int32_t i = 0; i < count; i++) {
        EXPECT_EQ(rates[static_cast<size_t>(i)], RATES[i].baud) << i;
    }
    EXPECT_EQ(rates.back(), -7) << "nothing beyond the capacity";
    int32_t first_two[2] = {-7, -7};
    // A capacity smaller than the table still returns the full count, 31 here, while only the
    // first two rates are stored.
    EXPECT_EQ(serial_baud_rates(first_two, 2), count);
    EXPECT_EQ(first_two[1], 50);
}

TEST_F(SerialTest, RatesOutsideTheTableAreRefusedBeforeAnythingIsOpened) {
    std::set<int> before = vtest::open_descriptors();
    const int32_t fd_before = port_access::serial_fd();
    // Includes near misses of real rates (49 beside 50, 9601 beside 9600, 4000001 just past the
    // highest), negative values and both ends of the int32_t range.
    for (int32_t baud : {100, -1, 1, 49, 9601, 14400, 4000001, INT32_MAX, INT32_MIN}) {
        // Cleared each round so that the two lines counted below belong to this rate alone.
        vtest::log_clear();
        EXPECT_EQ(serial_baud_to_speed(baud), -1) << baud;
        EXPECT_EQ(open_port(nullptr, 0, baud), 0) << baud;
        std::vector<vtest::LogLine> lines = vtest::log_lines();
        ASSERT_EQ(lines.size(), 2u) << vtest::log_dump();
        EXPECT_EQ(lines[0].tag, TAG);
        EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
        EXPECT_EQ(lines[0].text, "Invalid baudrate");
        // Then the device and the rate.
        EXPECT_EQ(lines[1].tag, TAG);
        EXPECT_EQ(lines[1].priority, ANDROID_LOG_ERROR);
        EXPECT_EQ(lines[1].text, bus.device() + ": baud " + std::to_string(baud) +
                                     " is not a rate of this system");
        EXPECT_EQ(port_access::serial_fd(), fd_before) << "serial_fd keeps its value";
    }
    // Compared once after all the refusals, so a descriptor leaked by any one of them shows here.
    EXPECT_EQ(vtest::open_descriptors(), before);
}

TEST_F(SerialTest, DeviceThatCannotBeOpened) {
    const int32_t pin_before = port_access::rs485_fd();
    EXPECT_EQ(serial_open("/nonexistent/ttyS9", nullptr, 0, 115200), 0);
    // The result of open() is logged even when it fails, ahead of the error lines.
    EXPECT_EQ(log_count(TAG, ANDROID_LOG_DEBUG, "open() fd = -1"), 1) << vtest::log_dump();
    EXPECT_EQ(log_count(TAG, ANDROID_LOG_ERROR, "Cannot open port"), 1);
    EXPECT_EQ(
        log_count(TAG, ANDROID_LOG_ERROR, "open /nonexistent/ttyS9: No such file or directory"), 1)
        << "the reason, beside the line above";
    EXPECT_EQ(port_access::serial_fd(), -1);
    EXPECT_EQ(port_access::rs485_fd(), pin_before) << "all else unchanged";
    EXPECT_EQ(get_bus_status(), 1);
    vtest::log_clear();
    EXPECT_EQ(serial_open(nullptr, nullptr, 0, 115200), 0)
        << "a null path is a device that cannot be opened";
    std::vector<vtest::LogLine> lines = vtest::log_with_prefix(TAG, "Cannot open port");
    EXPECT_EQ(lines.size(), 1u) << vtest::log_dump();
    EXPECT_EQ(log_count(TAG, ANDROID_LOG_ERROR, "open (no path): no device named"), 1)
        << "what could not be opened\n"
        << vtest::log_dump();
}

TEST_F(SerialTest, PinFileThatCannotBeOpenedClosesTheDeviceAgain) {
    std::set<int> before = vtest::open_descriptors();
    // The device opens and only the pin path fails, so the call has a descriptor to give back
    // before it returns 0.
    EXPECT_EQ(open_port("/nonexistent/gpio17/value", 1), 0);
    EXPECT_EQ(log_count(TAG, ANDROID_LOG_ERROR, "Cannot open rs485 control pin"), 1)
        << vtest::log_dump();
    EXPECT_EQ(log_count(TAG, ANDROID_LOG_ERROR,
                        "open /nonexistent/gpio17/value: No such file or directory"),
              1);
    expect_cleanup_state();
    EXPECT_EQ(vtest::open_descriptors(), before) << "the device's descriptor was closed";
}

TEST_F(SerialTest, TcgetattrFailureClosesOnlyWhatThisCallOpened) {
    // A file that opens normally but is no terminal, which takes serial_open past its open step
    // and makes tcgetattr() fail.
    vtest::PinFile not_a_tty;
    vtest::PinFile pin;
    // Without a pin the clean-up has one descriptor to close, with a pin two; both cases must end
    // in the same state.
    for (const char *pin_path : {static_cast<const char *>(nullptr), pin.path().c_str()}) {
        vtest::log_clear();
        std::set<int> before = vtest::open_descriptors();
        EXPECT_EQ(serial_open(not_a_tty.path().c_str(), pin_path, 1, 115200), 0);
        EXPECT_EQ(log_count(TAG, ANDROID_LOG_ERROR, "tcgetattr() failed"), 1) << vtest::log_dump();
        expect_cleanup_state();
        EXPECT_EQ(vtest::open_descriptors(), before)
            << "descriptor 0 and every other stay as they were";
        // The number comes from the log because serial_fd is already -1 by now; F_GETFD gives -1
        // for a descriptor that is not open.
        EXPECT_EQ(fcntl(logged_fd(), F_GETFD), -1) << "the device's descriptor is closed";
    }
    // Read after both rounds, though only the second used the pin: a single level was written and
    // the failed open added no other.
    EXPECT_EQ(pin.levels(), "1") << "the pin was put at its receive level before configuring";
}

TEST_F(SerialTest, CloseWithoutOpenAndTwice) {
    std::set<int> before = vtest::open_descriptors();
    // The second round shows that a close with nothing open leaves a state in which closing again
    // behaves the same.
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        vtest::log_clear();
        EXPECT_EQ(serial_close(), 0);
        EXPECT_EQ(log_count(TAG, ANDROID_LOG_ERROR, "serial thread: pthread_join failed"), 1)
            << "no thread to join";
        EXPECT_EQ(
            log_count(TAG, ANDROID_LOG_INFO, "serial close: the port was not open: nothing to do"),
            1)
            << "and said to be harmless";
        EXPECT_EQ(port_access::serial_fd(), -1);
        EXPECT_EQ(port_access::rs485_fd(), -1);
        EXPECT_FALSE(port_access::direction_held());
        EXPECT_EQ(get_bus_status(), 1);
    }
    EXPECT_EQ(vtest::open_descriptors(), before) << "nothing was closed";
}

TEST_F(SerialTest, CloseAfterOpenJoinsClosesAndMarksBusy) {
    vtest::PinFile pin;
    // Taken once the pin file exists, so that anything the helper holds open is in both sets.
    std::set<int> before = vtest::open_descriptors();
    ASSERT_EQ(open_port(pin.path().c_str(), 1), 1);
    // Waits until the reader is at work, so the close has a running thread to stop and join.
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    vtest::log_clear();
    serial_close();
    EXPECT_EQ(log_count(TAG, 0, "serial thread: pthread_join failed"), 0);
    EXPECT_EQ(port_access::serial_fd(), -1);
    EXPECT_EQ(port_access::rs485_fd(), -1);
    EXPECT_FALSE(port_access::direction_held());
    EXPECT_EQ(get_bus_status(), 1);
    EXPECT_EQ(port_access::thread_running(), 0);
    EXPECT_EQ(vtest::open_descriptors(), before);
    EXPECT_EQ(pin.levels(), "1") << "closing the pin file leaves the pin alone";
}

TEST_F(SerialTest, ReopenAfterCloseUsesTheInstalledTable) {
    cmd_entry rows[] = {{0x55, 0xEF, 14, vtest::recorder_handler}};
    // Installed once, outside the loop: each later round passes only if closing and reopening keep
    // the table.
    serial_set_cmd_table(rows, 1);
    vtest::Bytes frame = vtest::make_frame(0x55, 0xEF);
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        vtest::recorder_clear();
        ASSERT_EQ(open_port(), 1);
        ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
        bus.inject(frame);
        ASSERT_TRUE(vtest::recorder_wait(1));
        // Closing joins the reader before the frames are read, so no late second delivery can slip
        // in after the count of one is checked.
        serial_close();
        std::vector<vtest::RecordedFrame> got = vtest::recorded_frames();
        ASSERT_EQ(got.size(), 1u) << "this round's frame, once";
        EXPECT_EQ(got[0].frame, frame);
    }
}

}  // namespace

namespace {

using vtest::SerialTest;

// A child the app execs must not inherit the port, the pin file or the
// reader's wake-up descriptor.
TEST_F(SerialTest, DescriptorsAreCloseOnExec) {
    vtest::PinFile pin;
    ASSERT_EQ(open_port(pin.path().c_str(), 0), 1);
    for (int fd : {port_access::serial_fd(), port_access::rs485_fd(), port_access::wake_fd()}) {
        SCOPED_TRACE(fd);
        // Must stop the test on -1: fcntl would then return -1, which has the FD_CLOEXEC bit set,
        // and the next check would pass for a descriptor that does not exist.
        ASSERT_GT(fd, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
}

// Descriptor 0 free while this lives (stdin kept aside), so that the next
// descriptor opened lands there; stdin is given back once the port on it
// is closed.
class StdinAside {
public:
    // The order matters: dup while 0 is still open gives a higher number, and closing 0 afterwards
    // makes it the lowest free one, which the next open takes.
    StdinAside() : saved_(dup(0)) { close(0); }
    ~StdinAside() {
        // Has to come before dup2, which would otherwise replace descriptor 0 under a port still
        // reading it.
        serial_close();
        if (saved_ >= 0) {
            dup2(saved_, 0);
            close(saved_);
        }
    }
    // A copy would restore stdin and close the saved descriptor a second time.
    StdinAside(const StdinAside &) = delete;
    StdinAside &operator=(const StdinAside &) = delete;

    // False when stdin was already closed at construction, so there is nothing to give back.
    bool kept() const { return saved_ >= 0; }

private:
    int saved_;
};

// A host process may run with stdin closed: the port's device then opens
// on descriptor 0, which is a descriptor like any other. Sent, heard,
// closed and opened there again, with a pin and without.
TEST_F(SerialTest, PortOnDescriptorZeroSendsReceivesAndCloses) {
    cmd_entry rows[] = {{0x55, 0xEF, 14, vtest::recorder_handler}};
    serial_set_cmd_table(rows, 1);
    vtest::Bytes frame = vtest::make_frame(0x55, 0xEF);
    vtest::PinFile pin;
    // Declared after the pin file, so that file is created before 0 is freed and cannot land on
    // it, and stdin is back before the file goes away.
    StdinAside aside;
    ASSERT_TRUE(aside.kept());
    for (const char *pin_path : {static_cast<const char *>(nullptr), pin.path().c_str()}) {
        SCOPED_TRACE(pin_path != nullptr ? "with a pin" : "without a pin");
        // In the second round this also depends on the first round's close having freed the
        // descriptor.
        ASSERT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 is free";
        vtest::log_clear();
        vtest::recorder_clear();
        bus.clear_heard();
        ASSERT_EQ(open_port(pin_path, 1), 1) << vtest::log_dump();
        EXPECT_EQ(port_access::serial_fd(), 0);
        EXPECT_EQ(logged_fd(), 0) << vtest::log_dump();
        EXPECT_NE(fcntl(0, F_GETFD) & FD_CLOEXEC, 0) << "close-on-exec on descriptor 0 too";
        ASSERT_TRUE(vtest::wait_bus_status(0, 3000)) << "the reader reads descriptor 0";
        EXPECT_EQ(serial_write(frame.data(), 14), 14) << vtest::log_dump();
        // The sent frame has to be heard in full before the heard bytes are compared.
        ASSERT_TRUE(bus.wait_heard(14));
        EXPECT_EQ(bus.heard(), frame);
        bus.inject(frame);
        ASSERT_TRUE(vtest::recorder_wait(1)) << vtest::log_dump();
        EXPECT_EQ(vtest::recorded_frames()[0].frame, frame);
        if (pin_path != nullptr) {
            // Opening writes 1, sending switches to 0, and the end of the send returns to 1.
            EXPECT_EQ(pin.levels(), "101") << "receive level, transmit, back";
        }
        EXPECT_EQ(serial_close(), 0);
        EXPECT_EQ(port_access::serial_fd(), -1);
        EXPECT_EQ(fcntl(0, F_GETFD), -1) << "close closed descriptor 0";
    }
}

// Another process holding the device (its own port on it, or a monitor)
// would split the line's bytes with this one: the open fails, saying who
// holds it, closes what it opened, and works once that process lets go.
TEST_F(SerialTest, ADeviceAnotherProcessHoldsFailsTheOpenWithItsHolder) {
    // Held by pointer so that the lock can be dropped in the middle of the test with reset().
    auto holder = std::make_unique<vtest::LockHolder>(bus.device());
    ASSERT_TRUE(holder->locked()) << "the other process holds the device";

    std::set<int> before = vtest::open_descriptors();
    EXPECT_EQ(open_port(), 0);
    // The handle-based open must refuse the device as serial_open does, which is why the log
    // counts below are 2.
    EXPECT_EQ(vexo_port_open(bus.device().c_str(), nullptr, 0, 115200), nullptr);
    EXPECT_EQ(vtest::open_descriptors(), before) << "the device was closed again";
    // The trailing " (" ends the process number, so a pid of 12 is not matched by a line about
    // 123.
    std::string holder_line =
        bus.device() + " is in use by process " + std::to_string(holder->pid()) + " (";
    EXPECT_EQ(vtest::log_with_prefix("serial_core", holder_line).size(), 2u) << vtest::log_dump();
    EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR, "Cannot open port"), 2);
    EXPECT_EQ(get_bus_status(), 1);

    holder.reset();
    EXPECT_EQ(open_port(), 1) << "free again once the other process has let go";
    EXPECT_TRUE(vtest::wait_bus_status(0, 3000));
}

}  // namespace
