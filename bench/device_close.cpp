// close: serial_close with nobody sending: open, wait until the reader is
// ready and the bus free, sleep, time the close.
#include <vector>

#include "device_rig.h"
#include "vexo_serial.h"

namespace vbench {
namespace {

// Upper limit in milliseconds for the median over all rounds' samples. The table's target column
// spells the limit out as the text "<= 10 ms", so the two have to change together.
const double CLOSE_MS = 10.0;

class ClosePart : public DevicePart {
public:
    // Returns false only when the rig has no bus. A failed open or wait counts in failures_ and
    // the loop goes on, so a round can give fewer than CLOSES samples.
    bool run_round() override {
        Rig rig(false, false);
        if (!rig.ok()) {
            return false;
        }
        std::vector<double> ms;
        for (int i = 0; i < CLOSES; i++) {
            if (serial_open(rig.line().device().c_str(), nullptr, 0, 115200) != 1) {
                failures_++;
                continue;
            }
            if (!wait_until(reader_ready_and_bus_free, 2000)) {
                failures_++;
                // The open worked even though the wait did not, so the port is closed here before
                // the next pass opens it again.
                serial_close();
                continue;
            }
            sleep_ms(CLOSE_SLEEP_MS);
            int64_t t0 = now_ns();
            serial_close();
            // The clock is read before push_back runs, so storing the sample is not timed.
            // 2,500,000 ns becomes 2.5 ms.
            ms.push_back(static_cast<double>(now_ns() - t0) / 1e6);
        }
        round_median_ms_.push_back(median_of(ms));
        close_ms_.insert(close_ms_.end(), ms.begin(), ms.end());
        return true;
    }

    void report(Report &r) const override {
        Summary ms = summarise(close_ms_);
        // A single failure in any round turns the verdict to MISSED, however low the median is.
        bool ok = !close_ms_.empty() && failures_ == 0 && ms.median <= CLOSE_MS;
        r.row("serial_close, nobody sending", strf("%.3f ms", ms.median),
              strf("p99 %.3f ms, max %.2f ms", ms.p99, ms.max), "<= 10 ms", met(ok));
        r.notes += strf(
            "- close: open, reader ready and bus free, %d ms sleep, serial_close (%d a round).\n",
            CLOSE_SLEEP_MS, CLOSES);
        r.json += strf(
            "  \"close\": {\"samples\": %zu, \"failures\": %d, \"close_ms\": %s, "
            "\"round_medians_ms\": %s, \"target_median_ms\": %.1f, \"met\": %s},\n",
            close_ms_.size(), failures_, json_summary(ms).c_str(),
            json_list(round_median_ms_).c_str(), CLOSE_MS, ok ? "true" : "false");
        r.failures += failures_;
    }

private:
    std::vector<double> close_ms_;
    std::vector<double> round_median_ms_;
    int failures_ = 0;
};

}  // namespace

std::unique_ptr<DevicePart> make_close_part() {
    return std::make_unique<ClosePart>();
}

}  // namespace vbench
