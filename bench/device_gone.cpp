// gone: the device goes away under an open port (VirtualBus::hang_up): the
// time until the reader logs it, then the reader thread's and the
// process's CPU over the next measured stretch, then the close.
#include <time.h>

#include <algorithm>
#include <vector>

#include "device_rig.h"
#include "support/port_access.h"

namespace vbench {
namespace {

const double GONE_CPU_PCT = 1.0;

struct GoneRound {
    double logged_after_ms = 0;  // hang_up() returned to the log line
    double reader_cpu_pct = 0;
    double process_cpu_pct = 0;
    double close_ms = 0;
    int hung_up_lines = 0;
};

// Fills *out step by step, so after a false return it may be half written and the caller drops it.
// False means the rig was not ready, no hang-up line came within 2 s, or the reader's CPU clock
// could not be read at the start.
bool gone_round(GoneRound *out) {
    Rig rig(false);
    if (!rig.ok()) {
        return false;
    }
    // Both are cleared before the hang-up because the logger stamps the time only while it is 0. A
    // stamp left from an earlier round would end the wait below at once.
    g_hung_up_lines.store(0);
    g_hung_up_ns.store(0);
    rig.line().bus().hang_up();
    int64_t gone_at = now_ns();
    if (!wait_until([] { return g_hung_up_ns.load() != 0; }, 2000)) {
        return false;
    }
    // gone_at is taken after hang_up() returns, so the reader may already have logged by then. The
    // negative difference is shown as 0.
    out->logged_after_ms =
        static_cast<double>(std::max<int64_t>(g_hung_up_ns.load() - gone_at, 0)) / 1e6;

    // The CPU clocks start before the wall clock and stop after it, so the CPU readings enclose
    // the wall stretch. A reader0 of -1, meaning no clock for the thread, is caught after the
    // sleep.
    int64_t reader0 = thread_cpu_ns(port_access::read_thread());
    int64_t process0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    int64_t wall0 = now_ns();
    sleep_ms(GONE_MS);
    double wall = static_cast<double>(now_ns() - wall0);
    int64_t process = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - process0;
    int64_t reader = thread_cpu_ns(port_access::read_thread()) - reader0;
    if (reader0 < 0) {
        return false;
    }
    // Share of one core: 20 ms of CPU over a 2000 ms stretch gives 1 %. The process figure sums
    // all threads, so it can pass 100.
    out->reader_cpu_pct = 100.0 * static_cast<double>(reader) / wall;
    out->process_cpu_pct = 100.0 * static_cast<double>(process) / wall;
    // Counts from the reset before the hang-up to the end of the measured stretch, so a reader
    // that keeps logging shows up as more than one line.
    out->hung_up_lines = g_hung_up_lines.load();

    int64_t t0 = now_ns();
    // Closing through the rig clears its open flag, so the rig's destructor does not close the
    // port a second time.
    rig.close_port();
    out->close_ms = static_cast<double>(now_ns() - t0) / 1e6;
    return true;
}

class GonePart : public DevicePart {
public:
    bool run_round() override {
        GoneRound g;
        // Each failure, a rig that did not come up included, is counted here and leaves no entry
        // in rounds_, so the medians cover complete rounds only.
        if (gone_round(&g)) {
            rounds_.push_back(g);
        } else {
            failures_++;
        }
        return true;
    }

    void report(Report &r) const override {
        Summary reader = summarise(pick(rounds_, &GoneRound::reader_cpu_pct));
        Summary proc = summarise(pick(rounds_, &GoneRound::process_cpu_pct));
        Summary logged = summarise(pick(rounds_, &GoneRound::logged_after_ms));
        Summary close = summarise(pick(rounds_, &GoneRound::close_ms));
        // pick() takes only double fields, so the largest line count is found by hand.
        int lines_max = 0;
        for (const GoneRound &g : rounds_) {
            lines_max = std::max(lines_max, g.hung_up_lines);
        }
        // Only the reader's CPU median and the failure count decide the verdict; the other rows
        // are for information.
        bool ok = !rounds_.empty() && failures_ == 0 && reader.median <= GONE_CPU_PCT;
        r.row(strf("device gone: reader CPU over %.1f s", GONE_MS / 1000.0),
              strf("%.4f %%", reader.median), strf("max %.4f %%", reader.max), "<= 1 %", met(ok));
        r.row("  same, whole process", strf("%.4f %%", proc.median), strf("max %.4f %%", proc.max));
        r.row("  hang-up logged after", strf("%.2f ms", logged.median),
              strf("max %.2f ms, %d line(s)", logged.max, lines_max));
        r.row("  serial_close after the hang-up", strf("%.3f ms", close.median),
              strf("max %.3f ms", close.max));
        r.notes += "- gone: VirtualBus::hang_up() closes the pty's master under the open port.\n";
        r.json += strf(
            "  \"gone\": {\"rounds\": %zu, \"failures\": %d, \"measured_ms\": %d, "
            "\"reader_cpu_pct\": %s, \"process_cpu_pct\": %s, \"logged_after_ms\": %s, "
            "\"hung_up_lines_max\": %d, \"close_after_ms\": %s, \"target_cpu_pct\": %.1f, "
            "\"met\": %s},\n",
            rounds_.size(), failures_, GONE_MS, json_summary(reader).c_str(),
            json_summary(proc).c_str(), json_summary(logged).c_str(), lines_max,
            json_summary(close).c_str(), GONE_CPU_PCT, ok ? "true" : "false");
        r.failures += failures_;
    }

private:
    std::vector<GoneRound> rounds_;
    int failures_ = 0;
};

}  // namespace

std::unique_ptr<DevicePart> make_gone_part() {
    return std::make_unique<GonePart>();
}

}  // namespace vbench
