// Log tags and the one logging call every subsystem uses.
#ifndef VEXO_UTIL_LOG_H
#define VEXO_UTIL_LOG_H

#include <android/log.h>

// Serial core (port, reader thread, transmit path).
#define SERIAL_TAG "serial_core"
// Bus layer, Java bridge and utilities.
#define BUS_TAG "vexo_serial"

#define VLOG(prio, tag, ...) __android_log_print((prio), (tag), __VA_ARGS__)

#endif  // VEXO_UTIL_LOG_H
