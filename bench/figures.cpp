#include "figures.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>

namespace vbench {

int64_t clock_ns(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t now_ns() {
    return clock_ns(CLOCK_MONOTONIC);
}

double percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty()) {
        return 0.0;
    }
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    rank = std::max<size_t>(rank, 1);
    return sorted[std::min(rank, sorted.size()) - 1];
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return percentile(v, 50);
}

double min_of(const std::vector<double> &v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

double max_of(const std::vector<double> &v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

std::string json_number(bool have, double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.4f", v);
    return have ? std::string(buf) : std::string("null");
}

}  // namespace vbench
