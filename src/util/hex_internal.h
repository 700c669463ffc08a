// Hex logging shared by the serial core and the utilities: both log a
// prefix followed by the bytes' hex text, each under its own tag.
#ifndef VEXO_UTIL_HEX_INTERNAL_H
#define VEXO_UTIL_HEX_INTERNAL_H

#include <stdint.h>

// One info line under tag: prefix, then 2*n hex digits. For n <= 0, or
// when the text buffer cannot be had, the prefix alone is logged.
void util_log_hex(const char *tag, const char *prefix, const uint8_t *data, int32_t n);

#endif  // VEXO_UTIL_HEX_INTERNAL_H
