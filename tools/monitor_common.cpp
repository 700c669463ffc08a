/*
 * Words the monitor's messages on stderr, apart from the data lines on stdout, and builds the
 * capture record for a lost device.
 */
#include "monitor_common.h"

#include <stdio.h>
#include <vexo_serial.h>

#include "capture_file.h"

namespace vcli {

void say_listening(const std::string &device, uint64_t waiting, const char *whose_lines) {
    if (waiting > 0) {
        fprintf(stderr,
                "vexo-serial monitor: %llu bytes were waiting in %s (heard before the monitor "
                "started): %s say waiting-at-start\n",
                static_cast<unsigned long long>(waiting), device.c_str(), whose_lines);
    }
    fprintf(stderr, "vexo-serial monitor: listening on %s\n", device.c_str());
}

void record_went_away(CaptureWriter *capture, uint16_t port) {
    static const char WHY[] = "went away";
    // The minus 1 leaves out the terminating NUL, so the record holds just the nine characters.
    capture->record(port, VEXO_CAPTURE_HANGUP, 0, VEXO_CAPTURE_NO_ROW,
                    reinterpret_cast<const uint8_t *>(WHY), sizeof WHY - 1);
}

}  // namespace vcli
