// Bus layer state: the port object with its transaction, shared by the
// senders and the frame handlers on the port's reader thread.
#ifndef VEXO_BUS_INTERNAL_H
#define VEXO_BUS_INTERNAL_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "serial_core/serial_internal.h"
#include "vexo_serial.h"

#define TRX_IDLE 0
#define TRX_ECHO 1
#define TRX_REPLY_CALLBACK 2
#define TRX_REPLY_BUFFER 3
// The reply came for a sender in callback mode and is on its way to the
// host: the reader makes the up-call after its scan, with no lock held,
// then sets TRX_IDLE.
#define TRX_DELIVERING 4

// Attempts of an echo-verified write, and how long each waits for the echo.
#define SYN_ATTEMPTS 5
#define SYN_ECHO_TIMEOUT_MS 200

#define DEFAULT_CMD_TABLE_ROWS 4
// Length of every frame of the default table.
#define DEFAULT_FRAME_LENGTH 14

struct bus_port;

// Hands a reply frame to whoever waits for it in callback mode. ctx is
// what the sender passed with its transaction (null from the exported
// uart_write_and_recv). owned: the call owns ctx and releases it (the
// reader's up-call after its scan, with no lock held: the sender may have
// left meanwhile); otherwise the sender keeps it (a handler called off a
// reader thread delivers at once, under trx_lock).
typedef void (*vexo_delivery_hook)(bus_port *port, void *ctx, const uint8_t *frame, int32_t len,
                                   bool owned);
// Releases a delivery context that no delivery took (the sender's side).
typedef void (*vexo_ctx_release)(void *ctx);

struct bus_port {
    // The serial core's part. The default port's is serial_default_port;
    // every other port owns its own.
    serial_port *core = &serial_default_port;
    // Created by port_trx_create, destroyed by port_trx_destroy (the
    // default port: uart_trx_create / uart_trx_destroy). trx_lock guards
    // the trx_ fields below. A sender holds it from the end of its bus-free
    // wait until it returns, released only in its timed waits; a handler
    // holds it while it looks at the state. Lock order: table_lock, then
    // trx_lock.
    pthread_mutex_t trx_lock{};
    pthread_condattr_t trx_condattr{};
    // Clock CLOCK_MONOTONIC. Signalled by a handler that delivered an echo
    // or ended a reply wait, and by close.
    pthread_cond_t trx_cond{};
    uint8_t trx_state = TRX_IDLE;
    // Non-null only in TRX_ECHO and TRX_REPLY_BUFFER. Allocated and freed by
    // the sender, filled by a handler in between.
    uint8_t *trx_buf = nullptr;
    int32_t trx_buf_size = 0;
    // Set by a handler that copied a frame into the echo buffer, so the
    // echo-verified write tells a delivered echo from a spurious wake-up.
    bool trx_echo_heard = false;
    // The sender's delivery context for a reply in callback mode; the
    // reader's up-call takes it (and sets this to null) once it delivers.
    void *trx_reply_ctx = nullptr;
    // In TRX_DELIVERING: a copy of the reply (heap; the reader's buffer
    // moves on after the scan) for the up-call after the scan.
    uint8_t *trx_delivery = nullptr;
    int32_t trx_delivery_len = 0;
    // Set with TRX_DELIVERING, cleared when the reader takes the delivery:
    // the scans without one take no lock for it. Atomic.
    std::atomic<bool> trx_delivery_pending{false};
    // Set by close (its hook) under trx_lock: the transaction in progress
    // belongs to an open that is closing, so the frames a new open's reader
    // hears meanwhile are not for it. Cleared when a transaction begins.
    bool trx_closed = false;
    // True while trx_lock, trx_condattr and trx_cond exist. Written under
    // the senders' turn; read by senders holding it and by the handlers, which
    // run only while the objects exist.
    std::atomic<bool> trx_ready{false};
    // The senders' turn: held by a sender for a whole transaction,
    // bus-free wait included, so senders on several threads run one at a
    // time; a sender waits for it no longer than for a free bus. Taken by
    // port_trx_create / port_trx_destroy (without a deadline) so the
    // objects never change under a sender. Taken before trx_lock.
    pthread_mutex_t turn_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t turn_cond = PTHREAD_COND_INITIALIZER;
    bool turn_cond_ready = false;
    bool turn_taken = false;
    // How replies in callback mode leave the bus layer (set by the Java
    // binding; none for native callers: such a reply ends the wait only),
    // and how a context that no delivery took is released.
    std::atomic<vexo_delivery_hook> deliver{nullptr};
    std::atomic<vexo_ctx_release> release_ctx{nullptr};
    // The port's own copy of the default table (ports of vexo_port_open):
    // rows are sorted in place, so ports never share an array.
    cmd_entry rows[DEFAULT_CMD_TABLE_ROWS] = {};
    // Native openers through vexo_port_open, and Java modules using the
    // port. Under ports_lock (port_registry.cpp).
    int32_t native_refs = 0;
    int32_t module_refs = 0;
    // The default port only: its last Java module has left while native
    // openers still hold it, so it closes with the last of them.
    bool close_with_last_opener = false;
    // The port's own handle, for vexo_current_port: made when the port
    // opens, ended when it closes (port_registry.cpp's handles lock).
    uintptr_t own_handle = 0;
    // The next port made for vexo_port_open (port_registry.cpp's pool).
    bus_port *pool_next = nullptr;
};

// The port of the exported uart_* functions; its core is the serial core's
// default port.
extern bus_port vexo_default_port;

// The default port's transaction state under the names it had when the
// library served one port only (tests read and set them).
extern pthread_mutex_t &trx_lock;
extern pthread_cond_t &trx_cond;
extern uint8_t &trx_state;
extern uint8_t *&trx_buf;
extern int32_t &trx_buf_size;
extern bool &trx_echo_heard;
extern std::atomic<bool> &trx_ready;

extern cmd_entry default_cmd_table[DEFAULT_CMD_TABLE_ROWS];

// --- transaction objects (trx_objects.cpp) ---
int32_t port_trx_create(bus_port *port);
void port_trx_destroy(bus_port *port);

// The senders' turn (trx_objects.cpp). deadline null: no limit. 0: taken;
// -1: the deadline passed first.
int32_t port_turn_take(bus_port *port, const struct timespec *deadline);
void port_turn_give(bus_port *port);

// --- transactions (transaction.cpp) ---
// uart_write_and_recv on a given port, for a sender of the open whose
// generation is session (-1 for "the open in force now"). Takes reply_ctx:
// it goes to the port's delivery hook with a reply in callback mode, or is
// released through the port's release_ctx hook when no delivery took it.
int32_t port_transact(bus_port *port, int64_t session, const uint8_t *data, int32_t n, uint8_t *dst,
                      int32_t size, int32_t sync, int32_t timeout, void *reply_ctx);
// The port's close hook: wakes senders waiting for an echo or a reply so
// they see that the port is closing, and keeps the frames of the next
// open from reaching them. True when it cut such a wait short.
bool trx_wake_for_close(serial_port *core);
// The port's after-scan hook: the up-call of a reply in TRX_DELIVERING.
// False when close abandoned the reader during it.
bool trx_deliver_after_scan(serial_port *core);
// The port's abandon hook: a reply's up-call that close stopped waiting
// for counts as delivered (it is under way, and ends by itself).
void trx_delivery_abandoned(serial_port *core);
// The deadline ms milliseconds after now (get_wait_time without the clock).
void trx_deadline_after(const struct timespec *now, int32_t ms, struct timespec *deadline);

// --- handles (port_registry.cpp) ---
// What the public vexo_port * is: a handle value, never an object's
// address. Each opener (vexo_port_open, a Java module) gets one of its
// own, good until its close; a port's own handle (vexo_current_port) is
// good until the port closes; the default port's (vexo_port_default) is
// always good. A closed handle never comes back, whatever is opened later.
typedef uintptr_t port_handle;
// What a handle names: its port, and the generation of the open it was
// made for (-1: the default port's handle, for whatever open is in force).
struct handle_target {
    bus_port *port;
    int64_t session;
};
// The target of a live handle; false (and a logged line "<what>: <why>")
// for 0, an unknown or a closed one.
bool handle_resolve(port_handle handle, handle_target *out);
// A new opener's handle for port, for the open in force now.
port_handle handle_new(bus_port *port, bool module);
// Ends an opener's handle: false (logged) when it is no opener's live
// handle; otherwise its port, and whether it was a module's.
bool handle_end(port_handle handle, bus_port **port, bool *module);

// --- ports (port_registry.cpp) ---
// The bus-layer port that owns a serial core port.
bus_port *bus_port_of(serial_port *core);
// The port a frame handler works on: its reader thread's, or the default
// port when called from elsewhere (a test, a native caller).
bus_port *vexo_handler_port(void);
// Every find-or-open and close of a port by path runs under this lock, so
// two openers of one path always end up on one port. Taken before a
// port's port_lock.
void vexo_ports_lock(void);
void vexo_ports_unlock(void);
// vexo_port_open's work, with the ports lock held: the open port of the
// device at path (when its settings agree; a conflict is logged and gives
// null) or a new one with the direction control dir, counted as a native
// opener (module false) or a Java module (true; one that names no pin
// joins a port of any direction control). The caller makes the opener's
// handle.
bus_port *vexo_port_acquire_locked(const char *path, const port_direction *dir, int32_t baud,
                                   bool module);
// Drops one opener; a port other than the default one closes with the
// last. True while the port is still held by somebody.
bool vexo_port_release(bus_port *port, bool module);
// on: the default port's last Java module has left while native openers
// hold it, so it closes (port and transaction objects) with the last of
// them; off: it belongs to its Java modules (or serial_open) again.
void vexo_port_close_with_last_opener(bus_port *port, bool on);

#endif  // VEXO_BUS_INTERNAL_H
