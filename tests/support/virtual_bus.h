// The virtual bus and stations of sim/, under the tests' namespace.
#ifndef VEXO_TEST_VIRTUAL_BUS_H
#define VEXO_TEST_VIRTUAL_BUS_H

#include "sim/station.h"
#include "sim/virtual_bus.h"

namespace vtest {
using vsim::BusOptions;
using vsim::Bytes;
using vsim::is_command;
using vsim::make_frame;
using vsim::reply_to;
using vsim::Station;
using vsim::to_hex;
using vsim::VirtualBus;
}  // namespace vtest

#endif  // VEXO_TEST_VIRTUAL_BUS_H
