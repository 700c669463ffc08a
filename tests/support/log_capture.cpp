/*
 * Keeps each line liblog hands to the installed logger in one list, which the query functions read
 * by tag, priority and text. One mutex guards both the list and the watch function, as lines
 * arrive on whatever thread logs them. Queries return copies, so callers hold no reference into a
 * list that other threads may still grow.
 */
#include "support/log_capture.h"

#include <android/log.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace vtest {
namespace {

std::mutex g_mutex;
std::vector<LogLine> g_lines;
std::function<void(const LogLine &)> g_watch;

void capture_logger(const struct __android_logger_data *data, const char *message) {
    LogLine line{data->priority, data->tag != nullptr ? data->tag : "", message,
                 std::chrono::steady_clock::now()};
    // The watch is copied under the lock and called after its release, so it can query the capture
    // without deadlocking on g_mutex. A copy already taken may still run just after log_watch has
    // replaced the function.
    std::function<void(const LogLine &)> watch;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.push_back(line);
        watch = g_watch;
    }
    if (watch) {
        watch(line);
    }
}

}  // namespace

void log_capture_install() {
    __android_log_set_logger(capture_logger);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

void log_clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<LogLine>().swap(g_lines);  // gives the memory back too
}

std::vector<LogLine> log_lines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

int log_count(const std::string &tag, int priority, const std::string &text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = 0;
    for (const LogLine &l : g_lines) {
        if (l.tag == tag && (priority == 0 || l.priority == priority) && l.text == text) {
            n++;
        }
    }
    return n;
}

std::vector<LogLine> log_with_prefix(const std::string &tag, const std::string &prefix) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<LogLine> out;
    for (const LogLine &l : g_lines) {
        // compare cuts the count down to the text's length, so a line shorter than prefix just
        // fails to match.
        if (l.tag == tag && l.text.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

std::vector<LogLine> log_matching(const std::string &tag, const std::string &text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<LogLine> out;
    for (const LogLine &l : g_lines) {
        if (l.tag == tag && l.text == text) {
            out.push_back(l);
        }
    }
    return out;
}

bool log_wait_for(const std::string &tag, int priority, const std::string &text, int n,
                  int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (log_count(tag, priority, text) >= n) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look after the deadline catches a line logged during the final sleep; with a
    // timeout_ms of 0 it is the only check.
    return log_count(tag, priority, text) >= n;
}

std::string log_dump() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string out;
    for (const LogLine &l : g_lines) {
        out += std::to_string(l.priority) + " " + l.tag + ": " + l.text + "\n";
    }
    return out;
}

void log_watch(std::function<void(const LogLine &)> watch) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_watch = std::move(watch);
}

}  // namespace vtest
