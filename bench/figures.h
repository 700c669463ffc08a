// What the benchmarks share for measuring and reporting: clocks,
// nearest-rank order statistics and JSON numbers.
#ifndef VEXO_BENCH_FIGURES_H
#define VEXO_BENCH_FIGURES_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

namespace vbench {

// The clock id in nanoseconds; now_ns is CLOCK_MONOTONIC.
int64_t clock_ns(clockid_t id);
int64_t now_ns();

// Nearest-rank percentile (p in 0..100) of sorted values; 0 for none.
double percentile(const std::vector<double> &sorted, double p);
double median_of(std::vector<double> v);
// 0 for none.
double min_of(const std::vector<double> &v);
double max_of(const std::vector<double> &v);

// v with four decimals, or null when there is no figure.
std::string json_number(bool have, double v);

}  // namespace vbench

#endif  // VEXO_BENCH_FIGURES_H
