// wakeup: a sender blocked in the bus-free wait (set_bus_status(1)): the
// bench stamps t0 and calls set_bus_status(0). The sender's start is its
// write() on the port (write is wrapped at link time); the station also
// stamps the command when it has heard it whole. Alternating with it, the
// reference: a thread asleep on a condition variable is notified and
// writes the same command to a raw port of an equal bus, with the same
// stamps.
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "device_parts.h"
#include "device_rig.h"
#include "figures.h"
#include "raw_port.h"
#include "vexo_serial.h"

namespace vbench {
namespace {

const double WAKEUP_US = 200.0;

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

class WakeupPartImpl : public WakeupPart {
public:
    const char *key() const override { return "wakeup"; }

    bool run_round(const DeviceOptions &opt) override {
        return wakeup_round(opt.wakeups, opt.timeout_ms, &fig_);
    }

    void summarise() override {
        start_ = vbench::summarise(fig_.start_us);
        heard_ = vbench::summarise(fig_.heard_us);
        xfer_ = vbench::summarise(fig_.transfer_us);
        ref_start_ = vbench::summarise(fig_.ref_start_us);
        ref_heard_ = vbench::summarise(fig_.ref_heard_us);
        ref_xfer_ = vbench::summarise(fig_.ref_transfer_us);
        round_ = vbench::summarise(fig_.round_start_median_us);
        ok_ = !fig_.start_us.empty() && start_.median <= WAKEUP_US;
    }

    void print_rows(const DeviceOptions & /*opt*/) const override {
        row("sender start after the bus frees (to its write)", fmt("%.1f us", start_.median),
            fmt2("p99 %.1f us, max %.0f us", start_.p99, start_.max), "<= 200 us", met(ok_));
        row("  round medians of the above", fmt("%.1f us", round_.median),
            fmt2("%.1f to %.1f us", round_.min, round_.max), "", "");
        row("  bus freed to command heard on the bus", fmt("%.1f us", heard_.median),
            fmt2("p99 %.1f us, max %.0f us", heard_.p99, heard_.max), "", "");
        row("  pty transfer (its write to heard)", fmt("%.1f us", xfer_.median),
            fmt2("p99 %.1f us, max %.0f us", xfer_.p99, xfer_.max), "", "");
        row("  ref: condvar-woken thread, notify to write", fmt("%.1f us", ref_start_.median),
            fmt2("p99 %.1f us, max %.0f us", ref_start_.p99, ref_start_.max), "", "");
        row("  ref: notify to heard on the bus", fmt("%.1f us", ref_heard_.median),
            fmt2("p99 %.1f us, max %.0f us", ref_heard_.p99, ref_heard_.max), "", "");
        row("  ref: pty transfer (raw write to heard)", fmt("%.1f us", ref_xfer_.median),
            fmt2("p99 %.1f us, max %.0f us", ref_xfer_.p99, ref_xfer_.max), "", "");
    }

    void print_notes(const DeviceOptions &opt) const override {
        printf(
            "- wake-up: a sender asleep in the bus-free wait; t0, set_bus_status(0); its start "
            "is\n");
        printf(
            "  its write() on the port (the binary wraps write at link time). The station "
            "stamps\n");
        printf("  the command when it has heard it whole. ref: a thread asleep on a condition\n");
        printf("  variable is notified and writes the command to a raw port of an equal bus.\n");
        printf("  %d of each a round, alternating, each after 2 ms of quiet.\n", opt.wakeups);
    }

    void write_json(FILE *f, const DeviceOptions & /*opt*/) const override {
        fprintf(f,
                "  \"wakeup\": {\"samples\": %zu, \"failures\": %d, \"skipped\": %d, "
                "\"freed_to_write_us\": %s, \"round_medians_us\": %s, "
                "\"freed_to_heard_us\": %s, \"write_to_heard_us\": %s, "
                "\"ref_notify_to_write_us\": %s, \"ref_notify_to_heard_us\": %s, "
                "\"ref_write_to_heard_us\": %s, \"target_median_us\": %.1f, \"met\": %s},\n",
                fig_.start_us.size(), fig_.failures, fig_.skipped, json_summary(start_).c_str(),
                json_list(fig_.round_start_median_us).c_str(), json_summary(heard_).c_str(),
                json_summary(xfer_).c_str(), json_summary(ref_start_).c_str(),
                json_summary(ref_heard_).c_str(), json_summary(ref_xfer_).c_str(), WAKEUP_US,
                ok_ ? "true" : "false");
    }

    int failures() const override { return fig_.failures; }
    int skipped() const override { return fig_.skipped; }

private:
    WakeupFigures fig_;
    Summary start_, heard_, xfer_, ref_start_, ref_heard_, ref_xfer_, round_;
    bool ok_ = false;
};

}  // namespace

std::unique_ptr<WakeupPart> make_wakeup_part() {
    return std::make_unique<WakeupPartImpl>();
}

}  // namespace vbench
