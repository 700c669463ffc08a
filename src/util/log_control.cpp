// The library's own minimum log priority: set by vexo_set_log_priority,
// or read once at load from VEXO_LOG_PRIORITY; and the library's version.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "util/log.h"
#include "vexo_serial.h"

namespace {

// 0: every line.
std::atomic<int> min_priority{0};

// A priority's name or number; 0 for none of them.
int parse_priority(const char *text) {
    static const struct {
        const char *name;
        int priority;
    } NAMES[] = {{"verbose", ANDROID_LOG_VERBOSE}, {"debug", ANDROID_LOG_DEBUG},
                 {"info", ANDROID_LOG_INFO},       {"warn", ANDROID_LOG_WARN},
                 {"error", ANDROID_LOG_ERROR},     {"fatal", ANDROID_LOG_FATAL}};
    for (const auto &n : NAMES) {
        if (strcasecmp(text, n.name) == 0) {
            return n.priority;
        }
    }
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    return end != text && *end == '\0' && value > 0 && value <= ANDROID_LOG_SILENT
               ? static_cast<int>(value)
               : 0;
}

__attribute__((constructor)) void read_log_priority_setting(void) {
    const char *text = getenv("VEXO_LOG_PRIORITY");
    if (text != nullptr && text[0] != '\0') {
        min_priority.store(parse_priority(text));
    }
}

}  // namespace

bool util_log_on(int priority) {
    return priority >= min_priority.load(std::memory_order_relaxed);
}

extern "C" VEXO_API void vexo_set_log_priority(int32_t priority) {
    min_priority.store(priority > 0 ? priority : 0);
}

extern "C" VEXO_API const char *vexo_serial_version(void) {
    return VEXO_SERIAL_VERSION;
}
