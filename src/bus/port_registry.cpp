// Ports beyond the default one: opened by path through either API, shared
// by every opener of the same device, closed with the last one. Port
// objects are pooled, never freed: a caller still holding a closed port
// gets "not open" results, never a dangling object.
#include <stdio.h>
#include <string.h>

#include "bus/bus_internal.h"
#include "util/log.h"

namespace {

// Guards the pool, the openers' counts and every find-or-open (see
// vexo_ports_lock).
pthread_mutex_t ports_lock = PTHREAD_MUTEX_INITIALIZER;
// Ports made so far, linked through pool_next (the default port is not
// among them); a closed one is reused by the next open.
vexo_port *pool = nullptr;

vexo_port *pooled_port(void) {
    for (vexo_port *p = pool; p != nullptr; p = p->pool_next) {
        if (p->native_refs == 0 && p->module_refs == 0 && p->core->serial_fd <= 0) {
            return p;
        }
    }
    vexo_port *p = new vexo_port();
    p->core = new serial_port();
    p->core->owner = p;
    p->pool_next = pool;
    pool = p;
    return p;
}

void *owner_of_found(serial_port *core, void * /*ctx*/) {
    return core != nullptr ? vexo_port_of(core) : nullptr;
}

bool settings_agree(const serial_port *core, const char *pin_path, int32_t level, int32_t baud) {
    const char *pin = pin_path != nullptr ? pin_path : "";
    return core->open_baud == baud &&
           strncmp(core->open_pin, pin, sizeof core->open_pin - 1) == 0 &&
           (pin[0] == '\0' || core->open_level == level);
}

// Opens a fresh port with its own copy of the default table.
vexo_port *open_new(const char *path, const char *pin_path, int32_t level, int32_t baud) {
    vexo_port *port = pooled_port();
    if (port_trx_create(port) != 0) {
        return nullptr;
    }
    int32_t count = 0;
    cmd_entry *defaults = get_default_cmd_table(&count);
    memcpy(port->rows, defaults, sizeof port->rows);
    port_set_cmd_table(port->core, port->rows, DEFAULT_CMD_TABLE_ROWS);
    if (port_open(port->core, path, pin_path, level, baud) != 1) {
        return nullptr;
    }
    return port;
}

}  // namespace

vexo_port *vexo_port_of(serial_port *core) {
    vexo_port *owner = core != nullptr ? static_cast<vexo_port *>(core->owner) : nullptr;
    return owner != nullptr ? owner : &vexo_default_port;
}

vexo_port *vexo_handler_port(void) {
    return vexo_port_of(serial_current_port());
}

void vexo_ports_lock(void) {
    pthread_mutex_lock(&ports_lock);
}

void vexo_ports_unlock(void) {
    pthread_mutex_unlock(&ports_lock);
}

vexo_port *vexo_port_acquire_locked(const char *path, const char *pin_path, int32_t level,
                                    int32_t baud, bool module) {
    vexo_port *port =
        static_cast<vexo_port *>(serial_with_open_port(path, owner_of_found, nullptr));
    if (port != nullptr) {
        if (!settings_agree(port->core, pin_path, level, baud)) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG,
                 "%s is open already with baud %d and pin \"%s\" (level %d), not baud %d and pin "
                 "\"%s\" (level %d)",
                 path, port->core->open_baud, port->core->open_pin, port->core->open_level, baud,
                 pin_path != nullptr ? pin_path : "", level);
            port = nullptr;
        }
    } else {
        port = open_new(path, pin_path, level, baud);
    }
    if (port != nullptr) {
        (module ? port->module_refs : port->native_refs)++;
    }
    return port;
}

bool vexo_port_release(vexo_port *port, bool module) {
    pthread_mutex_lock(&ports_lock);
    int32_t &refs = module ? port->module_refs : port->native_refs;
    if (refs > 0) {
        refs--;
    }
    bool held = port->native_refs > 0 || port->module_refs > 0;
    if (!held && port != &vexo_default_port) {
        port_close(port->core);
        port->deliver.store(nullptr);
    } else if (!held && port->close_with_last_opener) {
        // Handed over by its last Java module: the default port's close as
        // the binding makes it, less the host context (gone already).
        port->close_with_last_opener = false;
        if (port->core->serial_fd > 0) {
            port_close(port->core);
            port_trx_destroy(port);
        }
    }
    // Otherwise the default port belongs to serial_open / serial_close and
    // to the Java modules on it: a native opener that joined it leaves it.
    pthread_mutex_unlock(&ports_lock);
    return held;
}

void vexo_port_close_with_last_opener(vexo_port *port, bool on) {
    pthread_mutex_lock(&ports_lock);
    port->close_with_last_opener = on;
    pthread_mutex_unlock(&ports_lock);
}

extern "C" VEXO_API vexo_port *vexo_port_open(const char *path, const char *pin_path, int32_t level,
                                              int32_t baud) {
    if (serial_refuse_on_reader(BUS_TAG, "vexo_port_open")) {
        return nullptr;
    }
    if (path == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_open: no path");
        return nullptr;
    }
    pthread_mutex_lock(&ports_lock);
    vexo_port *port = vexo_port_acquire_locked(path, pin_path, level, baud, false);
    pthread_mutex_unlock(&ports_lock);
    return port;
}

extern "C" VEXO_API void vexo_port_close(vexo_port *port) {
    if (port == nullptr || serial_refuse_on_reader(BUS_TAG, "vexo_port_close")) {
        return;
    }
    vexo_port_release(port, false);
}

extern "C" VEXO_API int32_t vexo_port_transact(vexo_port *port, const uint8_t *data, int32_t n,
                                               uint8_t *dst, int32_t size, int32_t sync,
                                               int32_t timeout) {
    if (port == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: serial port not open");
        return -1;
    }
    return port_transact(port, data, n, dst, size, sync, timeout, nullptr);
}

extern "C" VEXO_API int32_t vexo_port_write(vexo_port *port, const uint8_t *data, int32_t n) {
    return port != nullptr ? port_write(port->core, data, n) : -1;
}

extern "C" VEXO_API void vexo_port_set_cmd_table(vexo_port *port, cmd_entry *entries,
                                                 int32_t count) {
    if (port != nullptr) {
        port_set_cmd_table(port->core, entries, count);
    }
}

extern "C" VEXO_API int32_t vexo_port_bus_status(vexo_port *port) {
    return port != nullptr ? port->core->bus_status.load() : 1;
}

extern "C" VEXO_API int32_t vexo_port_stats(vexo_port *port, vexo_stats *out) {
    return port != nullptr ? port_get_stats(port->core, out) : VEXO_STATS_INVALID;
}

extern "C" VEXO_API void vexo_port_reset_stats(vexo_port *port) {
    if (port != nullptr) {
        port_reset_stats(port->core);
    }
}

extern "C" VEXO_API vexo_port *vexo_current_port(void) {
    serial_port *core = serial_current_port();
    return core != nullptr ? vexo_port_of(core) : nullptr;
}

extern "C" VEXO_API vexo_port *vexo_port_default(void) {
    return &vexo_default_port;
}
