// The handles the public API hands out for ports. Handles are values, not
// addresses: every opener gets one of its own, and a closed one never
// names anything again, so a caller still holding it gets "not open"
// results, never another opener's port.
#include <stdio.h>

#include <deque>
#include <vector>

#include "bus/bus_internal.h"
#include "util/log.h"

namespace {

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
// Slot 0 is the default port's handle (its port filled in on first use).
std::vector<handle_slot> slots(1, handle_slot{1, HANDLE_DEFAULT, nullptr, -1});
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
    if (slot.kind == HANDLE_DEFAULT && slot.port == nullptr) {
        slot.port = bus_default_port();
    }
    return &slot;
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
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "no port handle left: the open gets none");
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

}  // namespace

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

bus_port *handle_ended_port(port_handle handle) {
    pthread_mutex_lock(&handles_lock);
    size_t index = static_cast<size_t>(handle & SLOT_MASK);
    bus_port *port = nullptr;
    if (handle != 0 && index < slots.size()) {
        const handle_slot &slot = slots[index];
        if (slot.kind == HANDLE_ENDED && slot.generation == (handle >> SLOT_BITS)) {
            const serial_port *core = &slot.port->core;
            bool untouched = !port_reader_running(core) &&
                             core->generation.load() == static_cast<uint32_t>(slot.session) + 1;
            port = untouched ? slot.port : nullptr;
        }
    }
    pthread_mutex_unlock(&handles_lock);
    return port;
}

port_handle handle_new(bus_port *port, bool module) {
    return handle_make(port, module ? HANDLE_MODULE : HANDLE_NATIVE, port->core.generation.load());
}

port_handle handle_new_own(bus_port *port) {
    port_handle own = handle_make(port, HANDLE_OWN, port->core.generation.load());
    pthread_mutex_lock(&handles_lock);
    port->own_handle = own;
    pthread_mutex_unlock(&handles_lock);
    return own;
}

void handle_own_end(bus_port *port) {
    pthread_mutex_lock(&handles_lock);
    handle_slot *slot = slot_of_locked(port->own_handle);
    if (slot != nullptr && slot->kind == HANDLE_OWN) {
        slot_end_locked(static_cast<size_t>(port->own_handle & SLOT_MASK), false);
    }
    port->own_handle = 0;
    pthread_mutex_unlock(&handles_lock);
}

port_handle handle_own(bus_port *port) {
    if (port == bus_default_port()) {
        return handle_default();
    }
    pthread_mutex_lock(&handles_lock);
    port_handle own = port->own_handle;
    pthread_mutex_unlock(&handles_lock);
    return own;
}

port_handle handle_default(void) {
    pthread_mutex_lock(&handles_lock);
    port_handle handle = encode(0);
    pthread_mutex_unlock(&handles_lock);
    return handle;
}

bool handle_end(port_handle handle, bus_port **port, bool *module, bool *current) {
    pthread_mutex_lock(&handles_lock);
    handle_slot *slot = slot_of_locked(handle);
    bool opener = slot != nullptr && (slot->kind == HANDLE_NATIVE || slot->kind == HANDLE_MODULE);
    if (opener) {
        *port = slot->port;
        *module = slot->kind == HANDLE_MODULE;
        *current = handle_current(handle_target{slot->port, slot->session});
        slot_end_locked(static_cast<size_t>(handle & SLOT_MASK), true);
    }
    pthread_mutex_unlock(&handles_lock);
    return opener;
}

port_handle handle_of(const vexo_port *handle) {
    return reinterpret_cast<port_handle>(handle);
}

vexo_port *handle_public(port_handle handle) {
    // A handle is a value the caller hands back, never an address that
    // anybody dereferences.
    return reinterpret_cast<vexo_port *>(handle);  // NOLINT(performance-no-int-to-ptr)
}

bool handle_current(const handle_target &t) {
    return t.session < 0 || static_cast<uint32_t>(t.session) == t.port->core.generation.load();
}
