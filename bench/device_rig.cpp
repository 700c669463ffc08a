/*
 * Sets up a simulated bus with the library's port open on it, and turns what the library does into
 * timestamps and counts that the measurements read. The write wrapper and the logger run inside
 * the library's own calls and report through shared atomics. The time stamps keep the first event
 * since they were last set to 0, so a measurement has to reset them before it triggers anything.
 * The remaining helpers wait on conditions, read CPU clocks, and reduce samples to summaries,
 * table rows and JSON text.
 */
#include "device_rig.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "figures.h"
#include "serial_core/serial_internal.h"
#include "support/port_access.h"
#include "vexo_serial.h"

// ---------------------------------------------------------------------------
// The library's write() on the port, stamped: the binary is linked with
// --wrap=write, so every call made by the library's objects comes here.
// ---------------------------------------------------------------------------

extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);
// Stamps before the real write, so the time marks its start. The exchange succeeds only while the
// stamp is 0, so later writes leave the first time in place. Writes to other descriptors pass
// straight through.
extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    if (fd > 0 && fd == port_access::serial_fd()) {
        int64_t zero = 0;
        vbench::g_port_write_ns.compare_exchange_strong(zero, vbench::now_ns());
    }
    return __real_write(fd, buf, n);
}

namespace vbench {

int64_t process_cpu_ns() {
    return clock_ns(CLOCK_PROCESS_CPUTIME_ID);
}

// Gives -1 when the thread has no readable CPU clock, so callers must check before subtracting.
int64_t thread_cpu_ns(pthread_t thread) {
    clockid_t id;
    if (pthread_getcpuclockid(thread, &id) != 0) {
        return -1;
    }
    return clock_ns(id);
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Tests pred before the clock, so a condition that already holds succeeds even with a timeout of
// 0. The wait can overrun the timeout by about one 200 us sleep.
bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    int64_t until = now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    while (!pred()) {
        if (now_ns() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

double us_between(int64_t from, int64_t to) {
    return static_cast<double>(to - from) / 1e3;
}

// Takes the samples by value, so sorting leaves the caller's order alone. The sort must come
// before percentile and the front and back reads; an empty list gives min and max 0.
Summary summarise(std::vector<double> v) {
    Summary s;
    std::sort(v.begin(), v.end());
    s.n = v.size();
    s.median = percentile(v, 50);
    s.p99 = percentile(v, 99);
    s.min = v.empty() ? 0 : v.front();
    s.max = v.empty() ? 0 : v.back();
    return s;
}

namespace {

const char HUNG_UP[] = "serial port hung up: ";
const char STAYED_BUSY[] = "uart send: bus stayed busy, nothing sent";

}  // namespace

std::atomic<int> g_hung_up_lines{0};
std::atomic<int64_t> g_hung_up_ns{0};
std::atomic<int> g_stayed_busy_lines{0};
std::atomic<int64_t> g_port_write_ns{0};

void device_logger(const struct __android_logger_data * /*data*/, const char *message) {
    if (message == nullptr) {
        return;
    }
    // Compares the prefix without its terminating zero, since more text follows it in the log
    // line. The busy line is compared whole.
    if (strncmp(message, HUNG_UP, sizeof HUNG_UP - 1) == 0) {
        int64_t zero = 0;
        // The stamp is set before the count goes up, so whoever sees the count raised finds the
        // time already there.
        g_hung_up_ns.compare_exchange_strong(zero, now_ns());
        g_hung_up_lines.fetch_add(1);
    } else if (strcmp(message, STAYED_BUSY) == 0) {
        g_stayed_busy_lines.fetch_add(1);
    }
}

bool reader_ready_and_bus_free() {
    return port_access::reader_ready() == 1 && get_bus_status() == 0;
}

// The callback keeps this, so the object must stay at one address while the station can call it.
// Every command is counted, but only the first since the stamp was 0 is timed, and that before any
// reply is sent.
StampingStation::StampingStation(vsim::VirtualBus &bus, bool answer) : station_(bus) {
    station_.set_behaviour([this, answer](vsim::Station &st, const vsim::Bytes &cmd, int) {
        int64_t zero = 0;
        heard_ns_.compare_exchange_strong(zero, now_ns());
        heard_.fetch_add(1);
        if (answer) {
            st.send_after(0, vsim::reply_to(cmd));
        }
    });
}

Rig::Rig(bool with_station, bool open_port) {
    vsim::BusOptions o;
    o.ports = 1;
    o.echo = false;
    bus_ = std::make_unique<vsim::VirtualBus>(o);
    if (!bus_->ok()) {
        return;
    }
    if (with_station) {
        station_ = std::make_unique<StampingStation>(*bus_, true);
    }
    if (!open_port) {
        ok_ = true;
        return;
    }
    open_ = serial_open(bus_->device(0).c_str(), nullptr, 0, 115200) == 1;
    // If the wait fails, ok_ stays false while open_ is true, so the destructor still closes the
    // port.
    ok_ = open_ && wait_until(reader_ready_and_bus_free, 2000);
}

// The order matters: the port closes while its bus still exists, and the station, built on a
// reference to the bus, goes before the bus.
Rig::~Rig() {
    close_port();
    station_.reset();
    bus_.reset();
}

// May be called repeatedly; only the first call after a successful open reaches serial_close.
void Rig::close_port() {
    if (open_) {
        serial_close();
        open_ = false;
    }
}

vsim::Bytes command(uint8_t fill) {
    return vsim::make_frame(0x55, 0xEF, fill);
}

vsim::Bytes foreign_command() {
    return vsim::make_frame(0x55, 0xEF, 0x60);
}

const char *met(bool ok) {
    return ok ? "met" : "MISSED";
}

void row(const char *figure, const std::string &median, const std::string &spread,
         const char *target, const char *verdict) {
    printf("%-50s %12s  %-24s %-16s %s\n", figure, median.c_str(), spread.c_str(), target, verdict);
}

// The format must take exactly one double. Text longer than 63 characters is cut to fit the
// buffer.
std::string fmt(const char *format, double v) {
    char buf[64];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string fmt2(const char *format, double a, double b) {
    char buf[96];
    snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

// The values 1 and 2.5 give [1.0000, 2.5000]; an empty list gives [].
std::string json_list(const std::vector<double> &v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++) {
        s += fmt("%.4f", v[i]);
        if (i + 1 < v.size()) {
            s += ", ";
        }
    }
    return s + "]";
}

std::string json_summary(const Summary &s) {
    char buf[192];
    snprintf(buf, sizeof buf,
             "{\"n\": %zu, \"median\": %.4f, \"p99\": %.4f, \"min\": %.4f, "
             "\"max\": %.4f}",
             s.n, s.median, s.p99, s.min, s.max);
    return buf;
}

}  // namespace vbench
