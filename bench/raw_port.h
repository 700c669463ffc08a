// The benchmarks' reference path: a port of a virtual bus used as a plain
// program would use it, without the library.
#ifndef VEXO_BENCH_RAW_PORT_H
#define VEXO_BENCH_RAW_PORT_H

#include <string>

#include "sim/virtual_bus.h"

namespace vbench {

// Opens device raw at 115200, non-blocking; -1 on failure.
int open_raw_port(const std::string &device);
// Writes all of bytes (retrying short and refused writes), then drains.
bool write_all_drain(int fd, const vsim::Bytes &bytes);
// One exchange on an echoing line: the command written and drained, then
// the echo and the station's reply read, within timeout_ms; true when both
// came as expected.
bool raw_transact(int fd, const vsim::Bytes &cmd, int timeout_ms);

}  // namespace vbench

#endif  // VEXO_BENCH_RAW_PORT_H
