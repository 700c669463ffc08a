// Captures liblog's output in memory so tests can query it by tag,
// priority and text.
#ifndef VEXO_TEST_LOG_CAPTURE_H
#define VEXO_TEST_LOG_CAPTURE_H

#include <android/log.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vtest {

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
    std::chrono::steady_clock::time_point when;
};

// Installs the capturing logger and lets debug lines through. Idempotent.
void log_capture_install();
void log_clear();
std::vector<LogLine> log_lines();
// Lines under tag whose text equals text exactly (any priority when
// priority is 0).
int log_count(const std::string &tag, int priority, const std::string &text);
// Lines under tag whose text starts with prefix.
std::vector<LogLine> log_with_prefix(const std::string &tag, const std::string &prefix);
// Waits (polling) until log_count(...) >= n, at most timeout_ms.
bool log_wait_for(const std::string &tag, int priority, const std::string &text, int n = 1,
                  int timeout_ms = 3000);
// Lines under tag whose text equals text, in order.
std::vector<LogLine> log_matching(const std::string &tag, const std::string &text);
// All captured lines, one per line, for failure messages.
std::string log_dump();
// Runs watch on every line from now on, on the logging thread as the line
// is logged (no lock of the capture held); an empty function ends it.
void log_watch(std::function<void(const LogLine &)> watch);

}  // namespace vtest

#endif  // VEXO_TEST_LOG_CAPTURE_H
