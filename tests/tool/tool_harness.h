// The harness of the vexo-serial tests: the tool run as a child process
// with its output captured, virtual buses in the test process, and readers
// of what the tool prints (frame lines, counter lines, the timeline's SVG).
#ifndef VEXO_TEST_TOOL_HARNESS_H
#define VEXO_TEST_TOOL_HARNESS_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/station.h"
#include "sim/virtual_bus.h"

namespace vtool {

using Argv = std::vector<std::string>;

// The arguments as [a][b][c], for failure messages.
std::string bracketed(const Argv &args);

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
    explicit Tool(const Argv &args, bool new_session = false);
    Tool(const Program &program, const Argv &args, bool new_session = false);
    ~Tool();
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }
    // The exit status, or -1 while running or after death by a signal.
    int code() const;

    void signal(int sig);
    // Collects output until done() holds or timeout_ms passed.
    bool wait_for(const std::function<bool()> &done, int timeout_ms = OUTPUT_WAIT_MS);
    // Waits for the exit and the end of both outputs.
    bool wait_exit(int timeout_ms = EXIT_WAIT_MS);
    // Complete lines of stdout so far.
    std::vector<std::string> out_lines() const;
    std::string describe() const;

private:
    bool running() const { return pid_ > 0 && !exited_; }
    void reap();
    void pump(int timeout_ms);
    void close_pipes();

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

Result run(const Argv &args);

bool contains(const std::string &text, const std::string &part);
// text cut at its newlines (no empty last line for a final newline).
std::vector<std::string> lines_of(const std::string &text);

// A command of each frame family with the reply a station gives to it.
struct Exchange {
    const char *family;
    const char *command;
    const char *reply;
};
extern const Exchange EXCHANGES[2];

// Bytes that start no row of the default table: discarded one by one.
extern const vsim::Bytes JUNK;

// A virtual bus in the test process, optionally with an answering station.
struct SimBus {
    explicit SimBus(int ports, bool with_station, bool echo = false);
    const std::string &port(int i) const { return bus.device(i); }

    vsim::VirtualBus bus;
    std::unique_ptr<vsim::Station> station;
};

// A frame line of a monitor on one port: SECONDS KIND HEX.
struct MonitorLine {
    double seconds;
    std::string kind;
    std::string hex;
};
bool parse_monitor_line(const std::string &line, MonitorLine *out);

// A line of a monitor on several ports: SECONDS DEVICE KIND HEX.
struct LabelledLine {
    double seconds;
    std::string device;
    std::string kind;
    std::string hex;
};
bool parse_labelled_line(const std::string &line, LabelledLine *out);

// A counter line: "STATS DEVICE key=value ...".
struct StatsLine {
    std::string device;
    std::vector<std::string> keys;  // in the order printed
    std::map<std::string, std::string> values;
};
bool parse_stats_line(const std::string &line, StatsLine *out);
// The counter lines among lines (stdout of monitor, stderr of send).
std::vector<StatsLine> stats_lines(const std::string &text);

// Every line has these keys, in this order: what a script may rely on.
extern const std::vector<std::string> STATS_KEYS;

using Counts = std::map<std::string, std::string>;

// The line has STATS_KEYS in order and the values of want.
void expect_counts(const StatsLine &line, const Counts &want);

// A pty keeps no UART error counts.
extern const Counts NO_UART;

Counts with(Counts counts, const Counts &more);

// A JSON object's members in order: each key (decoded) with its value,
// strings decoded to UTF-8, anything else (numbers, null, true, false,
// objects, arrays) as its text.
using JsonMembers = std::vector<std::pair<std::string, std::string>>;
// Parses text as one JSON object (RFC 8259: no trailing bytes but
// whitespace, well-formed UTF-8, no raw control characters in strings) whose
// keys are unique at every level, its members into out; false with the
// reason in error otherwise.
bool parse_json_object(const std::string &text, JsonMembers *out, std::string *error);
// The value of key among members, or "<missing KEY>".
std::string member(const JsonMembers &members, const std::string &key);

// A fresh directory, removed with what it holds.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
bool exists(const std::string &path);
bool on_path(const std::string &program);

// The attributes of each <rect> of an SVG document, in document order.
using Attributes = std::map<std::string, std::string>;

std::vector<Attributes> svg_rects(const std::string &svg);
std::vector<Attributes> of_class(const std::vector<Attributes> &rects, const std::string &cls);
double number(const Attributes &a, const std::string &name);
// What the marks of a lane stand for, all together.
uint64_t total_count(const std::vector<Attributes> &marks);

// librsvg parses the file (a document that is not well-formed XML fails)
// and renders it to a PNG. Skips with the reason where rsvg-convert is
// missing; the checks made before still count.
void expect_renders(const std::string &svg_path, const std::string &png_path);

}  // namespace vtool

#endif  // VEXO_TEST_TOOL_HARNESS_H
