// The ways bench_roundtrip makes a round trip over the virtual bus: the
// library, the raw port, libmodbus RTU, and the raw exchange with a reader
// thread handing over as the library's does (roundtrip_paths.cpp).
#ifndef VEXO_BENCH_ROUNDTRIP_PATHS_H
#define VEXO_BENCH_ROUNDTRIP_PATHS_H

#include <android/log.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <vector>

namespace vbench {

// A time stamp set once (the first mark after a reset wins).
class Stamp {
public:
    void reset() { ns_.store(0); }
    void mark();
    int64_t get() const { return ns_.load(); }

private:
    std::atomic<int64_t> ns_{0};
};

// One way of making the round trip. heard is stamped on the bus's thread
// when the request has been heard on the line; delivered, by paths with a
// reader thread, when that thread has the reply.
class Path {
public:
    virtual ~Path() = default;
    virtual bool ok() const = 0;
    virtual bool transact() = 0;
    virtual bool has_reader_thread() const { return false; }

    virtual void reset_stamps() {
        heard_.reset();
        delivered_.reset();
    }
    int64_t heard_ns() const { return heard_.get(); }
    virtual int64_t delivered_ns() const { return delivered_.get(); }
    // The threads of the simulated line the path started: the virtual bus
    // and the station (or the libmodbus server).
    const std::vector<pid_t> &sim_threads() const { return sim_threads_; }

protected:
    Stamp heard_;
    Stamp delivered_;
    std::vector<pid_t> sim_threads_;
};

// The logger to install with __android_log_set_logger: it stamps the
// library's "BUS_RECV: " line (its reader thread has the reply) and drops
// every line.
void probe_log(const struct __android_logger_data *data, const char *message);

// Each path on a virtual bus of its own; baud 0: bytes pass at once,
// otherwise the line is paced at that speed.
//
// (a) uart_write_and_recv through the exported API, default table, one
// port; echo on the line unless told.
std::unique_ptr<Path> make_library_path(int timeout_ms, bool echo, int baud);
// (b) The raw limit: one thread writes, drains, polls and reads.
std::unique_ptr<Path> make_raw_path(int timeout_ms, int baud);
// Reference: the raw exchange with a reader thread that hands the reply
// over by a condition variable or by a flag the caller spins on.
enum class Handoff { condvar, spin };
std::unique_ptr<Path> make_handoff_path(int timeout_ms, Handoff wait, int baud);
// (c) libmodbus RTU: a client reading 4 holding registers from a server
// thread on a 2-port bus without echo (its exchanges over a paced line do
// not complete: baud 0 only).
std::unique_ptr<Path> make_modbus_path(int timeout_ms, int baud);

// What libmodbus does about timing at this speed, for the report.
struct ModbusTiming {
    int rts_mode = -1;
    int rts_delay_us = -1;
    int serial_mode = -1;
    double response_timeout_ms = 0;
    double byte_timeout_ms = 0;
};
// path must be the libmodbus path.
ModbusTiming modbus_timing(const Path &path);

// The calls to usleep and nanosleep made from libmodbus itself while
// counting is on, and the time they asked for.
void count_modbus_sleeps(bool on);
uint64_t modbus_sleeps();
uint64_t modbus_sleep_us();

}  // namespace vbench

#endif  // VEXO_BENCH_ROUNDTRIP_PATHS_H
