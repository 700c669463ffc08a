// wakeup: a sender blocked in the bus-free wait (set_bus_status(1)): the
// bench stamps t0 and calls set_bus_status(0). The sender's start is its
// write() on the port (write is wrapped at link time); the station also
// stamps the command when it has heard it whole. Alternating with it, the
// reference: a thread asleep on a condition variable is notified and
// writes the same command to a raw port of an equal bus, with the same
// stamps.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "device_rig.h"
#include "vexo_serial.h"

namespace vbench {
namespace {

const double WAKEUP_US = 200.0;

// A thread asleep on a condition variable that runs a job each time it is
// told to: the library's sender (the job calls uart_write_and_recv), and
// the reference (it writes to a raw port).
class Worker {
public:
    Worker() : thread_(&Worker::run, this) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return tid_ != 0; });
    }
    ~Worker() {
        tell([this] { quit_ = true; });
        thread_.join();
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    pid_t tid() const { return tid_; }
    // Notifies the thread to run job.
    void start(std::function<void()> job) {
        tell([&] {
            job_ = std::move(job);
            requested_++;
        });
    }
    // Waits for the job started last: when the thread woke for it, 0 when
    // it is not done within timeout_ms.
    int64_t wait_done(int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool done = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [this] { return done_ == requested_; });
        return done ? woke_ns_ : 0;
    }

private:
    // Changes the state under the lock, then wakes the thread.
    void tell(const std::function<void()> &change) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change();
        }
        cv_.notify_all();
    }
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        tid_ = thread_id();
        cv_.notify_all();
        for (;;) {
            cv_.wait(lock, [this] { return quit_ || requested_ > done_; });
            if (quit_) {
                return;
            }
            woke_ns_ = now_ns();
            std::function<void()> job = job_;
            lock.unlock();
            job();
            lock.lock();
            done_++;
            cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void()> job_;
    int64_t woke_ns_ = 0;
    uint64_t requested_ = 0;
    uint64_t done_ = 0;
    bool quit_ = false;
    pid_t tid_ = 0;
    std::thread thread_;
};

// What the workers' jobs leave behind (it outlives the workers).
struct Calls {
    std::atomic<bool> in_call{false};
    std::atomic<int32_t> result{0};
    std::atomic<bool> wrote{false};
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

// The library's sender asleep in the bus-free wait, woken by
// set_bus_status(0).
void library_wakeup(Rig &rig, Worker &sender, Calls &c, const vsim::Bytes &cmd, WakeupFigures *fig,
                    std::vector<double> *round_start) {
    set_bus_status(1);
    int heard_before = rig.line().heard();
    rig.line().reset_heard();
    g_port_write_ns.store(0);
    sender.start([&c, cmd] {
        uint8_t dst[14];
        c.in_call.store(true);
        c.result.store(uart_write_and_recv(cmd.data(), 14, dst, 14, 0, TIMEOUT_MS));
        c.in_call.store(false);
    });
    sleep_ms(2);
    // Asleep once it has entered uart_write_and_recv and sleeps there.
    bool asleep =
        wait_until([&] { return c.in_call.load() && thread_state(sender.tid()) == 'S'; }, 100);
    bool skip = !asleep || get_bus_status() != 1 || rig.line().heard() != heard_before;
    int64_t t0 = now_ns();
    set_bus_status(0);
    bool done = sender.wait_done(TIMEOUT_MS + 3000) != 0;
    int64_t heard = rig.line().heard_ns();
    int64_t wrote = g_port_write_ns.load();
    if (skip) {
        fig->skipped++;
    } else if (!done || c.result.load() != 1 || wrote < t0 || heard < wrote) {
        fig->failures++;
    } else {
        fig->start_us.push_back(us_between(t0, wrote));
        fig->heard_us.push_back(us_between(t0, heard));
        fig->transfer_us.push_back(us_between(wrote, heard));
        round_start->push_back(us_between(t0, wrote));
    }
}

// The same with the reference thread and a raw port.
void reference_wakeup(Rig &ref, Worker &sender, Calls &c, int raw, const vsim::Bytes &cmd,
                      WakeupFigures *fig) {
    ref.line().reset_heard();
    sleep_ms(2);
    std::function<void()> job = [&c, raw, cmd] { c.wrote.store(write_all_drain(raw, cmd)); };
    int64_t t0 = now_ns();
    sender.start(std::move(job));
    // The moment the thread woke, as it begins the write.
    int64_t wrote = sender.wait_done(1000);
    wrote = c.wrote.load() ? wrote : 0;
    bool heard_ok = wait_until([&] { return ref.line().heard_ns() != 0; }, 1000);
    int64_t heard = ref.line().heard_ns();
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

class WakeupPart : public DevicePart {
public:
    // WAKEUPS wake-ups of each kind, alternating, so both see the same
    // machine.
    bool run_round() override {
        Rig rig(true);
        Rig ref(true, false);
        if (!rig.ok() || !ref.ok()) {
            return false;
        }
        int raw = open_raw_port(ref.line().device());
        if (raw < 0) {
            return false;
        }
        std::vector<double> round_start;
        Calls calls;
        {
            Worker sender;
            Worker raw_sender;
            for (int i = 0; i < WAKEUPS; i++) {
                vsim::Bytes cmd = command(static_cast<uint8_t>(0x10 + (i & 0x1F)));
                library_wakeup(rig, sender, calls, cmd, &fig_, &round_start);
                reference_wakeup(ref, raw_sender, calls, raw, cmd, &fig_);
            }
        }
        close(raw);
        fig_.round_start_median_us.push_back(median_of(round_start));
        return true;
    }

    void report(Report &r) const override {
        Summary start = summarise(fig_.start_us);
        Summary round = summarise(fig_.round_start_median_us);
        bool ok = !fig_.start_us.empty() && start.median <= WAKEUP_US;
        r.row("sender start after the bus frees (to its write)", strf("%.1f us", start.median),
              strf("p99 %.1f us, max %.0f us", start.p99, start.max), "<= 200 us", met(ok));
        r.row("  round medians of the above", strf("%.1f us", round.median),
              strf("%.1f to %.1f us", round.min, round.max));
        const struct {
            const char *figure;
            const char *key;
            const std::vector<double> &us;
        } rows[] = {
            {"  bus freed to command heard on the bus", "freed_to_heard_us", fig_.heard_us},
            {"  pty transfer (its write to heard)", "write_to_heard_us", fig_.transfer_us},
            {"  ref: condvar-woken thread, notify to write", "ref_notify_to_write_us",
             fig_.ref_start_us},
            {"  ref: notify to heard on the bus", "ref_notify_to_heard_us", fig_.ref_heard_us},
            {"  ref: pty transfer (raw write to heard)", "ref_write_to_heard_us",
             fig_.ref_transfer_us},
        };
        std::string members;
        for (const auto &row : rows) {
            Summary s = summarise(row.us);
            r.row(row.figure, strf("%.1f us", s.median),
                  strf("p99 %.1f us, max %.0f us", s.p99, s.max));
            members += strf("\"%s\": %s, ", row.key, json_summary(s).c_str());
        }
        r.notes += strf(
            "- wake-up: a sender asleep in the bus-free wait; t0, set_bus_status(0); its start is\n"
            "  its write() on the port (the binary wraps write at link time). The station stamps\n"
            "  the command when it has heard it whole. ref: a thread asleep on a condition\n"
            "  variable is notified and writes the command to a raw port of an equal bus.\n"
            "  %d of each a round, alternating, each after 2 ms of quiet.\n",
            WAKEUPS);
        r.json += strf(
            "  \"wakeup\": {\"samples\": %zu, \"failures\": %d, \"skipped\": %d, "
            "\"freed_to_write_us\": %s, \"round_medians_us\": %s, %s\"target_median_us\": %.1f, "
            "\"met\": %s},\n",
            fig_.start_us.size(), fig_.failures, fig_.skipped, json_summary(start).c_str(),
            json_list(fig_.round_start_median_us).c_str(), members.c_str(), WAKEUP_US,
            ok ? "true" : "false");
        r.failures += fig_.failures;
        r.skipped += fig_.skipped;
    }

private:
    WakeupFigures fig_;
};

}  // namespace

std::unique_ptr<DevicePart> make_wakeup_part() {
    return std::make_unique<WakeupPart>();
}

}  // namespace vbench
