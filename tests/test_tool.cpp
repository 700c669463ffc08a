// The vexo-serial command-line tool, run as a child process: its bus, send
// and monitor subcommands against virtual buses, its usage errors, help
// and log verbosity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/station.h"
#include "sim/virtual_bus.h"
#include "support/pin_file.h"

namespace {

using Argv = std::vector<std::string>;

// The arguments as [a][b][c], for failure messages.
std::string bracketed(const Argv &args) {
    std::string joined;
    for (const std::string &a : args) {
        joined += "[" + a + "]";
    }
    return joined;
}
using Clock = std::chrono::steady_clock;

// Generous bounds: they only keep a broken tool from hanging the suite.
const int EXIT_WAIT_MS = 20000;
const int OUTPUT_WAIT_MS = 10000;

// The tool running as a child process, its stdout and stderr captured.
// The destructor kills and reaps a child still running.
class Tool {
public:
    // new_session: the tool runs as a session leader without a controlling
    // terminal, as a daemon or a service started with setsid does.
    explicit Tool(const Argv &args, bool new_session = false) {
        std::vector<std::string> all = {VEXO_SERIAL_TOOL};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (new_session) {
                setsid();
            }
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            closefrom(3);  // the test's own ptys and pipes stay out of the tool
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        if (pid_ < 0) {
            close_pipes();
        }
    }
    ~Tool() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_pipes();
    }
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;

    bool started() const { return pid_ > 0; }
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }
    // The exit status, or -1 while running or after death by a signal.
    int code() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

    void signal(int sig) {
        if (running()) {
            kill(pid_, sig);
        }
    }
    // Collects output until done() holds or timeout_ms passed.
    bool wait_for(const std::function<bool()> &done, int timeout_ms = OUTPUT_WAIT_MS) {
        auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (Clock::now() >= until || (exited_ && out_fd_ < 0 && err_fd_ < 0)) {
                return done();
            }
            pump(20);
            reap();
        }
        return true;
    }
    // Waits for the exit and the end of both outputs.
    bool wait_exit(int timeout_ms = EXIT_WAIT_MS) {
        return wait_for([this] { return exited_ && out_fd_ < 0 && err_fd_ < 0; }, timeout_ms);
    }
    // Complete lines of stdout so far.
    std::vector<std::string> out_lines() const {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
            lines.push_back(out_.substr(start, nl - start));
        }
        return lines;
    }
    std::string describe() const {
        return "exit " + std::to_string(code()) + "\n--- stdout:\n" + out_ + "--- stderr:\n" + err_;
    }

private:
    bool running() const { return pid_ > 0 && !exited_; }
    void reap() {
        if (running() && waitpid(pid_, &status_, WNOHANG) == pid_) {
            exited_ = true;
        }
    }
    void pump(int timeout_ms) {
        struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) <= 0) {
            return;
        }
        drain(fds[0], &out_fd_, &out_);
        drain(fds[1], &err_fd_, &err_);
    }
    static void drain(const struct pollfd &p, int *fd, std::string *text) {
        if (*fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return;
        }
        char buf[4096];
        ssize_t n = read(*fd, buf, sizeof buf);
        if (n > 0) {
            text->append(buf, static_cast<size_t>(n));
        } else {
            close(*fd);
            *fd = -1;
        }
    }
    void close_pipes() {
        for (int *fd : {&out_fd_, &err_fd_}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::string out_;
    std::string err_;
};

// Runs the tool to its end.
struct Result {
    int code;
    std::string out;
    std::string err;
    std::string describe;
};

Result run(const Argv &args) {
    Tool t(args);
    if (!t.started() || !t.wait_exit()) {
        return {-1, t.out(), t.err(), "did not finish\n" + t.describe()};
    }
    return {t.code(), t.out(), t.err(), t.describe()};
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A command of each frame family with the reply a station gives to it.
struct Exchange {
    const char *family;
    const char *command;
    const char *reply;
};
const Exchange EXCHANGES[] = {
    {"tail EF", "55101112131415161718191A1BEF", "AA101112131415161718191A1BEF"},
    {"tail DF", "AA0102030405060708090A0B0CDF", "AB0102030405060708090A0B0CDF"},
};

// A virtual bus in the test process, optionally with an answering station.
struct SimBus {
    explicit SimBus(int ports, bool with_station, bool echo = false)
        : bus([&] {
              vsim::BusOptions o;
              o.ports = ports;
              o.echo = echo;
              return o;
          }()) {
        if (with_station) {
            station = std::make_unique<vsim::Station>(bus);
        }
    }
    const std::string &port(int i) const { return bus.device(i); }

    vsim::VirtualBus bus;
    std::unique_ptr<vsim::Station> station;
};

// ---------------------------------------------------------------------------
// bus
// ---------------------------------------------------------------------------

TEST(ToolBus, PrintsItsPortsAndItsStationAnswersSendsOnThem) {
    Tool bus({"bus", "--ports", "2", "--station", "--duration", "5"});
    ASSERT_TRUE(bus.started());
    ASSERT_TRUE(bus.wait_for([&] { return bus.out_lines().size() >= 2; })) << bus.describe();
    std::vector<std::string> ports = bus.out_lines();
    ASSERT_EQ(ports.size(), 2u) << bus.describe();
    for (const std::string &p : ports) {
        EXPECT_EQ(access(p.c_str(), R_OK | W_OK), 0) << p;
    }
    EXPECT_NE(ports[0], ports[1]);

    for (const Exchange &x : EXCHANGES) {
        SCOPED_TRACE(x.family);
        Result r = run({"send", ports[0], x.command});
        EXPECT_EQ(r.code, 0) << r.describe;
        EXPECT_EQ(r.out, std::string(x.reply) + "\n") << r.describe;
    }
    // --duration ends it.
    ASSERT_TRUE(bus.wait_exit()) << bus.describe();
    EXPECT_EQ(bus.code(), 0) << bus.describe();
}

TEST(ToolBus, StopsCleanlyOnSigintAndSigterm) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Tool bus({"bus", "--ports", "3"});
        ASSERT_TRUE(bus.wait_for([&] { return bus.out_lines().size() >= 3; })) << bus.describe();
        bus.signal(sig);
        ASSERT_TRUE(bus.wait_exit()) << bus.describe();
        EXPECT_EQ(bus.code(), 0) << bus.describe();
        EXPECT_EQ(bus.err(), "");
    }
}

// The bus's echo as a sender sees it: --echo lets an echo-verified write
// hear itself; without it the write gives up. The station waits a little:
// a reply arriving in the same read as the echo comes while the sender
// still waits for the echo, and then only frees the bus.
TEST(ToolBus, EchoOptionServesSyncWrites) {
    struct Case {
        const char *name;
        Argv bus_args;
        int code;
        const char *stderr_part;
    } cases[] = {
        {"echo", {"--echo", "--station", "--reply-delay", "100"}, 0, ""},
        {"no echo", {"--station", "--reply-delay", "100"}, 1, "no echo heard"},
    };
    const Exchange &x = EXCHANGES[0];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Argv args = {"bus"};
        args.insert(args.end(), c.bus_args.begin(), c.bus_args.end());
        Tool bus(args);
        ASSERT_TRUE(bus.wait_for([&] { return bus.out_lines().size() >= 1; })) << bus.describe();
        Result r = run({"send", bus.out_lines()[0], x.command, "--sync", "--timeout", "2000"});
        EXPECT_EQ(r.code, c.code) << r.describe;
        EXPECT_EQ(r.out, c.code == 0 ? std::string(x.reply) + "\n" : "") << r.describe;
        EXPECT_TRUE(contains(r.err, c.stderr_part)) << r.describe;
    }
}

// ---------------------------------------------------------------------------
// send
// ---------------------------------------------------------------------------

TEST(ToolSend, FailuresExitOneWithAReason) {
    struct Case {
        const char *name;
        bool station;
        const char *device;  // "PORT": the bus's port
        Argv options;
        const char *stderr_part;
    } cases[] = {
        {"no station answers", false, "PORT", {"--timeout", "200"}, "no reply within 200 ms"},
        {"missing device", true, "/nonexistent/vexo-tty", {}, "cannot open /nonexistent/vexo-tty"},
        {"gpio not exported", true, "PORT", {"--gpio", "4242"}, "/sys/class/gpio/gpio4242/value"},
        {"missing pin file",
         true,
         "PORT",
         {"--pin-path", "/nonexistent/value"},
         "direction pin /nonexistent/value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(1, c.station);
        ASSERT_TRUE(sim.bus.ok());
        std::string device = std::string(c.device) == "PORT" ? sim.port(0) : c.device;
        Argv args = {"send", device, EXCHANGES[0].command};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result r = run(args);
        EXPECT_EQ(r.code, 1) << r.describe;
        EXPECT_EQ(r.out, "") << r.describe;
        EXPECT_TRUE(contains(r.err, c.stderr_part)) << r.describe;
    }
}

TEST(ToolSend, DrivesTheDirectionPinFileAroundTheFrame) {
    // The receive level before and after, the other level while sending.
    struct Case {
        const char *level;
        const char *pin_writes;
    } cases[] = {{"0", "010"}, {"1", "101"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        SimBus sim(1, true);
        vtest::PinFile pin;
        ASSERT_FALSE(pin.path().empty());
        const Exchange &x = EXCHANGES[1];
        Result r =
            run({"send", sim.port(0), x.command, "--pin-path", pin.path(), "--level", c.level});
        EXPECT_EQ(r.code, 0) << r.describe;
        EXPECT_EQ(r.out, std::string(x.reply) + "\n") << r.describe;
        EXPECT_EQ(pin.levels(), c.pin_writes);
    }
}

TEST(ToolSend, ReplySizeCutsOrPadsThePrintedReply) {
    struct Case {
        const char *size;
        std::string printed;
    } cases[] = {
        {"4", "AA101112"},
        {"16", std::string(EXCHANGES[0].reply) + "0000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        SimBus sim(1, true);
        Result r = run({"send", sim.port(0), EXCHANGES[0].command, "--reply-size", c.size});
        EXPECT_EQ(r.code, 0) << r.describe;
        EXPECT_EQ(r.out, c.printed + "\n") << r.describe;
    }
}

// ---------------------------------------------------------------------------
// monitor
// ---------------------------------------------------------------------------

struct MonitorLine {
    double seconds;
    std::string kind;
    std::string hex;
};

bool parse_monitor_line(const std::string &line, MonitorLine *out) {
    std::istringstream in(line);
    std::string rest;
    return static_cast<bool>(in >> out->seconds >> out->kind >> out->hex) && !(in >> rest);
}

// A session leader without a controlling terminal that opens the port must
// not acquire it as its controlling terminal: when the device hangs up it
// would be killed by SIGHUP.
TEST(ToolMonitor, SessionLeaderSurvivesTheDeviceHangingUp) {
    vsim::VirtualBus bus(true);
    ASSERT_TRUE(bus.ok());
    Tool monitor({"monitor", bus.device(), "--duration", "2"}, true);
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    bus.hang_up();
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << "killed by a signal?\n" << monitor.describe();
    EXPECT_TRUE(contains(monitor.err(), "serial port hung up")) << monitor.describe();
}

TEST(ToolMonitor, PrintsCommandsAndRepliesHeardOnItsPort) {
    SimBus sim(2, true);
    ASSERT_TRUE(sim.bus.ok());
    Tool monitor({"monitor", sim.port(1)});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();

    std::vector<std::pair<std::string, std::string>> want;
    for (const Exchange &x : EXCHANGES) {
        Result r = run({"send", sim.port(0), x.command});
        ASSERT_EQ(r.code, 0) << r.describe;
        want.push_back({"command", x.command});
        want.push_back({"reply", x.reply});
    }
    ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= want.size(); }))
        << monitor.describe();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();

    std::vector<std::string> lines = monitor.out_lines();
    ASSERT_EQ(lines.size(), want.size()) << monitor.describe();
    double previous = 0.0;
    for (size_t i = 0; i < lines.size(); i++) {
        MonitorLine m;
        ASSERT_TRUE(parse_monitor_line(lines[i], &m)) << lines[i];
        EXPECT_EQ(m.kind, want[i].first) << lines[i];
        EXPECT_EQ(m.hex, want[i].second) << lines[i];
        EXPECT_GE(m.seconds, previous) << lines[i];
        previous = m.seconds;
    }
}

// A line of a monitor on several ports: SECONDS DEVICE KIND HEX.
struct LabelledLine {
    double seconds;
    std::string device;
    std::string kind;
    std::string hex;
};

bool parse_labelled_line(const std::string &line, LabelledLine *out) {
    std::istringstream in(line);
    std::string rest;
    return static_cast<bool>(in >> out->seconds >> out->device >> out->kind >> out->hex) &&
           !(in >> rest);
}

// One monitor on a port of each of three buses. Every bus carries frames
// of its own (their bodies differ): first an exchange of each family sent
// with the tool on all buses at once and answered by each bus's station,
// then a burst of frames put on all buses at once by other stations, so the
// ports' readers print at the same time. Each frame must come out once,
// whole, under the label of the port that heard it, and the lines of all
// ports in the order of their timestamps.
TEST(ToolMonitor, SeveralPortsLabelEachFrameWithThePortThatHeardIt) {
    const int BUSES = 3;
    const int BURST = 150;
    std::vector<std::unique_ptr<SimBus>> sims;
    Argv args = {"monitor"};
    for (int b = 0; b < BUSES; b++) {
        sims.push_back(std::make_unique<SimBus>(2, true));
        ASSERT_TRUE(sims.back()->bus.ok());
        args.push_back(sims.back()->port(1));
    }
    Tool monitor(args);
    ASSERT_TRUE(monitor.wait_for([&] {
        for (int b = 0; b < BUSES; b++) {
            if (!contains(monitor.err(), "listening on " + sims[b]->port(1) + "\n")) {
                return false;
            }
        }
        return true;
    })) << monitor.describe();

    // What each device must show, as "KIND HEX", in the order sent.
    std::map<std::string, std::vector<std::string>> want;
    size_t total = 0;
    auto expect_frame = [&](int b, const char *kind, const vsim::Bytes &frame) {
        want[sims[b]->port(1)].push_back(std::string(kind) + " " + vsim::to_hex(frame));
        total++;
    };
    // The fill byte keeps every bus's frames apart: 0x00.., 0x40.., 0x80...
    auto fill = [](int b, int i) { return static_cast<uint8_t>(0x40 * b + (i & 0x3F)); };
    const struct {
        uint8_t head;
        uint8_t tail;
    } families[] = {{0x55, 0xEF}, {0xAA, 0xDF}};
    for (const auto &f : families) {
        std::vector<std::unique_ptr<Tool>> senders;
        for (int b = 0; b < BUSES; b++) {
            vsim::Bytes command = vsim::make_frame(f.head, f.tail, fill(b, 0));
            senders.push_back(
                std::make_unique<Tool>(Argv{"send", sims[b]->port(0), vsim::to_hex(command)}));
            expect_frame(b, "command", command);
            expect_frame(b, "reply", vsim::reply_to(command));
        }
        for (const std::unique_ptr<Tool> &s : senders) {
            ASSERT_TRUE(s->wait_exit()) << s->describe();
            ASSERT_EQ(s->code(), 0) << s->describe();
        }
    }
    // Injected frames bypass the stations: nobody answers them.
    std::vector<std::vector<vsim::Bytes>> bursts(BUSES);
    for (int b = 0; b < BUSES; b++) {
        for (int i = 0; i < BURST; i++) {
            const auto &f = families[i % 2];
            vsim::Bytes frame = vsim::make_frame(f.head, f.tail, fill(b, i));
            if (i % 3 == 0) {
                frame = vsim::reply_to(frame);
            }
            bursts[b].push_back(frame);
            expect_frame(b, i % 3 == 0 ? "reply" : "command", frame);
        }
    }
    std::vector<std::thread> injectors;
    for (int b = 0; b < BUSES; b++) {
        injectors.emplace_back([&, b] {
            for (const vsim::Bytes &frame : bursts[b]) {
                sims[b]->bus.inject(frame);
            }
        });
    }
    for (std::thread &t : injectors) {
        t.join();
    }

    ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= total; }))
        << monitor.describe();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();

    std::vector<std::string> lines = monitor.out_lines();
    EXPECT_EQ(lines.size(), total) << monitor.describe();
    std::map<std::string, std::vector<std::string>> got;
    double previous = 0.0;
    for (const std::string &line : lines) {
        LabelledLine m;
        ASSERT_TRUE(parse_labelled_line(line, &m)) << line;
        got[m.device].push_back(m.kind + " " + m.hex);
        EXPECT_GE(m.seconds, previous) << line;
        previous = m.seconds;
    }
    for (const auto &device : want) {
        EXPECT_EQ(got[device.first], device.second) << device.first;
    }
    EXPECT_EQ(got.size(), want.size()) << monitor.describe();
}

// Several ports are monitored together or not at all: one that cannot be
// opened, wherever it stands, or two names of one device, end the monitor
// with exit 1 before it listens on any. --duration bounds a monitor that
// would wrongly run on.
TEST(ToolMonitor, SeveralPortsFailTogetherWhenOneCannotBeOpened) {
    struct Case {
        const char *name;
        Argv devices;  // "A", "B": ports of two buses; "LINK": a link to A
        const char *stderr_part;
    } cases[] = {
        {"missing last", {"A", "B", "/nonexistent/vexo-tty"}, "cannot open /nonexistent/vexo-tty"},
        {"missing first", {"/nonexistent/vexo-tty", "A"}, "cannot open /nonexistent/vexo-tty"},
        {"missing between",
         {"A", "/nonexistent/vexo-tty", "B"},
         "cannot open /nonexistent/vexo-tty"},
        {"a directory", {"A", "/"}, "cannot open /"},
        {"one device, two names", {"A", "B", "LINK"}, "is the same port as"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus a(1, false);
        SimBus b(1, false);
        ASSERT_TRUE(a.bus.ok() && b.bus.ok());
        // A fresh name for the link: the pin-file fixture's file, replaced by
        // the link and removed with it.
        vtest::PinFile link;
        ASSERT_FALSE(link.path().empty());
        ASSERT_EQ(unlink(link.path().c_str()), 0);
        ASSERT_EQ(symlink(a.port(0).c_str(), link.path().c_str()), 0);
        Argv args = {"monitor", "--duration", "3"};
        for (const std::string &d : c.devices) {
            args.push_back(d == "A"      ? a.port(0)
                           : d == "B"    ? b.port(0)
                           : d == "LINK" ? link.path()
                                         : d);
        }
        Result r = run(args);
        EXPECT_EQ(r.code, 1) << r.describe;
        EXPECT_EQ(r.out, "") << r.describe;
        EXPECT_TRUE(contains(r.err, c.stderr_part)) << r.describe;
        EXPECT_FALSE(contains(r.err, "listening on")) << r.describe;
    }
}

TEST(ToolMonitor, EndsAfterItsDurationOrFailsOnAMissingDevice) {
    struct Case {
        const char *name;
        Argv args;  // "PORT" stands for the bus's port
        int code;
        const char *stderr_part;
    } cases[] = {
        {"duration", {"PORT", "--duration", "0.5"}, 0, "listening on"},
        {"missing device", {"/nonexistent/vexo-tty"}, 1, "cannot open /nonexistent/vexo-tty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(1, false);
        Argv args = {"monitor"};
        for (const std::string &a : c.args) {
            args.push_back(a == "PORT" ? sim.port(0) : a);
        }
        Result r = run(args);
        EXPECT_EQ(r.code, c.code) << r.describe;
        EXPECT_EQ(r.out, "") << r.describe;
        EXPECT_TRUE(contains(r.err, c.stderr_part)) << r.describe;
    }
}

// ---------------------------------------------------------------------------
// Arguments, help, verbosity
// ---------------------------------------------------------------------------

TEST(ToolArguments, UsageErrorsExitTwoNamingTheProblem) {
    struct Case {
        Argv args;
        const char *message;
    } cases[] = {
        {{}, "missing COMMAND"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--bogus", "bus"}, "unknown option '--bogus'"},
        {{"bus", "--ports", "0"}, "--ports: '0'"},
        {{"bus", "--ports", "two"}, "--ports: 'two'"},
        {{"bus", "--ports", "3x"}, "--ports: '3x'"},
        {{"bus", "--ports"}, "--ports needs a value"},
        {{"bus", "--reply-delay", "10"}, "--reply-delay needs --station"},
        {{"bus", "--noise", "-1"}, "--noise: '-1'"},
        {{"bus", "--noise", "nan"}, "--noise: 'nan'"},
        {{"bus", "--duration", "0"}, "--duration: '0'"},
        {{"bus", "--echo=yes"}, "--echo takes no value"},
        {{"bus", "extra"}, "unexpected argument 'extra'"},
        {{"send"}, "missing DEVICE"},
        {{"send", "/dev/null"}, "missing HEX"},
        {{"send", "/dev/null", "55GG"}, "'G' at position 3 is not a hex digit"},
        {{"send", "/dev/null", "551"}, "odd number of hex digits"},
        {{"send", "/dev/null", "5 5"}, "separator inside a byte"},
        {{"send", "/dev/null", ""}, "1 to 2048 bytes"},
        {{"send", "/dev/null", "55", "--gpio", "3", "--pin-path", "/tmp/v"}, "exclude each other"},
        {{"send", "/dev/null", "55", "--gpio", "3", "--level", "2"}, "--level: '2'"},
        {{"send", "/dev/null", "55", "--level", "1"}, "--level needs a direction pin"},
        {{"send", "/dev/null", "55", "--gpio", "-4"}, "--gpio: '-4'"},
        {{"send", "/dev/null", "55", "--timeout", "-5"}, "--timeout: '-5'"},
        {{"send", "/dev/null", "55", "--timeout", "99999999999999999999"}, "--timeout: '9999"},
        {{"send", "/dev/null", "55", "--timeout", "--sync"}, "--timeout needs a value"},
        {{"send", "/dev/null", "55", "--baud", "12345"}, "--baud: '12345'"},
        {{"send", "/dev/null", "55", "--reply-size", "0"}, "--reply-size: '0'"},
        {{"send", "/dev/null", "55", "--retries", "3"}, "unknown option '--retries'"},
        {{"send", "/dev/null", "55", "extra"}, "unexpected argument 'extra'"},
        {{"monitor"}, "missing DEVICE"},
        {{"monitor", "/dev/null", "--baud", "fast"}, "--baud: 'fast'"},
        {{"monitor", "/dev/null", "--station"}, "unknown option '--station'"},
        {{"monitor", "/dev/null", "/dev/zero", "/dev/null"}, "DEVICE '/dev/null' given twice"},
        {{"monitor", "/dev/null", ""}, "DEVICE is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(bracketed(c.args));
        Result r = run(c.args);
        EXPECT_EQ(r.code, 2) << r.describe;
        EXPECT_EQ(r.out, "") << r.describe;
        EXPECT_TRUE(contains(r.err, c.message)) << r.describe;
        EXPECT_TRUE(contains(r.err, "--help")) << r.describe;
    }
}

TEST(ToolArguments, HelpPrintsUsageOnStdoutAndExitsZero) {
    struct Case {
        Argv args;
        const char *usage;
    } cases[] = {
        {{"--help"}, "Usage: vexo-serial [--verbose] COMMAND"},
        {{"-h"}, "Usage: vexo-serial [--verbose] COMMAND"},
        {{"bus", "--help"}, "Usage: vexo-serial bus "},
        {{"send", "-h"}, "Usage: vexo-serial send "},
        {{"monitor", "--help"}, "Usage: vexo-serial monitor "},
        {{"--verbose", "send", "--help"}, "Usage: vexo-serial send "},
        // Help wins over whatever else is wrong.
        {{"send", "--bogus", "-h"}, "Usage: vexo-serial send "},
        {{"bus", "--ports", "0", "--help"}, "Usage: vexo-serial bus "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(bracketed(c.args));
        Result r = run(c.args);
        EXPECT_EQ(r.code, 0) << r.describe;
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.describe;
        EXPECT_EQ(r.err, "") << r.describe;
    }
}

TEST(ToolArguments, VerboseShowsTheLibrarysDebugLines) {
    struct Case {
        Argv args;
        bool debug_shown;
    } cases[] = {
        {{"send", "/nonexistent/vexo-tty", "55"}, false},
        {{"--verbose", "send", "/nonexistent/vexo-tty", "55"}, true},
        {{"send", "/nonexistent/vexo-tty", "55", "--verbose"}, true},
        {{"monitor", "/nonexistent/vexo-tty"}, false},
        {{"monitor", "--verbose", "/nonexistent/vexo-tty"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(bracketed(c.args));
        Result r = run(c.args);
        EXPECT_EQ(r.code, 1) << r.describe;
        EXPECT_EQ(contains(r.err, "Opening serial port"), c.debug_shown) << r.describe;
        // Errors show either way.
        EXPECT_TRUE(contains(r.err, "Cannot open port")) << r.describe;
    }
}

}  // namespace
