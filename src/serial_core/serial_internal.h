// Serial core state and internal functions: the port object, the default
// port of the exported functions, and what the core's files share.
#ifndef VEXO_SERIAL_CORE_INTERNAL_H
#define VEXO_SERIAL_CORE_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>

#include "vexo_serial.h"

// Accumulation buffer of the reader thread; no frame can be longer.
#define RX_BUF_SIZE 2048
// Longest single wait for bytes, and the silence that marks the bus free.
#define RX_WAIT_TIMEOUT_S 1
// Writes longer than this are logged, and only their first bytes.
#define SEND_LOG_BYTES 14

// Matcher results besides a row index (the header's VEXO_MATCH_).
#define MATCH_INCOMPLETE VEXO_MATCH_INCOMPLETE
#define MATCH_NONE VEXO_MATCH_NONE

// The installed command table: the caller's rows, used by reference.
struct cmd_table_t {
    cmd_entry *entries;
    int32_t count;
};

// --- counters (stats.cpp) ---------------------------------------------
// What a port counts about its bus. Every field is bumped with a relaxed
// atomic add by whoever sees the event (reader thread, senders), so
// counting takes no lock; a reader of the counters gets each field whole
// (not one instant across fields).
struct port_counters {
    std::atomic<uint64_t> bytes_in{0};
    std::atomic<uint64_t> bytes_out{0};
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> frames_by_row[VEXO_STATS_ROWS] = {};
    std::atomic<uint64_t> discarded{0};
    std::atomic<uint64_t> commands{0};
    std::atomic<uint64_t> reply_frames{0};
    std::atomic<uint64_t> transactions{0};
    std::atomic<uint64_t> replies{0};
    std::atomic<uint64_t> timeouts{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> echo_attempts{0};
    std::atomic<uint64_t> echo_retries{0};
    std::atomic<uint64_t> echo_timeouts{0};
    std::atomic<uint64_t> collisions{0};
    std::atomic<uint64_t> write_failures{0};
    std::atomic<uint64_t> busy_waits{0};
    std::atomic<uint64_t> busy_wait_ns{0};
    std::atomic<uint64_t> busy_wait_max_ns{0};
    std::atomic<uint64_t> busy_giveups{0};
    std::atomic<uint64_t> hangups{0};
    // The UART driver's error counts since the open (or reset), as last
    // sampled: at every read of the counters while open, and at close.
    // uart_base is the driver's count at the open (or reset); both under
    // the port's io_lock (the descriptor's lock).
    std::atomic<uint32_t> uart_available{0};
    std::atomic<uint64_t> uart[5] = {};
    uint64_t uart_base[5] = {};
};

inline void count_event(std::atomic<uint64_t> &counter, uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

struct serial_port;

// --- the line's character format (line_format.cpp) ---------------------
// Data bits, parity and stop bits (vexo_port_options); 0 in a field keeps
// that field's part of 8N1.
struct line_format {
    int32_t data_bits;  // 5 to 8
    int32_t parity;     // VEXO_PARITY_...
    int32_t stop_bits;  // 1 or 2
};

// --- direction control (direction.cpp, direction_*.cpp) ----------------
// What an open asks beside its rate: the direction control and the line's
// character format (vexo_port_options).
struct port_direction {
    int32_t kind;     // VEXO_DIRECTION_...
    const char *pin;  // SYSFS: value file; GPIOCHIP: character device
    int32_t line;     // GPIOCHIP: line offset
    int32_t level;    // receive (idle) level; for RTS and RS485 the RTS bit
    int32_t delay_before_us;
    int32_t delay_after_us;
    // Asked for through vexo_port_open_options: the port's direction
    // control is its opener's, and a Java module naming no pin may join.
    bool from_options;
    // The character format; all 0 (8N1) for every open but
    // vexo_port_open_options.
    line_format format = {};
};

// Longest pin path a port keeps of its open (a longer one is kept cut).
#define PORT_DIRECTION_PIN_SIZE 256

// One way to drive the transceiver, named by its kind (VEXO_DIRECTION_...).
// A backend keeps what it holds for an open (descriptors, the driver's
// configuration found at open) in a state of its own, defined in its own
// file and held by the port through dir_data; the open's settings it reads
// from the port's direction. open runs once the device is open (0, or -1
// logged with nothing left changed): before the line is configured for a
// GPIO pin, which nothing in the tty's configuration moves, and after it
// for the backends that drive the tty's own RTS line (the kernel raises
// RTS and DTR when a line leaves B0, so a receive level set before would
// not hold). to_transmit (0, or -1: nothing may be sent) and to_receive run
// around each write and drain, under io_lock; the driver's RS-485 mode
// switches by itself and does nothing there. close undoes open and lets go
// of the backend's state, also after a failed open. descriptor: the
// descriptor the backend holds besides the port's, -1 for none.
struct direction_ops {
    int32_t kind;
    int32_t (*open)(serial_port *port, const port_direction *want);
    int32_t (*to_transmit)(serial_port *port);
    int32_t (*to_receive)(serial_port *port);
    void (*close)(serial_port *port);
    int32_t (*descriptor)(const serial_port *port);
    // open runs after the line's configuration (RTS-driven backends).
    bool after_line_config;
};

// --- locks -------------------------------------------------------------
// Every mutex of the library, outermost first. A thread holding one of
// them takes only locks further down this list:
//   1. the Java binding's module lock (a module's open, for its whole run)
//   2. the bus layer's registry lock (every open and close of a port, so
//      the two never overlap on one port; the openers' counts and the
//      registry's entries, the table's owner, the cut marks, a capture's
//      start and stop; a close leaves it for the port's own close, which
//      waits for the reader, with the port marked closing meanwhile)
//   3. a port's table_lock (an installation; the reader's read and scan
//      with its handlers, which may take any lock below; a flush)
//   4. a port's io_lock, the descriptor lock (a write; open and close of
//      the descriptors; the UART counters' sample; a flush of the input)
//   5. a port's state_lock: reader state, generation, the transaction, the
//      senders' turn, the bus flag's waiters, the reply callback;
//      state_cond is its condition
//   6. the binding's module table lock (a module's entry, looked up by
//      the native methods: under the module lock at an open, under a
//      port's locks when a frame handler or reply callback calls one;
//      never held across a call into Java)
//   7. the capture pool's lock (bus layer: a capture's start, under the
//      registry lock, and its end, with no lock held)
//   8. innermost, none of them taken under another: the bus layer's
//      handles lock; the binding's host lock (g_VM, g_obj); a capture's
//      own lock (the capture's, not the port's), taken by whoever records
//      an event of the port, under any of 1 to 5, only while the record is
//      copied into the capture's buffer; a capture file's wake lock (its
//      writer thread and the capture's end, with no other lock held)
// A port holds three mutexes of its own: table_lock, io_lock, state_lock.
// io_lock and state_lock are held together only by an open, which moves
// the reader's stage and stores the bus flag with the descriptor's lock
// held; a sender leaves the state lock before it writes, and the library's
// own code never takes io_lock under state_lock. Replies in callback mode
// reach Java's onCmdRecvCallback on the sender's own thread, and a native
// reply callback on the reader thread, with no lock of the library held
// either way; only a frame handler that its caller runs off a reader
// thread, or a reader that can have no copy of the reply, calls the native
// callback at once: with the port's state_lock held (and, on the reader,
// its table_lock).

// --- a reader thread's life ---------------------------------------------
// Where a port's reader stands: one value, the port's `reader`, tells it
// all, for the port and for the reader itself. Its stage is one of these;
// READER_IN_USER_CODE is added to it while the reader runs the code of
// the library's users (a scan with its frame handlers, the after-scan
// up-calls), which it does only in STARTING, READY or STOPPING.
//
//   STOPPED  -> STARTING   open, before it starts the thread (back to
//                          STOPPED when the thread cannot be had)
//   STARTING -> READY      the reader, once what was waiting is scanned
//   STARTING, READY -> HUNG_UP
//                          the reader, when the device goes away
//   STARTING, READY, HUNG_UP -> STOPPING
//                          close, as it begins
//   STOPPING -> ENDED      the reader, as it leaves (close then joins it)
//   STOPPING + IN_USER_CODE -> ABANDONED
//                          close, when a second after it began the reader
//                          is (still, or again) in its users' code: close
//                          ends without it
//   ABANDONED -> ENDED     the abandoned reader leaves before close ends
//   ENDED -> STOPPED       close, as it ends
//   ABANDONED -> ORPHANED  close ends with the abandoned reader still there
//   ORPHANED -> STOPPED    the abandoned reader, as its last touch of the
//                          port
// The reader adds and drops READER_IN_USER_CODE itself, with no lock
// (compare and exchange: dropping it fails once close has abandoned the
// reader); every other change is made under state_lock and followed by
// port_state_wake. A look without the lock is a valid snapshot.
//
// So close waits for a reader in the library's own code until it ends
// (soon: it waits for nothing but the port's locks, held briefly), and a
// second at most for one inside its users' code; that one finishes that
// call, leaves at its next step and frees its session itself. Until it has
// left, the port (whose buffer and locks it still uses) is not opened
// again: an open of another device takes another port, and the port's own
// open is refused. Ports are never freed, so the abandoned reader may
// still look at the port's state until then.
enum reader_state : uint8_t {
    // Not open, and no reader of an earlier open left.
    READER_STOPPED,
    // Running, scanning what was waiting at open: senders wait.
    READER_STARTING,
    // Senders may use the bus.
    READER_READY,
    // The device went away: its descriptors, lock and direction line are
    // released, every wait of the port has ended and every call fails; the
    // reader waits for close.
    READER_HUNG_UP,
    // Close has begun: nothing new starts on this open; the reader is to
    // end.
    READER_STOPPING,
    // The reader has ended; its close has yet to.
    READER_ENDED,
    // Close gave up waiting for the reader, which is in its users' code;
    // close has yet to end.
    READER_ABANDONED,
    // Closed, but the abandoned reader has not left yet: the port is not
    // opened again.
    READER_ORPHANED,
    // Added to a stage: the reader is inside its users' code.
    READER_IN_USER_CODE = 0x10
};

// What one run of a port's reader thread (from an open to its close) owns
// besides its state: its thread and descriptors, and its scan's marks.
struct reader_session {
    serial_port *port = nullptr;
    pthread_t thread{};
    // The reader's own descriptors: a duplicate of the port's descriptor
    // (close closes the port's own; the reader closes this one when the
    // device goes away, and reader_session_free otherwise, so no
    // descriptor number is ever closed twice) and the eventfd close writes
    // to, to end the reader's wait at once.
    int32_t fd = -1;
    int32_t wake_fd = -1;
    // The reader's own: inside a scan of the port (table_lock held), and a
    // flush asked by one of that scan's frame handlers (port_flush): what
    // the scan had not reached is dropped. stop_scan ends the scan after the
    // handler in progress, for a flush or for close's abandonment (then
    // the caller's table is not read once its close has returned and that
    // handler has). (scanning is written and read on the reader thread
    // only.)
    bool scanning = false;
    std::atomic<bool> flush_asked{false};
    std::atomic<bool> stop_scan{false};
};

// What the layer above does at a port's events; set once, before the port
// is first opened.
struct port_events {
    // Close has begun (state_lock held; close wakes every waiter once it
    // has left the lock): the transaction in progress is marked, so that
    // the next open's frames do not reach it. True when it cut a wait for
    // an echo or a reply short.
    bool (*closing)(serial_port *port);
    // After each scan, with no lock held: the scan's up-calls (see
    // serial_upcall_begin_locked). False when close abandoned the reader
    // meanwhile.
    bool (*after_scan)(serial_port *port);
    // Close abandoned a reader inside an up-call (state_lock held): what
    // waits for that up-call ends.
    void (*abandoned)(serial_port *port);
};

// --- an observer of the port's traffic ----------------------------------
// What a capture (the layer above) is told of, on the thread that sees it.
enum port_sight_kind {
    // A frame matched by row, before its handler runs.
    SIGHT_FRAME,
    // A run of bytes that no row matched.
    SIGHT_DISCARDED,
    // A transmission about to begin: its bytes.
    SIGHT_SENT,
    // A transmission that stopped short: the bytes that were written.
    SIGHT_SEND_FAILED,
    // The bus flag changed: its new value, one byte.
    SIGHT_BUS_FLAG,
    // The device went away: the reason, as text.
    SIGHT_HANGUP
};

struct port_sight {
    int32_t kind;  // SIGHT_...
    int32_t row;   // SIGHT_FRAME: the installed table's row; otherwise -1
    const uint8_t *bytes;
    int32_t len;
};

// Called with whatever lock the seeing thread holds (table_lock in a scan,
// io_lock around a transmission, state_lock at some flag stores): it takes
// only the innermost lock of the capture and never blocks.
typedef void (*port_observer)(serial_port *port, const port_sight *sight);

// --- the port object ---------------------------------------------------
// Everything the serial core keeps about one port. The bus layer's port
// embeds one by value; the core never looks beyond it.
struct serial_port {
    serial_port();
    serial_port(const serial_port &) = delete;
    serial_port &operator=(const serial_port &) = delete;
    // The descriptor lock: held by a write for one transmission and by open
    // and close while they change or close the descriptors, so a descriptor
    // is never closed (and its number reused) under a writer.
    pthread_mutex_t io_lock = PTHREAD_MUTEX_INITIALIZER;
    // The state lock and its one condition (monotonic clock). Every wait on
    // the port (a free bus, the senders' turn, an echo, a reply, the
    // reader's end) is port_state_wait.
    pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t state_cond{};
    // Where the reader stands (reader_state: a stage, maybe with
    // READER_IN_USER_CODE). Read through the port_ predicates below.
    std::atomic<uint8_t> reader{READER_STOPPED};
    // Counted up by every close as it begins (state_lock): a sender that
    // read it before it waited tells a close (and reopen) meanwhile by a
    // change, and a write of an earlier open is refused
    // (port_write_session).
    std::atomic<uint32_t> generation{0};
    // Senders inside a wait for a free bus (state_lock): a store of 0 to the
    // flag wakes waiters only when one is there.
    std::atomic<int32_t> bus_waiters{0};
    // 1 busy, 0 free. Written by the reader thread, the handlers, senders,
    // open, close and set_bus_status, always through bus_status_store (or
    // bus_status_store_locked); read by senders. Atomic.
    std::atomic<int8_t> bus_status{1};
    // Written under io_lock by open and close (which never overlap: see
    // port_open) and by the reader when the device goes away
    // (port_release_device_locked); read under io_lock (writes, the
    // counters, a flush, the direction backends). The reader's reads go to
    // its own duplicate. -1 while closed: every other value, 0 included, is
    // an open descriptor.
    int32_t serial_fd = -1;
    // The direction control of the port's open (of the last attempt while
    // closed): its settings, the levels and delays as the backends use them
    // (level 0 and pin "" without a backend; delays not below 0) and the
    // pin path copied (direction.pin points to direction_pin); read by the
    // layer above to tell whether a second opener of the device agrees.
    // Written by open only, under io_lock.
    char direction_pin[PORT_DIRECTION_PIN_SIZE] = {};
    port_direction direction = {VEXO_DIRECTION_NONE, direction_pin, -1, 0, 0, 0, false, {}};
    // The backend of the open (null: none), its own state (null: none; only
    // the backend knows what it is), and whether a switch failure has been
    // logged. Same access rules as serial_fd.
    const direction_ops *dir_ops = nullptr;
    void *dir_data = nullptr;
    bool dir_failure_logged = false;
    // The device's last close cut a transaction's wait short: its reply may
    // still be on its way, so the reader starts with the bus busy. Set by
    // the layer above before the open; read by the reader it starts.
    bool start_busy = false;
    // Monotonic nanoseconds of the last activity on the line: the last
    // byte heard, or the end of our own last transmission (after the
    // drain). The idle rule frees a busy bus a second after it. Atomic.
    std::atomic<int64_t> last_activity_ns{0};
    // The session of the reader that close is to join: set by open once
    // the thread runs, cleared by close once it has joined or abandoned
    // it. Not a state: `reader` alone tells where the reader stands.
    reader_session *session = nullptr;
    // The installed table's row count (0 without rows), written with the
    // table: close reads it without waiting for a scan in progress.
    std::atomic<int32_t> table_rows{0};
    // The reader is inside an up-call of the port's reply callback (under
    // state_lock): the callback's owner, leaving, waits for it to return.
    bool in_reply_callback = false;
    const port_events *events = nullptr;
    // The installed command table: the caller's rows, used by reference.
    // Written under table_lock; read by the reader under it and by
    // serial_get_cmd_table without it.
    cmd_table_t cmd_table = {nullptr, 0};
    pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
    // The reader's accumulation buffer and pending count, under
    // table_lock (the reader reads and scans under it, a flush drops the
    // pending bytes under it); the close line counts what is left once the
    // reader has stopped.
    uint8_t rx_buf[RX_BUF_SIZE] = {};
    int32_t rx_pending = 0;
    // What happened on the bus since the open (stats.cpp).
    port_counters counters;
    // The path of the last successful open, for the close line.
    char open_path[256] = {};
    // The rate the line runs at: written by open before the reader starts,
    // read by senders of that open (a frame's time on the line).
    std::atomic<int32_t> line_baud{0};
    // Set while a capture of the port runs (null otherwise): every event
    // site looks at it once, so without a capture it costs one branch.
    // The function itself makes sure, under the capture's own lock, that
    // the capture it found is still the port's, so a stale copy of it does
    // no harm.
    std::atomic<port_observer> observer{nullptr};
};

// Tells the port's observer, if there is one, of what was just seen.
inline void port_observe(serial_port *port, int32_t kind, int32_t row, const uint8_t *bytes,
                         int32_t len) {
    port_observer fn = port->observer.load(std::memory_order_relaxed);
    if (fn != nullptr) {
        port_sight sight = {kind, row, bytes, len};
        fn(port, &sight);
    }
}

// The reader's stage (reader_state, without READER_IN_USER_CODE).
inline uint8_t port_reader_stage(const serial_port *port) {
    return static_cast<uint8_t>(port->reader.load() & ~READER_IN_USER_CODE);
}

// Moves the reader's stage from `from` to `to`, keeping its
// READER_IN_USER_CODE: false, with nothing changed, when the stage was not
// `from`. The changes of the table above (reader_state) are made through
// here, under state_lock.
inline bool port_reader_move(serial_port *port, uint8_t from, uint8_t to) {
    uint8_t now = port->reader.load();
    while ((now & ~READER_IN_USER_CODE) == from) {
        uint8_t next = static_cast<uint8_t>(to | (now & READER_IN_USER_CODE));
        if (port->reader.compare_exchange_weak(now, next)) {
            return true;
        }
    }
    return false;
}

// The port is open: from its open's start of the reader until its close
// has ended (hung up and closing included). The one answer to "is it
// open?" outside the core.
inline bool port_is_open(const serial_port *port) {
    uint8_t r = port_reader_stage(port);
    return r != READER_STOPPED && r != READER_ORPHANED;
}

// The port may be opened: closed, and no reader of an earlier open is
// left.
inline bool port_is_free(const serial_port *port) {
    return port_reader_stage(port) == READER_STOPPED;
}

// A reader runs for the port's open: starting, ready or hung up.
inline bool port_reader_running(const serial_port *port) {
    uint8_t r = port_reader_stage(port);
    return r == READER_STARTING || r == READER_READY || r == READER_HUNG_UP;
}

// The port is open and its device still there: starting or ready. Every
// wait of the port ends once this stops holding.
inline bool port_usable(const serial_port *port) {
    uint8_t r = port_reader_stage(port);
    return r == READER_STARTING || r == READER_READY;
}

// The reader is scanning what was waiting at open.
inline bool port_reader_starting(const serial_port *port) {
    return port_reader_stage(port) == READER_STARTING;
}

// The port's device went away and the port has not been closed yet.
inline bool port_hung_up(const serial_port *port) {
    return port_reader_stage(port) == READER_HUNG_UP;
}

// The reader has scanned what was waiting at open, and close has not begun.
inline bool port_reader_ready(const serial_port *port) {
    uint8_t r = port_reader_stage(port);
    return r == READER_READY || r == READER_HUNG_UP;
}

// Close gave up waiting for the port's reader, which has not left yet.
inline bool port_reader_abandoned(const serial_port *port) {
    uint8_t r = port_reader_stage(port);
    return r == READER_ABANDONED || r == READER_ORPHANED;
}

// The port's one wait loop: until done(port, ctx) holds (looked at first,
// and after every wake-up) or the monotonic deadline passes (null: no
// limit). state_lock held. 0: done; -1: the deadline passed first.
int32_t port_state_wait(serial_port *port, bool (*done)(serial_port *, void *), void *ctx,
                        const struct timespec *deadline);
// Wakes every waiter of the port, to look again. Called after the change
// it announces, with state_lock released where that is correct: a woken
// waiter then never meets a lock that its waker still holds.
void port_state_wake(serial_port *port);

// --- port lifecycle (port.cpp) ---
// Open and close of a port, with the direction control dir; the layer
// above decides which port a device goes to (a device is open in one port
// at most). The layer above also keeps the opens and closes of one port
// from overlapping: each runs under its registry lock, and a close, which
// leaves that lock for port_close (it waits for the reader), marks the
// port closing, so that nothing opens or closes it meanwhile
// (bus_close_locked). Never
// called on a reader thread (a close there would wait for itself): the
// exported calls refuse there first (serial_refuse_on_reader).
int32_t port_open(serial_port *port, const char *path, const port_direction *dir, int32_t baud);
// What serial_open(path, pin_path, level, ...) asks: the sysfs pin, or
// none without a path.
port_direction direction_of_pin(const char *pin_path, int32_t level);
// Closes the port; *cut (when given) tells whether the close cut a wait
// for an echo or a reply short (see port_events.closing).
int32_t port_close(serial_port *port, bool *cut = nullptr);
// Lets go of the open device (io_lock held): the direction control
// undone, the exclusive lock dropped, the descriptor closed. For close,
// and for the reader once the device has gone away.
void port_release_device_locked(serial_port *port);

// --- command table (cmd_table.cpp) ---
// Installs the caller's rows (sorted in place). Not on a reader thread,
// which holds its port's table_lock in a scan: the exported calls refuse.
void port_set_cmd_table(serial_port *port, cmd_entry *entries, int32_t count);

// --- transmit path (transmit.cpp) ---
int32_t port_write(serial_port *port, const uint8_t *data, int32_t len);
// port_write for a sender of the open whose generation it read: -1, with
// nothing sent, once that open has been closed (even if the port has been
// opened again since, maybe on another device).
int32_t port_write_session(serial_port *port, const uint8_t *data, int32_t len,
                           uint32_t generation);

// --- bus-busy flag and the port's wait (port_wait.cpp) ---
// Every store of bus_status goes through here: storing 0 wakes the senders
// waiting for a free bus.
void bus_status_store(serial_port *port, int8_t value);
// The same with state_lock held: true when the caller is to wake the
// waiters (port_state_wake) once it has left the lock.
bool bus_status_store_locked(serial_port *port, int8_t value);
// The bus reads free with a ready reader (0), the port is closed or hung
// up, or has been closed since generation was read (-1), or the
// monotonic deadline passes with the bus still busy (-2). state_lock held.
// Burns no CPU while it waits.
int32_t port_wait_bus_free_locked(serial_port *port, const struct timespec *deadline,
                                  uint32_t generation);

// --- scanner (frame_scanner.cpp) ---
// The matcher is pure. The scan takes no lock and does no I/O itself, but
// calls the rows' handlers, which may lock, log, write and wait, and tells
// the port's observer (a capture, which takes its own lock): the reader
// calls it with the table lock held.
int32_t serial_match_frame(const cmd_entry *rows, int32_t count, const uint8_t *pos,
                           int32_t remaining);
// counts, when given, gets the frames matched (by row) and the bytes
// discarded; observed, when given, is told of each frame (before its
// handler) and of each run of discarded bytes (port_observe). stop, when
// given and set after a handler returns, ends the scan there: nothing more
// of the table is read.
int32_t serial_scan_frames(const cmd_table_t *table, uint8_t *buf, int32_t len,
                           port_counters *counts = nullptr, serial_port *observed = nullptr,
                           const std::atomic<bool> *stop = nullptr);

// --- counters (stats.cpp) ---
// Zeroes the counters and takes the UART's counts as the new base. Called
// by open (descriptor open, io_lock held) and by a reset.
void stats_restart_locked(serial_port *port);
// Samples the UART's counts into the counters; io_lock held.
void stats_sample_uart_locked(serial_port *port);
// A sender waited for the bus for ns nanoseconds; gave_up: still busy.
void stats_busy_wait(serial_port *port, uint64_t ns, bool gave_up);
// The counters into out (see serial_get_stats).
int32_t port_get_stats(serial_port *port, vexo_stats *out);
void port_reset_stats(serial_port *port);
// The close line: one info line summing up the port's counters, once its
// reader has stopped (bytes it still held count as discarded). io_lock
// held, the descriptor still open; rows: the installed table's row count,
// read under table_lock before io_lock was taken.
void stats_log_close_locked(serial_port *port, int32_t rows);

// --- baud rates (baud.cpp) ---
// termios speed constant of a rate, or -1 for a rate Linux does not define.
int32_t serial_baud_to_speed(int32_t baud);
// The rate of a termios speed constant, or -1 for none of the table's.
int32_t serial_speed_to_baud(int32_t speed);

// --- the line's character format (line_format.cpp) ---
struct termios;
// f with its 0s replaced by 8N1's parts.
line_format line_format_resolved(const line_format *f);
// f is 8N1 (0s counting as 8N1's parts): the open of today's raw line.
bool line_format_is_8n1(const line_format *f);
// a and b ask for the same format.
bool line_format_same(const line_format *a, const line_format *b);
// Sets the format f into tio, after cfmakeraw: CSIZE, PARENB, PARODD,
// CMSPAR, CSTOPB; with parity also INPCK and IGNPAR, so that a byte with a
// parity or framing error is dropped (and counted by the UART's driver);
// without, INPCK and IGNPAR cleared, as on a line that never had parity.
void line_format_apply(struct termios *tio, const line_format *f);
// The format a termios runs.
line_format line_format_of(const struct termios *tio);
// "8E1": data bits, N/E/O/M/S, stop bits (of the resolved format).
#define LINE_FORMAT_NAME_SIZE 16
void line_format_name(const line_format *f, char out[LINE_FORMAT_NAME_SIZE]);

// --- exclusive use (exclusive.cpp) ---
// Takes the exclusive advisory lock on the open device fd (path for the
// log): true when taken, or when it cannot be taken for another reason
// than another holder (logged once a process; the open goes on); false,
// logged with the holder where /proc/locks names it, when another process
// holds the device.
bool serial_lock_device(int fd, const char *path);
// Whether locks (a /proc/locks file) names a FLOCK lock, shared or
// exclusive, on the file of st; *pid then gets its holder as the file
// names it (0 or less for a process this one cannot see).
bool serial_flock_holder(const char *locks, const struct stat &st, long *pid);
// The command name of process pid, from proc/<pid>/comm ("" when it cannot
// be read).
void serial_process_name(const char *proc, long pid, char *out, size_t size);

// --- port listing (port_list.cpp) ---
// Where vexo_list_ports looks, each a directory ("/sys", "/dev", "/proc"):
// the tests point it at a tree of their own.
struct port_list_roots {
    const char *sys;
    const char *dev;
    const char *proc;
};
int32_t port_list(const port_list_roots *roots, vexo_port_info *out, int32_t max);

// --- reader thread (read_loop.cpp) ---
// Entry of a port's reader thread; arg is its reader_session.
void *serial_read_loop(void *arg);
// Frees a session that is done, with its descriptors (by close once it has
// joined the reader, by an abandoned reader as it leaves, or by the open
// whose thread could not be started).
void reader_session_free(reader_session *s);
// True on a reader thread (frame handlers and their up-calls).
bool serial_on_reader_thread(void);
// The port whose reader thread this is, or null on any other thread.
serial_port *serial_current_port(void);
// An up-call to the host from port's reader, on its thread (after a scan):
// begin (state_lock held) returns false when close has begun (nothing
// more is delivered); end (no lock held) returns false when close gave up
// waiting for the call and abandoned the reader, which must then touch
// nothing of the port but its state.
bool serial_upcall_begin_locked(const serial_port *port);
bool serial_upcall_end(const serial_port *port);
// Logs "<what> refused on the read thread" under tag and returns true when
// called on the reader thread: the exported calls that would wait for the
// reader, or tear down what it holds, use it to refuse, before they reach
// the core (port_open, port_close and port_set_cmd_table are never called
// on a reader thread).
bool serial_refuse_on_reader(const char *tag, const char *what);
// Drops the bytes waiting for the port's open of generation: in the
// device's input (tcflush) and in the reader's buffer (counted as
// discarded). Off the port's scan it waits for a scan in progress
// (table_lock; the reader reads and scans under it, so it is found between
// scans); from a frame handler of the port's own scan the scan ends after
// that handler instead. 0; -1 when the open is not in force (or its device
// went away); -2 from a frame handler of another port's scan (its
// table_lock held: two ports' handlers flushing each other would wait for
// each other). Logs nothing.
int32_t port_flush(serial_port *port, uint32_t generation);

// --- direction control (direction.cpp) ---
extern const direction_ops direction_sysfs;
extern const direction_ops direction_gpiochip;
extern const direction_ops direction_rs485;
extern const direction_ops direction_rts;
// The backend of a VEXO_DIRECTION_ kind; null for none.
const direction_ops *direction_backend(int32_t kind);
// Whether the direction control of kind is opened after the line's
// configuration (see direction_ops).
bool direction_opens_after_line_config(int32_t kind);
// Keeps dir as the port's direction settings and opens its backend (io_lock
// held, the device open): 0, or -1 logged. Its close (direction_close)
// follows also when it fails.
int32_t direction_open(serial_port *port, const port_direction *dir);
// Undoes the direction control of the open (the sysfs pin file closed, the
// driver's RS-485 configuration restored, the GPIO line released) while
// the device is still open; nothing without one. io_lock held.
void direction_close(serial_port *port);
// The descriptor the open's backend holds besides the port's (the sysfs
// value file, the GPIO line's request); -1 for none.
int32_t direction_descriptor(const serial_port *port);
// Zeroed state of size bytes for the port's backend, held in dir_data
// until direction_data_free (by the backend's close): null, logged, when
// none can be had.
void *direction_data_new(serial_port *port, size_t size);
void direction_data_free(serial_port *port);
// Around a transmission (io_lock held): false when the line could not be
// driven (nothing may be sent); the delays are kept.
bool direction_to_transmit(serial_port *port);
void direction_to_receive(serial_port *port);
// Logs a switch that failed, once an open.
void direction_failed(serial_port *port, const char *what, int err);

// --- the sysfs pin's writer (direction_sysfs.cpp) ---
// The level's character to the value file fd: 0, or -1 with errno set.
int32_t write_rs485_pin(int32_t fd, int32_t level);

// --- transmit path (transmit.cpp) ---
void serial_log_hex(const char *prefix, const uint8_t *data, int32_t len);

#endif  // VEXO_SERIAL_CORE_INTERNAL_H
