// The ways bench_roundtrip makes a round trip over the virtual bus: the
// library, the raw port, libmodbus RTU, and the raw exchange with a reader
// thread handing over as the library's does (roundtrip_paths.cpp).
#ifndef VEXO_BENCH_ROUNDTRIP_PATHS_H
#define VEXO_BENCH_ROUNDTRIP_PATHS_H

#include <android/log.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vbench {

// One way of making the round trip. heard_ns: when the request was heard
// on the line (stamped on the simulated line's thread); delivered_ns: when
// the path's reader thread had the reply (0: it has none). Both since the
// last reset_stamps.
class Path {
public:
    virtual ~Path() = default;
    virtual bool ok() const = 0;
    virtual bool transact() = 0;
    virtual bool has_reader_thread() const { return false; }
    virtual void reset_stamps() = 0;
    virtual int64_t heard_ns() const = 0;
    virtual int64_t delivered_ns() const { return 0; }
    // The threads of the simulated line the path started: the virtual bus
    // and the station (or the libmodbus server).
    const std::vector<pid_t> &sim_threads() const { return sim_threads_; }
    // What the path's library does about timing, for the report: "" when
    // there is nothing to say.
    virtual std::string timing_notes() const { return ""; }
    virtual std::string timing_json() const { return ""; }

protected:
    std::vector<pid_t> sim_threads_;
};

// The logger to install with __android_log_set_logger: it stamps the
// library's "BUS_RECV: " line (its reader thread has the reply) and drops
// every line.
void probe_log(const struct __android_logger_data *data, const char *message);

// The path of a method by its key (library, raw, libmodbus, handoff_cv,
// handoff_spin: bench_roundtrip.cpp tells them), each on a virtual bus of
// its own with a station that answers at once; null for another key. baud
// 0: bytes pass at once, otherwise the line is paced at that speed (not for
// libmodbus, whose exchanges over a paced line do not complete).
std::unique_ptr<Path> make_path(const std::string &key, int timeout_ms, int baud);

// The calls to usleep and nanosleep made from libmodbus itself while
// counting is on.
void count_modbus_sleeps(bool on);

}  // namespace vbench

#endif  // VEXO_BENCH_ROUNDTRIP_PATHS_H
