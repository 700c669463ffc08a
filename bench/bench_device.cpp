// The serial core's behaviour as a device sees it, over the virtual bus, in
// rounds (a fresh bus and a fresh open for every round):
//
//   busy_wait  CPU spent while a sender waits for a busy bus. Another
//              master's command marks the bus busy, then
//                quiet   the line stays silent: the idle second frees the
//                        bus and the sender goes on (reply 1);
//                noisy   a noise byte every 100 ms keeps the bus busy: the
//                        sender gives up after its timeout plus the idle
//                        second without sending (result 0).
//              CPU time of the sender thread and of the reader thread
//              (their thread CPU clocks) and of the whole process, bus and
//              station threads included, over the wall time of the wait.
//   wakeup     a sender blocked in the bus-free wait (set_bus_status(1)):
//              the bench stamps t0 and calls set_bus_status(0). The sender's
//              start is its write() on the port (write is wrapped at link
//              time); the station also stamps the command when it has heard
//              it whole. Alternating with it, the reference: a thread asleep
//              on a condition variable is notified and writes the same
//              command to a raw port of an equal bus, with the same stamps.
//   close      serial_close with nobody sending: open, wait until the reader
//              is ready and the bus free, sleep, time the close.
//   gone       the device goes away under an open port (VirtualBus::hang_up):
//              the time until the reader logs it, then the reader thread's
//              and the process's CPU over the next 2 s, then the close.
//
// Prints a table and writes the figures as JSON.
//
//   bench_device [--rounds N] [--wakeups K] [--closes K] [--close-sleep-ms MS]
//                [--gone-ms MS] [--timeout-ms MS] [--json PATH]
//                [--parts busy_wait,wakeup,close,gone]
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "raw_port.h"
#include "serial_core/serial_internal.h"
#include "sim/station.h"
#include "sim/virtual_bus.h"
#include "support/port_access.h"
#include "vexo_serial.h"

namespace {

using vbench::clock_ns;
using vbench::int_option;
using vbench::median_of;
using vbench::now_ns;
using vbench::open_raw_port;
using vbench::percentile;
using vbench::write_all_drain;

// ---------------------------------------------------------------------------
// Clocks and statistics
// ---------------------------------------------------------------------------

int64_t process_cpu_ns() {
    return clock_ns(CLOCK_PROCESS_CPUTIME_ID);
}

// CPU time of another thread of this process; -1 when its clock is not to
// be had.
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

// Polls pred every 200 us until it holds or timeout_ms has passed.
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

struct Summary {
    size_t n = 0;
    double median = 0, p99 = 0, min = 0, max = 0;
};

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

// ---------------------------------------------------------------------------
// Log lines the measurements look at. Everything is dropped after a look:
// the default handlers log every frame at info priority.
// ---------------------------------------------------------------------------

const char HUNG_UP[] = "serial port hung up: ";
const char STAYED_BUSY[] = "uart send: bus stayed busy, nothing sent";

std::atomic<int> g_hung_up_lines{0};
std::atomic<int64_t> g_hung_up_ns{0};
std::atomic<int> g_stayed_busy_lines{0};

void bench_logger(const struct __android_logger_data * /*data*/, const char *message) {
    if (message == nullptr) {
        return;
    }
    if (strncmp(message, HUNG_UP, sizeof HUNG_UP - 1) == 0) {
        int64_t zero = 0;
        g_hung_up_ns.compare_exchange_strong(zero, now_ns());
        g_hung_up_lines.fetch_add(1);
    } else if (strcmp(message, STAYED_BUSY) == 0) {
        g_stayed_busy_lines.fetch_add(1);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The library's write() on the port, stamped: the binary is linked with
// --wrap=write, so every call made by the library's objects comes here.
// ---------------------------------------------------------------------------

namespace {
std::atomic<int64_t> g_port_write_ns{0};
}  // namespace

extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);
extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    if (fd > 0 && fd == port_access::serial_fd()) {
        int64_t zero = 0;
        g_port_write_ns.compare_exchange_strong(zero, now_ns());
    }
    return __real_write(fd, buf, n);
}

namespace {

// ---------------------------------------------------------------------------
// The rig: a one-port bus without echo, optionally a station that answers
// every command at once (and stamps when it has heard one whole), and the
// library's port open on it.
// ---------------------------------------------------------------------------

bool reader_ready_and_bus_free() {
    return port_access::reader_ready() == 1 && get_bus_status() == 0;
}

class StampingStation {
public:
    explicit StampingStation(vsim::VirtualBus &bus, bool answer) : station_(bus) {
        station_.set_behaviour([this, answer](vsim::Station &st, const vsim::Bytes &cmd, int) {
            int64_t zero = 0;
            heard_ns_.compare_exchange_strong(zero, now_ns());
            heard_.fetch_add(1);
            if (answer) {
                st.send_after(0, vsim::reply_to(cmd));
            }
        });
    }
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
    explicit Rig(bool with_station, bool open_port = true) {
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
        ok_ = open_ && wait_until(reader_ready_and_bus_free, 2000);
    }
    ~Rig() {
        close_port();
        station_.reset();
        bus_.reset();
    }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    bool ok() const { return ok_; }
    vsim::VirtualBus &bus() { return *bus_; }
    StampingStation &station() { return *station_; }
    void close_port() {
        if (open_) {
            serial_close();
            open_ = false;
        }
    }

private:
    bool ok_ = false;
    bool open_ = false;
    std::unique_ptr<vsim::VirtualBus> bus_;
    std::unique_ptr<StampingStation> station_;
};

vsim::Bytes command(uint8_t fill) {
    return vsim::make_frame(0x55, 0xEF, fill);
}

// Another master's command: heard by the library (which marks the bus
// busy), never by the station (it hears only what the ports transmit).
vsim::Bytes foreign_command() {
    return vsim::make_frame(0x55, 0xEF, 0x60);
}

// ---------------------------------------------------------------------------
// busy_wait
// ---------------------------------------------------------------------------

struct BusyWaitRound {
    int32_t result = -9;
    double wall_ms = 0;          // the sender's call
    double sender_cpu_pct = 0;   // of the call's wall time
    double reader_cpu_pct = 0;   // of the window's wall time
    double library_cpu_pct = 0;  // sender + reader
    double process_cpu_pct = 0;  // every thread, bus and station included
};

struct BusyWaitFigures {
    std::vector<BusyWaitRound> rounds;
    int failures = 0;
    int stayed_busy_lines = 0;
};

// One wait. noisy: a noise byte every 100 ms keeps the bus busy throughout.
bool busy_wait_round(bool noisy, int timeout_ms, BusyWaitRound *out) {
    Rig rig(true);
    if (!rig.ok()) {
        return false;
    }
    rig.bus().inject(foreign_command());
    if (!wait_until([] { return get_bus_status() == 1; }, 2000)) {
        return false;
    }

    std::mutex noise_mutex;
    std::condition_variable noise_cv;
    bool noise_stop = false;
    std::thread noise;
    if (noisy) {
        noise = std::thread([&] {
            std::unique_lock<std::mutex> lock(noise_mutex);
            while (!noise_cv.wait_for(lock, std::chrono::milliseconds(100),
                                      [&] { return noise_stop; })) {
                rig.bus().inject({0x00});
            }
        });
    }

    int64_t reader0 = thread_cpu_ns(port_access::read_thread());
    int64_t process0 = process_cpu_ns();
    int64_t window0 = now_ns();
    int64_t call_wall = 0;
    int64_t call_cpu = 0;
    int32_t result = -9;
    std::thread sender([&] {
        vsim::Bytes cmd = command(0x11);
        uint8_t dst[14];
        int64_t cpu0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        int64_t wall0 = now_ns();
        result = uart_write_and_recv(cmd.data(), 14, dst, 14, 0, timeout_ms);
        call_wall = now_ns() - wall0;
        call_cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    });
    sender.join();
    int64_t window = now_ns() - window0;
    int64_t process = process_cpu_ns() - process0;
    int64_t reader = thread_cpu_ns(port_access::read_thread()) - reader0;

    if (noisy) {
        {
            std::lock_guard<std::mutex> lock(noise_mutex);
            noise_stop = true;
        }
        noise_cv.notify_all();
        noise.join();
    }
    if (reader0 < 0 || call_wall <= 0 || window <= 0) {
        return false;
    }
    out->result = result;
    out->wall_ms = static_cast<double>(call_wall) / 1e6;
    out->sender_cpu_pct = 100.0 * static_cast<double>(call_cpu) / static_cast<double>(call_wall);
    out->reader_cpu_pct = 100.0 * static_cast<double>(reader) / static_cast<double>(window);
    out->library_cpu_pct = out->sender_cpu_pct + out->reader_cpu_pct;
    out->process_cpu_pct = 100.0 * static_cast<double>(process) / static_cast<double>(window);
    // quiet: the bus frees and the reply comes; noisy: nothing is sent.
    return noisy ? result == 0 : result == 1;
}

// ---------------------------------------------------------------------------
// wakeup
// ---------------------------------------------------------------------------

// A sender thread that runs one transaction each time it is told to.
class Sender {
public:
    explicit Sender(int timeout_ms) : timeout_ms_(timeout_ms), thread_(&Sender::run, this) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return tid_ != 0; });
    }
    ~Sender() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    void start(vsim::Bytes cmd) {
        std::lock_guard<std::mutex> lock(mutex_);
        cmd_ = std::move(cmd);
        requested_++;
        cv_.notify_all();
    }
    // True once the thread has entered uart_write_and_recv and sleeps.
    bool asleep_in_call() const {
        if (!in_call_.load()) {
            return false;
        }
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%ld/stat", static_cast<long>(tid_));
        FILE *f = fopen(path, "r");
        if (f == nullptr) {
            return false;
        }
        char buf[512];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = '\0';
        const char *paren = strrchr(buf, ')');
        return paren != nullptr && paren[1] == ' ' && paren[2] == 'S';
    }
    // Waits for the transaction started last; its result, -9 on timeout.
    int32_t wait_done(int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return done_ == requested_; })) {
            return -9;
        }
        return result_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        tid_ = static_cast<pid_t>(syscall(SYS_gettid));
        cv_.notify_all();
        for (;;) {
            cv_.wait(lock, [this] { return quit_ || requested_ > done_; });
            if (quit_) {
                return;
            }
            vsim::Bytes cmd = cmd_;
            lock.unlock();
            uint8_t dst[14];
            in_call_.store(true);
            int32_t r = uart_write_and_recv(cmd.data(), 14, dst, 14, 0, timeout_ms_);
            in_call_.store(false);
            lock.lock();
            result_ = r;
            done_++;
            cv_.notify_all();
        }
    }

    int timeout_ms_;
    std::mutex mutex_;
    std::condition_variable cv_;
    vsim::Bytes cmd_;
    uint64_t requested_ = 0;
    uint64_t done_ = 0;
    int32_t result_ = 0;
    bool quit_ = false;
    pid_t tid_ = 0;
    std::atomic<bool> in_call_{false};
    std::thread thread_;
};

struct WakeupFigures {
    // The library: t0 is set_bus_status(0) with the sender asleep in the
    // bus-free wait.
    std::vector<double> start_us;     // t0 to the sender's write() on the port
    std::vector<double> heard_us;     // t0 to its command heard on the bus
    std::vector<double> transfer_us;  // its write() to heard
    // The reference: t0 is the notify of a thread asleep on a condition
    // variable, which then writes the command to a raw port of an equal bus.
    std::vector<double> ref_start_us;
    std::vector<double> ref_heard_us;
    std::vector<double> ref_transfer_us;
    std::vector<double> round_start_median_us;
    int failures = 0;
    int skipped = 0;  // the sender was not asleep in the wait in time
};

// What any blocking wait costs on this machine: a thread asleep on a
// condition variable that, once notified, writes a frame to a raw port.
class RawSender {
public:
    explicit RawSender(int fd) : fd_(fd), thread_(&RawSender::run, this) {}
    ~RawSender() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    RawSender(const RawSender &) = delete;
    RawSender &operator=(const RawSender &) = delete;

    // Notifies the thread; it stamps, then writes and drains cmd.
    void start(vsim::Bytes cmd) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cmd_ = std::move(cmd);
            write_ns_ = 0;
            requested_++;
        }
        cv_.notify_all();
    }
    // The write's stamp once it is done, 0 when it failed or took too long.
    int64_t wait_done(int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return done_ == requested_; })) {
            return 0;
        }
        return ok_ ? write_ns_ : 0;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return quit_ || requested_ > done_; });
            if (quit_) {
                return;
            }
            write_ns_ = now_ns();
            vsim::Bytes cmd = cmd_;
            lock.unlock();
            bool ok = write_all_drain(fd_, cmd);
            lock.lock();
            ok_ = ok;
            done_++;
            cv_.notify_all();
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    vsim::Bytes cmd_;
    int64_t write_ns_ = 0;
    bool ok_ = false;
    uint64_t requested_ = 0;
    uint64_t done_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

double us_between(int64_t from, int64_t to) {
    return static_cast<double>(to - from) / 1e3;
}

// One wake-up of a library sender blocked in the bus-free wait.
void library_wakeup(Rig &rig, Sender &sender, const vsim::Bytes &cmd, int timeout_ms,
                    WakeupFigures *fig, std::vector<double> *round_start) {
    set_bus_status(1);
    int heard_before = rig.station().heard();
    rig.station().reset_stamp();
    g_port_write_ns.store(0);
    sender.start(cmd);
    sleep_ms(2);
    bool asleep = wait_until([&] { return sender.asleep_in_call(); }, 100);
    if (!asleep || get_bus_status() != 1 || rig.station().heard() != heard_before) {
        fig->skipped++;
        set_bus_status(0);
        sender.wait_done(timeout_ms + 3000);
        return;
    }
    int64_t t0 = now_ns();
    set_bus_status(0);
    int32_t r = sender.wait_done(timeout_ms + 3000);
    int64_t heard = rig.station().heard_ns();
    int64_t wrote = g_port_write_ns.load();
    if (r != 1 || wrote < t0 || heard < wrote) {
        fig->failures++;
        return;
    }
    fig->start_us.push_back(us_between(t0, wrote));
    fig->heard_us.push_back(us_between(t0, heard));
    fig->transfer_us.push_back(us_between(wrote, heard));
    round_start->push_back(us_between(t0, wrote));
}

// The same with the reference thread and a raw port.
void reference_wakeup(Rig &ref, RawSender &sender, int raw, const vsim::Bytes &cmd,
                      WakeupFigures *fig) {
    ref.station().reset_stamp();
    sleep_ms(2);
    int64_t t0 = now_ns();
    sender.start(cmd);
    int64_t wrote = sender.wait_done(1000);
    bool heard_ok = wait_until([&] { return ref.station().heard_ns() != 0; }, 1000);
    int64_t heard = ref.station().heard_ns();
    // The station answers the raw port too: take the reply off the line.
    uint8_t sink[64];
    sleep_ms(1);
    while (read(raw, sink, sizeof sink) > 0) {
    }
    if (wrote < t0 || !heard_ok || heard < wrote) {
        fig->failures++;
        return;
    }
    fig->ref_start_us.push_back(us_between(t0, wrote));
    fig->ref_heard_us.push_back(us_between(t0, heard));
    fig->ref_transfer_us.push_back(us_between(wrote, heard));
}

// k wake-ups of each kind, alternating, so both see the same machine.
bool wakeup_round(int k, int timeout_ms, WakeupFigures *fig) {
    Rig rig(true);
    Rig ref(true, false);
    if (!rig.ok() || !ref.ok()) {
        return false;
    }
    int raw = open_raw_port(ref.bus().device(0));
    if (raw < 0) {
        return false;
    }
    std::vector<double> round_start;
    {
        Sender sender(timeout_ms);
        RawSender raw_sender(raw);
        for (int i = 0; i < k; i++) {
            vsim::Bytes cmd = command(static_cast<uint8_t>(0x10 + (i & 0x1F)));
            library_wakeup(rig, sender, cmd, timeout_ms, fig, &round_start);
            reference_wakeup(ref, raw_sender, raw, cmd, fig);
        }
    }
    close(raw);
    fig->round_start_median_us.push_back(median_of(round_start));
    return true;
}

// ---------------------------------------------------------------------------
// close
// ---------------------------------------------------------------------------

struct CloseFigures {
    std::vector<double> close_ms;
    std::vector<double> round_median_ms;
    int failures = 0;
};

bool close_round(int k, int sleep_before_ms, CloseFigures *fig) {
    Rig rig(false, false);
    if (!rig.ok()) {
        return false;
    }
    std::vector<double> ms;
    for (int i = 0; i < k; i++) {
        if (serial_open(rig.bus().device(0).c_str(), nullptr, 0, 115200) != 1) {
            fig->failures++;
            continue;
        }
        if (!wait_until(reader_ready_and_bus_free, 2000)) {
            fig->failures++;
            serial_close();
            continue;
        }
        sleep_ms(sleep_before_ms);
        int64_t t0 = now_ns();
        serial_close();
        ms.push_back(static_cast<double>(now_ns() - t0) / 1e6);
    }
    fig->round_median_ms.push_back(median_of(ms));
    fig->close_ms.insert(fig->close_ms.end(), ms.begin(), ms.end());
    return true;
}

// ---------------------------------------------------------------------------
// gone
// ---------------------------------------------------------------------------

struct GoneRound {
    double logged_after_ms = 0;  // hang_up() returned to the log line
    double reader_cpu_pct = 0;
    double process_cpu_pct = 0;
    double close_ms = 0;
    int hung_up_lines = 0;
};

struct GoneFigures {
    std::vector<GoneRound> rounds;
    int failures = 0;
};

bool gone_round(int measure_ms, GoneRound *out) {
    Rig rig(false);
    if (!rig.ok()) {
        return false;
    }
    g_hung_up_lines.store(0);
    g_hung_up_ns.store(0);
    rig.bus().hang_up();
    int64_t gone_at = now_ns();
    if (!wait_until([] { return g_hung_up_ns.load() != 0; }, 2000)) {
        return false;
    }
    out->logged_after_ms =
        static_cast<double>(std::max<int64_t>(g_hung_up_ns.load() - gone_at, 0)) / 1e6;

    int64_t reader0 = thread_cpu_ns(port_access::read_thread());
    int64_t process0 = process_cpu_ns();
    int64_t wall0 = now_ns();
    sleep_ms(measure_ms);
    int64_t wall = now_ns() - wall0;
    int64_t process = process_cpu_ns() - process0;
    int64_t reader = thread_cpu_ns(port_access::read_thread()) - reader0;
    if (reader0 < 0) {
        return false;
    }
    out->reader_cpu_pct = 100.0 * static_cast<double>(reader) / static_cast<double>(wall);
    out->process_cpu_pct = 100.0 * static_cast<double>(process) / static_cast<double>(wall);
    out->hung_up_lines = g_hung_up_lines.load();

    int64_t t0 = now_ns();
    rig.close_port();
    out->close_ms = static_cast<double>(now_ns() - t0) / 1e6;
    return true;
}

// ---------------------------------------------------------------------------
// Options and report
// ---------------------------------------------------------------------------

struct Options {
    int rounds = 5;
    int wakeups = 200;
    int closes = 30;
    int close_sleep_ms = 50;
    int gone_ms = 2000;
    int timeout_ms = 500;
    std::string json = "device.json";
    std::string parts = "busy_wait,wakeup,close,gone";
};

bool parse_args(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool ok = true;
        if (a == "--rounds") {
            ok = int_option(argc, argv, &i, 1, &o->rounds);
        } else if (a == "--wakeups") {
            ok = int_option(argc, argv, &i, 1, &o->wakeups);
        } else if (a == "--closes") {
            ok = int_option(argc, argv, &i, 1, &o->closes);
        } else if (a == "--close-sleep-ms") {
            ok = int_option(argc, argv, &i, 0, &o->close_sleep_ms);
        } else if (a == "--gone-ms") {
            ok = int_option(argc, argv, &i, 1, &o->gone_ms);
        } else if (a == "--timeout-ms") {
            ok = int_option(argc, argv, &i, 1, &o->timeout_ms);
        } else if (a == "--json" && i + 1 < argc) {
            o->json = argv[++i];
        } else if (a == "--parts" && i + 1 < argc) {
            o->parts = argv[++i];
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr,
                    "usage: %s [--rounds N] [--wakeups K] [--closes K] [--close-sleep-ms MS]\n"
                    "       [--gone-ms MS] [--timeout-ms MS] [--json PATH]\n"
                    "       [--parts busy_wait,wakeup,close,gone]\n",
                    argv[0]);
            return false;
        }
    }
    return true;
}

const char *met(bool ok) {
    return ok ? "met" : "MISSED";
}

// One line of the table: figure, median, spread, target, verdict.
void row(const char *figure, const std::string &median, const std::string &spread,
         const char *target, const char *verdict) {
    printf("%-50s %12s  %-24s %-16s %s\n", figure, median.c_str(), spread.c_str(), target, verdict);
}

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

std::vector<double> pick(const std::vector<BusyWaitRound> &rounds, double BusyWaitRound::*field) {
    std::vector<double> v;
    for (const BusyWaitRound &r : rounds) {
        v.push_back(r.*field);
    }
    return v;
}

std::vector<double> pick(const std::vector<GoneRound> &rounds, double GoneRound::*field) {
    std::vector<double> v;
    for (const GoneRound &r : rounds) {
        v.push_back(r.*field);
    }
    return v;
}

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

// Targets.
const double BUSY_WAIT_CPU_PCT = 2.0;
const double WAKEUP_US = 200.0;
const double CLOSE_MS = 10.0;
const double GONE_CPU_PCT = 1.0;

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    if (!parse_args(argc, argv, &opt)) {
        return 2;
    }
    auto wanted = [&](const char *key) {
        return ("," + opt.parts + ",").find("," + std::string(key) + ",") != std::string::npos;
    };
    __android_log_set_logger(bench_logger);

    int32_t rows = 0;
    cmd_entry *table = get_default_cmd_table(&rows);
    serial_set_cmd_table(table, rows);
    if (uart_trx_create() != 0) {
        fprintf(stderr, "bench_device: cannot create the transaction objects\n");
        return 1;
    }

    bool setup_ok = true;
    BusyWaitFigures quiet;
    BusyWaitFigures noisy;
    WakeupFigures wake;
    CloseFigures closes;
    GoneFigures gone;
    // Parts in turn, each round on a fresh bus; rounds of different parts
    // interleave so machine noise is spread over all of them.
    for (int r = 0; r < opt.rounds; r++) {
        if (wanted("busy_wait")) {
            BusyWaitRound q;
            int busy_before = g_stayed_busy_lines.load();
            if (busy_wait_round(false, opt.timeout_ms, &q)) {
                quiet.rounds.push_back(q);
            } else {
                quiet.failures++;
            }
            quiet.stayed_busy_lines += g_stayed_busy_lines.load() - busy_before;
            BusyWaitRound n;
            busy_before = g_stayed_busy_lines.load();
            if (busy_wait_round(true, opt.timeout_ms, &n)) {
                noisy.rounds.push_back(n);
            } else {
                noisy.failures++;
            }
            noisy.stayed_busy_lines += g_stayed_busy_lines.load() - busy_before;
        }
        if (wanted("wakeup") && !wakeup_round(opt.wakeups, opt.timeout_ms, &wake)) {
            setup_ok = false;
        }
        if (wanted("close") && !close_round(opt.closes, opt.close_sleep_ms, &closes)) {
            setup_ok = false;
        }
        if (wanted("gone")) {
            GoneRound g;
            if (gone_round(opt.gone_ms, &g)) {
                gone.rounds.push_back(g);
            } else {
                gone.failures++;
            }
        }
    }
    uart_trx_destroy();
    if (!setup_ok) {
        fprintf(stderr, "bench_device: a bus could not be set up\n");
    }

    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    struct utsname un;
    uname(&un);
    printf("Device behaviour over the virtual bus: pty ports, bytes passed at once, echo off,\n");
    printf("default command table, a fresh bus and open each round. %d rounds; %ld CPUs online.\n",
           opt.rounds, cpus);
    printf("Medians over the rounds (busy wait, gone) or over every sample (wake-up, close).\n\n");
    printf("%-50s %12s  %-24s %-16s %s\n", "figure", "median", "spread", "target", "");

    Summary q_lib = summarise(pick(quiet.rounds, &BusyWaitRound::library_cpu_pct));
    Summary q_proc = summarise(pick(quiet.rounds, &BusyWaitRound::process_cpu_pct));
    Summary q_wall = summarise(pick(quiet.rounds, &BusyWaitRound::wall_ms));
    Summary n_lib = summarise(pick(noisy.rounds, &BusyWaitRound::library_cpu_pct));
    Summary n_proc = summarise(pick(noisy.rounds, &BusyWaitRound::process_cpu_pct));
    Summary n_wall = summarise(pick(noisy.rounds, &BusyWaitRound::wall_ms));
    bool quiet_ok =
        !quiet.rounds.empty() && quiet.failures == 0 && q_lib.median <= BUSY_WAIT_CPU_PCT;
    bool noisy_ok =
        !noisy.rounds.empty() && noisy.failures == 0 && n_lib.median <= BUSY_WAIT_CPU_PCT;
    if (wanted("busy_wait")) {
        row("busy-bus wait, quiet line: CPU sender+reader", fmt("%.3f %%", q_lib.median),
            fmt2("max %.3f %%, %.0f ms wait", q_lib.max, q_wall.median), "<= 2 % of wait",
            met(quiet_ok));
        row("  same, whole process (bus, station included)", fmt("%.3f %%", q_proc.median),
            fmt("max %.3f %%", q_proc.max), "", "");
        row("busy-bus wait, noisy line: CPU sender+reader", fmt("%.3f %%", n_lib.median),
            fmt2("max %.3f %%, %.0f ms wait", n_lib.max, n_wall.median), "<= 2 % of wait",
            met(noisy_ok));
        row("  same, whole process (bus, station included)", fmt("%.3f %%", n_proc.median),
            fmt("max %.3f %%", n_proc.max), "", "");
    }

    Summary w_start = summarise(wake.start_us);
    Summary w_heard = summarise(wake.heard_us);
    Summary w_xfer = summarise(wake.transfer_us);
    Summary w_ref_start = summarise(wake.ref_start_us);
    Summary w_ref_heard = summarise(wake.ref_heard_us);
    Summary w_ref_xfer = summarise(wake.ref_transfer_us);
    Summary w_round = summarise(wake.round_start_median_us);
    bool wake_ok = !wake.start_us.empty() && w_start.median <= WAKEUP_US;
    if (wanted("wakeup")) {
        row("sender start after the bus frees (to its write)", fmt("%.1f us", w_start.median),
            fmt2("p99 %.1f us, max %.0f us", w_start.p99, w_start.max), "<= 200 us", met(wake_ok));
        row("  round medians of the above", fmt("%.1f us", w_round.median),
            fmt2("%.1f to %.1f us", w_round.min, w_round.max), "", "");
        row("  bus freed to command heard on the bus", fmt("%.1f us", w_heard.median),
            fmt2("p99 %.1f us, max %.0f us", w_heard.p99, w_heard.max), "", "");
        row("  pty transfer (its write to heard)", fmt("%.1f us", w_xfer.median),
            fmt2("p99 %.1f us, max %.0f us", w_xfer.p99, w_xfer.max), "", "");
        row("  ref: condvar-woken thread, notify to write", fmt("%.1f us", w_ref_start.median),
            fmt2("p99 %.1f us, max %.0f us", w_ref_start.p99, w_ref_start.max), "", "");
        row("  ref: notify to heard on the bus", fmt("%.1f us", w_ref_heard.median),
            fmt2("p99 %.1f us, max %.0f us", w_ref_heard.p99, w_ref_heard.max), "", "");
        row("  ref: pty transfer (raw write to heard)", fmt("%.1f us", w_ref_xfer.median),
            fmt2("p99 %.1f us, max %.0f us", w_ref_xfer.p99, w_ref_xfer.max), "", "");
    }

    Summary c_ms = summarise(closes.close_ms);
    bool close_ok = !closes.close_ms.empty() && closes.failures == 0 && c_ms.median <= CLOSE_MS;
    if (wanted("close")) {
        row("serial_close, nobody sending", fmt("%.3f ms", c_ms.median),
            fmt2("p99 %.3f ms, max %.2f ms", c_ms.p99, c_ms.max), "<= 10 ms", met(close_ok));
    }

    Summary g_reader = summarise(pick(gone.rounds, &GoneRound::reader_cpu_pct));
    Summary g_proc = summarise(pick(gone.rounds, &GoneRound::process_cpu_pct));
    Summary g_logged = summarise(pick(gone.rounds, &GoneRound::logged_after_ms));
    Summary g_close = summarise(pick(gone.rounds, &GoneRound::close_ms));
    int g_lines_max = 0;
    for (const GoneRound &g : gone.rounds) {
        g_lines_max = std::max(g_lines_max, g.hung_up_lines);
    }
    bool gone_ok = !gone.rounds.empty() && gone.failures == 0 && g_reader.median <= GONE_CPU_PCT;
    if (wanted("gone")) {
        char figure[80];
        snprintf(figure, sizeof figure, "device gone: reader CPU over %.1f s",
                 static_cast<double>(opt.gone_ms) / 1000.0);
        row(figure, fmt("%.4f %%", g_reader.median), fmt("max %.4f %%", g_reader.max), "<= 1 %",
            met(gone_ok));
        row("  same, whole process", fmt("%.4f %%", g_proc.median), fmt("max %.4f %%", g_proc.max),
            "", "");
        row("  hang-up logged after", fmt("%.2f ms", g_logged.median),
            fmt2("max %.2f ms, %.0f line(s)", g_logged.max, g_lines_max), "", "");
        row("  serial_close after the hang-up", fmt("%.3f ms", g_close.median),
            fmt("max %.3f ms", g_close.max), "", "");
    }
    printf("\n");
    printf("Notes:\n");
    printf("- busy wait: another master's command marks the bus busy; quiet: the idle second\n");
    printf("  frees it and the sender goes on (reply 1); noisy: a noise byte every 100 ms keeps\n");
    printf("  it busy and the sender gives up after %d ms + the idle second (result 0). CPU:\n",
           opt.timeout_ms);
    printf("  the sender's and the reader's thread clocks over the wait; the process row adds\n");
    printf("  the bus pump, the station and the bench's own threads.\n");
    printf(
        "- wake-up: a sender asleep in the bus-free wait; t0, set_bus_status(0); its start is\n");
    printf("  its write() on the port (the binary wraps write at link time). The station stamps\n");
    printf("  the command when it has heard it whole. ref: a thread asleep on a condition\n");
    printf("  variable is notified and writes the command to a raw port of an equal bus.\n");
    printf("  %d of each a round, alternating, each after 2 ms of quiet.\n", opt.wakeups);
    printf("- close: open, reader ready and bus free, %d ms sleep, serial_close (%d a round).\n",
           opt.close_sleep_ms, opt.closes);
    printf("- gone: VirtualBus::hang_up() closes the pty's master under the open port.\n");
    int failures =
        quiet.failures + noisy.failures + wake.failures + closes.failures + gone.failures;
    printf("- failed rounds or samples: %d (wake-ups skipped, sender not yet asleep: %d).\n",
           failures, wake.skipped);

    FILE *f = fopen(opt.json.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "bench_device: cannot write %s: %s\n", opt.json.c_str(), strerror(errno));
        return 1;
    }
    fprintf(f, "{\n");
    fprintf(f,
            "  \"config\": {\"rounds\": %d, \"wakeups_per_round\": %d, \"closes_per_round\": %d, "
            "\"close_sleep_ms\": %d, \"gone_ms\": %d, \"timeout_ms\": %d, \"parts\": \"%s\", "
            "\"echo\": false, \"cpus_online\": %ld, \"kernel\": \"%s %s\", \"machine\": \"%s\"},\n",
            opt.rounds, opt.wakeups, opt.closes, opt.close_sleep_ms, opt.gone_ms, opt.timeout_ms,
            opt.parts.c_str(), cpus, un.sysname, un.release, un.machine);
    if (wanted("busy_wait")) {
        auto busy_json = [&](const char *key, const BusyWaitFigures &b, const Summary &lib,
                             const Summary &proc, const Summary &wall, bool ok, bool last) {
            fprintf(f,
                    "  \"%s\": {\"rounds\": %zu, \"failures\": %d, \"stayed_busy_lines\": %d, "
                    "\"library_cpu_pct\": %s, \"process_cpu_pct\": %s, \"wait_ms\": %s, "
                    "\"sender_cpu_pct_rounds\": %s, \"reader_cpu_pct_rounds\": %s, "
                    "\"target_cpu_pct\": %.1f, \"met\": %s}%s\n",
                    key, b.rounds.size(), b.failures, b.stayed_busy_lines,
                    json_summary(lib).c_str(), json_summary(proc).c_str(),
                    json_summary(wall).c_str(),
                    json_list(pick(b.rounds, &BusyWaitRound::sender_cpu_pct)).c_str(),
                    json_list(pick(b.rounds, &BusyWaitRound::reader_cpu_pct)).c_str(),
                    BUSY_WAIT_CPU_PCT, ok ? "true" : "false", last ? "" : ",");
        };
        busy_json("busy_wait_quiet", quiet, q_lib, q_proc, q_wall, quiet_ok, false);
        busy_json("busy_wait_noisy", noisy, n_lib, n_proc, n_wall, noisy_ok, false);
    }
    if (wanted("wakeup")) {
        fprintf(f,
                "  \"wakeup\": {\"samples\": %zu, \"failures\": %d, \"skipped\": %d, "
                "\"freed_to_write_us\": %s, \"round_medians_us\": %s, "
                "\"freed_to_heard_us\": %s, \"write_to_heard_us\": %s, "
                "\"ref_notify_to_write_us\": %s, \"ref_notify_to_heard_us\": %s, "
                "\"ref_write_to_heard_us\": %s, \"target_median_us\": %.1f, \"met\": %s},\n",
                wake.start_us.size(), wake.failures, wake.skipped, json_summary(w_start).c_str(),
                json_list(wake.round_start_median_us).c_str(), json_summary(w_heard).c_str(),
                json_summary(w_xfer).c_str(), json_summary(w_ref_start).c_str(),
                json_summary(w_ref_heard).c_str(), json_summary(w_ref_xfer).c_str(), WAKEUP_US,
                wake_ok ? "true" : "false");
    }
    if (wanted("close")) {
        fprintf(f,
                "  \"close\": {\"samples\": %zu, \"failures\": %d, \"close_ms\": %s, "
                "\"round_medians_ms\": %s, \"target_median_ms\": %.1f, \"met\": %s},\n",
                closes.close_ms.size(), closes.failures, json_summary(c_ms).c_str(),
                json_list(closes.round_median_ms).c_str(), CLOSE_MS, close_ok ? "true" : "false");
    }
    if (wanted("gone")) {
        fprintf(f,
                "  \"gone\": {\"rounds\": %zu, \"failures\": %d, \"measured_ms\": %d, "
                "\"reader_cpu_pct\": %s, \"process_cpu_pct\": %s, \"logged_after_ms\": %s, "
                "\"hung_up_lines_max\": %d, \"close_after_ms\": %s, \"target_cpu_pct\": %.1f, "
                "\"met\": %s},\n",
                gone.rounds.size(), gone.failures, opt.gone_ms, json_summary(g_reader).c_str(),
                json_summary(g_proc).c_str(), json_summary(g_logged).c_str(), g_lines_max,
                json_summary(g_close).c_str(), GONE_CPU_PCT, gone_ok ? "true" : "false");
    }
    fprintf(f, "  \"failures\": %d\n}\n", failures);
    fclose(f);
    printf("\nJSON: %s\n", opt.json.c_str());
    return setup_ok ? 0 : 1;
}
