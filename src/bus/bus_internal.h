// Bus layer state: the port object with its transaction, shared by the
// senders and the frame handlers on the port's reader thread.
#ifndef VEXO_BUS_INTERNAL_H
#define VEXO_BUS_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "serial_core/serial_internal.h"
#include "vexo_serial.h"

// What the transaction of a port (bus_transaction::state) awaits. Every
// change is made under core.state_lock; the frame handlers
// (frame_handlers.cpp) act on what it awaits: nothing for a transaction
// that close has marked, next while sending.
//
//   idle -> sending              the sender transmits, with the lock left
//                                (write_once_locked)
//   sending -> next              the write returned whole (idle if not), and
//                                no frame heard meanwhile moved it on
//   idle -> echo                 (by way of sending) an echo-verified
//                                attempt waits for its echo; back to idle
//                                when the write ends or backs off
//   idle -> reply_buffer         (by way of sending, or after the echo) the
//   idle -> reply_callback       sender waits for the reply: with the
//                                caller's dst, or for callback mode
//   reply_buffer -> idle         a handler copied the reply into buf
//   reply_callback -> idle       a handler left the reply for the sender
//                                (reply_len), or handed it over at once
//   reply_callback -> delivering a handler on the reader thread left it for
//                                the reader's up-call after the scan
//   delivering -> idle           the up-call returned, the sender gave up
//                                on it (DELIVERY_GRACE_MS past its
//                                deadline), or close abandoned it
//   delivering -> reply_callback close began before the up-call: nothing
//                                reaches the host, the sender reports it
//   any -> idle                  the sender ends its transaction
enum class trx_state : uint8_t {
    idle,
    echo,
    reply_callback,
    reply_buffer,
    // The reply came for a native caller's reply callback
    // (vexo_port_set_reply_callback) and is on its way to it: the reader
    // makes the up-call after its scan, with no lock held. (Every other
    // reply in callback mode is handed to the sender, which makes the
    // up-call itself on its own thread.)
    delivering,
    // The sender is transmitting (state_lock left for the write): a frame
    // heard meanwhile meets the state the sender arms next, as if the
    // sender had held the lock across the write.
    sending,
};

// Attempts of an echo-verified write, and how long each waits for the echo.
#define SYN_ATTEMPTS 5
#define SYN_ECHO_TIMEOUT_MS 200

#define DEFAULT_CMD_TABLE_ROWS 4
// Length of every frame of the default table.
#define DEFAULT_FRAME_LENGTH 14

struct bus_port;
struct bus_capture;

// Hands a reply frame to whoever waits for it in callback mode. ctx is
// what the sender passed with its transaction (null from the exported
// uart_write_and_recv and vexo_port_transact). owned: the call owns ctx
// and releases it (the sender's hand-over once its transaction has ended,
// and the reader's up-call after its scan, both with no lock held);
// otherwise ctx is null (a handler that hands a reply to a native reply
// callback at once, under state_lock).
typedef void (*vexo_delivery_hook)(bus_port *port, void *ctx, const uint8_t *frame, int32_t len,
                                   bool owned);
// Releases a delivery context that no delivery took (the sender's side).
typedef void (*vexo_ctx_release)(void *ctx);

// The reply callback and context a native caller set on a port
// (vexo_port_set_reply_callback), read together by the reader.
struct bus_reply_callback {
    vexo_reply_callback fn;
    void *context;
};

// A port's transaction: what its sender and the frame handlers of its
// reader share, under core.state_lock (but for the atomics).
struct bus_transaction {
    // The transaction objects exist (uart_trx_create / port_trx_create;
    // uart_trx_destroy ends them). Written under state_lock; atomic, so a
    // handler can skip the lock when there are none.
    std::atomic<bool> ready{false};
    trx_state state = trx_state::idle;
    // In sending: the state the sender arms once its write returns.
    trx_state next = trx_state::idle;
    // Set by close: the transaction in progress belongs to an open that is
    // closing, so the frames a new open's reader hears meanwhile are not for
    // it. Cleared when a transaction begins and when it ends.
    bool closed = false;
    // Set by a handler that copied a frame into the echo buffer, so the
    // echo-verified write tells a delivered echo from a spurious wake-up.
    bool echo_heard = false;
    // The senders' turn: held by a sender for a whole transaction, bus-free
    // wait included, so senders on several threads run one at a time; a
    // sender waits for it no longer than for a free bus.
    bool turn_taken = false;
    // Counted up as each transaction begins: the reader's delivery ends the
    // state of its own transaction only, when the sender has had to leave
    // before the reply callback returned.
    uint32_t seq = 0;
    // What a handler copies a frame into, the sender's: in echo, the echo
    // buffer (allocated and freed by the echo-verified write); in
    // reply_buffer, the caller's dst itself, or reply_frame while a plain
    // write that may still fail transmits. Null otherwise.
    uint8_t *buf = nullptr;
    int32_t buf_size = 0;
    // The sender's delivery context for a reply in callback mode; the
    // reader's up-call takes it (and sets this to null) once it delivers,
    // and the sender takes it back when its transaction ends.
    void *reply_ctx = nullptr;
    // The reply a handler left for the sender, reply_len bytes: in buf with
    // a reply buffer (the sender copies it from reply_frame when it was
    // held there, and zero-fills the rest of dst), otherwise in reply_frame,
    // for the sender to hand over itself once it has left the port's
    // locks. 0: none.
    uint8_t reply_frame[RX_BUF_SIZE] = {};
    int32_t reply_len = 0;
    // In delivering: the reader's heap copy of the reply (its buffer moves
    // on after the scan) for its up-call after the scan, taken by that
    // up-call. Atomic: the scans without one take no lock for it.
    std::atomic<uint8_t *> delivery{nullptr};
    int32_t delivery_len = 0;
};

// One port: the serial core's part, by value, and what the bus layer keeps
// about it. Every port, the default one included, is an entry of the
// registry (port_registry.cpp); entries are never freed.
struct bus_port {
    serial_port core;

    // The transaction: under core.state_lock.
    bus_transaction trx;

    // --- how replies in callback mode leave the bus layer ---
    // Set by the Java binding (none for native callers), and how a context
    // that no delivery took is released.
    std::atomic<vexo_delivery_hook> deliver{nullptr};
    std::atomic<vexo_ctx_release> release_ctx{nullptr};
    // A native caller's reply callback (vexo_port_set_reply_callback) and
    // the port's context (vexo_port_set_context): under core.state_lock,
    // read by the reader with it.
    bus_reply_callback reply_callback = {nullptr, nullptr};
    // The opener whose callback and table these are (0: none, or the
    // default port's own): they leave the port with that opener's close.
    // reply_callback_owner under core.state_lock, with the callback;
    // table_owner under the registry lock.
    uintptr_t reply_callback_owner = 0;
    uintptr_t table_owner = 0;
    std::atomic<void *> context{nullptr};

    // The port's own copy of the default table (ports of vexo_port_open):
    // rows are sorted in place, so ports never share an array.
    cmd_entry rows[DEFAULT_CMD_TABLE_ROWS] = {};

    // --- the registry's: under its lock (port_registry.cpp) ---
    // Native openers through vexo_port_open, and Java modules using the
    // port.
    int32_t native_refs = 0;
    int32_t module_refs = 0;
    // The default port only: its last Java module has left while native
    // openers still hold it, so it closes with the last of them.
    bool close_with_last_opener = false;
    // A close of the port is under way with the registry lock left (see
    // bus_close_locked).
    bool closing = false;
    // The port's own handle, for vexo_current_port: made when the port
    // opens, ended when it closes (the handles lock).
    uintptr_t own_handle = 0;
    // Identity of the open device (st_dev, st_ino), so a second open of the
    // same device finds this port; 0 while closed.
    uint64_t device_dev = 0;
    uint64_t device_ino = 0;
    // A device whose last close cut a transaction's wait short (0, 0:
    // none), kept here by the close, whichever port opens that device
    // next: that open starts with the bus busy, and takes the mark off.
    uint64_t cut_dev = 0;
    uint64_t cut_ino = 0;
    // The rate of the last successful open, so a second opener of the device
    // can tell whether it agrees; its direction control and character format
    // are the core's (core.direction).
    int32_t open_baud = 0;
    // The next entry of the registry.
    bus_port *next = nullptr;

    // --- a capture of the port's traffic (capture.cpp) ---
    // The running capture (null: none), with a lock of its own (the
    // capture lock). Started under the registry lock, never on a port that
    // is closing; taken off by its stop or the port's close.
    std::atomic<bus_capture *> capture{nullptr};
};

extern cmd_entry default_cmd_table[DEFAULT_CMD_TABLE_ROWS];

// --- transaction objects and the senders' turn (trx_objects.cpp) ---
int32_t port_trx_create(bus_port *port);
void port_trx_destroy(bus_port *port);
// The senders' turn, state_lock held. deadline null: no limit. 0: taken;
// -1: the deadline passed first; -2: the port closed (since generation)
// or hung up first.
int32_t port_turn_take_locked(bus_port *port, const struct timespec *deadline, uint32_t generation);
void port_turn_give_locked(bus_port *port);

// --- transactions (transaction.cpp) ---
// uart_write_and_recv on a given port, for a sender of the open whose
// generation is session (-1 for "the open in force now"). With dst and
// size > 0 the reply's handler copies the reply straight into dst (the
// rest of dst is zero-filled once the reply counts); a reply heard while
// a plain write transmits is held apart and copied once the write has
// succeeded: dst is written only by a transaction that returns 1. Takes
// reply_ctx: it goes to the port's delivery hook with a reply in callback
// mode, or is released through the port's release_ctx hook when no
// delivery took it.
int32_t port_transact(bus_port *port, int64_t session, const uint8_t *data, int32_t n, uint8_t *dst,
                      int32_t size, int32_t sync, int32_t timeout, void *reply_ctx);
// The deadline ms milliseconds after now (get_wait_time without the clock).
void trx_deadline_after(const struct timespec *now, int32_t ms, struct timespec *deadline);
// The events of every port (its core's events; reply_delivery.cpp).
extern const port_events bus_port_events;
// Hands a reply in callback mode over: to the sender's context ctx through
// the binding's hook, else to the port's reply callback cb (read under
// state_lock), else to the hook without a context. owned: the call
// releases ctx.
void trx_hand_over(bus_port *port, bus_reply_callback cb, void *ctx, const uint8_t *frame,
                   int32_t len, bool owned);

// --- frame handlers (frame_handlers.cpp) ---
// What a frame of the default table is (vexo_frame_kind).
int32_t frame_kind_of(const uint8_t *frame, int32_t len);

// --- handles (port_handles.cpp) ---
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
// The target of a live handle; false for 0, an unknown or a closed one.
bool handle_resolve(port_handle handle, handle_target *out);
// The port of an opener's handle that has been closed, while that port has
// not opened again (its counters are still the open's); null otherwise.
bus_port *handle_ended_port(port_handle handle);
// A new opener's handle for port, for the open in force now.
port_handle handle_new(bus_port *port, bool module);
// The port's own handle for its open in force now; ended with
// handle_own_end.
port_handle handle_new_own(bus_port *port);
void handle_own_end(bus_port *port);
// The port's own handle (0 while closed); the default port's handle for it.
port_handle handle_own(bus_port *port);
port_handle handle_default(void);
// Ends an opener's handle: false when it is no opener's live handle;
// otherwise its port, whether it was a module's, and whether the open it
// was made for is still in force (false once a close of the port, such as
// serial_close, has come between: the opener then holds nothing).
bool handle_end(port_handle handle, bus_port **port, bool *module, bool *current);
// The public form of a handle, and back.
vexo_port *handle_public(port_handle handle);
port_handle handle_of(const vexo_port *handle);
// The open a handle's target names is still in force.
bool handle_current(const handle_target &t);

// --- ports (port_registry.cpp) ---
// The port of the exported functions without a port argument.
bus_port *bus_default_port(void);
// The bus-layer port that embeds a serial core port.
bus_port *bus_port_of(serial_port *core);
// The port a call without a port argument acts on: the calling reader
// thread's own (a frame handler's), else the default port.
bus_port *bus_call_port(void);
// The command table an open installs before its reader scans anything
// (null rows: the port's own copy of the default table).
struct bus_table {
    cmd_entry *rows;
    int32_t count;
};
// Every find-or-open and close of a port runs under the registry lock, so
// two openers of one path always end up on one port.
void bus_registry_lock(void);
void bus_registry_unlock(void);
// The port that has the device at path open (registry lock held); null
// when none does, or when path cannot be looked at. A port being closed is
// waited for (the registry lock is left meanwhile).
bus_port *bus_find_open_locked(const char *path);
// The port can take a new open (registry lock held; a close under way is
// waited for): closed, and no reader of an earlier open still inside a
// handler.
bool bus_port_free_locked(bus_port *port);
// Opens port on the device at path (registry lock held): refused, logged,
// when another port has the device open. 1: open (or open already); 0.
int32_t bus_open_locked(bus_port *port, const char *path, const port_direction *dir, int32_t baud);
// Closes port (registry lock held, but left for the core's close, which
// waits for the port's reader, and the capture's end: whatever the caller
// looked up before may have changed when it returns); a close that cut a
// wait short marks the device, so its next open starts with the bus busy.
int32_t bus_close_locked(bus_port *port);
// The open port of the device at path (when its settings agree; a conflict
// is logged and gives null) or a new one with the direction control dir
// and table (null: the default table's copy), counted as a native opener
// (module false) or a Java module (true; one that names no pin joins a
// port of any direction control). Registry lock held.
bus_port *bus_acquire_locked(const char *path, const port_direction *dir, int32_t baud, bool module,
                             const bus_table *table);
// Drops one opener; a port other than the default one closes with the
// last. True while the port is still held by somebody. Takes the registry
// lock; bus_release_locked: held already.
bool bus_release(bus_port *port, bool module);
bool bus_release_locked(bus_port *port, bool module);

// --- captures (capture.cpp, capture_writer.cpp) ---
// Starts a capture of port into path (registry lock held; who names the
// caller in the log lines): 0, or -1 logged (port not open or hung up,
// closing, a capture running already, a file that cannot be opened).
int32_t capture_start_locked(bus_port *port, const char *path, const char *who);
// Takes the port's capture off it, so that nothing is recorded any more
// (a record being copied in meanwhile is waited for); null when none runs.
// capture_finish (no lock held) then writes it out and ends it.
bus_capture *capture_take(bus_port *port);
void capture_finish(bus_capture *capture);
// The port's close, once its reader has stopped (no lock held): its
// capture, if one runs, ends.
void capture_end_at_close(bus_port *port);

// The file of a capture: a bounded buffer of whole records, and a thread
// of its own that writes the buffer out. Its producers are serialized by
// the caller (the capture's lock); the writer never takes that lock.
struct capture_file;
// The buffer's size of the files opened from now on (tests make it small).
extern size_t capture_buffer_bytes;
// Opens path and starts the writer: null, with errno set, on failure.
capture_file *capture_file_open(const char *path);
// Copies a then b into the buffer as one piece, or nothing: false when it
// does not fit (the record is dropped) or writing has failed. Never
// blocks.
bool capture_file_put(capture_file *file, const uint8_t *a, size_t a_len, const uint8_t *b,
                      size_t b_len);
// Writes out what the buffer holds (for a file that takes nothing, for a
// second at most), ends the writer and closes the file; frees file. False
// when the file did not take every record (logged).
bool capture_file_close(capture_file *file);
// The buffer's fill, in bytes, at most ever since the open.
size_t capture_file_peak(const capture_file *file);

// --- Java modules (port_modules.cpp) ---
// What the binding does around the default port: hold the host's context
// before the default port opens (kept also when the open fails, until the
// module closes), and let it go when the default port closes or is handed
// to its native openers.
struct bus_module_host {
    void (*hold)(void *ctx);
    void (*release)(void *ctx);
    void *ctx;
};
// A module's open: the first module opens the default port (table, host
// context and transaction objects first, then the port); a module opening
// a path that is open already joins that port when its settings agree;
// any other path gets a port of its own, with the delivery hooks. The
// module's handle, or 0.
port_handle bus_module_open(const char *path, const port_direction *dir, int32_t baud,
                            const bus_module_host *host, vexo_delivery_hook deliver,
                            vexo_ctx_release release);
// A module's close (handle 0: a module that is not open): its port closes
// with the last module and native opener; the default port's last module
// hands it to its native openers, or closes it.
void bus_module_close(port_handle handle, const bus_module_host *host);

// --- backoff after a collision (backoff.cpp) ---
// The exponent of the backoff window stops growing here (as Ethernet's).
#define BACKOFF_MAX_EXPONENT 10
// A random number from this thread's generator (splitmix64, seeded on the
// thread's first draw from the process id, both clocks, the generator's
// address and a count of seedings; seeded anew in a child after a fork),
// so two processes, or two threads, never draw alike.
uint64_t backoff_random(void);
// Slots to wait after a write's collisions-th collision: r uniform in
// [0, 2^k - 1], k = collisions up to BACKOFF_MAX_EXPONENT; 0 for none.
uint32_t backoff_slots(int32_t collisions);
// One slot, in nanoseconds: the time a frame of len bytes takes on the
// line at baud (10 bits a byte; len below 1 counts as 1), or 1 ms per 14
// bytes for a rate of 0 or below (not known); a second at most.
int64_t backoff_slot_ns(int32_t baud, int32_t len);
// Before the attempt that follows a collision of an echo-verified write
// of len bytes (collisions so far: 1 or more), state_lock held (left while
// it waits, burning no CPU), the transaction's state idle meanwhile, so a
// frame heard marks the bus busy or free as for any port: waits for the
// bus flag to read free and nothing to be heard for a slot, then a random
// number of slots (backoff_slots), then for a free bus and a quiet line
// once more. Each wait for a free bus lasts the idle second and the echo
// timeout at most. 0: go on; -1: the port closes (at once); -2: the bus
// stayed busy.
int32_t backoff_wait_locked(bus_port *port, uint32_t generation, int32_t len, int32_t collisions);

#endif  // VEXO_BUS_INTERNAL_H
