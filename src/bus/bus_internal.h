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

// Attempts of an echo-verified write, and how long each waits for the echo.
#define SYN_ATTEMPTS 5
#define SYN_ECHO_TIMEOUT_MS 200

#define DEFAULT_CMD_TABLE_ROWS 4
// Length of every frame of the default table.
#define DEFAULT_FRAME_LENGTH 14

// Hands a reply frame to whoever waits for it in callback mode. ctx is
// what the sender passed with its transaction (null from the exported
// uart_write_and_recv); it stays valid while the sender waits. Runs on the port's reader thread
// with table_lock and trx_lock held.
typedef void (*vexo_delivery_hook)(vexo_port *port, void *ctx, const uint8_t *frame, int32_t len);

struct vexo_port {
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
    // The sender's delivery context for a reply in callback mode.
    void *trx_reply_ctx = nullptr;
    // True while trx_lock, trx_condattr and trx_cond exist. Written under
    // trx_send_lock; read by senders under it and by the handlers, which
    // run only while the objects exist.
    std::atomic<bool> trx_ready{false};
    // Held by a sender for a whole transaction, bus-free wait included, so
    // senders on several threads run one at a time; taken by
    // port_trx_create / port_trx_destroy so the objects never change under
    // a sender. Taken before trx_lock.
    pthread_mutex_t trx_send_lock = PTHREAD_MUTEX_INITIALIZER;
    // How replies in callback mode leave the bus layer (set by the Java
    // binding; none for native callers: such a reply ends the wait only).
    std::atomic<vexo_delivery_hook> deliver{nullptr};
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
    // The next port made for vexo_port_open (port_registry.cpp's pool).
    vexo_port *pool_next = nullptr;
};

// The port of the exported uart_* functions; its core is the serial core's
// default port.
extern vexo_port vexo_default_port;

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
int32_t port_trx_create(vexo_port *port);
void port_trx_destroy(vexo_port *port);

// --- transactions (transaction.cpp) ---
// uart_write_and_recv on a given port; reply_ctx goes to the port's
// delivery hook with a reply in callback mode.
int32_t port_transact(vexo_port *port, const uint8_t *data, int32_t n, uint8_t *dst, int32_t size,
                      int32_t sync, int32_t timeout, void *reply_ctx);
// The port's close hook: wakes senders waiting for an echo or a reply so
// they see that the port is closing.
void trx_wake_for_close(serial_port *core);
// The deadline ms milliseconds after now (get_wait_time without the clock).
void trx_deadline_after(const struct timespec *now, int32_t ms, struct timespec *deadline);

// --- ports (port_registry.cpp) ---
// The bus-layer port that owns a serial core port.
vexo_port *vexo_port_of(serial_port *core);
// The port a frame handler works on: its reader thread's, or the default
// port when called from elsewhere (a test, a native caller).
vexo_port *vexo_handler_port(void);
// Every find-or-open and close of a port by path runs under this lock, so
// two openers of one path always end up on one port. Taken before a
// port's port_lock.
void vexo_ports_lock(void);
void vexo_ports_unlock(void);
// vexo_port_open's work, with the ports lock held: the open port of the
// device at path (when its settings agree; a conflict is logged and gives
// null) or a new one, counted as a native opener (module false) or a Java
// module (true).
vexo_port *vexo_port_acquire_locked(const char *path, const char *pin_path, int32_t level,
                                    int32_t baud, bool module);
// Drops one opener; a port other than the default one closes with the
// last. True while the port is still held by somebody.
bool vexo_port_release(vexo_port *port, bool module);
// on: the default port's last Java module has left while native openers
// hold it, so it closes (port and transaction objects) with the last of
// them; off: it belongs to its Java modules (or serial_open) again.
void vexo_port_close_with_last_opener(vexo_port *port, bool on);

#endif  // VEXO_BUS_INTERNAL_H
