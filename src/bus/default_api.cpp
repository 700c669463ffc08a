// The exported functions without a port argument: each acts on the
// default port, or, called from a frame handler where so documented, on
// the port whose reader runs the handler.
#include "bus/bus_internal.h"
#include "util/log.h"

extern "C" VEXO_API int32_t serial_open(const char *path, const char *pin_path, int32_t level,
                                        int32_t baud) {
    if (serial_refuse_on_reader(SERIAL_TAG, "serial_open")) {
        return 0;
    }
    port_direction dir = direction_of_pin(pin_path, level);
    bus_registry_lock();
    int32_t result = bus_open_locked(bus_default_port(), path, &dir, baud);
    bus_registry_unlock();
    return result;
}

extern "C" VEXO_API int32_t serial_close(void) {
    // Joining itself would never end.
    if (serial_refuse_on_reader(SERIAL_TAG, "serial_close")) {
        return -1;
    }
    bus_registry_lock();
    bus_port *port = bus_default_port();
    int32_t result = bus_close_locked(port);
    if (result == 0) {
        // Whoever held the open that this closes holds nothing now: their
        // handles are stale, and their closes change nothing.
        port->native_refs = 0;
        port->module_refs = 0;
        port->close_with_last_opener = false;
    }
    bus_registry_unlock();
    return result;
}

extern "C" VEXO_API void serial_set_cmd_table(cmd_entry *entries, int32_t count) {
    // The reader holds table_lock for the scan that runs its handlers.
    if (serial_refuse_on_reader(SERIAL_TAG, "serial_set_cmd_table")) {
        return;
    }
    port_set_cmd_table(&bus_default_port()->core, entries, count);
}

extern "C" VEXO_API void serial_get_cmd_table(cmd_entry **entries, int32_t *count) {
    const serial_port *port = &bus_call_port()->core;
    // Either out-parameter may be NULL: that one is not written.
    if (entries != nullptr) {
        *entries = port->cmd_table.entries;
    }
    if (count != nullptr) {
        *count = port->cmd_table.count;
    }
}

// From a frame handler these act on the handler's own port.
extern "C" VEXO_API int32_t get_bus_status(void) {
    return bus_call_port()->core.bus_status.load();
}

extern "C" VEXO_API void set_bus_status(int32_t status) {
    bus_status_store(&bus_call_port()->core, static_cast<int8_t>(status & 0xFF));
}

extern "C" VEXO_API int32_t serial_write(const uint8_t *data, int32_t len) {
    return port_write(&bus_call_port()->core, data, len);
}

extern "C" VEXO_API int32_t serial_get_stats(vexo_stats *out) {
    return port_get_stats(&bus_default_port()->core, out);
}

extern "C" VEXO_API void serial_reset_stats(void) {
    port_reset_stats(&bus_default_port()->core);
}

extern "C" VEXO_API int32_t uart_trx_create(void) {
    // The transaction objects are made and ended off the reader thread
    // only, as callers have always been told: refused there like
    // uart_trx_destroy, whose wait for a sender inside a transaction (which
    // waits for this very reader to hand it a frame) would never end.
    if (serial_refuse_on_reader(BUS_TAG, "uart_trx_create")) {
        return -1;
    }
    return port_trx_create(bus_default_port());
}

extern "C" VEXO_API void uart_trx_destroy(void) {
    // The reader's handlers work on the transaction while they run.
    if (serial_refuse_on_reader(BUS_TAG, "uart_trx_destroy")) {
        return;
    }
    port_trx_destroy(bus_default_port());
}

extern "C" VEXO_API int32_t uart_write_and_recv(const uint8_t *data, int32_t n, uint8_t *dst,
                                                int32_t size, int32_t sync, int32_t timeout) {
    return port_transact(bus_default_port(), -1, data, n, dst, size, sync, timeout, nullptr);
}
