// gone: the device goes away under an open port (VirtualBus::hang_up): the
// time until the reader logs it, then the reader thread's and the
// process's CPU over the next measured stretch, then the close.
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "device_parts.h"
#include "device_rig.h"
#include "figures.h"
#include "serial_core/serial_internal.h"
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

class GonePart : public DevicePart {
public:
    const char *key() const override { return "gone"; }

    bool run_round(const DeviceOptions &opt) override {
        GoneRound g;
        if (gone_round(opt.gone_ms, &g)) {
            fig_.rounds.push_back(g);
        } else {
            fig_.failures++;
        }
        return true;
    }

    void summarise() override {
        reader_ = vbench::summarise(pick(fig_.rounds, &GoneRound::reader_cpu_pct));
        proc_ = vbench::summarise(pick(fig_.rounds, &GoneRound::process_cpu_pct));
        logged_ = vbench::summarise(pick(fig_.rounds, &GoneRound::logged_after_ms));
        close_ = vbench::summarise(pick(fig_.rounds, &GoneRound::close_ms));
        lines_max_ = 0;
        for (const GoneRound &g : fig_.rounds) {
            lines_max_ = std::max(lines_max_, g.hung_up_lines);
        }
        ok_ = !fig_.rounds.empty() && fig_.failures == 0 && reader_.median <= GONE_CPU_PCT;
    }

    void print_rows(const DeviceOptions &opt) const override {
        char figure[80];
        snprintf(figure, sizeof figure, "device gone: reader CPU over %.1f s",
                 static_cast<double>(opt.gone_ms) / 1000.0);
        row(figure, fmt("%.4f %%", reader_.median), fmt("max %.4f %%", reader_.max), "<= 1 %",
            met(ok_));
        row("  same, whole process", fmt("%.4f %%", proc_.median), fmt("max %.4f %%", proc_.max),
            "", "");
        row("  hang-up logged after", fmt("%.2f ms", logged_.median),
            fmt2("max %.2f ms, %.0f line(s)", logged_.max, lines_max_), "", "");
        row("  serial_close after the hang-up", fmt("%.3f ms", close_.median),
            fmt("max %.3f ms", close_.max), "", "");
    }

    void print_notes(const DeviceOptions & /*opt*/) const override {
        printf("- gone: VirtualBus::hang_up() closes the pty's master under the open port.\n");
    }

    void write_json(FILE *f, const DeviceOptions &opt) const override {
        fprintf(f,
                "  \"gone\": {\"rounds\": %zu, \"failures\": %d, \"measured_ms\": %d, "
                "\"reader_cpu_pct\": %s, \"process_cpu_pct\": %s, \"logged_after_ms\": %s, "
                "\"hung_up_lines_max\": %d, \"close_after_ms\": %s, \"target_cpu_pct\": %.1f, "
                "\"met\": %s},\n",
                fig_.rounds.size(), fig_.failures, opt.gone_ms, json_summary(reader_).c_str(),
                json_summary(proc_).c_str(), json_summary(logged_).c_str(), lines_max_,
                json_summary(close_).c_str(), GONE_CPU_PCT, ok_ ? "true" : "false");
    }

    int failures() const override { return fig_.failures; }

private:
    GoneFigures fig_;
    Summary reader_, proc_, logged_, close_;
    int lines_max_ = 0;
    bool ok_ = false;
};

}  // namespace

std::unique_ptr<DevicePart> make_gone_part() {
    return std::make_unique<GonePart>();
}

}  // namespace vbench
