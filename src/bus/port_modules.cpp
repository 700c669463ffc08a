// Java modules and the ports they use: which port a module's open goes to,
// and the closes that follow from a module's close.
//
// Modules map to ports by device path. The first module opens the default
// port (the one of the exported functions without a port argument); a
// module opening a path that is open already joins that port when its
// settings agree; any other path gets a port of its own. A port closes
// with the last module and native opener using it.
#include "bus/bus_internal.h"

namespace {

// The default port's open, in its long-standing order: table, host
// context and transaction objects first, then the port.
port_handle open_default_locked(const char *path, const port_direction *dir, int32_t baud,
                                const bus_module_host *host) {
    bus_port *port = bus_default_port();
    port_set_cmd_table(&port->core, default_cmd_table, DEFAULT_CMD_TABLE_ROWS);
    // Both keep what a running reader thread may be using when the port is
    // open already (the open then reports success without reopening).
    host->hold(host->ctx);
    port_trx_create(port);
    if (bus_open_locked(port, path, dir, baud) != 1) {
        return 0;
    }
    port_handle handle = handle_new(port, true);
    if (handle != 0) {
        port->module_refs++;
        port->close_with_last_opener = false;
    }
    return handle;
}

// The default port's close: port, host context, transaction objects.
void close_default_locked(const bus_module_host *host) {
    bus_port *port = bus_default_port();
    port->close_with_last_opener = false;
    bus_close_locked(port);
    host->release(host->ctx);
    port_trx_destroy(port);
}

}  // namespace

port_handle bus_module_open(const char *path, const port_direction *dir, int32_t baud,
                            const bus_module_host *host, vexo_delivery_hook deliver,
                            vexo_ctx_release release) {
    port_handle handle = 0;
    // Under the registry lock: a native vexo_port_open of the same path at
    // the same moment finds this port, or this open finds its port.
    bus_registry_lock();
    bus_port *fallback = bus_default_port();
    if (bus_port_free_locked(fallback) && fallback->module_refs == 0 &&
        bus_find_open_locked(path) == nullptr) {
        handle = open_default_locked(path, dir, baud, host);
    } else {
        bus_port *port = bus_acquire_locked(path, dir, baud, true, nullptr);
        if (port != nullptr) {
            port->release_ctx.store(release);
            port->deliver.store(deliver);
            handle = handle_new(port, true);
            if (handle == 0) {
                bus_release_locked(port, true);  // no handle left: not joined
            }
        }
    }
    bus_registry_unlock();
    return handle;
}

void bus_module_close(port_handle handle, const bus_module_host *host) {
    bus_port *fallback = bus_default_port();
    // The module's handle ends first: a transaction of the module that
    // starts from now on sends nothing, whatever is opened next.
    bus_port *port = nullptr;
    bool module = false;
    bool current = false;
    if (handle == 0 || !handle_end(handle, &port, &module, &current)) {
        // Not open (never, or after a failed open): the default port's
        // close, unless other modules use it.
        bus_registry_lock();
        if (fallback->module_refs == 0) {
            close_default_locked(host);
        }
        bus_registry_unlock();
        return;
    }
    // A module whose open was closed behind its back (serial_close) has
    // nothing left to close: the port may be another open's by now.
    if (!current) {
        return;
    }
    bus_registry_lock();
    bool held = bus_release_locked(port, true);
    if (port == fallback && fallback->module_refs == 0) {
        if (held) {
            // Native openers still use the port: it closes with the last.
            host->release(host->ctx);
            fallback->close_with_last_opener = true;
        } else {
            close_default_locked(host);
        }
    }
    bus_registry_unlock();
}
