// What the parts of bench_device (one a file: device_*.cpp) share: the
// rig, the log lines and port writes the measurements look at, small
// waits, and the report each part fills (bench_device.cpp).
#ifndef VEXO_BENCH_DEVICE_RIG_H
#define VEXO_BENCH_DEVICE_RIG_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "figures.h"
#include "rig.h"

namespace vbench {

// The parts' settings, as bench_device's JSON gives them.
const int WAKEUPS = 200;        // wake-ups of each kind a round
const int CLOSES = 30;          // closes a round
const int CLOSE_SLEEP_MS = 50;  // idle time before each close
const int GONE_MS = 2000;       // how long the CPU is measured after the hang-up
const int TIMEOUT_MS = 500;     // the senders' timeout

void sleep_ms(int ms);
// Polls pred every 200 us until it holds or timeout_ms has passed.
bool wait_until(const std::function<bool()> &pred, int timeout_ms);
double us_between(int64_t from, int64_t to);

// What the library does, as the parts see it (the logger of bench_device
// drops every line after a look). "serial port hung up: ..." lines since
// the last reset, and when the first came; "uart send: bus stayed busy,
// nothing sent" lines; the first write() the library made on its port
// since the last reset (the binary is linked with --wrap=write).
extern std::atomic<int> g_hung_up_lines;
extern std::atomic<int64_t> g_hung_up_ns;
extern std::atomic<int> g_stayed_busy_lines;
extern std::atomic<int64_t> g_port_write_ns;

bool reader_ready_and_bus_free();

// A one-port bus without echo, with (or without) a station that answers
// every command at once and stamps when it has heard one whole, and
// (unless told) the library's default port open on it, its reader ready
// and the bus free.
class Rig {
public:
    explicit Rig(bool with_station, bool open_port = true);
    ~Rig() { close_port(); }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    bool ok() const { return ok_; }
    Line &line() { return line_; }
    void close_port();

private:
    Line line_;
    bool ok_ = false;
    bool open_ = false;
};

vsim::Bytes command(uint8_t fill);
// Another master's command: heard by the library (which marks the bus
// busy), never by the station (it hears only what the ports transmit).
vsim::Bytes foreign_command();

// What the parts report once the rounds are done: rows of the table,
// notes, members of the JSON object (each line ending with a comma), and
// the failed rounds or samples.
struct Report {
    std::string rows, notes, json;
    int failures = 0;
    int skipped = 0;  // wake-ups skipped: the sender was not asleep in the wait in time

    // One line of the table: figure, median, spread, target, verdict.
    void row(const std::string &figure, const std::string &median, const std::string &spread,
             const char *target = "", const char *verdict = "");
};

const char *met(bool ok);
// {"n": ..., "median": ..., "p99": ..., "min": ..., "max": ...}
std::string json_summary(const Summary &s);

// The field of every round, in order.
template <typename Round>
std::vector<double> pick(const std::vector<Round> &rounds, double Round::*field) {
    std::vector<double> v;
    for (const Round &r : rounds) {
        v.push_back(r.*field);
    }
    return v;
}

class DevicePart {
public:
    virtual ~DevicePart() = default;
    // One round on a fresh bus and a fresh open; false when a bus could not
    // be set up (a failed measurement counts in the report instead).
    virtual bool run_round() = 0;
    virtual void report(Report &r) const = 0;
};

std::unique_ptr<DevicePart> make_busy_wait_part();
std::unique_ptr<DevicePart> make_wakeup_part();
std::unique_ptr<DevicePart> make_close_part();
std::unique_ptr<DevicePart> make_gone_part();

}  // namespace vbench

#endif  // VEXO_BENCH_DEVICE_RIG_H
