// The benchmarks' rigs: a virtual bus with a station that answers at once,
// a port of it used raw as a plain program would (without the library),
// the threads of this process and what they spent, and the logger that
// drops the library's lines.
#ifndef VEXO_BENCH_RIG_H
#define VEXO_BENCH_RIG_H

#include <android/log.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sim/station.h"
#include "sim/virtual_bus.h"

namespace vbench {

// Opens device raw at 115200, non-blocking; -1 on failure.
int open_raw_port(const std::string &device);
// Writes all of bytes (retrying short and refused writes), then drains.
bool write_all_drain(int fd, const vsim::Bytes &bytes);
// One exchange on an echoing line: the command written and drained, then
// the echo and the station's reply read, within timeout_ms; true when both
// came as expected.
bool raw_transact(int fd, const vsim::Bytes &cmd, int timeout_ms);

struct LineOptions {
    int ports = 1;
    bool echo = true;
    int baud = 0;  // 0: bytes pass at once; otherwise the line is paced
    bool station = true;
};

// A virtual bus and (unless told) a station on it that answers every
// command at once and stamps when it has heard one whole.
class Line {
public:
    explicit Line(const LineOptions &o = LineOptions());
    ~Line();
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    bool ok() const { return ok_; }
    vsim::VirtualBus &bus() { return *bus_; }
    vsim::Station &station() { return *station_; }
    const std::string &device(int port = 0) const { return bus_->device(port); }
    // The first command heard whole since the last reset (0: none yet),
    // and how many the station has heard in all.
    void reset_heard() { heard_ns_.store(0); }
    int64_t heard_ns() const { return heard_ns_.load(); }
    int heard() const { return heard_.load(); }
    // The threads the bus and the station started.
    const std::vector<pid_t> &threads() const { return threads_; }

private:
    bool ok_ = false;
    std::atomic<int64_t> heard_ns_{0};
    std::atomic<int> heard_{0};
    std::unique_ptr<vsim::VirtualBus> bus_;
    std::unique_ptr<vsim::Station> station_;
    std::vector<pid_t> threads_;
};

pid_t thread_id();
// The threads of this process, sorted.
std::vector<pid_t> thread_ids();
// The threads of this process that are not in before (sorted).
std::vector<pid_t> threads_since(const std::vector<pid_t> &before);
// A thread's state in /proc (R running, S asleep, ...); 0 when it is gone.
char thread_state(pid_t tid);

struct ThreadCounts {
    int64_t voluntary = 0;    // context switches: the thread blocked
    int64_t involuntary = 0;  // ... it was preempted
    int64_t cpu_ns = 0;

    ThreadCounts &operator+=(const ThreadCounts &o);
    ThreadCounts operator-(const ThreadCounts &o) const;
};

// A thread's counts so far; zeros for one that is gone.
ThreadCounts thread_counts(pid_t tid);
ThreadCounts sum_of(const std::vector<pid_t> &tids);
// Every thread of the process, ended ones included (getrusage RUSAGE_SELF,
// the process CPU clock).
ThreadCounts process_counts();

// The logger to install with __android_log_set_logger where the library's
// lines are to be formatted, as on a device, then dropped.
void drop_log(const struct __android_logger_data *data, const char *message);

}  // namespace vbench

#endif  // VEXO_BENCH_RIG_H
