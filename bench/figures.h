// What the benchmarks share for measuring and reporting: clocks,
// nearest-rank order statistics, and the text and JSON of their reports.
#ifndef VEXO_BENCH_FIGURES_H
#define VEXO_BENCH_FIGURES_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

namespace vbench {

// The clock id in nanoseconds; now_ns is CLOCK_MONOTONIC.
int64_t clock_ns(clockid_t id);
int64_t now_ns();
// CPU time of a thread of this process; -1 when its clock is not to be had.
int64_t thread_cpu_ns(pthread_t thread);

// Nearest-rank percentile (p in 0..100) of sorted values; 0 for none.
double percentile(const std::vector<double> &sorted, double p);
double median_of(std::vector<double> v);
// 0 for none.
double min_of(const std::vector<double> &v);
double max_of(const std::vector<double> &v);

// The order statistics and mean of some values (zeros for none).
struct Summary {
    size_t n = 0;
    double median = 0, p90 = 0, p99 = 0, min = 0, max = 0, mean = 0;
};
Summary summarise(std::vector<double> v);

// printf into a string.
std::string strf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// True when key is an item of the comma-separated list.
bool listed(const std::string &list, const std::string &key);

// v with four decimals, or null when there is no figure.
std::string json_number(bool have, double v);
// true, false, or null when there is no verdict.
std::string json_bool(bool have, bool v);
// [a, b, ...], each value by format.
std::string json_list(const std::vector<double> &v, const char *format = "%.4f");
// The machine's members of a config object: cpus_online, kernel, machine.
std::string machine_json();
// Opens path for writing; null after a message on stderr (program: whose).
FILE *open_output(const char *program, const std::string &path);

}  // namespace vbench

#endif  // VEXO_BENCH_FIGURES_H
