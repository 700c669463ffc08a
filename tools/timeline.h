// What vexo-serial monitor --timeline records while it listens: frames by
// port and kind, bytes the command table discarded, and the ports' bus flag,
// each with its time. The reader threads and the sampler record into one
// Timeline; the picture is drawn from a copy once the monitor stops.
#ifndef VEXO_TOOLS_TIMELINE_H
#define VEXO_TOOLS_TIMELINE_H

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "cli_wait.h"

namespace vcli {

// The lanes of a port, top to bottom.
enum class Lane { command, reply, other, discarded };
const int LANES = 4;

// Frames (count 1) or discarded bytes (count: how many) of one port.
struct Mark {
    double seconds;  // since the monitor started
    int port;        // index into TimelineData::ports
    Lane lane;
    uint32_t count;
    bool waiting;  // among the bytes waiting in the device when the monitor started
};

// The bus flag of a port as read at a time: 1 busy, 0 free.
struct BusSample {
    double seconds;
    int port;
    int busy;
};

struct TimelineData {
    std::vector<std::string> ports;  // the DEVICE arguments, as given
    std::vector<Mark> marks;
    std::vector<BusSample> bus;
    double end_seconds = 0.0;  // when recording stopped
    uint64_t dropped = 0;      // events past the recording's cap
};

class Timeline {
public:
    // Recording stops taking events beyond this many (counted as dropped):
    // hours of a busy bus, a few tens of megabytes.
    static constexpr size_t MAX_EVENTS = 2000000;

    // origin: the monitor's start on the clock of monotonic_seconds();
    // every time is in seconds since then.
    Timeline(const std::vector<std::string> &ports, double origin);

    void frame(int port, double seconds, Lane lane, bool waiting);
    void discarded(int port, double seconds, uint64_t bytes, bool waiting);
    // Records the flag read_flag() gives now, when it differs from the
    // port's last one. The read and its time are taken under the lock, so
    // samples of several threads stay in the order of their times. Until
    // the port's reader is seen running (the flag read free, or a frame it
    // handed over) a busy flag is that of a port still opening, which reads
    // busy: it is not recorded.
    template <typename ReadFlag>
    void bus_flag(int port, ReadFlag read_flag) {
        std::lock_guard<std::mutex> lock(mutex_);
        double seconds = monotonic_seconds() - origin_;
        int busy = read_flag() != 0 ? 1 : 0;
        size_t p = static_cast<size_t>(port);
        if (busy != 0 && !running_[p]) {
            return;
        }
        running_[p] = true;
        if (last_flag_[p] != busy) {
            last_flag_[p] = busy;
            add_locked(&data_.bus, BusSample{seconds, port, busy});
        }
    }
    // A copy of what was recorded, ending at end_seconds.
    TimelineData finish(double end_seconds);

private:
    template <typename T>
    void add_locked(std::vector<T> *to, const T &event) {
        if (data_.marks.size() + data_.bus.size() >= MAX_EVENTS) {
            data_.dropped++;
            return;
        }
        to->push_back(event);
    }

    const double origin_;
    std::mutex mutex_;
    TimelineData data_;
    std::vector<int> last_flag_;  // -1: not read yet
    std::vector<bool> running_;   // the port's reader is known to run
};

}  // namespace vcli

#endif  // VEXO_TOOLS_TIMELINE_H
