// close: serial_close with nobody sending: open, wait until the reader is
// ready and the bus free, sleep, time the close.
#include <stdio.h>

#include <vector>

#include "device_parts.h"
#include "device_rig.h"
#include "figures.h"
#include "vexo_serial.h"

namespace vbench {
namespace {

const double CLOSE_MS = 10.0;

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

class ClosePart : public DevicePart {
public:
    const char *key() const override { return "close"; }

    bool run_round(const DeviceOptions &opt) override {
        return close_round(opt.closes, opt.close_sleep_ms, &fig_);
    }

    void summarise() override {
        ms_ = vbench::summarise(fig_.close_ms);
        ok_ = !fig_.close_ms.empty() && fig_.failures == 0 && ms_.median <= CLOSE_MS;
    }

    void print_rows(const DeviceOptions & /*opt*/) const override {
        row("serial_close, nobody sending", fmt("%.3f ms", ms_.median),
            fmt2("p99 %.3f ms, max %.2f ms", ms_.p99, ms_.max), "<= 10 ms", met(ok_));
    }

    void print_notes(const DeviceOptions &opt) const override {
        printf(
            "- close: open, reader ready and bus free, %d ms sleep, serial_close (%d a round).\n",
            opt.close_sleep_ms, opt.closes);
    }

    void write_json(FILE *f, const DeviceOptions & /*opt*/) const override {
        fprintf(f,
                "  \"close\": {\"samples\": %zu, \"failures\": %d, \"close_ms\": %s, "
                "\"round_medians_ms\": %s, \"target_median_ms\": %.1f, \"met\": %s},\n",
                fig_.close_ms.size(), fig_.failures, json_summary(ms_).c_str(),
                json_list(fig_.round_median_ms).c_str(), CLOSE_MS, ok_ ? "true" : "false");
    }

    int failures() const override { return fig_.failures; }

private:
    CloseFigures fig_;
    Summary ms_;
    bool ok_ = false;
};

}  // namespace

std::unique_ptr<DevicePart> make_close_part() {
    return std::make_unique<ClosePart>();
}

}  // namespace vbench
