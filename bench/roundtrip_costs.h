// What a round trip costs the machine beside its latency, thread by thread:
// context switches and CPU time (from /proc and the threads' CPU clocks),
// and futex system calls (counted by perf, which the kernel lets count a
// system call's tracepoint per thread without tracing the process).
#ifndef VEXO_BENCH_ROUNDTRIP_COSTS_H
#define VEXO_BENCH_ROUNDTRIP_COSTS_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rig.h"

namespace vbench {

// Futex calls of this process's threads over chosen stretches:
// `perf stat -e syscalls:sys_enter_futex --per-thread -p PID`, started with
// its counters off and switched on and off through its control pipe. It
// counts the threads that exist when it starts.
class FutexCounter {
public:
    FutexCounter() = default;
    ~FutexCounter() { stop(); }
    FutexCounter(const FutexCounter &) = delete;
    FutexCounter &operator=(const FutexCounter &) = delete;

    // False (with the reason) when perf cannot be started.
    bool start(std::string *error);
    // "enable\n" or "disable\n": counting on or off; false when perf did
    // not answer.
    bool command(const char *what);
    // Stops perf and reads its counts: the calls by thread id over every
    // stretch that was on.
    bool finish(std::map<pid_t, uint64_t> *calls, std::string *error);

private:
    // Ends perf (with sig) and returns what it printed.
    std::string stop(int sig = SIGKILL);

    pid_t pid_ = -1;
    int ctl_ = -1;  // perf reads its commands from here
    int ack_ = -1;  // and answers "ack\n" here
    int out_ = -1;  // its messages and counts
};

// A method's costs by the threads that bear them: caller, the thread that
// calls (the bench's main thread); own, the threads the method started
// for itself (the library's reader); client, the two together; sim, the
// simulated line's (the bus pump and the station or libmodbus server);
// process, every thread.
enum class Role { caller, own, client, sim, process };
enum class Figure { switches, voluntary, involuntary, futex, cpu_us };

class MethodCosts {
public:
    std::vector<pid_t> own_threads;
    std::vector<pid_t> sim_threads;

    // Around a segment of transactions; only a measured one counts.
    void begin(bool measure);
    void end(bool measure);
    // The futex counter, on during the measured segments only. start:
    // false with the reason; finish: "" or why the calls are not counted.
    bool start_futex(std::string *error);
    std::string finish_futex();
    bool have_futex() const { return have_futex_; }
    // A role's figure over n transactions; have is false for futex calls
    // not counted.
    double per_tx(Role role, Figure figure, double n, bool *have) const;
    // Each role's figures per transaction.
    std::string json(double n) const;

private:
    // By role, but for client: caller, own, sim, process.
    struct Spent {
        ThreadCounts counts;
        uint64_t futex = 0;
    };
    void snapshot(ThreadCounts (&out)[4]) const;

    Spent spent_[4];
    ThreadCounts at_begin_[4];
    std::unique_ptr<FutexCounter> futex_;
    bool have_futex_ = false;
};

// The costs of the methods side by side (keys and their transactions),
// with library / raw where both ran.
struct CostColumn {
    std::string key;
    const MethodCosts *costs;
    double transactions;
};
void print_costs(const std::vector<CostColumn> &columns, const std::string &futex_error);

}  // namespace vbench

#endif  // VEXO_BENCH_ROUNDTRIP_COSTS_H
