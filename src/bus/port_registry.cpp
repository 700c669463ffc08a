// The registry of ports: every port, the default one included, with its
// device, its openers and the settings it was opened with. A device is
// open in one port at most; its openers share it, and a port other than
// the default one closes with its last opener. Entries are never freed: a
// closed one is reused by the next open.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <type_traits>

#include "bus/bus_internal.h"
#include "util/log.h"

// The core's part comes first, at the same address: bus_port_of is a cast.
static_assert(std::is_standard_layout<bus_port>::value, "bus_port embeds its core first");

namespace {

// Guards the entries' list, their openers' counts, devices, settings and
// cut marks, and every find-or-open and close (see bus_registry_lock).
pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
// Broadcast when a port's close ends: a close leaves the registry lock
// for the core's close, which waits for its reader (a second at most, for
// a reader in a slow frame handler or callback), and the capture's end, so
// that other ports open and close meanwhile; whoever needs that very port
// waits here.
pthread_cond_t registry_cond = PTHREAD_COND_INITIALIZER;

// Waits until port is not being closed (registry lock held; left while it
// waits).
void wait_settled_locked(bus_port *port) {
    while (port->closing) {
        pthread_cond_wait(&registry_cond, &registry_lock);
    }
}

bus_port *made_port(void) {
    bus_port *p = new bus_port();
    p->core.events = &bus_port_events;
    return p;
}

// The first entry is the default port; made on first use, so that no
// order of static initialisation matters. Lives as long as the library.
bus_port *first_port(void) {
    static bus_port *const first = made_port();
    return first;
}

bool same_device(const bus_port *p, const struct stat &st) {
    return p->device_dev == static_cast<uint64_t>(st.st_dev) &&
           p->device_ino == static_cast<uint64_t>(st.st_ino);
}

// The port that has the device at st open (registry lock held), or null.
// A port whose device went away has let go of it: a replugged device is
// somebody else's.
bus_port *find_locked(const struct stat &st) {
    for (bus_port *p = first_port(); p != nullptr; p = p->next) {
        if ((p->device_dev != 0 || p->device_ino != 0) && same_device(p, st) &&
            !port_hung_up(&p->core)) {
            return p;
        }
    }
    return nullptr;
}

// The port can take a new open: closed, no close under way, and no reader
// of an earlier open still inside a handler.
bool port_free_locked(const bus_port *p) {
    return port_is_free(&p->core) && !p->closing;
}

// A closed entry other than the default port, or a new one.
bus_port *free_port_locked(void) {
    bus_port *last = first_port();
    for (bus_port *p = first_port()->next; p != nullptr; p = p->next) {
        if (p->native_refs == 0 && p->module_refs == 0 && port_free_locked(p)) {
            return p;
        }
        last = p;
    }
    bus_port *p = made_port();
    last->next = p;
    return p;
}

// The marks of devices whose last close cut a transaction's wait short
// (registry lock held), each kept on an entry (cut_dev, cut_ino): their
// next open starts with the bus busy. A device has one mark at most.

bool has_cut_mark(const bus_port *p) {
    return p->cut_dev != 0 || p->cut_ino != 0;
}

bool take_cut_mark_locked(uint64_t dev, uint64_t ino) {
    for (bus_port *p = first_port(); p != nullptr; p = p->next) {
        if (has_cut_mark(p) && p->cut_dev == dev && p->cut_ino == ino) {
            p->cut_dev = 0;
            p->cut_ino = 0;
            return true;
        }
    }
    return false;
}

// Marks the device of port's close. A mark of another device that the port
// kept from an earlier close moves to a free entry without one (a new one
// when there is none), so no device loses its mark before its next open.
void mark_cut_locked(bus_port *port, uint64_t dev, uint64_t ino) {
    if (has_cut_mark(port) && (port->cut_dev != dev || port->cut_ino != ino)) {
        bus_port *keeper = nullptr;
        bus_port *last = first_port();
        for (bus_port *p = first_port()->next; p != nullptr && keeper == nullptr; p = p->next) {
            if (!has_cut_mark(p) && p->native_refs == 0 && p->module_refs == 0 &&
                port_free_locked(p)) {
                keeper = p;
            }
            last = p;
        }
        if (keeper == nullptr) {
            keeper = made_port();
            last->next = keeper;
        }
        keeper->cut_dev = port->cut_dev;
        keeper->cut_ino = port->cut_ino;
    }
    port->cut_dev = dev;
    port->cut_ino = ino;
}

// Whether an opener asking for dir at baud may join port, open with its
// settings. A Java module naming no pin joins a port that native code
// opened with options, whatever its direction control and character format
// (that code owns them; Java cannot ask for a format); every other opener
// needs the same settings.
bool settings_agree(const bus_port *open, const port_direction *dir, int32_t baud, bool module) {
    if (open->open_baud != baud) {
        return false;
    }
    const port_direction *had = &open->core.direction;
    if (module && dir->kind == VEXO_DIRECTION_NONE && had->from_options) {
        return true;
    }
    const char *pin = dir->pin != nullptr ? dir->pin : "";
    bool pinned = dir->kind != VEXO_DIRECTION_NONE;
    return line_format_same(&had->format, &dir->format) && had->kind == dir->kind &&
           strncmp(had->pin, pin, PORT_DIRECTION_PIN_SIZE - 1) == 0 &&
           (!pinned || had->level == dir->level) &&
           (dir->kind != VEXO_DIRECTION_GPIOCHIP || had->line == dir->line) &&
           had->delay_before_us == (dir->delay_before_us > 0 ? dir->delay_before_us : 0) &&
           had->delay_after_us == (dir->delay_after_us > 0 ? dir->delay_after_us : 0);
}

// ", line 8E1" for a refusal line where either side is not 8N1; "" where
// both are, as the line always read.
void describe_format(const line_format *f, bool named, char *out, size_t size) {
    char name[LINE_FORMAT_NAME_SIZE];
    line_format_name(f, name);
    (void)snprintf(out, size, "%s%s", named ? ", line " : "", named ? name : "");
}

const char *direction_name(int32_t kind) {
    switch (kind) {
        case VEXO_DIRECTION_GPIOCHIP:
            return "gpiochip";
        case VEXO_DIRECTION_RS485:
            return "rs485";
        case VEXO_DIRECTION_RTS:
            return "rts";
        default:
            return "pin";
    }
}

// "pin \"PATH\" (level L)" as the sysfs pin was always described, and the
// other kinds by name.
void describe(int32_t kind, const char *pin, int32_t line, int32_t level, char *out, size_t size) {
    if (kind == VEXO_DIRECTION_GPIOCHIP) {
        (void)snprintf(out, size, "gpiochip \"%s\" line %d (level %d)", pin, line, level);
    } else if (kind == VEXO_DIRECTION_RS485 || kind == VEXO_DIRECTION_RTS) {
        (void)snprintf(out, size, "%s (level %d)", direction_name(kind), level);
    } else {
        (void)snprintf(out, size, "pin \"%s\" (level %d)", pin, level);
    }
}

// Opens a fresh port with the table asked for (or its own copy of the
// default table), installed before its reader scans anything.
bus_port *open_new_locked(const char *path, const port_direction *dir, int32_t baud,
                          const bus_table *table) {
    bus_port *port = free_port_locked();
    port->table_owner = 0;
    port_trx_create(port);
    if (table != nullptr && table->rows != nullptr) {
        port_set_cmd_table(&port->core, table->rows, table->count);
    } else {
        int32_t count = 0;
        cmd_entry *defaults = get_default_cmd_table(&count);
        memcpy(port->rows, defaults, sizeof port->rows);
        port_set_cmd_table(&port->core, port->rows, DEFAULT_CMD_TABLE_ROWS);
    }
    if (bus_open_locked(port, path, dir, baud) != 1) {
        return nullptr;
    }
    // The port's own handle (vexo_current_port), good for this open only.
    handle_new_own(port);
    return port;
}

}  // namespace

bus_port *bus_default_port(void) {
    return first_port();
}

bus_port *bus_port_of(serial_port *core) {
    return reinterpret_cast<bus_port *>(core);
}

bus_port *bus_call_port(void) {
    serial_port *current = serial_current_port();
    return current != nullptr ? bus_port_of(current) : bus_default_port();
}

bus_port *bus_find_open_locked(const char *path) {
    struct stat st;
    for (;;) {
        bus_port *port = path != nullptr && stat(path, &st) == 0 ? find_locked(st) : nullptr;
        if (port == nullptr || !port->closing) {
            return port;
        }
        wait_settled_locked(port);
    }
}

bool bus_port_free_locked(bus_port *port) {
    wait_settled_locked(port);
    return port_free_locked(port);
}

void bus_registry_lock(void) {
    pthread_mutex_lock(&registry_lock);
}

void bus_registry_unlock(void) {
    pthread_mutex_unlock(&registry_lock);
}

int32_t bus_open_locked(bus_port *port, const char *path, const port_direction *dir, int32_t baud) {
    wait_settled_locked(port);
    if (port_is_open(&port->core)) {
        // Open already: success; hung up: refused until closed.
        return port_open(&port->core, path, dir, baud);
    }
    struct stat st;
    // A path that cannot be looked at claims nothing (the open reports it);
    // nor does a rate the open refuses first.
    bool known = path != nullptr && stat(path, &st) == 0 && serial_baud_to_speed(baud) != -1;
    if (known) {
        if (bus_find_open_locked(path) != nullptr) {
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open port");
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s is open in another port", path);
            return 0;
        }
        port->device_dev = static_cast<uint64_t>(st.st_dev);
        port->device_ino = static_cast<uint64_t>(st.st_ino);
        port->core.start_busy = take_cut_mark_locked(port->device_dev, port->device_ino);
    } else {
        port->core.start_busy = false;
    }
    int32_t opened = port_open(&port->core, path, dir, baud);
    if (opened == 1) {
        port->open_baud = baud;
    } else {
        port->device_dev = 0;
        port->device_ino = 0;
    }
    return opened;
}

int32_t bus_close_locked(bus_port *port) {
    wait_settled_locked(port);
    // The registry is left while the close waits for the reader: other
    // ports open and close meanwhile, and whoever needs this port waits
    // for the close to end (wait_settled_locked).
    port->closing = true;
    pthread_mutex_unlock(&registry_lock);
    bool cut = false;
    int32_t result = port_close(&port->core, &cut);
    capture_end_at_close(port);
    pthread_mutex_lock(&registry_lock);
    port->closing = false;
    pthread_cond_broadcast(&registry_cond);
    if (result != 0) {
        return result;
    }
    if (cut && (port->device_dev != 0 || port->device_ino != 0)) {
        // A reply to the wait cut short may still come: the next open of
        // this device must not hand it to its first sender.
        mark_cut_locked(port, port->device_dev, port->device_ino);
    }
    port->device_dev = 0;
    port->device_ino = 0;
    // What a caller kept with the port is the open's.
    port->context.store(nullptr);
    pthread_mutex_lock(&port->core.state_lock);
    port->reply_callback = {nullptr, nullptr};
    pthread_mutex_unlock(&port->core.state_lock);
    return result;
}

bus_port *bus_acquire_locked(const char *path, const port_direction *dir, int32_t baud, bool module,
                             const bus_table *table) {
    bus_port *port = bus_find_open_locked(path);
    if (port != nullptr) {
        if (!settings_agree(port, dir, baud, module)) {
            char had[320];
            char asked[320];
            const port_direction *open_dir = &port->core.direction;
            describe(open_dir->kind, open_dir->pin, open_dir->line, open_dir->level, had,
                     sizeof had);
            describe(dir->kind, dir->pin != nullptr ? dir->pin : "", dir->line, dir->level, asked,
                     sizeof asked);
            bool named =
                !line_format_is_8n1(&open_dir->format) || !line_format_is_8n1(&dir->format);
            char had_format[32];
            char asked_format[32];
            describe_format(&open_dir->format, named, had_format, sizeof had_format);
            describe_format(&dir->format, named, asked_format, sizeof asked_format);
            VLOG(ANDROID_LOG_ERROR, BUS_TAG,
                 "%s is open already with baud %d%s and %s, not baud %d%s and %s", path,
                 port->open_baud, had_format, had, baud, asked_format, asked);
            port = nullptr;
        }
    } else {
        port = open_new_locked(path, dir, baud, table);
    }
    if (port != nullptr) {
        (module ? port->module_refs : port->native_refs)++;
    }
    return port;
}

bool bus_release(bus_port *port, bool module) {
    bus_registry_lock();
    bool held = bus_release_locked(port, module);
    bus_registry_unlock();
    return held;
}

bool bus_release_locked(bus_port *port, bool module) {
    int32_t &refs = module ? port->module_refs : port->native_refs;
    if (refs > 0) {
        refs--;
    }
    bool held = port->native_refs > 0 || port->module_refs > 0;
    if (!held && port != bus_default_port()) {
        handle_own_end(port);
        bus_close_locked(port);
        port->deliver.store(nullptr);
    } else if (!held && port->close_with_last_opener) {
        // Handed over by its last Java module: the default port's close as
        // the binding makes it, less the host context (gone already).
        port->close_with_last_opener = false;
        if (port_is_open(&port->core)) {
            bus_close_locked(port);
            port_trx_destroy(port);
        }
    }
    // Otherwise the default port belongs to serial_open / serial_close and
    // to the Java modules on it: a native opener that joined it leaves it.
    return held;
}
