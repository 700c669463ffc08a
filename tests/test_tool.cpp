// The vexo-serial command-line tool, run as a child process: its bus, send
// and monitor subcommands against virtual buses, its usage errors, help
// and log verbosity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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
#include "vexo_serial.h"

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

// A program other than the tool, for Tool: found on PATH when its name has
// no slash.
struct Program {
    std::string path;
};

// The tool running as a child process, its stdout and stderr captured.
// The destructor kills and reaps a child still running.
class Tool {
public:
    // new_session: the tool runs as a session leader without a controlling
    // terminal, as a daemon or a service started with setsid does.
    explicit Tool(const Argv &args, bool new_session = false)
        : Tool(Program{VEXO_SERIAL_TOOL}, args, new_session) {}
    Tool(const Program &program, const Argv &args, bool new_session = false) {
        std::vector<std::string> all = {program.path};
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
            execvp(argv[0], argv.data());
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
    pid_t pid() const { return pid_; }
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
// station
// ---------------------------------------------------------------------------

// The station on one port of a bus (as on a second adapter) answers sends
// on another: both families, after its delay, and with --echo the sender's
// own frame first, so an echo-verified write hears itself on a line that
// does not echo.
TEST(ToolStation, AnswersEveryCommandOnItsPortAfterItsDelay) {
    struct Case {
        const char *name;
        Argv station_args;
        Argv send_args;
    } cases[] = {
        {"plain", {}, {}},
        {"delayed", {"--reply-delay", "300"}, {"--timeout", "2000"}},
        {"echo", {"--echo", "--reply-delay", "100"}, {"--sync", "--timeout", "2000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(2, false);
        Argv args = {"station", sim.port(0)};
        args.insert(args.end(), c.station_args.begin(), c.station_args.end());
        Tool station(args);
        ASSERT_TRUE(station.wait_for([&] { return contains(station.err(), "answering on"); }))
            << station.describe();
        for (const Exchange &x : EXCHANGES) {
            SCOPED_TRACE(x.family);
            Argv send = {"send", sim.port(1), x.command};
            send.insert(send.end(), c.send_args.begin(), c.send_args.end());
            Result r = run(send);
            EXPECT_EQ(r.code, 0) << r.describe;
            EXPECT_EQ(r.out, std::string(x.reply) + "\n") << r.describe;
        }
        station.signal(SIGTERM);
        ASSERT_TRUE(station.wait_exit()) << station.describe();
        EXPECT_EQ(station.code(), 0) << station.describe();
        EXPECT_TRUE(contains(station.err(), "2 commands answered")) << station.describe();
    }
}

// A device another process has open through the library (a monitor) is
// refused, with the process that holds it, instead of splitting its bytes.
TEST(ToolSend, ADeviceAnotherProcessHoldsIsRefusedWithItsHolder) {
    SimBus sim(1, true);
    Tool monitor({"monitor", sim.port(0), "--duration", "10"});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    Result r = run({"send", sim.port(0), EXCHANGES[0].command});
    EXPECT_EQ(r.code, 1) << r.describe;
    EXPECT_EQ(r.out, "") << r.describe;
    EXPECT_TRUE(contains(r.err, sim.port(0) + " is in use by process " +
                                    std::to_string(monitor.pid()) + " (vexo-serial)"))
        << r.describe;
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    Result after = run({"send", sim.port(0), EXCHANGES[0].command});
    EXPECT_EQ(after.code, 0) << after.describe;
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
        {"not a terminal", true, "/dev/null", {}, "/dev/null: not a terminal"},
        {"gpio not exported", true, "PORT", {"--gpio", "4242"}, "/sys/class/gpio/gpio4242/value"},
        {"missing pin file",
         true,
         "PORT",
         {"--pin-path", "/nonexistent/value"},
         "direction pin /nonexistent/value"},
        // A pty has neither modem lines nor RS-485 mode.
        {"rts on a pty", true, "PORT", {"--rts"}, "no RTS line to drive"},
        {"rs485 on a pty", true, "PORT", {"--rs485", "--level", "1"}, "has no RS-485 mode"},
        {"missing gpio chip",
         true,
         "PORT",
         {"--gpiochip", "/nonexistent/gpiochip7", "--line", "2"},
         "with line 2 of /nonexistent/gpiochip7"},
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
        {{"send", "/dev/null", "55", "--rs485", "--rts"}, "--rs485 and --rts exclude each other"},
        {{"send", "/dev/null", "55", "--gpiochip", "/dev/gpiochip0"}, "--line N go together"},
        {{"send", "/dev/null", "55", "--delay-after", "10"}, "--delay-after needs a direction"},
        {{"send", "/dev/null", "55", "--rts", "--delay-before", "-1"}, "--delay-before: '-1'"},
        {{"monitor", "/dev/a", "/dev/b", "--pin-path", "/tmp/v"}, "names one DEVICE only"},
        {{"monitor", "/dev/a", "--reopen", "--timeline", "t.svg"}, "exclude each other"},
        {{"station"}, "missing DEVICE"},
        {{"station", "/dev/a", "/dev/b"}, "unexpected argument '/dev/b'"},
        {{"send", "/dev/null", "55", "--timeout", "-5"}, "--timeout: '-5'"},
        {{"send", "/dev/null", "55", "--timeout", "99999999999999999999"}, "--timeout: '9999"},
        {{"send", "/dev/null", "55", "--timeout", "--sync"}, "--timeout needs a value"},
        {{"send", "/dev/null", "55", "--baud", "12345"}, "--baud: '12345'"},
        {{"send", "/dev/null", "55", "--baud", "0"}, "--baud: 0 hangs the line up"},
        {{"send", "/dev/null", "55", "--reply-size", "0"}, "--reply-size: '0'"},
        {{"send", "/dev/null", "55", "--retries", "3"}, "unknown option '--retries'"},
        {{"send", "/dev/null", "55", "extra"}, "unexpected argument 'extra'"},
        {{"monitor"}, "missing DEVICE"},
        {{"monitor", "/dev/null", "--baud", "fast"}, "--baud: 'fast'"},
        {{"monitor", "/dev/null", "--station"}, "unknown option '--station'"},
        {{"monitor", "/dev/null", "/dev/zero", "/dev/null"}, "DEVICE '/dev/null' given twice"},
        {{"monitor", "/dev/null", ""}, "DEVICE is empty"},
        {{"monitor", "/dev/null", "--stats", "0"}, "--stats: '0'"},
        {{"monitor", "/dev/null", "--stats", "-2"}, "--stats: '-2'"},
        {{"monitor", "/dev/null", "--stats", "soon"}, "--stats: 'soon'"},
        {{"monitor", "/dev/null", "--stats", "1s"}, "--stats: '1s'"},
        {{"monitor", "/dev/null", "--stats", "inf"}, "--stats: 'inf'"},
        {{"monitor", "/dev/null", "--stats", "0.001"}, "--stats: '0.001'"},
        {{"monitor", "/dev/null", "--stats", "1e6"}, "--stats: '1e6'"},
        {{"monitor", "/dev/null", "--stats"}, "--stats needs a value"},
        {{"monitor", "/dev/null", "--stats", "--duration", "1"}, "--stats needs a value"},
        {{"monitor", "/dev/null", "--timeline"}, "--timeline needs a value"},
        {{"monitor", "/dev/null", "--timeline="}, "--timeline: FILE is empty"},
        {{"send", "/dev/null", "55", "--stats=yes"}, "--stats takes no value"},
        {{"send", "/dev/null", "55", "--stats", "2"}, "unexpected argument '2'"},
        {{"bus", "--stats", "1"}, "unknown option '--stats'"},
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

TEST(ToolArguments, VersionPrintsTheLibrarysVersion) {
    Result r = run({"--version"});
    EXPECT_EQ(r.code, 0) << r.describe;
    EXPECT_EQ(r.out, std::string("vexo-serial ") + VEXO_SERIAL_VERSION + "\n") << r.describe;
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

// ---------------------------------------------------------------------------
// Counters (--stats) and the timeline picture (--timeline)
// ---------------------------------------------------------------------------

// A counter line: "STATS DEVICE key=value ...".
struct StatsLine {
    std::string device;
    std::vector<std::string> keys;  // in the order printed
    std::map<std::string, std::string> values;
};

bool parse_stats_line(const std::string &line, StatsLine *out) {
    std::istringstream in(line);
    std::string word;
    *out = StatsLine();
    if (!(in >> word) || word != "STATS" || !(in >> out->device)) {
        return false;
    }
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) {
            return false;
        }
        out->keys.push_back(word.substr(0, eq));
        out->values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return !out->keys.empty();
}

// The counter lines among lines (stdout of monitor, stderr of send).
std::vector<StatsLine> stats_lines(const std::string &text) {
    std::vector<StatsLine> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        StatsLine s;
        if (line.rfind("STATS ", 0) == 0 && parse_stats_line(line, &s)) {
            found.push_back(s);
        }
    }
    return found;
}

// Every line has these keys, in this order: what a script may rely on.
const std::vector<std::string> STATS_KEYS = {
    "seconds",          "bytes_in",
    "bytes_out",        "frames",
    "frames_by_row",    "discarded",
    "commands",         "reply_frames",
    "transactions",     "replies",
    "timeouts",         "echo_attempts",
    "echo_retries",     "echo_timeouts",
    "collisions",       "write_failures",
    "busy_waits",       "busy_wait_ms",
    "busy_wait_max_ms", "busy_giveups",
    "hangups",          "uart_frame",
    "uart_overrun",     "uart_parity",
    "uart_break",       "uart_buffer_overrun",
};

using Counts = std::map<std::string, std::string>;

void expect_counts(const StatsLine &line, const Counts &want) {
    EXPECT_EQ(line.keys, STATS_KEYS);
    for (const auto &kv : want) {
        auto it = line.values.find(kv.first);
        ASSERT_NE(it, line.values.end()) << kv.first;
        EXPECT_EQ(it->second, kv.second) << kv.first;
    }
}

// A pty keeps no UART error counts.
const Counts NO_UART = {{"uart_frame", "n/a"},
                        {"uart_overrun", "n/a"},
                        {"uart_parity", "n/a"},
                        {"uart_break", "n/a"},
                        {"uart_buffer_overrun", "n/a"}};

Counts with(Counts counts, const Counts &more) {
    counts.insert(more.begin(), more.end());
    return counts;
}

// A fresh directory, removed with what it holds.
class ScratchDir {
public:
    ScratchDir() {
        const char *dir = getenv("TMPDIR");
        std::string templ = std::string(dir != nullptr ? dir : "/tmp") + "/vexo_tool_XXXXXX";
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) != nullptr) {
            path_ = name.data();
        }
    }
    ~ScratchDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool on_path(const std::string &program) {
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// The attributes of each <rect> of an SVG document, in document order.
using Attributes = std::map<std::string, std::string>;

std::vector<Attributes> svg_rects(const std::string &svg) {
    std::vector<Attributes> rects;
    for (size_t at = svg.find("<rect "); at != std::string::npos; at = svg.find("<rect ", at + 1)) {
        size_t end = svg.find('>', at);
        if (end == std::string::npos) {
            break;
        }
        std::string tag = svg.substr(at, end - at);
        Attributes a;
        for (size_t eq = tag.find("=\""); eq != std::string::npos; eq = tag.find("=\"", eq + 1)) {
            size_t name = tag.rfind(' ', eq) + 1;
            size_t close = tag.find('"', eq + 2);
            if (close == std::string::npos) {
                break;
            }
            a[tag.substr(name, eq - name)] = tag.substr(eq + 2, close - eq - 2);
            eq = close;
        }
        rects.push_back(a);
    }
    return rects;
}

std::vector<Attributes> of_class(const std::vector<Attributes> &rects, const std::string &cls) {
    std::vector<Attributes> found;
    for (const Attributes &a : rects) {
        auto it = a.find("class");
        if (it != a.end() && it->second == cls) {
            found.push_back(a);
        }
    }
    return found;
}

double number(const Attributes &a, const std::string &name) {
    auto it = a.find(name);
    return it != a.end() ? strtod(it->second.c_str(), nullptr) : -1.0;
}

// What the marks of a lane stand for, all together.
uint64_t total_count(const std::vector<Attributes> &marks) {
    uint64_t n = 0;
    for (const Attributes &m : marks) {
        n += static_cast<uint64_t>(number(m, "data-count"));
    }
    return n;
}

// librsvg parses the file (a document that is not well-formed XML fails)
// and renders it to a PNG. Skips with the reason where rsvg-convert is
// missing; the checks made before still count.
void expect_renders(const std::string &svg_path, const std::string &png_path) {
    if (!on_path("rsvg-convert")) {
        GTEST_SKIP() << "rsvg-convert (Debian package librsvg2-bin) is not installed: "
                        "the picture was checked but not rendered";
    }
    Tool render(Program{"rsvg-convert"}, {svg_path, "-o", png_path});
    ASSERT_TRUE(render.started() && render.wait_exit()) << render.describe();
    EXPECT_EQ(render.code(), 0) << render.describe();
    EXPECT_EQ(render.err(), "") << render.describe();
    std::string png = read_file(png_path);
    EXPECT_GT(png.size(), 8u);
    EXPECT_EQ(png.rfind("\x89PNG\r\n\x1a\n", 0), 0u) << "not a PNG";
}

// Bytes that start no row of the default table: discarded one by one.
const vsim::Bytes JUNK = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66, 0x77};

// --reopen: a device that goes away and comes back (here a link repointed
// to a new bus, as a udev name follows a replugged adapter) is opened
// again, and its frames are printed as before.
TEST(ToolMonitor, ReopenFollowsADeviceThatComesBack) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string link = dir.file("tty");
    auto first = std::make_unique<SimBus>(1, false);
    ASSERT_EQ(symlink(first->port(0).c_str(), link.c_str()), 0);
    Tool monitor({"monitor", link, "--reopen", "--duration", "20"});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    first->bus.hang_up();
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "went away; reopening"); }))
        << monitor.describe();
    SimBus second(1, false);
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(second.port(0).c_str(), link.c_str()), 0);
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "reopened " + link); }))
        << monitor.describe();
    second.bus.inject(vsim::make_frame(0x55, 0xEF, 0x61));
    std::string hex = vsim::to_hex(vsim::make_frame(0x55, 0xEF, 0x61));
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.out(), "command " + hex); }))
        << monitor.describe();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();
}

// A session leader (a daemon) is not killed by the hang-up's SIGHUP, and
// a device that went away ends the monitor with its own status, its
// counters printed as at any stop, long before its duration.
TEST(ToolMonitor, SessionLeaderSurvivesTheDeviceHangingUpAndStopsWithItsStatus) {
    vsim::VirtualBus bus(true);
    ASSERT_TRUE(bus.ok());
    Tool monitor({"monitor", bus.device(), "--duration", "30", "--stats", "20"}, true);
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    auto hung_up = std::chrono::steady_clock::now();
    bus.hang_up();
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_LT(std::chrono::steady_clock::now() - hung_up, std::chrono::seconds(10))
        << "not its duration";
    EXPECT_EQ(monitor.code(), 3) << "killed by a signal?\n" << monitor.describe();
    EXPECT_TRUE(contains(monitor.err(), "serial port hung up")) << monitor.describe();
    EXPECT_TRUE(contains(monitor.err(), bus.device() + " went away")) << monitor.describe();
    EXPECT_EQ(stats_lines(monitor.out()).size(), 1u) << "the exit line\n" << monitor.describe();
}

// The counters in the other forms: a block of "key value" lines, or one
// JSON object (numbers as numbers, n/a as null, the rows by name).
TEST(ToolSend, StatsFormatsTextAndJson) {
    struct Case {
        const char *format;
        std::vector<std::string> parts;
    } cases[] = {
        {"text",
         {"\n  bytes_out            14\n", "\n  frames_by_row        AADF:0,ABDF:0,55EF:0,AAEF:1\n",
          "\n  uart_frame           n/a"}},
        {"json",
         {"\"bytes_out\":14,", "\"frames_by_row\":{\"AADF\":0,\"ABDF\":0,\"55EF\":0,\"AAEF\":1}",
          "\"uart_frame\":null"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        SimBus sim(1, true);
        Result r =
            run({"send", sim.port(0), EXCHANGES[0].command, "--stats", "--stats-format", c.format});
        EXPECT_EQ(r.code, 0) << r.describe;
        for (const std::string &part : c.parts) {
            EXPECT_TRUE(contains(r.err, part)) << part << "\n" << r.describe;
        }
    }
    EXPECT_EQ(run({"send", "/dev/null", "55", "--stats-format", "xml"}).code, 2);
}

// Known traffic on a monitored port: junk, an exchange that is answered
// and one that times out (a station answers only the first command), each
// of them counted exactly in the one line printed at the exit (the period
// is an hour). The frame lines stay as they were.
TEST(ToolMonitorStats, ExitLineCountsScriptedTrafficExactly) {
    SimBus sim(2, true);
    ASSERT_TRUE(sim.bus.ok());
    sim.station->set_behaviour([](vsim::Station &st, const vsim::Bytes &command, int n) {
        if (n == 1) {
            st.send_after(0, vsim::reply_to(command));
        }
    });
    Tool monitor({"monitor", sim.port(1), "--stats", "3600"});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    sim.bus.inject(JUNK);
    Result answered = run({"send", sim.port(0), EXCHANGES[0].command});
    EXPECT_EQ(answered.code, 0) << answered.describe;
    Result unanswered = run({"send", sim.port(0), EXCHANGES[1].command, "--timeout", "200"});
    EXPECT_EQ(unanswered.code, 1) << unanswered.describe;
    ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= 3; }))
        << monitor.describe();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();

    std::vector<std::string> lines = monitor.out_lines();
    ASSERT_EQ(lines.size(), 4u) << monitor.describe();
    const char *kinds[] = {"command", "reply", "command"};
    for (size_t i = 0; i < 3; i++) {
        MonitorLine m;
        ASSERT_TRUE(parse_monitor_line(lines[i], &m)) << lines[i];
        EXPECT_EQ(m.kind, kinds[i]) << lines[i];
    }
    StatsLine stats;
    ASSERT_TRUE(parse_stats_line(lines[3], &stats)) << lines[3];
    EXPECT_EQ(stats.device, sim.port(1));
    // Rows in the default table's order: AA..DF, AB..DF, 55..EF, AA..EF.
    expect_counts(stats, with(NO_UART, {{"bytes_in", std::to_string(3 * 14 + JUNK.size())},
                                        {"bytes_out", "0"},
                                        {"frames", "3"},
                                        {"frames_by_row", "AADF:1,ABDF:0,55EF:1,AAEF:1"},
                                        {"discarded", std::to_string(JUNK.size())},
                                        {"commands", "2"},
                                        {"reply_frames", "1"},
                                        {"transactions", "0"},
                                        {"replies", "0"},
                                        {"timeouts", "0"},
                                        {"collisions", "0"},
                                        {"busy_waits", "0"},
                                        {"hangups", "0"}}));
}

// While it listens the lines come period after period, each port's
// counters as they grow; the last comes at the exit, whichever way the
// monitor stops.
TEST(ToolMonitorStats, LinesComeEveryPeriodAndOnceAtTheExit) {
    struct Case {
        const char *name;
        Argv options;
        bool by_signal;
        size_t least_lines;  // counter lines before the stop
    } cases[] = {
        {"every 50 ms, stopped by SIGTERM", {"--stats", "0.05"}, true, 3},
        {"hourly, stopped by --duration", {"--stats", "3600", "--duration", "1.5"}, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(1, false);
        ASSERT_TRUE(sim.bus.ok());
        Argv args = {"monitor", sim.port(0)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Tool monitor(args);
        ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
            << monitor.describe();
        sim.bus.inject(vsim::make_frame(0x55, 0xEF));
        ASSERT_TRUE(monitor.wait_for([&] {
            size_t counted = 0;
            for (const StatsLine &s : stats_lines(monitor.out())) {
                counted += s.values.count("frames") != 0 && s.values.at("frames") == "1" ? 1 : 0;
            }
            return contains(monitor.out(), " command ") && counted >= c.least_lines;
        })) << monitor.describe();
        size_t before_stop = stats_lines(monitor.out()).size();
        if (c.by_signal) {
            monitor.signal(SIGTERM);
        }
        ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
        EXPECT_EQ(monitor.code(), 0) << monitor.describe();

        std::vector<StatsLine> all = stats_lines(monitor.out());
        ASSERT_GE(all.size(), before_stop + 1) << monitor.describe();
        ASSERT_EQ(monitor.out_lines().back().rfind("STATS ", 0), 0u) << monitor.describe();
        double previous = -1.0;
        for (const StatsLine &s : all) {
            EXPECT_EQ(s.device, sim.port(0));
            EXPECT_EQ(s.keys, STATS_KEYS);
            double seconds = strtod(s.values.at("seconds").c_str(), nullptr);
            EXPECT_GE(seconds, previous);
            previous = seconds;
        }
        expect_counts(
            all.back(),
            with(NO_UART,
                 {{"bytes_in", "14"}, {"frames", "1"}, {"commands", "1"}, {"discarded", "0"}}));
    }
}

// send --stats: the counters of its one exchange on stderr, the reply
// alone on stdout and the exit status of the exchange.
TEST(ToolSend, StatsOptionPrintsTheExchangesCountersOnStderr) {
    struct Case {
        const char *name;
        bool station;
        bool echo;
        Argv options;
        int code;
        Counts counts;  // empty: no counter line at all
    } cases[] = {
        {"without --stats", true, false, {}, 0, {}},
        {"answered",
         true,
         false,
         {"--stats"},
         0,
         {{"bytes_out", "14"},
          {"bytes_in", "14"},
          {"frames", "1"},
          {"frames_by_row", "AADF:0,ABDF:0,55EF:0,AAEF:1"},
          {"commands", "0"},
          {"reply_frames", "1"},
          {"transactions", "1"},
          {"replies", "1"},
          {"timeouts", "0"},
          {"echo_attempts", "0"}}},
        {"no reply",
         false,
         false,
         {"--stats", "--timeout", "200"},
         1,
         {{"bytes_out", "14"},
          {"bytes_in", "0"},
          {"frames", "0"},
          {"transactions", "1"},
          {"replies", "0"},
          {"timeouts", "1"}}},
        // The echo is heard as a command frame.
        {"echo-verified",
         true,
         true,
         {"--stats", "--sync", "--timeout", "2000"},
         0,
         {{"bytes_out", "14"},
          {"bytes_in", "28"},
          {"frames", "2"},
          {"commands", "1"},
          {"reply_frames", "1"},
          {"echo_attempts", "1"},
          {"echo_retries", "0"},
          {"echo_timeouts", "0"},
          {"collisions", "0"},
          {"transactions", "1"},
          {"replies", "1"}}},
    };
    const Exchange &x = EXCHANGES[0];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(1, c.station, c.echo);
        ASSERT_TRUE(sim.bus.ok());
        if (c.station) {
            // Late enough that the reply never shares a read with the echo.
            sim.station->answer_after(100);
        }
        Argv args = {"send", sim.port(0), x.command};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result r = run(args);
        EXPECT_EQ(r.code, c.code) << r.describe;
        EXPECT_EQ(r.out, c.code == 0 ? std::string(x.reply) + "\n" : "") << r.describe;
        std::vector<StatsLine> lines = stats_lines(r.err);
        if (c.counts.empty()) {
            EXPECT_TRUE(lines.empty()) << r.describe;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << r.describe;
        EXPECT_EQ(lines[0].device, sim.port(0));
        EXPECT_GT(strtod(lines[0].values["seconds"].c_str(), nullptr), 0.0);
        expect_counts(lines[0], with(NO_UART, c.counts));
    }
}

// A stop signal while send waits for a reply that never comes ends the wait
// at once, long before its timeout: the counter line of --stats still
// comes, stderr says what stopped it, and the exit status is the shell's
// 128 + the signal.
TEST(ToolSend, InterruptEndsTheReplyWaitWithStatsAndSignalStatus) {
    struct Case {
        int sig;
        const char *message;
    } cases[] = {
        {SIGINT, "send: interrupted by SIGINT"},
        {SIGTERM, "send: interrupted by SIGTERM"},
    };
    // Far below the 10 s the tool would otherwise wait.
    const int PROMPT_EXIT_MS = 3000;
    const Exchange &x = EXCHANGES[0];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        SimBus sim(1, false);
        ASSERT_TRUE(sim.bus.ok());
        Tool send({"send", sim.port(0), x.command, "--stats", "--timeout", "10000"});
        ASSERT_TRUE(send.started());
        // The command is out: the tool is waiting for the reply.
        ASSERT_TRUE(sim.bus.wait_heard(14)) << send.describe();
        send.signal(c.sig);
        ASSERT_TRUE(send.wait_exit(PROMPT_EXIT_MS)) << "still running\n" << send.describe();
        EXPECT_EQ(send.code(), 128 + c.sig) << send.describe();
        EXPECT_EQ(send.out(), "") << send.describe();
        EXPECT_TRUE(contains(send.err(), c.message)) << send.describe();
        EXPECT_FALSE(contains(send.err(), "no reply within")) << send.describe();
        std::vector<StatsLine> lines = stats_lines(send.err());
        ASSERT_EQ(lines.size(), 1u) << send.describe();
        EXPECT_EQ(lines[0].device, sim.port(0));
        expect_counts(lines[0], with(NO_UART, {{"bytes_out", "14"},
                                               {"bytes_in", "0"},
                                               {"transactions", "1"},
                                               {"replies", "0"}}));
    }
}

// Known traffic, then a pause, in the picture: one mark per frame in its
// lane, the junk's bytes in the discarded lane, the bus flag busy while a
// command waits for its late reply, and the pause as a labelled silence.
TEST(ToolMonitorTimeline, PictureShowsTheScriptedTraffic) {
    SimBus sim(2, true);
    ASSERT_TRUE(sim.bus.ok());
    // Replies 150 ms late; the third command is never answered.
    sim.station->set_behaviour([](vsim::Station &st, const vsim::Bytes &command, int n) {
        if (n < 3) {
            st.send_after(150, vsim::reply_to(command));
        }
    });
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string svg_path = dir.file("bus.svg");
    Tool monitor({"monitor", sim.port(1), "--timeline", svg_path});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    sim.bus.inject(JUNK);
    for (int i = 0; i < 3; i++) {
        Result r = run({"send", sim.port(0), EXCHANGES[i % 2].command, "--timeout", "1000"});
        EXPECT_EQ(r.code, i < 2 ? 0 : 1) << r.describe;
    }
    ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= 5; }))
        << monitor.describe();
    const double PAUSE_S = 1.5;
    std::this_thread::sleep_for(std::chrono::duration<double>(PAUSE_S));
    monitor.signal(SIGINT);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();
    EXPECT_TRUE(contains(monitor.err(), "timeline written to " + svg_path)) << monitor.describe();
    // The frame lines as without --timeline.
    EXPECT_EQ(monitor.out_lines().size(), 5u) << monitor.describe();

    std::string svg = read_file(svg_path);
    ASSERT_EQ(svg.rfind("<?xml", 0), 0u) << svg.substr(0, 200);
    EXPECT_TRUE(contains(svg, "</svg>\n"));
    std::vector<Attributes> rects = svg_rects(svg);
    struct Lane {
        const char *cls;
        uint64_t count;
    } lanes[] = {{"mark command", 3}, {"mark reply", 2}, {"mark other", 0}, {"mark discarded", 7}};
    for (const Lane &l : lanes) {
        SCOPED_TRACE(l.cls);
        std::vector<Attributes> marks = of_class(rects, l.cls);
        EXPECT_EQ(total_count(marks), l.count);
        // Frames 150 ms and more apart stay marks of their own; the junk's
        // bytes may be sampled in one piece or several.
        if (std::string(l.cls) != "mark discarded") {
            EXPECT_EQ(marks.size(), l.count);
        } else {
            EXPECT_GE(marks.size(), 1u);
        }
    }
    for (const char *label :
         {"bus flag", "silence", "commands", "replies", "other frames", "discarded bytes"}) {
        EXPECT_TRUE(contains(svg, std::string(">") + label + "</text>")) << label;
    }
    EXPECT_TRUE(contains(svg, ">" + sim.port(1) + "<"));
    EXPECT_TRUE(contains(svg, "class=\"axis\""));
    EXPECT_TRUE(contains(svg, "class=\"legend\""));

    // A command waiting 150 ms for its reply keeps the flag busy over many
    // pixels (the sliver of a port still opening would be one or two).
    bool wide_busy = false;
    for (const Attributes &b : of_class(rects, "bus busy")) {
        wide_busy = wide_busy || number(b, "width") >= 10;
    }
    EXPECT_TRUE(wide_busy) << svg;
    EXPECT_FALSE(of_class(rects, "bus free").empty());
    bool pause_shown = false;
    for (const Attributes &g : of_class(rects, "gap")) {
        pause_shown = pause_shown || number(g, "data-seconds") >= PAUSE_S;
    }
    EXPECT_TRUE(pause_shown) << svg;
    EXPECT_TRUE(contains(svg, "class=\"gap-label\""));

    expect_renders(svg_path, dir.file("bus.png"));
}

// A burst of frames: marks nearer than a pixel or two merge, never overlap,
// and together still count every frame; the file stays small.
TEST(ToolMonitorTimeline, BurstsMergeIntoMarksThatKeepTheirCounts) {
    const int BURST = 3000;
    SimBus sim(1, false);
    ASSERT_TRUE(sim.bus.ok());
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string svg_path = dir.file("burst.svg");
    Tool monitor({"monitor", sim.port(0), "--timeline", svg_path});
    ASSERT_TRUE(monitor.wait_for([&] { return contains(monitor.err(), "listening on"); }))
        << monitor.describe();
    // Injected from another thread while this one reads the monitor's
    // lines: a monitor whose stdout is full stops reading its port.
    std::thread injector([&] {
        for (int i = 0; i < BURST; i++) {
            sim.bus.inject(vsim::make_frame(0x55, 0xEF, static_cast<uint8_t>(i)));
        }
    });
    bool all_printed =
        monitor.wait_for([&] { return monitor.out_lines().size() >= static_cast<size_t>(BURST); });
    injector.join();
    ASSERT_TRUE(all_printed) << monitor.describe();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();

    std::string svg = read_file(svg_path);
    std::vector<Attributes> marks = of_class(svg_rects(svg), "mark command");
    EXPECT_EQ(total_count(marks), static_cast<uint64_t>(BURST));
    EXPECT_LT(marks.size(), static_cast<size_t>(BURST));
    std::sort(marks.begin(), marks.end(), [](const Attributes &a, const Attributes &b) {
        return number(a, "x") < number(b, "x");
    });
    for (size_t i = 1; i < marks.size(); i++) {
        EXPECT_GT(number(marks[i], "x"), number(marks[i - 1], "x") + number(marks[i - 1], "width"))
            << "marks " << i - 1 << " and " << i << " touch";
    }
    EXPECT_LT(svg.size(), 500u * 1024);
    expect_renders(svg_path, dir.file("burst.png"));
}

// Several ports: each has its own lanes in the picture and its own counter
// line, with only the traffic of its own bus.
TEST(ToolMonitorTimeline, SeveralPortsKeepTheirOwnLanesAndCounters) {
    SimBus a(1, false);
    SimBus b(1, false);
    ASSERT_TRUE(a.bus.ok() && b.bus.ok());
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string svg_path = dir.file("ports.svg");
    Tool monitor({"monitor", a.port(0), b.port(0), "--stats", "3600", "--timeline", svg_path});
    ASSERT_TRUE(monitor.wait_for([&] {
        return contains(monitor.err(), "listening on " + b.port(0) + "\n");
    })) << monitor.describe();
    a.bus.inject(vsim::make_frame(0x55, 0xEF));
    a.bus.inject(vsim::make_frame(0xAA, 0xDF));
    b.bus.inject(vsim::reply_to(vsim::make_frame(0x55, 0xEF)));
    b.bus.inject(JUNK);
    // The junk is scanned before the frame behind it is printed.
    b.bus.inject(vsim::make_frame(0x55, 0xEF, 0x40));
    ASSERT_TRUE(monitor.wait_for([&] { return monitor.out_lines().size() >= 4; }))
        << monitor.describe();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait_exit()) << monitor.describe();
    EXPECT_EQ(monitor.code(), 0) << monitor.describe();

    std::vector<StatsLine> stats = stats_lines(monitor.out());
    ASSERT_EQ(stats.size(), 2u) << monitor.describe();
    EXPECT_EQ(stats[0].device, a.port(0));
    expect_counts(stats[0],
                  {{"frames", "2"}, {"commands", "2"}, {"reply_frames", "0"}, {"discarded", "0"}});
    EXPECT_EQ(stats[1].device, b.port(0));
    expect_counts(stats[1], {{"frames", "2"},
                             {"commands", "1"},
                             {"reply_frames", "1"},
                             {"discarded", std::to_string(JUNK.size())}});

    // Each port's header names it and sums up its lanes.
    std::string svg = read_file(svg_path);
    struct Port {
        std::string device;
        const char *totals;
    } ports[] = {
        {a.port(0), "2 commands, 0 replies, 0 other frames, 0 discarded bytes"},
        {b.port(0), "1 command, 1 reply, 0 other frames, 7 discarded bytes"},
    };
    for (const Port &p : ports) {
        SCOPED_TRACE(p.device);
        size_t header = svg.find(">" + p.device + "<tspan");
        ASSERT_NE(header, std::string::npos) << svg;
        size_t end = svg.find("</text>", header);
        EXPECT_TRUE(contains(svg.substr(header, end - header), p.totals))
            << svg.substr(header, end - header);
    }
    expect_renders(svg_path, dir.file("ports.png"));
}

// Names with markup characters, or bytes that are not UTF-8, are written
// as text the XML parser takes.
TEST(ToolMonitorTimeline, DeviceNamesAreEscapedInThePicture) {
    SimBus sim(1, false);
    ASSERT_TRUE(sim.bus.ok());
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string link = dir.file("tty&<\"'>\xff");
    ASSERT_EQ(symlink(sim.port(0).c_str(), link.c_str()), 0);
    const std::string svg_path = dir.file("names.svg");
    Result r = run({"monitor", link, "--timeline", svg_path, "--duration", "0.3"});
    EXPECT_EQ(r.code, 0) << r.describe;

    std::string svg = read_file(svg_path);
    EXPECT_TRUE(contains(svg, "tty&amp;&lt;&quot;&apos;&gt;\xEF\xBF\xBD")) << svg;
    EXPECT_FALSE(contains(svg, "tty&<")) << svg;
    EXPECT_FALSE(contains(svg, "\xff")) << svg;
    expect_renders(svg_path, dir.file("names.png"));
}

// The picture's file is opened before any port: one that cannot be written
// ends the monitor at once, and one it made for a monitor that then failed
// to open its port is removed again.
TEST(ToolMonitorTimeline, AFileThatCannotBeWrittenEndsTheMonitorFirst) {
    struct Case {
        const char *name;
        const char *file;    // under the scratch folder ("" for the folder)
        const char *device;  // "PORT": the bus's port
        const char *stderr_part;
    } cases[] = {
        {"missing folder", "none/t.svg", "PORT", "cannot write DIR/none/t.svg: "},
        {"a folder", "", "PORT", "cannot write DIR: "},
        {"port missing", "t.svg", "/nonexistent/vexo-tty", "cannot open /nonexistent/vexo-tty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimBus sim(1, false);
        ASSERT_TRUE(sim.bus.ok());
        ScratchDir dir;
        ASSERT_FALSE(dir.path().empty());
        std::string file = *c.file != '\0' ? dir.file(c.file) : dir.path();
        std::string device = std::string(c.device) == "PORT" ? sim.port(0) : c.device;
        std::string message = c.stderr_part;
        if (message.rfind("cannot write DIR", 0) == 0) {
            message.replace(13, 3, dir.path());
        }
        Result r = run({"monitor", device, "--timeline", file, "--duration", "3"});
        EXPECT_EQ(r.code, 1) << r.describe;
        EXPECT_EQ(r.out, "") << r.describe;
        EXPECT_TRUE(contains(r.err, message)) << r.describe;
        EXPECT_FALSE(contains(r.err, "listening on")) << r.describe;
        if (*c.file != '\0') {
            EXPECT_FALSE(exists(file)) << file;
        }
    }
}

}  // namespace
