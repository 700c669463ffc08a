// busy_wait: CPU spent while a sender waits for a busy bus. Another
// master's command marks the bus busy, then
//   quiet   the line stays silent: the idle second frees the bus and the
//           sender goes on (reply 1);
//   noisy   a noise byte every 100 ms keeps the bus busy: the sender gives
//           up after its timeout plus the idle second without sending
//           (result 0).
// CPU time of the sender thread and of the reader thread (their thread CPU
// clocks) and of the whole process, bus and station threads included, over
// the wall time of the wait.
#include <stdio.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "device_parts.h"
#include "device_rig.h"
#include "figures.h"
#include "serial_core/serial_internal.h"
#include "support/port_access.h"
#include "vexo_serial.h"

namespace vbench {
namespace {

const double BUSY_WAIT_CPU_PCT = 2.0;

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
    // Filled by summarise().
    Summary lib, proc, wall;
    bool ok = false;

    void summarise() {
        lib = vbench::summarise(pick(rounds, &BusyWaitRound::library_cpu_pct));
        proc = vbench::summarise(pick(rounds, &BusyWaitRound::process_cpu_pct));
        wall = vbench::summarise(pick(rounds, &BusyWaitRound::wall_ms));
        ok = !rounds.empty() && failures == 0 && lib.median <= BUSY_WAIT_CPU_PCT;
    }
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

// One wait of a kind into its figures.
void measure(bool noisy, int timeout_ms, BusyWaitFigures *fig) {
    BusyWaitRound r;
    int busy_before = g_stayed_busy_lines.load();
    if (busy_wait_round(noisy, timeout_ms, &r)) {
        fig->rounds.push_back(r);
    } else {
        fig->failures++;
    }
    fig->stayed_busy_lines += g_stayed_busy_lines.load() - busy_before;
}

void write_figures_json(FILE *f, const char *key, const BusyWaitFigures &b) {
    fprintf(f,
            "  \"%s\": {\"rounds\": %zu, \"failures\": %d, \"stayed_busy_lines\": %d, "
            "\"library_cpu_pct\": %s, \"process_cpu_pct\": %s, \"wait_ms\": %s, "
            "\"sender_cpu_pct_rounds\": %s, \"reader_cpu_pct_rounds\": %s, "
            "\"target_cpu_pct\": %.1f, \"met\": %s},\n",
            key, b.rounds.size(), b.failures, b.stayed_busy_lines, json_summary(b.lib).c_str(),
            json_summary(b.proc).c_str(), json_summary(b.wall).c_str(),
            json_list(pick(b.rounds, &BusyWaitRound::sender_cpu_pct)).c_str(),
            json_list(pick(b.rounds, &BusyWaitRound::reader_cpu_pct)).c_str(), BUSY_WAIT_CPU_PCT,
            b.ok ? "true" : "false");
}

class BusyWaitPart : public DevicePart {
public:
    const char *key() const override { return "busy_wait"; }

    bool run_round(const DeviceOptions &opt) override {
        measure(false, opt.timeout_ms, &quiet_);
        measure(true, opt.timeout_ms, &noisy_);
        return true;
    }

    void summarise() override {
        quiet_.summarise();
        noisy_.summarise();
    }

    void print_rows(const DeviceOptions & /*opt*/) const override {
        row("busy-bus wait, quiet line: CPU sender+reader", fmt("%.3f %%", quiet_.lib.median),
            fmt2("max %.3f %%, %.0f ms wait", quiet_.lib.max, quiet_.wall.median), "<= 2 % of wait",
            met(quiet_.ok));
        row("  same, whole process (bus, station included)", fmt("%.3f %%", quiet_.proc.median),
            fmt("max %.3f %%", quiet_.proc.max), "", "");
        row("busy-bus wait, noisy line: CPU sender+reader", fmt("%.3f %%", noisy_.lib.median),
            fmt2("max %.3f %%, %.0f ms wait", noisy_.lib.max, noisy_.wall.median), "<= 2 % of wait",
            met(noisy_.ok));
        row("  same, whole process (bus, station included)", fmt("%.3f %%", noisy_.proc.median),
            fmt("max %.3f %%", noisy_.proc.max), "", "");
    }

    void print_notes(const DeviceOptions &opt) const override {
        printf(
            "- busy wait: another master's command marks the bus busy; quiet: the idle second\n");
        printf(
            "  frees it and the sender goes on (reply 1); noisy: a noise byte every 100 ms "
            "keeps\n");
        printf("  it busy and the sender gives up after %d ms + the idle second (result 0). CPU:\n",
               opt.timeout_ms);
        printf(
            "  the sender's and the reader's thread clocks over the wait; the process row adds\n");
        printf("  the bus pump, the station and the bench's own threads.\n");
    }

    void write_json(FILE *f, const DeviceOptions & /*opt*/) const override {
        write_figures_json(f, "busy_wait_quiet", quiet_);
        write_figures_json(f, "busy_wait_noisy", noisy_);
    }

    int failures() const override { return quiet_.failures + noisy_.failures; }

private:
    BusyWaitFigures quiet_;
    BusyWaitFigures noisy_;
};

}  // namespace

std::unique_ptr<DevicePart> make_busy_wait_part() {
    return std::make_unique<BusyWaitPart>();
}

}  // namespace vbench
