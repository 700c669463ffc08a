// What the parts of bench_device share: the rig (a one-port bus, a station
// that stamps what it hears, the library's port open on it), the log lines
// and port writes the measurements look at, small clocks and waits, and
// the table and JSON helpers of the report.
#ifndef VEXO_BENCH_DEVICE_RIG_H
#define VEXO_BENCH_DEVICE_RIG_H

#include <android/log.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/station.h"
#include "sim/virtual_bus.h"

namespace vbench {

// ---------------------------------------------------------------------------
// Clocks, waits and statistics
// ---------------------------------------------------------------------------

int64_t process_cpu_ns();
// CPU time of another thread of this process; -1 when its clock is not to
// be had.
int64_t thread_cpu_ns(pthread_t thread);
void sleep_ms(int ms);
// Polls pred every 200 us until it holds or timeout_ms has passed.
bool wait_until(const std::function<bool()> &pred, int timeout_ms);
double us_between(int64_t from, int64_t to);

struct Summary {
    size_t n = 0;
    double median = 0, p99 = 0, min = 0, max = 0;
};
Summary summarise(std::vector<double> v);

// ---------------------------------------------------------------------------
// What the library does, as the parts see it. The logger drops every line
// after a look (the default handlers log every frame at info priority).
// ---------------------------------------------------------------------------

// "serial port hung up: ..." lines since the last reset, and when the
// first came.
extern std::atomic<int> g_hung_up_lines;
extern std::atomic<int64_t> g_hung_up_ns;
// "uart send: bus stayed busy, nothing sent" lines.
extern std::atomic<int> g_stayed_busy_lines;
// The first write() the library made on its port since the last reset (the
// binary is linked with --wrap=write).
extern std::atomic<int64_t> g_port_write_ns;

// The logger to install with __android_log_set_logger.
void device_logger(const struct __android_logger_data *data, const char *message);

// ---------------------------------------------------------------------------
// The rig: a one-port bus without echo, optionally a station that answers
// every command at once (and stamps when it has heard one whole), and the
// library's port open on it.
// ---------------------------------------------------------------------------

bool reader_ready_and_bus_free();

class StampingStation {
public:
    StampingStation(vsim::VirtualBus &bus, bool answer);
    void reset_stamp() { heard_ns_.store(0); }
    int64_t heard_ns() const { return heard_ns_.load(); }
    int heard() const { return heard_.load(); }

private:
    std::atomic<int64_t> heard_ns_{0};
    std::atomic<int> heard_{0};
    vsim::Station station_;
};

class Rig {
public:
    explicit Rig(bool with_station, bool open_port = true);
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    bool ok() const { return ok_; }
    vsim::VirtualBus &bus() { return *bus_; }
    StampingStation &station() { return *station_; }
    void close_port();

private:
    bool ok_ = false;
    bool open_ = false;
    std::unique_ptr<vsim::VirtualBus> bus_;
    std::unique_ptr<StampingStation> station_;
};

vsim::Bytes command(uint8_t fill);
// Another master's command: heard by the library (which marks the bus
// busy), never by the station (it hears only what the ports transmit).
vsim::Bytes foreign_command();

// ---------------------------------------------------------------------------
// Report
// ---------------------------------------------------------------------------

const char *met(bool ok);
// One line of the table: figure, median, spread, target, verdict.
void row(const char *figure, const std::string &median, const std::string &spread,
         const char *target, const char *verdict);
std::string fmt(const char *format, double v);
std::string fmt2(const char *format, double a, double b);
// [a, b, ...] with four decimals.
std::string json_list(const std::vector<double> &v);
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

}  // namespace vbench

#endif  // VEXO_BENCH_DEVICE_RIG_H
