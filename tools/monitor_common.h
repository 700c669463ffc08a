// What vexo-serial monitor says and returns alike with and without --raw.
#ifndef VEXO_TOOLS_MONITOR_COMMON_H
#define VEXO_TOOLS_MONITOR_COMMON_H

#include <stdint.h>

#include <string>

namespace vcli {

class CaptureWriter;

// The exit status of a monitor whose device went away.
const int EXIT_HUNG_UP = 3;

// Says on stderr that the monitor listens on device, after how many bytes
// (waiting, when any) were in its input before the start; whose_lines
// names the lines that mark them ("their lines").
void say_listening(const std::string &device, uint64_t waiting, const char *whose_lines);

// --pcap: the record of the device at place port among the DEVICEs going
// away.
void record_went_away(CaptureWriter *capture, uint16_t port);

}  // namespace vcli

#endif  // VEXO_TOOLS_MONITOR_COMMON_H
