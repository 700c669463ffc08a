// The parts of bench_device, one file each: busy_wait
// (device_busy_wait.cpp), wakeup (device_wakeup.cpp), close
// (device_close.cpp) and gone (device_gone.cpp). The main runs a round of
// every wanted part in turn, so machine noise spreads over all of them,
// then asks each for its rows, notes and JSON.
#ifndef VEXO_BENCH_DEVICE_PARTS_H
#define VEXO_BENCH_DEVICE_PARTS_H

#include <stdio.h>

#include <memory>
#include <string>

namespace vbench {

struct DeviceOptions {
    int rounds = 5;
    int wakeups = 200;
    int closes = 30;
    int close_sleep_ms = 50;
    int gone_ms = 2000;
    int timeout_ms = 500;
    std::string json = VEXO_BENCH_OUTPUT_DIR "/device.json";
    std::string parts = "busy_wait,wakeup,close,gone";
};

class DevicePart {
public:
    virtual ~DevicePart() = default;
    // Its name in --parts.
    virtual const char *key() const = 0;
    // One round on a fresh bus and a fresh open; false when a bus could not
    // be set up (a failed measurement counts in failures() instead).
    virtual bool run_round(const DeviceOptions &opt) = 0;
    // After the last round: the figures the rows and the JSON show.
    virtual void summarise() = 0;
    virtual void print_rows(const DeviceOptions &opt) const = 0;
    // Printed whether the part ran or not.
    virtual void print_notes(const DeviceOptions &opt) const = 0;
    // Its members of the JSON object, each line ending with a comma.
    virtual void write_json(FILE *f, const DeviceOptions &opt) const = 0;
    virtual int failures() const = 0;
};

std::unique_ptr<DevicePart> make_busy_wait_part();
std::unique_ptr<DevicePart> make_close_part();
std::unique_ptr<DevicePart> make_gone_part();

// The wake-up part also counts the wake-ups it skipped (the sender was not
// asleep in the wait in time).
class WakeupPart : public DevicePart {
public:
    virtual int skipped() const = 0;
};
std::unique_ptr<WakeupPart> make_wakeup_part();

}  // namespace vbench

#endif  // VEXO_BENCH_DEVICE_PARTS_H
