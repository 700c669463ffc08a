// Ports beyond the default one: opened by path through either API, shared
// by every opener of the same device, closed with the last one; and the
// handles the public API hands out for them. Port objects are pooled,
// never freed. Handles are values, not addresses: every opener gets one of
// its own, and a closed one never names anything again, so a caller still
// holding it gets "not open" results, never another opener's port.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <vector>

#include "bus/bus_internal.h"
#include "util/log.h"

namespace {

// Guards the pool, the openers' counts and every find-or-open (see
// vexo_ports_lock).
pthread_mutex_t ports_lock = PTHREAD_MUTEX_INITIALIZER;
// Ports made so far, linked through pool_next (the default port is not
// among them); a closed one is reused by the next open.
bus_port *pool = nullptr;

// --- handles ---
// A handle is (slot generation << SLOT_BITS) | slot index. A slot's
// generation moves on when its handle ends, so an ended handle never
// matches again; a slot whose generation would overflow is retired.
#if UINTPTR_MAX > 0xFFFFFFFFu
const unsigned SLOT_BITS = 20;
#else
const unsigned SLOT_BITS = 10;
#endif
const uintptr_t SLOT_MASK = (uintptr_t{1} << SLOT_BITS) - 1;
const uintptr_t MAX_SLOT_GENERATION = UINTPTR_MAX >> SLOT_BITS;

// HANDLE_ENDED: an opener's handle after its close; it still reads its
// port's counters until the port opens again (or the slot is reused).
enum handle_kind {
    HANDLE_FREE,
    HANDLE_ENDED,
    HANDLE_DEFAULT,
    HANDLE_OWN,
    HANDLE_NATIVE,
    HANDLE_MODULE
};
// Ended slots kept before one is reused, so a handle closed a moment ago
// still reads its port's last counters.
const size_t KEEP_ENDED = 64;

struct handle_slot {
    uintptr_t generation = 1;
    handle_kind kind = HANDLE_FREE;
    bus_port *port = nullptr;
    int64_t session = 0;
};

// Guards the slots and the ports' own handles. Innermost: nothing else is
// taken while it is held.
pthread_mutex_t handles_lock = PTHREAD_MUTEX_INITIALIZER;
// Slot 0 is the default port's handle.
std::vector<handle_slot> slots(1, handle_slot{1, HANDLE_DEFAULT, &vexo_default_port, -1});
// Ended slots, reused oldest first. (A type of this file's own: the
// library exports no instantiation of a standard container.)
struct free_slot {
    size_t index;
};
std::deque<free_slot> free_slots;

port_handle encode(size_t index) {
    return (slots[index].generation << SLOT_BITS) | static_cast<uintptr_t>(index);
}

// The slot of a live handle (handles_lock held), or null.
handle_slot *slot_of_locked(port_handle handle) {
    size_t index = static_cast<size_t>(handle & SLOT_MASK);
    if (handle == 0 || index >= slots.size()) {
        return nullptr;
    }
    handle_slot &slot = slots[index];
    if (slot.kind == HANDLE_FREE || slot.kind == HANDLE_ENDED ||
        slot.generation != (handle >> SLOT_BITS)) {
        return nullptr;
    }
    return &slot;
}

// The slot of an ended opener's handle whose port has not opened again.
const handle_slot *ended_slot_locked(port_handle handle) {
    size_t index = static_cast<size_t>(handle & SLOT_MASK);
    if (handle == 0 || index >= slots.size()) {
        return nullptr;
    }
    const handle_slot &slot = slots[index];
    if (slot.kind != HANDLE_ENDED || slot.generation != (handle >> SLOT_BITS)) {
        return nullptr;
    }
    const serial_port *core = slot.port->core;
    bool untouched = core->reader_active.load() == 0 &&
                     core->generation.load() == static_cast<uint32_t>(slot.session) + 1;
    return untouched ? &slot : nullptr;
}

port_handle handle_make(bus_port *port, handle_kind kind, int64_t session) {
    pthread_mutex_lock(&handles_lock);
    size_t index;
    if (free_slots.size() > KEEP_ENDED || (!free_slots.empty() && slots.size() > SLOT_MASK)) {
        index = free_slots.front().index;
        free_slots.pop_front();
        slots[index].generation++;
    } else if (slots.size() <= SLOT_MASK) {
        index = slots.size();
        slots.emplace_back();
    } else {
        pthread_mutex_unlock(&handles_lock);
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_open: no handle left");
        return 0;
    }
    handle_slot &slot = slots[index];
    slot.kind = kind;
    slot.port = port;
    slot.session = session;
    port_handle handle = encode(index);
    pthread_mutex_unlock(&handles_lock);
    return handle;
}

// An opener's slot keeps its port and open as HANDLE_ENDED (for the
// counters); the generation moves on when the slot is reused.
void slot_end_locked(size_t index, bool opener) {
    handle_slot &slot = slots[index];
    slot.kind = opener ? HANDLE_ENDED : HANDLE_FREE;
    if (!opener) {
        slot.port = nullptr;
    }
    if (slot.generation < MAX_SLOT_GENERATION) {
        free_slots.push_back({index});
    }
}

// Ends the port's own handle, when it has one.
void own_handle_end(bus_port *port) {
    pthread_mutex_lock(&handles_lock);
    handle_slot *slot = slot_of_locked(port->own_handle);
    if (slot != nullptr && slot->kind == HANDLE_OWN) {
        slot_end_locked(static_cast<size_t>(port->own_handle & SLOT_MASK), false);
    }
    port->own_handle = 0;
    pthread_mutex_unlock(&handles_lock);
}

bus_port *pooled_port(void) {
    for (bus_port *p = pool; p != nullptr; p = p->pool_next) {
        if (p->native_refs == 0 && p->module_refs == 0 && p->core->serial_fd <= 0) {
            return p;
        }
    }
    bus_port *p = new bus_port();
    p->core = new serial_port();
    p->core->owner = p;
    p->pool_next = pool;
    pool = p;
    return p;
}

void *owner_of_found(serial_port *core, void * /*ctx*/) {
    return core != nullptr ? bus_port_of(core) : nullptr;
}

// The settings a port was opened with.
struct serial_core_settings {
    bool from_options;
    int32_t baud;
    int32_t direction;
    const char *pin;
    int32_t line;
    int32_t level;
    int32_t delay_before_us;
    int32_t delay_after_us;
};

// Whether an opener asking for dir at baud may join the port open with
// core's settings. A Java module naming no pin joins a port that native
// code opened with options, whatever its direction control (that code
// owns it); every other opener needs the same settings.
bool settings_agree(const serial_core_settings &open, const port_direction *dir, int32_t baud,
                    bool module) {
    if (open.baud != baud) {
        return false;
    }
    if (module && dir->kind == VEXO_DIRECTION_NONE && open.from_options) {
        return true;
    }
    const char *pin = dir->pin != nullptr ? dir->pin : "";
    bool pinned = dir->kind != VEXO_DIRECTION_NONE;
    return open.direction == dir->kind &&
           strncmp(open.pin, pin, sizeof(serial_port::open_pin) - 1) == 0 &&
           (!pinned || open.level == dir->level) &&
           (dir->kind != VEXO_DIRECTION_GPIOCHIP || open.line == dir->line) &&
           open.delay_before_us == (dir->delay_before_us > 0 ? dir->delay_before_us : 0) &&
           open.delay_after_us == (dir->delay_after_us > 0 ? dir->delay_after_us : 0);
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

// Opens a fresh port with its own copy of the default table.
bus_port *open_new(const char *path, const port_direction *dir, int32_t baud) {
    bus_port *port = pooled_port();
    if (port_trx_create(port) != 0) {
        return nullptr;
    }
    int32_t count = 0;
    cmd_entry *defaults = get_default_cmd_table(&count);
    memcpy(port->rows, defaults, sizeof port->rows);
    port_set_cmd_table(port->core, port->rows, DEFAULT_CMD_TABLE_ROWS);
    if (port_open(port->core, path, dir, baud) != 1) {
        return nullptr;
    }
    // The port's own handle (vexo_current_port), good for this open only.
    port->own_handle = handle_make(port, HANDLE_OWN, port->core->generation.load());
    return port;
}

}  // namespace

bus_port *bus_port_of(serial_port *core) {
    bus_port *owner = core != nullptr ? static_cast<bus_port *>(core->owner) : nullptr;
    return owner != nullptr ? owner : &vexo_default_port;
}

bus_port *vexo_handler_port(void) {
    return bus_port_of(serial_current_port());
}

void vexo_ports_lock(void) {
    pthread_mutex_lock(&ports_lock);
}

void vexo_ports_unlock(void) {
    pthread_mutex_unlock(&ports_lock);
}

bus_port *vexo_port_acquire_locked(const char *path, const port_direction *dir, int32_t baud,
                                   bool module) {
    bus_port *port = static_cast<bus_port *>(serial_with_open_port(path, owner_of_found, nullptr));
    if (port != nullptr) {
        const serial_port *core = port->core;
        serial_core_settings open = {core->open_from_options,
                                     core->open_baud,
                                     core->open_direction,
                                     core->open_pin,
                                     core->open_line,
                                     core->open_level,
                                     core->open_delay_before_us,
                                     core->open_delay_after_us};
        if (!settings_agree(open, dir, baud, module)) {
            char had[320];
            char asked[320];
            describe(core->open_direction, core->open_pin, core->open_line, core->open_level, had,
                     sizeof had);
            describe(dir->kind, dir->pin != nullptr ? dir->pin : "", dir->line, dir->level, asked,
                     sizeof asked);
            VLOG(ANDROID_LOG_ERROR, BUS_TAG,
                 "%s is open already with baud %d and %s, not baud %d and %s", path,
                 core->open_baud, had, baud, asked);
            port = nullptr;
        }
    } else {
        port = open_new(path, dir, baud);
    }
    if (port != nullptr) {
        (module ? port->module_refs : port->native_refs)++;
    }
    return port;
}

bool vexo_port_release(bus_port *port, bool module) {
    pthread_mutex_lock(&ports_lock);
    int32_t &refs = module ? port->module_refs : port->native_refs;
    if (refs > 0) {
        refs--;
    }
    bool held = port->native_refs > 0 || port->module_refs > 0;
    if (!held && port != &vexo_default_port) {
        own_handle_end(port);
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

void vexo_port_close_with_last_opener(bus_port *port, bool on) {
    pthread_mutex_lock(&ports_lock);
    port->close_with_last_opener = on;
    pthread_mutex_unlock(&ports_lock);
}

bool handle_resolve(port_handle handle, handle_target *out) {
    pthread_mutex_lock(&handles_lock);
    const handle_slot *slot = slot_of_locked(handle);
    if (slot != nullptr) {
        out->port = slot->port;
        out->session = slot->session;
    }
    pthread_mutex_unlock(&handles_lock);
    return slot != nullptr;
}

port_handle handle_new(bus_port *port, bool module) {
    return handle_make(port, module ? HANDLE_MODULE : HANDLE_NATIVE, port->core->generation.load());
}

bool handle_end(port_handle handle, bus_port **port, bool *module) {
    pthread_mutex_lock(&handles_lock);
    handle_slot *slot = slot_of_locked(handle);
    bool opener = slot != nullptr && (slot->kind == HANDLE_NATIVE || slot->kind == HANDLE_MODULE);
    if (opener) {
        *port = slot->port;
        *module = slot->kind == HANDLE_MODULE;
        slot_end_locked(static_cast<size_t>(handle & SLOT_MASK), true);
    }
    pthread_mutex_unlock(&handles_lock);
    return opener;
}

namespace {

port_handle handle_of(const vexo_port *handle) {
    return reinterpret_cast<port_handle>(handle);
}

vexo_port *public_handle(port_handle handle) {
    // A handle is a value the caller hands back, never an address that
    // anybody dereferences.
    return reinterpret_cast<vexo_port *>(handle);  // NOLINT(performance-no-int-to-ptr)
}

// The target of a public handle, or false with one line "<what>: serial
// port not open" for NULL, a closed or an unknown handle.
bool target_of(const vexo_port *handle, const char *what, handle_target *out) {
    if (handle_resolve(handle_of(handle), out)) {
        return true;
    }
    VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: serial port not open", what);
    return false;
}

// An opener's handle for path: the open port of the device, or a new one.
vexo_port *open_with(const char *path, const port_direction *dir, int32_t baud) {
    pthread_mutex_lock(&ports_lock);
    bus_port *port = vexo_port_acquire_locked(path, dir, baud, false);
    port_handle handle = port != nullptr ? handle_new(port, false) : 0;
    pthread_mutex_unlock(&ports_lock);
    if (port != nullptr && handle == 0) {
        vexo_port_release(port, false);
    }
    return public_handle(handle);
}

// The open a handle's calls act on is still in force.
bool session_current(const handle_target &t) {
    return t.session < 0 || static_cast<uint32_t>(t.session) == t.port->core->generation.load();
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
    return open_with(path, &dir, baud);
}

extern "C" VEXO_API vexo_port *vexo_port_open_options(const char *path,
                                                      const vexo_port_options *options) {
    if (serial_refuse_on_reader(BUS_TAG, "vexo_port_open_options")) {
        return nullptr;
    }
    // The fields the caller's size covers; the rest reads as 0.
    vexo_port_options o;
    memset(&o, 0, sizeof o);
    size_t given = options != nullptr ? options->size : 0;
    if (path == nullptr || given < offsetof(vexo_port_options, baud) + sizeof o.baud) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_open_options: no path or no options");
        return nullptr;
    }
    memcpy(&o, options, given < sizeof o ? given : sizeof o);
    bool pinned = o.direction == VEXO_DIRECTION_SYSFS || o.direction == VEXO_DIRECTION_GPIOCHIP;
    if (o.direction < VEXO_DIRECTION_NONE || o.direction > VEXO_DIRECTION_RTS ||
        (o.level != 0 && o.level != 1) || (pinned && o.pin == nullptr)) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG,
             "vexo_port_open_options: direction %d, level %d, pin %s: not a direction control",
             static_cast<int>(o.direction), static_cast<int>(o.level),
             o.pin != nullptr ? "given" : "none");
        return nullptr;
    }
    port_direction dir = {o.direction,
                          pinned ? o.pin : nullptr,
                          o.direction == VEXO_DIRECTION_GPIOCHIP ? o.line : -1,
                          o.direction == VEXO_DIRECTION_NONE ? 0 : o.level,
                          o.direction == VEXO_DIRECTION_NONE ? 0 : o.delay_before_us,
                          o.direction == VEXO_DIRECTION_NONE ? 0 : o.delay_after_us,
                          true};
    return open_with(path, &dir, o.baud);
}

extern "C" VEXO_API void vexo_port_close(vexo_port *handle) {
    if (handle == nullptr || serial_refuse_on_reader(BUS_TAG, "vexo_port_close")) {
        return;
    }
    bus_port *port = nullptr;
    bool module = false;
    // A handle closes once: a second close must not take another opener's
    // place.
    if (!handle_end(handle_of(handle), &port, &module) || module) {
        if (module) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_close: a Java module's port");
        } else {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_close: not an open handle of an opener");
        }
        return;
    }
    vexo_port_release(port, false);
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
        return port_write(t.port->core, data, n);
    }
    return port_write_session(t.port->core, data, n, static_cast<uint32_t>(t.session));
}

extern "C" VEXO_API void vexo_port_set_cmd_table(vexo_port *handle, cmd_entry *entries,
                                                 int32_t count) {
    handle_target t;
    if (target_of(handle, "vexo_port_set_cmd_table", &t) && session_current(t)) {
        port_set_cmd_table(t.port->core, entries, count);
    }
}

extern "C" VEXO_API int32_t vexo_port_bus_status(vexo_port *handle) {
    handle_target t;
    if (!handle_resolve(handle_of(handle), &t) || !session_current(t)) {
        return 1;
    }
    return t.port->core->bus_status.load();
}

extern "C" VEXO_API int32_t vexo_port_stats(vexo_port *handle, vexo_stats *out) {
    handle_target t;
    if (handle_resolve(handle_of(handle), &t) && session_current(t)) {
        return port_get_stats(t.port->core, out);
    }
    // A closed opener's handle still reads what its port counted, until
    // the port opens again.
    pthread_mutex_lock(&handles_lock);
    const handle_slot *ended = ended_slot_locked(handle_of(handle));
    bus_port *port = ended != nullptr ? ended->port : nullptr;
    pthread_mutex_unlock(&handles_lock);
    if (port == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_stats: serial port not open");
        return VEXO_STATS_INVALID;
    }
    return port_get_stats(port->core, out);
}

extern "C" VEXO_API void vexo_port_reset_stats(vexo_port *handle) {
    handle_target t;
    if (target_of(handle, "vexo_port_reset_stats", &t) && session_current(t)) {
        port_reset_stats(t.port->core);
    }
}

extern "C" VEXO_API vexo_port *vexo_current_port(void) {
    serial_port *core = serial_current_port();
    if (core == nullptr) {
        return nullptr;
    }
    bus_port *port = bus_port_of(core);
    if (port == &vexo_default_port) {
        return vexo_port_default();
    }
    pthread_mutex_lock(&handles_lock);
    port_handle own = port->own_handle;
    pthread_mutex_unlock(&handles_lock);
    return public_handle(own);
}

extern "C" VEXO_API vexo_port *vexo_port_default(void) {
    pthread_mutex_lock(&handles_lock);
    port_handle handle = encode(0);
    pthread_mutex_unlock(&handles_lock);
    return public_handle(handle);
}

extern "C" VEXO_API int32_t vexo_port_same(vexo_port *a, vexo_port *b) {
    handle_target ta;
    handle_target tb;
    if (!handle_resolve(handle_of(a), &ta) || !handle_resolve(handle_of(b), &tb)) {
        return 0;
    }
    return ta.port == tb.port && session_current(ta) && session_current(tb) ? 1 : 0;
}
