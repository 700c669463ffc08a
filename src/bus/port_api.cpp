// The port family of the API: the vexo_port_* functions, each on the port
// its handle names.
#include <stddef.h>
#include <string.h>

#include "bus/bus_internal.h"
#include "util/log.h"

namespace {

// The target of a public handle, or false with one line "<what>: serial
// port not open" for NULL, a closed or an unknown handle.
bool target_of(const vexo_port *handle, const char *what, handle_target *out) {
    if (handle_resolve(handle_of(handle), out)) {
        return true;
    }
    VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: serial port not open", what);
    return false;
}

// A live handle whose open is still in force.
bool current_target(const vexo_port *handle, handle_target *out) {
    return handle_resolve(handle_of(handle), out) && handle_current(*out);
}

// An opener's handle for path: the open port of the device, or a new one.
vexo_port *open_with(const char *path, const port_direction *dir, int32_t baud,
                     const bus_table *table) {
    bus_registry_lock();
    bus_port *port = bus_acquire_locked(path, dir, baud, false, table);
    port_handle handle = port != nullptr ? handle_new(port, false) : 0;
    if (port != nullptr && handle == 0) {
        bus_release_locked(port, false);
    } else if (port != nullptr && table != nullptr && table->rows != nullptr &&
               port->core.cmd_table.entries == table->rows && port->table_owner == 0) {
        // The port opened with this opener's table: it leaves with this
        // opener.
        port->table_owner = handle;
    }
    bus_registry_unlock();
    return handle_public(handle);
}

// How long an opener's close waits for its reply callback, under way on
// the reader thread, to return.
const int32_t CALLBACK_WAIT_MS = 1000;

bool callback_returned(serial_port *core, void * /*ctx*/) {
    return !core->in_reply_callback;
}

// What an opener leaves on a port that others may go on using: its reply
// callback (a call under way is waited for, a second at most) and its
// command table (the port's own copy of the default table instead, once
// the scan in progress has ended). Once this returns, neither is used
// again. The port is still held by the opener.
void leave_port(bus_port *port, port_handle handle) {
    bus_registry_lock();
    bool own_table = port->table_owner == handle;
    if (own_table) {
        port->table_owner = 0;
    }
    // The last opener's close ends the port, and waits (a second at most)
    // for its reader itself.
    bool last = port->native_refs + port->module_refs <= 1;
    bus_registry_unlock();
    serial_port *core = &port->core;
    pthread_mutex_lock(&core->state_lock);
    if (port->reply_callback_owner == handle) {
        port->reply_callback = {nullptr, nullptr};
        port->reply_callback_owner = 0;
        struct timespec until;
        get_wait_time(&until, CALLBACK_WAIT_MS);
        if (!last) {
            port_state_wait(core, callback_returned, nullptr, &until);
        }
    }
    pthread_mutex_unlock(&core->state_lock);
    if (own_table && !last) {
        int32_t count = 0;
        cmd_entry *defaults = get_default_cmd_table(&count);
        memcpy(port->rows, defaults, sizeof port->rows);
        port_set_cmd_table(core, port->rows, DEFAULT_CMD_TABLE_ROWS);
    }
}

// The caller's struct covers [offset, offset + size) whole.
bool covers(size_t given, size_t offset, size_t size) {
    return given >= offset + size;
}

// The size of the struct before the line's format was added to it: up to
// table_rows, with the tail padding after it. Where pointers are 8 bytes
// that padding is where data_bits lies now, and an older caller's size
// covers it: its bytes there are no field of that caller's.
constexpr size_t SIZE_BEFORE_FORMAT =
    (offsetof(vexo_port_options, table_rows) + sizeof(int32_t) + alignof(vexo_port_options) - 1) /
    alignof(vexo_port_options) * alignof(vexo_port_options);

// The fields of the caller's options that its size covers whole; the rest,
// a field cut by the size included, reads as 0. Nothing beyond the size is
// read: an older caller's struct may end there.
vexo_port_options options_covered(const vexo_port_options *in, size_t given) {
    vexo_port_options o;
    memset(&o, 0, sizeof o);
    o.size = in->size;
#define VEXO_COPY_COVERED(field)                                                          \
    if (covers(given, offsetof(vexo_port_options, field), sizeof(decltype(in->field)))) { \
        o.field = in->field;                                                              \
    }
    VEXO_COPY_COVERED(baud)
    VEXO_COPY_COVERED(direction)
    VEXO_COPY_COVERED(pin)
    VEXO_COPY_COVERED(line)
    VEXO_COPY_COVERED(level)
    VEXO_COPY_COVERED(delay_before_us)
    VEXO_COPY_COVERED(delay_after_us)
    VEXO_COPY_COVERED(table)
    VEXO_COPY_COVERED(table_rows)
    if (given > SIZE_BEFORE_FORMAT) {
        VEXO_COPY_COVERED(data_bits)
        VEXO_COPY_COVERED(parity)
        VEXO_COPY_COVERED(stop_bits)
    }
#undef VEXO_COPY_COVERED
    return o;
}

// false, logged with the field's name and value, for a character format
// the library does not know (0 keeps 8N1's part).
bool format_known(const vexo_port_options &o) {
    const char *field = nullptr;
    int32_t value = 0;
    const char *allowed = nullptr;
    if (o.data_bits != 0 && (o.data_bits < 5 || o.data_bits > 8)) {
        field = "data_bits";
        value = o.data_bits;
        allowed = "5 to 8";
    } else if (o.parity < VEXO_PARITY_NONE || o.parity > VEXO_PARITY_SPACE) {
        field = "parity";
        value = o.parity;
        allowed = "a VEXO_PARITY_ value";
    } else if (o.stop_bits != 0 && o.stop_bits != 1 && o.stop_bits != 2) {
        field = "stop_bits";
        value = o.stop_bits;
        allowed = "1 or 2";
    }
    if (field == nullptr) {
        return true;
    }
    VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_open_options: %s %d: not %s", field,
         static_cast<int>(value), allowed);
    return false;
}

// false, logged with the delay's name, value and bound, above the bound.
bool delay_in_bound(const char *name, int32_t us) {
    if (us <= VEXO_DIRECTION_DELAY_MAX_US) {
        return true;
    }
    VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_open_options: %s %d above the bound of %d us", name,
         static_cast<int>(us), static_cast<int>(VEXO_DIRECTION_DELAY_MAX_US));
    return false;
}

}  // namespace

extern "C" VEXO_API vexo_port *vexo_port_open(const char *path, const char *pin_path, int32_t level,
                                              int32_t baud) {
    if (serial_refuse_on_reader(BUS_TAG, "vexo_port_open")) {
        return nullptr;
    }
    if (path == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_open: no path");
        return nullptr;
    }
    port_direction dir = direction_of_pin(pin_path, level);
    return open_with(path, &dir, baud, nullptr);
}

extern "C" VEXO_API vexo_port *vexo_port_open_options(const char *path,
                                                      const vexo_port_options *options) {
    if (serial_refuse_on_reader(BUS_TAG, "vexo_port_open_options")) {
        return nullptr;
    }
    size_t given = options != nullptr ? options->size : 0;
    if (path == nullptr ||
        !covers(given, offsetof(vexo_port_options, baud), sizeof options->baud)) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_open_options: no path or no options");
        return nullptr;
    }
    vexo_port_options o = options_covered(options, given);
    bool pinned = o.direction == VEXO_DIRECTION_SYSFS || o.direction == VEXO_DIRECTION_GPIOCHIP;
    if (o.direction < VEXO_DIRECTION_NONE || o.direction > VEXO_DIRECTION_RTS ||
        (o.level != 0 && o.level != 1) || (pinned && o.pin == nullptr)) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG,
             "vexo_port_open_options: direction %d, level %d, pin %s: not a direction control",
             static_cast<int>(o.direction), static_cast<int>(o.level),
             o.pin != nullptr ? "given" : "none");
        return nullptr;
    }
    // A pause of minutes around every write would stall the bus; a
    // negative one counts as none.
    if (o.direction != VEXO_DIRECTION_NONE &&
        (!delay_in_bound("delay_before_us", o.delay_before_us) ||
         !delay_in_bound("delay_after_us", o.delay_after_us))) {
        return nullptr;
    }
    if (o.table != nullptr && o.table_rows <= 0) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_open_options: a table of %d rows",
             static_cast<int>(o.table_rows));
        return nullptr;
    }
    if (!format_known(o)) {
        return nullptr;
    }
    port_direction dir = {o.direction,
                          pinned ? o.pin : nullptr,
                          o.direction == VEXO_DIRECTION_GPIOCHIP ? o.line : -1,
                          o.direction == VEXO_DIRECTION_NONE ? 0 : o.level,
                          o.direction == VEXO_DIRECTION_NONE ? 0 : o.delay_before_us,
                          o.direction == VEXO_DIRECTION_NONE ? 0 : o.delay_after_us,
                          true,
                          {o.data_bits, o.parity, o.stop_bits}};
    bus_table table = {o.table, o.table_rows};
    return open_with(path, &dir, o.baud, &table);
}

extern "C" VEXO_API void vexo_port_close(vexo_port *handle) {
    if (handle == nullptr || serial_refuse_on_reader(BUS_TAG, "vexo_port_close")) {
        return;
    }
    bus_port *port = nullptr;
    bool module = false;
    bool current = false;
    // A handle closes once: a second close must not take another opener's
    // place.
    if (!handle_end(handle_of(handle), &port, &module, &current) || module) {
        if (module) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_close: a Java module's port");
        } else {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_close: not an open handle of an opener");
        }
        return;
    }
    // Its open was closed meanwhile (serial_close on the default port): the
    // opener holds nothing, and the port may be another open's by now.
    if (!current) {
        return;
    }
    leave_port(port, handle_of(handle));
    bus_release(port, false);
}

extern "C" VEXO_API int32_t vexo_port_transact(vexo_port *handle, const uint8_t *data, int32_t n,
                                               uint8_t *dst, int32_t size, int32_t sync,
                                               int32_t timeout) {
    handle_target t;
    if (!target_of(handle, "uart send", &t)) {
        return -1;
    }
    return port_transact(t.port, t.session, data, n, dst, size, sync, timeout, nullptr);
}

extern "C" VEXO_API int32_t vexo_port_write(vexo_port *handle, const uint8_t *data, int32_t n) {
    handle_target t;
    if (!target_of(handle, "vexo_port_write", &t)) {
        return -1;
    }
    if (t.session < 0) {
        return port_write(&t.port->core, data, n);
    }
    return port_write_session(&t.port->core, data, n, static_cast<uint32_t>(t.session));
}

extern "C" VEXO_API void vexo_port_set_cmd_table(vexo_port *handle, cmd_entry *entries,
                                                 int32_t count) {
    handle_target t;
    if (target_of(handle, "vexo_port_set_cmd_table", &t) && handle_current(t)) {
        // The reader holds table_lock for the scan that runs its handlers;
        // a refused table changes no owner either (and the registry lock,
        // outside table_lock, is not taken under it).
        if (serial_refuse_on_reader(SERIAL_TAG, "serial_set_cmd_table")) {
            return;
        }
        port_set_cmd_table(&t.port->core, entries, count);
        bus_registry_lock();
        t.port->table_owner = handle_of(handle);
        bus_registry_unlock();
    }
}

extern "C" VEXO_API int32_t vexo_port_bus_status(vexo_port *handle) {
    handle_target t;
    if (!current_target(handle, &t)) {
        return 1;
    }
    return t.port->core.bus_status.load();
}

extern "C" VEXO_API int32_t vexo_port_stats(vexo_port *handle, vexo_stats *out) {
    handle_target t;
    if (current_target(handle, &t)) {
        return port_get_stats(&t.port->core, out);
    }
    // A closed opener's handle still reads what its port counted, until
    // the port opens again.
    bus_port *port = handle_ended_port(handle_of(handle));
    if (port == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_stats: serial port not open");
        return VEXO_STATS_INVALID;
    }
    return port_get_stats(&port->core, out);
}

extern "C" VEXO_API void vexo_port_reset_stats(vexo_port *handle) {
    handle_target t;
    if (target_of(handle, "vexo_port_reset_stats", &t) && handle_current(t)) {
        port_reset_stats(&t.port->core);
    }
}

extern "C" VEXO_API vexo_port *vexo_current_port(void) {
    serial_port *core = serial_current_port();
    return core != nullptr ? handle_public(handle_own(bus_port_of(core))) : nullptr;
}

extern "C" VEXO_API vexo_port *vexo_port_default(void) {
    return handle_public(handle_default());
}

extern "C" VEXO_API int32_t vexo_port_same(vexo_port *a, vexo_port *b) {
    handle_target ta;
    handle_target tb;
    if (!handle_resolve(handle_of(a), &ta) || !handle_resolve(handle_of(b), &tb)) {
        return 0;
    }
    return ta.port == tb.port && handle_current(ta) && handle_current(tb) ? 1 : 0;
}

extern "C" VEXO_API void vexo_port_set_context(vexo_port *handle, void *context) {
    handle_target t;
    if (current_target(handle, &t)) {
        t.port->context.store(context);
    }
}

extern "C" VEXO_API void *vexo_port_context(vexo_port *handle) {
    handle_target t;
    return current_target(handle, &t) ? t.port->context.load() : nullptr;
}

extern "C" VEXO_API int32_t vexo_port_set_reply_callback(vexo_port *handle, vexo_reply_callback fn,
                                                         void *context) {
    handle_target t;
    if (!target_of(handle, "vexo_port_set_reply_callback", &t) || !handle_current(t)) {
        return -1;
    }
    pthread_mutex_lock(&t.port->core.state_lock);
    t.port->reply_callback = {fn, context};
    t.port->reply_callback_owner = fn != nullptr ? handle_of(handle) : 0;
    pthread_mutex_unlock(&t.port->core.state_lock);
    return 0;
}
