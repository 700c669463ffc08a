#include "monitor_common.h"

#include <stdio.h>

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

}  // namespace vcli
