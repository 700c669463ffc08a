// Upper-case hex rendering and hex log lines.
#include <stdlib.h>
#include <string.h>

#include "util/hex_internal.h"
#include "util/log.h"
#include "vexo_serial.h"

namespace {
const char HEX_DIGITS[] = "0123456789ABCDEF";
// A line that fits liblog's own formatting buffer (1024 bytes with its
// terminator) is put together here, on the stack.
const size_t LINE_ON_STACK = 1024;
}  // namespace

extern "C" VEXO_API void charArrayToHexString(char *out, const uint8_t *data, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        uint8_t b = data[i];
        size_t at = 2 * static_cast<size_t>(i);
        out[at] = HEX_DIGITS[b >> 4];
        out[at + 1] = HEX_DIGITS[b & 0x0F];
    }
}

void util_log_hex(const char *tag, const char *prefix, const uint8_t *data, int32_t n) {
    // A line that would be dropped is not rendered either.
    if (!util_log_on(ANDROID_LOG_INFO)) {
        return;
    }
    // The reader logs every command and reply its handlers take: prefix and
    // hex are copied into one line and handed over as they are, with no
    // format for liblog to parse and no allocation. The text is what "%s%s"
    // would make of them.
    if (prefix == nullptr) {
        prefix = "(null)";  // what the format made of it
    }
    size_t prefix_len = strlen(prefix);
    size_t hex_len = n > 0 ? 2 * static_cast<size_t>(n) : 0;
    if (prefix_len + hex_len < LINE_ON_STACK) {
        char line[LINE_ON_STACK];
        memcpy(line, prefix, prefix_len);
        charArrayToHexString(line + prefix_len, data, n > 0 ? n : 0);
        line[prefix_len + hex_len] = '\0';
        (void)__android_log_write(ANDROID_LOG_INFO, tag, line);
        return;
    }
    // size_t arithmetic: 2 * n + 1 does not fit 32 bits for n near INT32_MAX.
    char *text = static_cast<char *>(calloc(2 * static_cast<size_t>(n) + 1, 1));
    if (text == nullptr) {
        VLOG(ANDROID_LOG_INFO, tag, "%s%s", prefix, "");
        return;
    }
    charArrayToHexString(text, data, n);
    VLOG(ANDROID_LOG_INFO, tag, "%s%s", prefix, text);
    free(text);
}

extern "C" VEXO_API void logOutHexString(const char *prefix, const uint8_t *data, int32_t n) {
    util_log_hex(BUS_TAG, prefix, data, n);
}
