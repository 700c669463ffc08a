// Log tags and the one logging call every subsystem uses.
#ifndef VEXO_UTIL_LOG_H
#define VEXO_UTIL_LOG_H

#include <android/log.h>

// Serial core (port, reader thread, transmit path).
#define SERIAL_TAG "serial_core"
// Bus layer, Java bridge and utilities.
#define BUS_TAG "vexo_serial"

// Whether a line of priority passes the library's own minimum
// (vexo_set_log_priority, VEXO_LOG_PRIORITY).
bool util_log_on(int priority);

#define VLOG(prio, tag, ...)                                                                \
    (util_log_on(prio) ? static_cast<void>(__android_log_print((prio), (tag), __VA_ARGS__)) \
                       : static_cast<void>(0))

#endif  // VEXO_UTIL_LOG_H
