// What switching the transceiver costs a transmission, for each direction
// control that switches from user space: the pair of switches (to
// transmit, back to receive) that frames every write, timed over many
// rounds on a real driver. Run inside the virtual machine of scripts/vm.sh
// (PL011 UART, PL061 GPIO); a backend that cannot be opened here is
// reported as such. The driver's RS-485 mode switches in the driver: no
// cost of its own per transmission.
//
//   bench_direction [ROUNDS]       (default 2000)
#include <android/log.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

const char *const UART = "/dev/ttyAMA0";
const char *const SYSFS_VALUE = "/sys/class/gpio/gpio506/value";

struct Backend {
    const char *name;
    int32_t direction;
    const char *pin;
    int32_t line;
};

// Exports line 506 (the chip's third line) for the sysfs backend.
void export_sysfs_line() {
    struct stat st;
    if (stat(SYSFS_VALUE, &st) == 0) {
        return;
    }
    FILE *f = fopen("/sys/class/gpio/export", "we");
    if (f != nullptr) {
        fputs("506", f);
        (void)fclose(f);
    }
    f = fopen("/sys/class/gpio/gpio506/direction", "we");
    if (f != nullptr) {
        fputs("out", f);
        (void)fclose(f);
    }
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[at];
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 2000;
    if (rounds < 10) {
        rounds = 10;
    }
    // The library's debug lines would drown the figures.
    __android_log_set_minimum_priority(ANDROID_LOG_WARN);
    export_sysfs_line();
    const Backend backends[] = {
        {"sysfs value file", VEXO_DIRECTION_SYSFS, SYSFS_VALUE, -1},
        {"gpiochip line ioctl", VEXO_DIRECTION_GPIOCHIP, "/dev/gpiochip0", 3},
        {"RTS ioctl", VEXO_DIRECTION_RTS, nullptr, -1},
    };
    printf("bench: switch cost per transmission (to transmit and back), %d rounds\n", rounds);
    for (const Backend &b : backends) {
        port_direction dir = {b.direction, b.pin, b.line, 0, 0, 0, true};
        serial_port *port = &bus_default_port()->core;
        if (port_open(port, UART, &dir, 115200) != 1) {
            printf("bench: %-20s not available here\n", b.name);
            continue;
        }
        std::vector<double> us;
        us.reserve(static_cast<size_t>(rounds));
        pthread_mutex_lock(&port->io_lock);
        for (int i = 0; i < rounds; i++) {
            Clock::time_point t0 = Clock::now();
            bool ok = direction_to_transmit(port);
            direction_to_receive(port);
            Clock::time_point t1 = Clock::now();
            if (!ok) {
                break;
            }
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        pthread_mutex_unlock(&port->io_lock);
        port_close(port);
        if (us.empty()) {
            printf("bench: %-20s switching failed\n", b.name);
            continue;
        }
        printf("bench: %-20s median %8.1f us  p90 %8.1f us  p99 %8.1f us\n", b.name,
               percentile(us, 0.5), percentile(us, 0.9), percentile(us, 0.99));
    }
    return 0;
}
