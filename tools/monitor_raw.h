// vexo-serial monitor --raw: every byte heard on the devices as it comes,
// a line for each read, with the frames of the default table and the bytes
// it discards marked. The monitor reads the devices itself (no port of the
// library), so a wrong rate or a foreign protocol shows as what it is.
#ifndef VEXO_TOOLS_MONITOR_RAW_H
#define VEXO_TOOLS_MONITOR_RAW_H

#include <stdint.h>

#include <string>
#include <vector>

#include "cli_args.h"
#include "raw_scanner.h"

namespace vcli {

class CaptureWriter;

struct RawMonitorOptions {
    std::vector<std::string> devices;
    long baud = 115200;
    LineFormat format;
    double duration = 0.0;  // 0: until stopped
    bool flush = false;
    // --pcap: every mark recorded here, the DEVICE's place its port index
    // (null: none).
    CaptureWriter *capture = nullptr;
    bool json = false;  // a JSON object a read (raw_json_line)
};

// Runs until SIGINT or SIGTERM, the end of duration or a device that goes
// away; the monitor's exit status.
int run_raw_monitor(const RawMonitorOptions &o);

// One line of --raw without its newline: the time (micros since the
// monitor started) in seconds, the device (when
// labelled), "raw", "waiting-at-start" for bytes that were waiting in the
// device when the monitor started, then the bytes read in hex, each mark
// after the byte that ends its run (before them all when it ends among the
// bytes of earlier lines). first: the offset of bytes[0] among the bytes
// heard on the device.
std::string raw_line(long long micros, const std::string *device, bool waiting, uint64_t first,
                     const uint8_t *bytes, size_t n, const std::vector<RawMark> &marks);

// The same read as one JSON object (--json), the device always named:
// {"type":"raw","seconds":S,"device":D,"waiting_at_start":B,"hex":"..",
// "marks":[..]}, each mark {"after":K,"kind":"command","head":"55",
// "tail":"EF","length":14} or {"after":K,"kind":"discarded","length":N},
// K the count of the read's bytes it stands after (0: before them all).
std::string raw_json_line(long long micros, const std::string &device, bool waiting, uint64_t first,
                          const uint8_t *bytes, size_t n, const std::vector<RawMark> &marks);

}  // namespace vcli

#endif  // VEXO_TOOLS_MONITOR_RAW_H
