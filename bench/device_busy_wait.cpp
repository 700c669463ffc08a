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
#include <time.h>

#include <thread>
#include <vector>

#include "device_rig.h"
#include "support/port_access.h"
#include "vexo_serial.h"

namespace vbench {
namespace {

const double BUSY_WAIT_CPU_PCT = 2.0;

struct BusyWaitRound {
    double wall_ms = 0;          // the sender's call
    double sender_cpu_pct = 0;   // of the call's wall time
    double reader_cpu_pct = 0;   // of the window's wall time
    double library_cpu_pct = 0;  // sender + reader
    double process_cpu_pct = 0;  // every thread, bus and station included
};

// One wait. noisy: a noise byte every 100 ms keeps the bus busy throughout.
bool busy_wait_round(bool noisy, BusyWaitRound *out) {
    Rig rig(true);
    if (!rig.ok()) {
        return false;
    }
    rig.line().bus().inject(foreign_command());
    if (!wait_until([] { return get_bus_status() == 1; }, 2000)) {
        return false;
    }
    // The station puts the noise on the line (until the rig goes, after the
    // wait).
    for (int i = 1; noisy && i <= 40; i++) {
        rig.line().station().send_after(100 * i, {0x00});
    }
    int64_t reader0 = thread_cpu_ns(port_access::read_thread());
    int64_t process0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    int64_t window0 = now_ns();
    int64_t call_wall = 0;
    int64_t call_cpu = 0;
    int32_t result = -9;
    std::thread sender([&] {
        vsim::Bytes cmd = command(0x11);
        uint8_t dst[14];
        int64_t cpu0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        int64_t wall0 = now_ns();
        result = uart_write_and_recv(cmd.data(), 14, dst, 14, 0, TIMEOUT_MS);
        call_wall = now_ns() - wall0;
        call_cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    });
    sender.join();
    int64_t window = now_ns() - window0;
    int64_t process = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - process0;
    int64_t reader = thread_cpu_ns(port_access::read_thread()) - reader0;
    if (reader0 < 0 || call_wall <= 0 || window <= 0) {
        return false;
    }
    auto pct = [](int64_t part, int64_t whole) {
        return 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    };
    out->wall_ms = static_cast<double>(call_wall) / 1e6;
    out->sender_cpu_pct = pct(call_cpu, call_wall);
    out->reader_cpu_pct = pct(reader, window);
    out->library_cpu_pct = out->sender_cpu_pct + out->reader_cpu_pct;
    out->process_cpu_pct = pct(process, window);
    // quiet: the bus frees and the reply comes; noisy: nothing is sent.
    return noisy ? result == 0 : result == 1;
}

// The waits of one kind.
struct BusyWait {
    explicit BusyWait(bool n) : noisy(n) {}
    bool noisy;
    std::vector<BusyWaitRound> rounds;
    int failures = 0;
    int stayed_busy_lines = 0;

    void measure() {
        BusyWaitRound r;
        int busy_before = g_stayed_busy_lines.load();
        if (busy_wait_round(noisy, &r)) {
            rounds.push_back(r);
        } else {
            failures++;
        }
        stayed_busy_lines += g_stayed_busy_lines.load() - busy_before;
    }

    void report(Report &r) const {
        Summary lib = summarise(pick(rounds, &BusyWaitRound::library_cpu_pct));
        Summary proc = summarise(pick(rounds, &BusyWaitRound::process_cpu_pct));
        Summary wall = summarise(pick(rounds, &BusyWaitRound::wall_ms));
        bool ok = !rounds.empty() && failures == 0 && lib.median <= BUSY_WAIT_CPU_PCT;
        const char *kind = noisy ? "noisy" : "quiet";
        r.row(strf("busy-bus wait, %s line: CPU sender+reader", kind), strf("%.3f %%", lib.median),
              strf("max %.3f %%, %.0f ms wait", lib.max, wall.median), "<= 2 % of wait", met(ok));
        r.row("  same, whole process (bus, station included)", strf("%.3f %%", proc.median),
              strf("max %.3f %%", proc.max));
        r.json += strf(
            "  \"busy_wait_%s\": {\"rounds\": %zu, \"failures\": %d, \"stayed_busy_lines\": %d, "
            "\"library_cpu_pct\": %s, \"process_cpu_pct\": %s, \"wait_ms\": %s, "
            "\"sender_cpu_pct_rounds\": %s, \"reader_cpu_pct_rounds\": %s, "
            "\"target_cpu_pct\": %.1f, \"met\": %s},\n",
            kind, rounds.size(), failures, stayed_busy_lines, json_summary(lib).c_str(),
            json_summary(proc).c_str(), json_summary(wall).c_str(),
            json_list(pick(rounds, &BusyWaitRound::sender_cpu_pct)).c_str(),
            json_list(pick(rounds, &BusyWaitRound::reader_cpu_pct)).c_str(), BUSY_WAIT_CPU_PCT,
            ok ? "true" : "false");
        r.failures += failures;
    }
};

class BusyWaitPart : public DevicePart {
public:
    bool run_round() override {
        quiet_.measure();
        noisy_.measure();
        return true;
    }

    void report(Report &r) const override {
        quiet_.report(r);
        noisy_.report(r);
        r.notes += strf(
            "- busy wait: another master's command marks the bus busy; quiet: the idle second\n"
            "  frees it and the sender goes on (reply 1); noisy: a noise byte every 100 ms keeps\n"
            "  it busy and the sender gives up after %d ms + the idle second (result 0). CPU:\n"
            "  the sender's and the reader's thread clocks over the wait; the process row adds\n"
            "  the bus pump, the station and the bench's own threads.\n",
            TIMEOUT_MS);
    }

private:
    BusyWait quiet_{false};
    BusyWait noisy_{true};
};

}  // namespace

std::unique_ptr<DevicePart> make_busy_wait_part() {
    return std::make_unique<BusyWaitPart>();
}

}  // namespace vbench
