/*
 * Appends events from several threads to one TimelineData under mutex_, and hands out a copy so
 * that drawing needs no lock.
 */
#include "timeline.h"

namespace vcli {

Timeline::Timeline(const std::vector<std::string> &ports, double origin)
    : origin_(origin), last_flag_(ports.size(), -1), running_(ports.size(), false) {
    data_.ports = ports;
}

void Timeline::frame(int port, double seconds, Lane lane, bool waiting) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set even if the cap drops the mark, so bus_flag() accepts a busy flag from here on.
    running_[static_cast<size_t>(port)] = true;
    add_locked(&data_.marks, Mark{seconds, port, lane, 1, waiting});
}

void Timeline::discarded(int port, double seconds, uint64_t bytes, bool waiting) {
    if (bytes == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Mark::count has 32 bits: 5000000000 bytes are recorded as 4294967295 instead of wrapping.
    uint32_t count = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
    add_locked(&data_.marks, Mark{seconds, port, Lane::discarded, count, waiting});
}

TimelineData Timeline::finish(double end_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    TimelineData copy = data_;
    copy.end_seconds = end_seconds;
    return copy;
}

}  // namespace vcli
