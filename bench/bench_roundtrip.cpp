// Request/reply round trips over the virtual bus, interleaved in rounds
// (library, raw, libmodbus, ..., library, raw, libmodbus, ...) so machine
// noise hits every method alike:
//
//   library    uart_write_and_recv(cmd, 14, dst, 14, 0, timeout) through the
//              exported API, default command table, one port with echo on
//              (the library hears its own command, then the reply) and a
//              simulated station that answers at once.
//   raw        the limit of that path: one thread on a port of an equal bus
//              (own station, echo on) writes the 14 bytes, drains, then
//              polls and reads until the echo and the reply are in.
//   libmodbus  RTU client reading 4 holding registers from a libmodbus RTU
//              server thread, each on a port of a 2-port bus with echo off
//              (libmodbus cannot skip its own echo).
//
// Two reference paths show what a reader thread costs by itself: the raw
// exchange with the bytes read on a second thread and handed to the caller
// through a condition variable (as the library does) or through a flag the
// caller spins on.
//
// Each round trip is also split where the request is heard on the line (by
// the station, or the bus for libmodbus): the way out (call to heard) and
// the way back (heard to return); and, where a second thread reads, at the
// moment that thread has the reply: the hand-off (reply in the reader's
// hands to return). For the library that moment is its "BUS_RECV: " log
// line, which the reader thread emits just before waking the caller.
//
// Prints a table and writes the figures as JSON; with --latencies, every
// measured exchange's latency as well (a tab-separated file that
// bench/latency_plot.cpp draws).
//
// Stall check: the station answers at once, so a library exchange slower
// than --stall-ms (50 ms unless told; 0 turns the check off) is a stall,
// whatever the machine's tails (an exchange that failed after waiting out
// its timeout counts too): the bench prints a STALL line and exits 3 once
// its files are written. It takes the slowest exchange, not a percentile:
// one stall in thousands of exchanges leaves every percentile as it was.
//
//   bench_roundtrip [--rounds N] [--per-round K] [--warmup W]
//                   [--timeout-ms MS] [--json PATH] [--methods a,b,...]
//                   [--latencies PATH] [--stall-ms MS]
#include <android/log.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "raw_port.h"
#include "sim/station.h"
#include "sim/virtual_bus.h"
#include "vexo_serial.h"

// ---------------------------------------------------------------------------
// Sleep accounting. libmodbus sleeps with usleep (around an RTS-driven
// transmission) and nanosleep (after some errors); these wrappers count the
// calls made from libmodbus itself while counting is on.
// ---------------------------------------------------------------------------

namespace {

using vbench::clock_ns;
using vbench::int_option;
using vbench::json_number;
using vbench::median_of;
using vbench::now_ns;
using vbench::open_raw_port;
using vbench::percentile;
using vbench::raw_transact;
using vbench::write_all_drain;

std::atomic<bool> g_count_sleeps{false};
std::atomic<uint64_t> g_modbus_sleeps{0};
std::atomic<uint64_t> g_modbus_sleep_us{0};

bool called_from_modbus(const void *return_address) {
    Dl_info info;
    if (dladdr(return_address, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    return strstr(info.dli_fname, "libmodbus") != nullptr;
}

void note_sleep(const void *return_address, uint64_t us) {
    if (g_count_sleeps.load(std::memory_order_relaxed) && called_from_modbus(return_address)) {
        g_modbus_sleeps.fetch_add(1);
        g_modbus_sleep_us.fetch_add(us);
    }
}

using nanosleep_fn = int (*)(const struct timespec *, struct timespec *);
using usleep_fn = int (*)(useconds_t);

}  // namespace

extern "C" int nanosleep(const struct timespec *req, struct timespec *rem) {
    static nanosleep_fn real = reinterpret_cast<nanosleep_fn>(dlsym(RTLD_NEXT, "nanosleep"));
    if (req != nullptr) {
        note_sleep(__builtin_return_address(0), static_cast<uint64_t>(req->tv_sec) * 1000000 +
                                                    static_cast<uint64_t>(req->tv_nsec) / 1000);
    }
    return real(req, rem);
}

extern "C" int usleep(useconds_t us) {
    static usleep_fn real = reinterpret_cast<usleep_fn>(dlsym(RTLD_NEXT, "usleep"));
    note_sleep(__builtin_return_address(0), us);
    return real(us);
}

namespace {

// ---------------------------------------------------------------------------
// Clocks and statistics
// ---------------------------------------------------------------------------

int64_t context_switches() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

// Sets a time stamp once (the first mark after a reset wins).
class Stamp {
public:
    void reset() { ns_.store(0); }
    void mark() {
        int64_t zero = 0;
        ns_.compare_exchange_strong(zero, now_ns());
    }
    int64_t get() const { return ns_.load(); }

private:
    std::atomic<int64_t> ns_{0};
};

// When the library's reader thread logged the reply ("BUS_RECV: ...").
Stamp g_reply_logged;

void probe_log(const struct __android_logger_data * /*data*/, const char *message) {
    if (message != nullptr && strncmp(message, "BUS_RECV: ", 10) == 0) {
        g_reply_logged.mark();
    }
}

// One way of making the round trip. heard is stamped on the bus's thread
// when the request has been heard on the line; delivered, by paths with a
// reader thread, when that thread has the reply.
class Path {
public:
    virtual ~Path() = default;
    virtual bool ok() const = 0;
    virtual bool transact() = 0;
    virtual bool has_reader_thread() const { return false; }

    virtual void reset_stamps() {
        heard_.reset();
        delivered_.reset();
    }
    int64_t heard_ns() const { return heard_.get(); }
    virtual int64_t delivered_ns() const { return delivered_.get(); }

protected:
    Stamp heard_;
    Stamp delivered_;
};

// The station's default behaviour (reply at once), plus the time stamp.
class StationPath : public Path {
protected:
    bool open_bus(bool echo = true) {
        vsim::BusOptions o;
        o.ports = 1;
        o.echo = echo;
        bus_ = std::make_unique<vsim::VirtualBus>(o);
        if (!bus_->ok()) {
            return false;
        }
        station_ = std::make_unique<vsim::Station>(*bus_);
        station_->set_behaviour([this](vsim::Station &st, const vsim::Bytes &cmd, int) {
            heard_.mark();
            st.send_after(0, vsim::reply_to(cmd));
        });
        return true;
    }
    void close_bus() {
        station_.reset();
        bus_.reset();
    }
    vsim::Bytes next_command() {
        uint8_t fill = static_cast<uint8_t>(0x10 + (n_++ & 0x1F));
        return vsim::make_frame(0x55, 0xEF, fill);
    }

    std::unique_ptr<vsim::VirtualBus> bus_;
    std::unique_ptr<vsim::Station> station_;

private:
    uint32_t n_ = 0;
};

// (a) The library through its exported API.
class LibraryPath : public StationPath {
public:
    LibraryPath(int timeout_ms, bool echo) : timeout_ms_(timeout_ms) {
        if (!open_bus(echo)) {
            return;
        }
        int32_t count = 0;
        cmd_entry *rows = get_default_cmd_table(&count);
        serial_set_cmd_table(rows, count);
        if (uart_trx_create() != 0) {
            return;
        }
        ok_ = serial_open(bus_->device(0).c_str(), nullptr, 0, 115200) == 1;
    }
    ~LibraryPath() override {
        serial_close();
        uart_trx_destroy();
        close_bus();
    }
    bool ok() const override { return ok_; }
    bool has_reader_thread() const override { return true; }
    void reset_stamps() override {
        Path::reset_stamps();
        g_reply_logged.reset();
    }
    int64_t delivered_ns() const override { return g_reply_logged.get(); }

    bool transact() override {
        vsim::Bytes cmd = next_command();
        uint8_t dst[14];
        int32_t r = uart_write_and_recv(cmd.data(), 14, dst, 14, 0, timeout_ms_);
        vsim::Bytes want = vsim::reply_to(cmd);
        return r == 1 && memcmp(dst, want.data(), 14) == 0;
    }

private:
    int timeout_ms_;
    bool ok_ = false;
};

// (b) The raw limit: one thread writes, drains, polls and reads.
class RawPath : public StationPath {
public:
    explicit RawPath(int timeout_ms) : timeout_ms_(timeout_ms) {
        if (open_bus()) {
            fd_ = open_raw_port(bus_->device(0));
        }
    }
    ~RawPath() override {
        if (fd_ >= 0) {
            close(fd_);
        }
        close_bus();
    }
    bool ok() const override { return fd_ >= 0; }

    bool transact() override { return raw_transact(fd_, next_command(), timeout_ms_); }

private:
    int timeout_ms_;
    int fd_ = -1;
};

// Reference: the raw exchange with a reader thread. The caller writes and
// drains; the reader polls and reads until echo and reply are in, then
// hands them over by a condition variable or by a flag the caller spins on.
class HandoffPath : public StationPath {
public:
    enum class Wait { condvar, spin };

    HandoffPath(int timeout_ms, Wait wait) : timeout_ms_(timeout_ms), wait_(wait) {
        if (!open_bus()) {
            return;
        }
        fd_ = open_raw_port(bus_->device(0));
        if (fd_ >= 0) {
            reader_ = std::thread(&HandoffPath::read_loop, this);
        }
    }
    ~HandoffPath() override {
        stop_.store(true);
        if (reader_.joinable()) {
            reader_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
        close_bus();
    }
    bool ok() const override { return fd_ >= 0; }
    bool has_reader_thread() const override { return true; }

    bool transact() override {
        vsim::Bytes cmd = next_command();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            got_ = 0;
            done_.store(false);
        }
        if (!write_all_drain(fd_, cmd)) {
            return false;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
        if (wait_ == Wait::condvar) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_until(lock, deadline, [this] { return done_.load(); })) {
                return false;
            }
        } else {
            uint32_t spins = 0;
            while (!done_.load(std::memory_order_acquire)) {
                __builtin_ia32_pause();
                if ((++spins & 0xFFF) == 0 && std::chrono::steady_clock::now() > deadline) {
                    return false;
                }
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        vsim::Bytes want = vsim::reply_to(cmd);
        return memcmp(in_, cmd.data(), 14) == 0 && memcmp(in_ + 14, want.data(), 14) == 0;
    }

private:
    void read_loop() {
        while (!stop_.load()) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) {
                continue;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            ssize_t r = read(fd_, in_ + got_, sizeof in_ - got_);
            if (r <= 0) {
                continue;
            }
            got_ += static_cast<size_t>(r);
            if (got_ < sizeof in_) {
                continue;
            }
            delivered_.mark();
            done_.store(true, std::memory_order_release);
            lock.unlock();
            if (wait_ == Wait::condvar) {
                cv_.notify_one();
            }
        }
    }

    int timeout_ms_;
    Wait wait_;
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> done_{false};
    uint8_t in_[28] = {0};
    size_t got_ = 0;
};

// (c) libmodbus RTU.
const int MODBUS_SLAVE = 1;
const int MODBUS_REGS = 4;

modbus_t *open_rtu(const std::string &device) {
    modbus_t *ctx = modbus_new_rtu(device.c_str(), 115200, 'N', 8, 1);
    if (ctx == nullptr) {
        return nullptr;
    }
    if (modbus_set_slave(ctx, MODBUS_SLAVE) != 0 || modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

class ModbusPath : public Path {
public:
    explicit ModbusPath(int timeout_ms) {
        vsim::BusOptions o;
        o.ports = 2;
        o.echo = false;
        bus_ = std::make_unique<vsim::VirtualBus>(o);
        if (!bus_->ok()) {
            return;
        }
        // The request is the first chunk a port transmits after the call.
        bus_->set_listener([this](const vsim::Bytes &) { heard_.mark(); });
        map_ = modbus_mapping_new(0, 0, 16, 0);
        if (map_ == nullptr) {
            return;
        }
        for (int i = 0; i < 16; i++) {
            map_->tab_registers[i] = static_cast<uint16_t>(0x1000 + i);
        }
        server_ = open_rtu(bus_->device(0));
        client_ = open_rtu(bus_->device(1));
        if (server_ == nullptr || client_ == nullptr) {
            return;
        }
        // The server wakes now and then to see whether it is to stop.
        modbus_set_indication_timeout(server_, 0, 200000);
        modbus_set_response_timeout(client_, static_cast<uint32_t>(timeout_ms / 1000),
                                    static_cast<uint32_t>(timeout_ms % 1000) * 1000);
        server_thread_ = std::thread(&ModbusPath::serve, this);
        ok_ = true;
    }
    ~ModbusPath() override {
        stop_.store(true);
        if (server_thread_.joinable()) {
            server_thread_.join();
        }
        if (client_ != nullptr) {
            modbus_close(client_);
            modbus_free(client_);
        }
        if (server_ != nullptr) {
            modbus_close(server_);
            modbus_free(server_);
        }
        if (map_ != nullptr) {
            modbus_mapping_free(map_);
        }
        if (bus_) {
            bus_->set_listener(nullptr);
        }
        bus_.reset();
    }
    bool ok() const override { return ok_; }

    bool transact() override {
        uint16_t regs[MODBUS_REGS] = {0};
        if (modbus_read_registers(client_, 0, MODBUS_REGS, regs) != MODBUS_REGS) {
            return false;
        }
        for (int i = 0; i < MODBUS_REGS; i++) {
            if (regs[i] != 0x1000 + i) {
                return false;
            }
        }
        return true;
    }

    // What libmodbus does about timing at this speed, for the report.
    struct Timing {
        int rts_mode = -1;
        int rts_delay_us = -1;
        int serial_mode = -1;
        double response_timeout_ms = 0;
        double byte_timeout_ms = 0;
    };
    Timing timing() const {
        Timing t;
        t.rts_mode = modbus_rtu_get_rts(client_);
        t.rts_delay_us = modbus_rtu_get_rts_delay(client_);
        t.serial_mode = modbus_rtu_get_serial_mode(client_);
        uint32_t s = 0, us = 0;
        modbus_get_response_timeout(client_, &s, &us);
        t.response_timeout_ms = s * 1e3 + us / 1e3;
        modbus_get_byte_timeout(client_, &s, &us);
        t.byte_timeout_ms = s * 1e3 + us / 1e3;
        return t;
    }

private:
    void serve() {
        uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop_.load()) {
            int rc = modbus_receive(server_, query);
            if (rc > 0) {
                modbus_reply(server_, query, rc, map_);
            }
        }
    }

    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::unique_ptr<vsim::VirtualBus> bus_;
    modbus_mapping_t *map_ = nullptr;
    modbus_t *server_ = nullptr;
    modbus_t *client_ = nullptr;
    std::thread server_thread_;
};

// ---------------------------------------------------------------------------
// Measurement
// ---------------------------------------------------------------------------

struct Method {
    std::string key;
    std::string title;
    bool reference = false;
    std::unique_ptr<Path> path;
    std::vector<double> latency_us;
    std::vector<double> out_us;      // call to request heard
    std::vector<double> back_us;     // request heard to return
    std::vector<double> handoff_us;  // reply in the reader thread's hands to return
    int64_t wall_ns = 0;
    int64_t cpu_ns = 0;
    int64_t switches = 0;
    uint64_t failures = 0;
    // The median, p99 and slowest latency of each round, in order.
    std::vector<double> round_median_us;
    std::vector<double> round_p99_us;
    std::vector<double> round_max_us;

    // Filled by summarise().
    double median = 0, p90 = 0, p99 = 0, min = 0, max = 0, mean = 0;
    double out_median = 0, back_median = 0, handoff_median = 0;
    double tps = 0, cpu_us_per_tx = 0, switches_per_tx = 0;

    void summarise() {
        std::vector<double> s = latency_us;
        std::sort(s.begin(), s.end());
        median = percentile(s, 50);
        p90 = percentile(s, 90);
        p99 = percentile(s, 99);
        min = s.empty() ? 0 : s.front();
        max = s.empty() ? 0 : s.back();
        double sum = 0;
        for (double v : s) {
            sum += v;
        }
        mean = s.empty() ? 0 : sum / static_cast<double>(s.size());
        out_median = median_of(out_us);
        back_median = median_of(back_us);
        handoff_median = median_of(handoff_us);
        double n = static_cast<double>(latency_us.size());
        tps = wall_ns > 0 ? n * 1e9 / static_cast<double>(wall_ns) : 0;
        cpu_us_per_tx = n > 0 ? static_cast<double>(cpu_ns) / 1e3 / n : 0;
        switches_per_tx = n > 0 ? static_cast<double>(switches) / n : 0;
    }
};

// Runs k transactions of one method, timing each; measure=false discards.
void run_segment(Method &m, int k, bool measure) {
    int64_t switches0 = context_switches();
    int64_t wall0 = now_ns();
    int64_t cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < k; i++) {
        m.path->reset_stamps();
        int64_t t0 = now_ns();
        bool ok = m.path->transact();
        int64_t t1 = now_ns();
        if (!measure) {
            continue;
        }
        if (!ok) {
            m.failures++;
        }
        m.latency_us.push_back(static_cast<double>(t1 - t0) / 1e3);
        int64_t heard = m.path->heard_ns();
        if (heard >= t0 && heard <= t1) {
            m.out_us.push_back(static_cast<double>(heard - t0) / 1e3);
            m.back_us.push_back(static_cast<double>(t1 - heard) / 1e3);
        }
        int64_t delivered = m.path->delivered_ns();
        if (delivered >= t0 && delivered <= t1) {
            m.handoff_us.push_back(static_cast<double>(t1 - delivered) / 1e3);
        }
    }
    int64_t cpu1 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    int64_t wall1 = now_ns();
    int64_t switches1 = context_switches();
    if (measure) {
        m.wall_ns += wall1 - wall0;
        m.cpu_ns += cpu1 - cpu0;
        m.switches += switches1 - switches0;
    }
}

struct Options {
    int rounds = 30;
    int per_round = 1000;
    int warmup = 300;
    int timeout_ms = 1000;
    std::string json = "roundtrip.json";
    std::string methods = "library,raw,libmodbus,handoff_cv,handoff_spin";
    // Every exchange's latency goes here when set.
    std::string latencies;
    // A library exchange slower than this is a stall (0: no check).
    int stall_ms = 50;
    // Echo on the library's bus (off only to see what hearing the echo costs).
    bool library_echo = true;
};

bool parse_args(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool ok = true;
        if (a == "--rounds") {
            ok = int_option(argc, argv, &i, 0, &o->rounds) && o->rounds > 0;
        } else if (a == "--per-round") {
            ok = int_option(argc, argv, &i, 0, &o->per_round) && o->per_round > 0;
        } else if (a == "--warmup") {
            ok = int_option(argc, argv, &i, 0, &o->warmup);
        } else if (a == "--timeout-ms") {
            ok = int_option(argc, argv, &i, 0, &o->timeout_ms) && o->timeout_ms > 0;
        } else if (a == "--json" && i + 1 < argc) {
            o->json = argv[++i];
        } else if (a == "--methods" && i + 1 < argc) {
            o->methods = argv[++i];
        } else if (a == "--latencies" && i + 1 < argc) {
            o->latencies = argv[++i];
        } else if (a == "--stall-ms") {
            ok = int_option(argc, argv, &i, 0, &o->stall_ms);
        } else if (a == "--library-echo" && i + 1 < argc) {
            std::string v = argv[++i];
            ok = v == "on" || v == "off";
            o->library_echo = v == "on";
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr,
                    "usage: %s [--rounds N] [--per-round K] [--warmup W] [--timeout-ms MS]\n"
                    "       [--json PATH] [--methods library,raw,libmodbus,handoff_cv,"
                    "handoff_spin] [--library-echo on|off]\n"
                    "       [--latencies PATH] [--stall-ms MS]\n",
                    argv[0]);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Report
// ---------------------------------------------------------------------------

const char *pass_fail(bool ok) {
    return ok ? "PASS" : "FAIL";
}

void print_row(const Method &m) {
    char handoff[16] = "-";
    if (m.path->has_reader_thread()) {
        snprintf(handoff, sizeof handoff, "%.1f", m.handoff_median);
    }
    printf("%-44s %6zu %7.1f %7.1f %7.1f %8.1f %6.1f %6.1f %7s %7.0f %7.1f %6.2f %4llu\n",
           m.title.c_str(), m.latency_us.size(), m.median, m.p90, m.p99, m.max, m.out_median,
           m.back_median, handoff, m.tps, m.cpu_us_per_tx, m.switches_per_tx,
           static_cast<unsigned long long>(m.failures));
}

// "a, b, c" with two decimals.
std::string json_list(const std::vector<double> &values) {
    std::string out;
    for (double v : values) {
        char buf[32];
        snprintf(buf, sizeof buf, "%s%.2f", out.empty() ? "" : ", ", v);
        out += buf;
    }
    return out;
}

void write_method_json(FILE *f, const Method &m, bool last) {
    std::string rounds = json_list(m.round_median_us);
    fprintf(f,
            "    \"%s\": {\"title\": \"%s\", \"reference\": %s, \"transactions\": %zu, "
            "\"failures\": %llu, \"median_us\": %.2f, \"p90_us\": %.2f, \"p99_us\": %.2f, "
            "\"min_us\": %.2f, \"max_us\": %.2f, \"mean_us\": %.2f, \"out_median_us\": %.2f, "
            "\"back_median_us\": %.2f, \"handoff_median_us\": %s, \"tps\": %.1f, "
            "\"cpu_us_per_tx\": %.2f, "
            "\"context_switches_per_tx\": %.3f, \"wall_s\": %.3f, \"cpu_s\": %.3f, "
            "\"median_us_median_of_rounds\": %.2f, \"median_us_per_round\": [%s], "
            "\"p99_us_per_round\": [%s], \"max_us_per_round\": [%s]}%s\n",
            m.key.c_str(), m.title.c_str(), m.reference ? "true" : "false", m.latency_us.size(),
            static_cast<unsigned long long>(m.failures), m.median, m.p90, m.p99, m.min, m.max,
            m.mean, m.out_median, m.back_median,
            json_number(m.path->has_reader_thread(), m.handoff_median).c_str(), m.tps,
            m.cpu_us_per_tx, m.switches_per_tx, static_cast<double>(m.wall_ns) / 1e9,
            static_cast<double>(m.cpu_ns) / 1e9, median_of(m.round_median_us), rounds.c_str(),
            json_list(m.round_p99_us).c_str(), json_list(m.round_max_us).c_str(), last ? "" : ",");
}

std::string json_bool(bool have, bool v) {
    return have ? std::string(v ? "true" : "false") : std::string("null");
}

// The library's slowest exchanges against the stall limit.
struct StallCheck {
    bool checked = false;  // a limit and a library row
    double limit_us = 0;
    double max_us = 0;
    int max_round = -1;       // the round of the slowest exchange
    size_t over = 0;          // exchanges over the limit
    double worst_p99_us = 0;  // the highest p99 of a round
    bool stalled = false;
};

StallCheck check_stall(const Method *library, int stall_ms) {
    StallCheck c;
    if (library == nullptr || stall_ms <= 0) {
        return c;
    }
    c.checked = true;
    c.limit_us = stall_ms * 1000.0;
    for (size_t r = 0; r < library->round_max_us.size(); r++) {
        if (c.max_round < 0 || library->round_max_us[r] > c.max_us) {
            c.max_us = library->round_max_us[r];
            c.max_round = static_cast<int>(r);
        }
        c.worst_p99_us = std::max(c.worst_p99_us, library->round_p99_us[r]);
    }
    for (double v : library->latency_us) {
        c.over += v > c.limit_us ? 1 : 0;
    }
    c.stalled = c.over > 0;
    return c;
}

// Every measured exchange, one a line in the order run, with what a plot
// needs to label it.
bool write_latencies(const std::string &path, const Options &opt,
                     const std::vector<Method> &methods) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "bench_roundtrip: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    fprintf(f, "# bench_roundtrip: every measured exchange's latency, in the order run.\n");
    fprintf(f, "# Lines #NAME<TAB>value... describe the run; #method: key, reference, title.\n");
    fprintf(f, "# Rounds count from 1.\n");
    fprintf(f, "#rounds\t%d\n#per_round\t%d\n#stall_ms\t%d\n", opt.rounds, opt.per_round,
            opt.stall_ms);
    for (const Method &m : methods) {
        fprintf(f, "#method\t%s\t%d\t%s\n", m.key.c_str(), m.reference ? 1 : 0, m.title.c_str());
    }
    fprintf(f, "method\tround\tlatency_us\n");
    for (const Method &m : methods) {
        for (size_t i = 0; i < m.latency_us.size(); i++) {
            fprintf(f, "%s\t%zu\t%.2f\n", m.key.c_str(), i / static_cast<size_t>(opt.per_round) + 1,
                    m.latency_us[i]);
        }
    }
    bool ok = fflush(f) == 0 && ferror(f) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        fprintf(stderr, "bench_roundtrip: writing %s failed\n", path.c_str());
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    if (!parse_args(argc, argv, &opt)) {
        return 2;
    }
    auto wanted = [&](const char *key) {
        return ("," + opt.methods + ",").find("," + std::string(key) + ",") != std::string::npos;
    };
    // The library logs every frame at info priority ("BUS_CMD: ...",
    // "BUS_RECV: ..."). The messages are still formatted, as on a device,
    // then dropped (after stamping the reply's) instead of going to stderr.
    __android_log_set_logger(probe_log);

    std::vector<Method> methods;
    auto add = [&](const char *key, const char *title, bool reference, Path *path) {
        Method m;
        m.key = key;
        m.title = title;
        m.reference = reference;
        m.path.reset(path);
        methods.push_back(std::move(m));
    };
    ModbusPath *mb = nullptr;
    if (wanted("library")) {
        add("library",
            opt.library_echo ? "library uart_write_and_recv (echo on)"
                             : "library uart_write_and_recv (ECHO OFF)",
            false, new LibraryPath(opt.timeout_ms, opt.library_echo));
    }
    if (wanted("raw")) {
        add("raw", "raw port, one thread (echo on)", false, new RawPath(opt.timeout_ms));
    }
    if (wanted("libmodbus")) {
        mb = new ModbusPath(opt.timeout_ms);
        add("libmodbus", "libmodbus RTU, read 4 regs (echo off)", false, mb);
    }
    if (wanted("handoff_cv")) {
        add("handoff_cv", "ref: raw + reader thread, condvar hand-off", true,
            new HandoffPath(opt.timeout_ms, HandoffPath::Wait::condvar));
    }
    if (wanted("handoff_spin")) {
        add("handoff_spin", "ref: raw + reader thread, spin hand-off", true,
            new HandoffPath(opt.timeout_ms, HandoffPath::Wait::spin));
    }
    bool setup_ok = !methods.empty();
    for (const Method &m : methods) {
        if (!m.path->ok()) {
            fprintf(stderr, "bench_roundtrip: setup of %s failed\n", m.key.c_str());
            setup_ok = false;
        }
    }
    if (!setup_ok) {
        return 1;
    }

    for (Method &m : methods) {
        run_segment(m, opt.warmup, false);
        m.latency_us.reserve(static_cast<size_t>(opt.rounds) * opt.per_round);
    }
    g_count_sleeps.store(true);
    for (int r = 0; r < opt.rounds; r++) {
        for (Method &m : methods) {
            size_t before = m.latency_us.size();
            run_segment(m, opt.per_round, true);
            std::vector<double> round(m.latency_us.begin() + static_cast<long>(before),
                                      m.latency_us.end());
            std::sort(round.begin(), round.end());
            m.round_median_us.push_back(percentile(round, 50));
            m.round_p99_us.push_back(percentile(round, 99));
            m.round_max_us.push_back(round.empty() ? 0 : round.back());
        }
    }
    g_count_sleeps.store(false);
    for (Method &m : methods) {
        m.summarise();
    }

    auto find = [&](const char *key) -> const Method * {
        for (const Method &m : methods) {
            if (m.key == key) {
                return &m;
            }
        }
        return nullptr;
    };
    const Method *a = find("library");
    const Method *b = find("raw");
    const Method *c = find("libmodbus");
    bool have_median = a != nullptr && b != nullptr && b->median > 0;
    bool have_tps = a != nullptr && c != nullptr && c->tps > 0;
    double median_ratio = have_median ? a->median / b->median : 0;
    double tps_ratio = have_tps ? a->tps / c->tps : 0;
    bool median_ok = have_median && a->median <= 1.25 * b->median;
    bool tps_ok = have_tps && a->tps >= c->tps;
    StallCheck stall = check_stall(a, opt.stall_ms);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    struct utsname un;
    uname(&un);

    printf("Round trip over the virtual bus: pty ports, bytes passed at once (no line pacing),\n");
    printf("ports set to 115200 baud, station answers at once. %d rounds x %d transactions,\n",
           opt.rounds, opt.per_round);
    printf("interleaved %s; %d warm-up each. %ld CPUs online.\n\n", opt.methods.c_str(), opt.warmup,
           cpus);
    printf("%-44s %6s %7s %7s %7s %8s %6s %6s %7s %7s %7s %6s %4s\n", "method", "tx", "median",
           "p90", "p99", "max", "out", "back", "handoff", "tx/s", "CPU/tx", "csw/tx", "fail");
    printf("%-44s %6s %7s %7s %7s %8s %6s %6s %7s %7s %7s %6s %4s\n", "", "", "us", "us", "us",
           "us", "us", "us", "us", "", "us", "", "");
    for (const Method &m : methods) {
        if (!m.reference) {
            print_row(m);
        }
    }
    for (const Method &m : methods) {
        if (m.reference) {
            print_row(m);
        }
    }
    printf("\n");
    if (have_median) {
        printf("library / raw median      %.3f   target <= 1.25   %s\n", median_ratio,
               pass_fail(median_ok));
    }
    if (have_tps) {
        printf("library / libmodbus tx/s  %.3f   target >= 1.00   %s\n", tps_ratio,
               pass_fail(tps_ok));
    }
    if (stall.checked) {
        printf("library slowest exchange  %.2f ms (round %d)   stall limit %d ms   %s\n",
               stall.max_us / 1e3, stall.max_round + 1, opt.stall_ms,
               stall.stalled ? "STALL" : "PASS");
    }
    if (stall.stalled) {
        // The other rows' slowest exchanges tell a stall of the library's own
        // from the machine pausing the whole process.
        std::string others;
        for (const Method &m : methods) {
            if (&m != a) {
                char buf[96];
                snprintf(buf, sizeof buf, "%s%s %.2f ms", others.empty() ? "" : ", ", m.key.c_str(),
                         m.max / 1e3);
                others += buf;
            }
        }
        fflush(stdout);
        fprintf(stderr,
                "STALL: %zu library exchange%s over %d ms, the slowest %.1f ms (round %d);"
                " highest round p99 %.2f ms. The station answers at once.%s%s%s\n",
                stall.over, stall.over == 1 ? "" : "s", opt.stall_ms, stall.max_us / 1e3,
                stall.max_round + 1, stall.worst_p99_us / 1e3,
                others.empty() ? "" : " Slowest of the other rows: ", others.c_str(),
                others.empty() ? "" : ".");
    }
    printf("\n");
    printf("Notes:\n");
    printf("- out/back: medians of call-to-request-heard and request-heard-to-return; the\n");
    printf("  request is heard by the station (by the bus for libmodbus). handoff: median\n");
    printf("  from the reader thread having the reply (library: its BUS_RECV log line) to the\n");
    printf("  caller's return. csw/tx: context switches of this process per transaction\n");
    printf("  (getrusage), kernel workers aside.\n");
    printf("- CPU/tx: process CPU time (all threads) over the measured loops; it includes the\n");
    printf("  bus pump and station (or libmodbus server) threads, the same kind for all.\n");
    printf("- ref rows are not targets: the raw exchange with a second thread doing the reads,\n");
    printf("  handing over as the library's reader does (condvar) or to a spinning caller.\n");
    ModbusPath::Timing mt;
    if (mb != nullptr) {
        mt = mb->timing();
        printf("- libmodbus runs with echo off: it cannot ignore its own transmission.\n");
        printf("- libmodbus at 115200 8N1: RTS mode %d (%s), RTS delay %d us, serial mode %s.\n",
               mt.rts_mode, mt.rts_mode == MODBUS_RTU_RTS_NONE ? "none" : "driven", mt.rts_delay_us,
               mt.serial_mode == MODBUS_RTU_RS485 ? "RS-485" : "RS-232");
        printf(
            "  It sleeps around a write only in RTS mode (RTS delay before; one byte time per\n");
        printf(
            "  byte plus the RTS delay after) and inserts no inter-frame gap otherwise. Sleeps\n");
        printf(
            "  called from libmodbus during the run: %llu (%llu us). Response timeout %.0f ms,\n",
            static_cast<unsigned long long>(g_modbus_sleeps.load()),
            static_cast<unsigned long long>(g_modbus_sleep_us.load()), mt.response_timeout_ms);
        printf("  byte timeout %.0f ms: upper bounds of waits that end when bytes arrive.\n",
               mt.byte_timeout_ms);
    }

    FILE *f = fopen(opt.json.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "bench_roundtrip: cannot write %s: %s\n", opt.json.c_str(),
                strerror(errno));
        return 1;
    }
    fprintf(f, "{\n");
    fprintf(
        f,
        "  \"config\": {\"rounds\": %d, \"per_round\": %d, \"warmup\": %d, "
        "\"timeout_ms\": %d, \"baud\": 115200, \"line_pacing\": false, \"frame_bytes\": 14, "
        "\"methods\": \"%s\", \"library_echo\": %s, \"cpus_online\": %ld, \"kernel\": \"%s %s\", "
        "\"machine\": \"%s\", \"stall_ms\": %d, \"latencies_file\": %s},\n",
        opt.rounds, opt.per_round, opt.warmup, opt.timeout_ms, opt.methods.c_str(),
        opt.library_echo ? "true" : "false", cpus, un.sysname, un.release, un.machine, opt.stall_ms,
        opt.latencies.empty() ? "null" : ("\"" + opt.latencies + "\"").c_str());
    fprintf(f, "  \"methods\": {\n");
    for (size_t i = 0; i < methods.size(); i++) {
        write_method_json(f, methods[i], i + 1 == methods.size());
    }
    fprintf(f, "  },\n");
    if (mb != nullptr) {
        fprintf(f,
                "  \"libmodbus\": {\"echo\": false, \"rts_mode\": %d, \"rts_delay_us\": %d, "
                "\"serial_mode\": %d, \"response_timeout_ms\": %.1f, \"byte_timeout_ms\": %.1f, "
                "\"sleeps\": %llu, \"sleep_us\": %llu},\n",
                mt.rts_mode, mt.rts_delay_us, mt.serial_mode, mt.response_timeout_ms,
                mt.byte_timeout_ms, static_cast<unsigned long long>(g_modbus_sleeps.load()),
                static_cast<unsigned long long>(g_modbus_sleep_us.load()));
    }
    fprintf(f,
            "  \"ratios\": {\"library_over_raw_median\": %s, "
            "\"library_over_libmodbus_tps\": %s},\n",
            json_number(have_median, median_ratio).c_str(),
            json_number(have_tps, tps_ratio).c_str());
    fprintf(f,
            "  \"targets\": {\"median_within_1_25_of_raw\": %s, \"tps_at_least_libmodbus\": %s},\n",
            json_bool(have_median, median_ok).c_str(), json_bool(have_tps, tps_ok).c_str());
    if (stall.checked) {
        fprintf(f,
                "  \"stall\": {\"method\": \"library\", \"limit_ms\": %d, \"max_us\": %.2f, "
                "\"max_round\": %d, \"over_limit\": %zu, \"worst_round_p99_us\": %.2f, "
                "\"stalled\": %s}\n",
                opt.stall_ms, stall.max_us, stall.max_round + 1, stall.over, stall.worst_p99_us,
                stall.stalled ? "true" : "false");
    } else {
        fprintf(f, "  \"stall\": null\n");
    }
    fprintf(f, "}\n");
    fclose(f);
    printf("\nJSON: %s\n", opt.json.c_str());
    if (!opt.latencies.empty()) {
        if (!write_latencies(opt.latencies, opt, methods)) {
            return 1;
        }
        printf("Latencies: %s\n", opt.latencies.c_str());
    }
    return stall.stalled ? 3 : 0;
}
