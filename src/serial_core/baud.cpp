// The baud rates Linux defines a termios speed constant for.
#include <termios.h>

#include "serial_core/serial_internal.h"

namespace {

struct baud_speed {
    int32_t baud;
    speed_t speed;
};

// Each rate and each speed stands in one row, so a lookup in either direction has one answer. The
// row order is also the order in which serial_baud_rates lists the rates.
const baud_speed BAUD_TABLE[] = {
    {0, B0},
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
};

}  // namespace

// Exact matches only: 9600 gives B9600, 9601 gives -1. Rate 0 is a row too and yields B0, so
// failure has to be tested as -1, not as zero.
int32_t serial_baud_to_speed(int32_t baud) {
    for (const baud_speed &row : BAUD_TABLE) {
        if (row.baud == baud) {
            return static_cast<int32_t>(row.speed);
        }
    }
    return -1;
}

int32_t serial_speed_to_baud(int32_t speed) {
    for (const baud_speed &row : BAUD_TABLE) {
        if (static_cast<int32_t>(row.speed) == speed) {
            return row.baud;
        }
    }
    return -1;
}

// Returns the full row count whatever was copied, so a null rates asks for the size needed. With
// capacity 4 it writes 0, 50, 75 and 110 and still returns 31.
extern "C" VEXO_API int32_t serial_baud_rates(int32_t *rates, int32_t capacity) {
    const int32_t count = static_cast<int32_t>(sizeof BAUD_TABLE / sizeof BAUD_TABLE[0]);
    for (int32_t i = 0; rates != nullptr && i < capacity && i < count; i++) {
        rates[i] = BAUD_TABLE[i].baud;
    }
    return count;
}
