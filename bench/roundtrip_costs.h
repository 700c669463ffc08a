// What a round trip costs the machine beside its latency, thread by thread:
// context switches and CPU time (from /proc and the threads' CPU clocks),
// and futex system calls (counted by perf, which the kernel lets count a
// system call's tracepoint per thread without tracing the process).
#ifndef VEXO_BENCH_ROUNDTRIP_COSTS_H
#define VEXO_BENCH_ROUNDTRIP_COSTS_H

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vbench {

pid_t thread_id();
// The threads of this process, sorted.
std::vector<pid_t> thread_ids();
// The threads of this process that are not in before (sorted).
std::vector<pid_t> threads_since(const std::vector<pid_t> &before);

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

// Futex calls of this process's threads over chosen stretches:
// `perf stat -e syscalls:sys_enter_futex --per-thread -p PID`, started with
// its counters off and switched on and off through its control FIFO. It
// counts the threads that exist when it starts.
class FutexCounter {
public:
    explicit FutexCounter(std::string perf = "perf") : perf_(std::move(perf)) {}
    ~FutexCounter();
    FutexCounter(const FutexCounter &) = delete;
    FutexCounter &operator=(const FutexCounter &) = delete;

    // False (with the reason) when perf cannot be started.
    bool start(std::string *error);
    // Counting on or off; false when perf did not answer.
    bool enable();
    bool disable();
    // Stops perf and reads its counts: the calls by thread id over every
    // stretch that was on.
    bool finish(std::map<pid_t, uint64_t> *calls, std::string *error);

private:
    bool command(const char *what);
    void stop();

    std::string perf_;
    std::string dir_;
    pid_t pid_ = -1;
    int ctl_ = -1;
    int ack_ = -1;
};

}  // namespace vbench

#endif  // VEXO_BENCH_ROUNDTRIP_COSTS_H
