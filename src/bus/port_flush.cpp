// vexo_port_flush: the bytes waiting for a port, dropped.
#include "bus/bus_internal.h"
#include "util/log.h"

// Resolves the handle to a port and open, has the core flush that open, and turns each failure
// into a log line and -1.
extern "C" VEXO_API int32_t vexo_port_flush(vexo_port *handle) {
    handle_target t;
    if (!handle_resolve(handle_of(handle), &t) || !handle_current(t)) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_flush: serial port not open");
        return -1;
    }
    serial_port *core = &t.port->core;
    // Session -1 marks the default handle, which follows whichever open is current; other handles
    // stay with theirs.
    uint32_t generation =
        t.session < 0 ? core->generation.load() : static_cast<uint32_t>(t.session);
    int32_t flushed = port_flush(core, generation);
    if (flushed == -2) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_flush refused in another port's frame handler");
        return -1;
    }
    if (flushed != 0) {
        // Without the generation check, a later open's hang-up could be reported here.
        if (port_hung_up(core) && core->generation.load() == generation) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_flush: %s hung up", core->open_path);
        } else {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_flush: serial port not open");
        }
        return -1;
    }
    return 0;
}
