/*
 * Reads clocks, ranks measured values and turns the results into report text. percentile does the
 * ranking on sorted input; median_of and summarise take their vectors by value and sort that copy
 * first, so the caller's order stays as it was. strf formats into a string of the exact length,
 * and json_number, json_list and machine_json build on it.
 */
#include "figures.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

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

int64_t thread_cpu_ns(pthread_t thread) {
    clockid_t id;
    return pthread_getcpuclockid(thread, &id) == 0 ? clock_ns(id) : -1;
}

double percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty()) {
        return 0.0;
    }
    // Ranks count from 1 and round up: of 5 values, p 50 gives ceil(2.5) = 3, the third. The clamp
    // below is for p 0, whose rank 0 would index before the first value.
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

Summary summarise(std::vector<double> v) {
    Summary s;
    std::sort(v.begin(), v.end());
    s.n = v.size();
    s.median = percentile(v, 50);
    s.p90 = percentile(v, 90);
    s.p99 = percentile(v, 99);
    s.min = min_of(v);
    s.max = max_of(v);
    double sum = 0;
    for (double x : v) {
        sum += x;
    }
    s.mean = v.empty() ? 0 : sum / static_cast<double>(v.size());
    return s;
}

std::string strf(const char *format, ...) {
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    // This pass only counts the characters. It uses up ap, hence the copy for the second pass; the
    // extra byte holds the terminating NUL and is popped afterwards.
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string s(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
    vsnprintf(&s[0], s.size(), format, again);
    va_end(again);
    s.pop_back();
    return s;
}

bool listed(const std::string &list, const std::string &key) {
    // Commas around both sides let only whole items match: raw is found in "raw,library" but not
    // in "rawest".
    return ("," + list + ",").find("," + key + ",") != std::string::npos;
}

std::string json_number(bool have, double v) {
    return have ? strf("%.4f", v) : std::string("null");
}

std::string json_bool(bool have, bool v) {
    return have ? std::string(v ? "true" : "false") : std::string("null");
}

std::string json_list(const std::vector<double> &v, const char *format) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++) {
        s += (i == 0 ? "" : ", ") + strf(format, v[i]);
    }
    return s + "]";
}

std::string machine_json() {
    struct utsname un;
    uname(&un);
    return strf("\"cpus_online\": %ld, \"kernel\": \"%s %s\", \"machine\": \"%s\"",
                sysconf(_SC_NPROCESSORS_ONLN), un.sysname, un.release, un.machine);
}

FILE *open_output(const char *program, const std::string &path) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "%s: cannot write %s: %s\n", program, path.c_str(), strerror(errno));
    }
    return f;
}

}  // namespace vbench
