// Serial core state and internal functions: the port object, the default
// port of the exported functions, and what the core's files share.
#ifndef VEXO_SERIAL_CORE_INTERNAL_H
#define VEXO_SERIAL_CORE_INTERNAL_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "vexo_serial.h"

// Accumulation buffer of the reader thread; no frame can be longer.
#define RX_BUF_SIZE 2048
// Longest single wait for bytes, and the silence that marks the bus free.
#define RX_WAIT_TIMEOUT_S 1
// Writes longer than this are logged, and only their first bytes.
#define SEND_LOG_BYTES 14

// Matcher results besides a row index.
#define MATCH_INCOMPLETE (-1)
#define MATCH_NONE (-2)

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

// --- direction control (direction.cpp, direction_*.cpp) ----------------
// What an open asks of the direction control (vexo_port_options).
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
};

// One way to drive the transceiver. open runs once the device is open and
// before the line is configured (0, or -1 logged with nothing left
// changed); to_transmit (0, or -1: nothing may be sent) and to_receive run
// around each write and drain, under io_lock; close undoes open, also
// after a failed open. A backend without switching of its own (the
// driver's RS-485 mode) has no to_transmit and to_receive.
struct direction_ops {
    int32_t (*open)(serial_port *port, const port_direction *want);
    int32_t (*to_transmit)(serial_port *port);
    int32_t (*to_receive)(serial_port *port);
    void (*close)(serial_port *port);
};

// --- a reader thread's run ---------------------------------------------
// What one run of a port's reader thread (from an open to its close) owns.
// Close waits a bounded time for the reader; a reader still inside an
// up-call to the host then is abandoned: it finishes that call, touches
// nothing of the port any more, and frees this itself. So the port can be
// opened again at once, with a session of its own.
enum reader_phase { READER_RUNNING, READER_IN_UPCALL, READER_ABANDONED, READER_DONE };

struct reader_session {
    serial_port *port = nullptr;
    pthread_t thread{};
    // The reader's own descriptors: a duplicate of the port's descriptor
    // (close closes the port's own; an abandoned reader closes this one
    // when it ends, so no descriptor number is ever closed twice) and the
    // eventfd close writes to, to end the reader's wait at once.
    int32_t fd = -1;
    int32_t wake_fd = -1;
    // 1 while the reader is to keep going. Atomic.
    std::atomic<uint8_t> running{1};
    // Under lock; changes signal cond (monotonic clock).
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond{};
    int phase = READER_RUNNING;
};

// --- the port object ---------------------------------------------------
// Everything the serial core keeps about one port. The exported serial_*
// functions act on serial_default_port; the bus layer's port objects embed
// one of these each (see owner).
struct serial_port {
    // Held by open and close for their whole run, so the two never overlap
    // whatever threads call them. Taken before io_lock.
    pthread_mutex_t port_lock = PTHREAD_MUTEX_INITIALIZER;
    // Held by a write for one transmission and by open and close while they
    // change or close the descriptors: a descriptor is never closed (and its
    // number reused) under a writer.
    pthread_mutex_t io_lock = PTHREAD_MUTEX_INITIALIZER;
    // The direction control's backend (null: none); see dir_level below.
    const direction_ops *dir_ops = nullptr;
    // Written by open and close under port_lock and io_lock; read by the
    // reader thread (started after the write, joined before the next one)
    // and by writes under io_lock. > 0: open.
    int32_t serial_fd = 0;
    // Direction pin's value file; > 0 only while a pin is in use. Same
    // access rules as serial_fd.
    int32_t rs485_fd = 0;
    // Receive (idle) level of the pin. Same access rules as serial_fd.
    int32_t rs485_level = 0;
    // The direction control of the open: its backend (null: none), receive
    // level and delays, the GPIO line's request descriptor (GPIOCHIP), the
    // driver's RS-485 configuration found at open (RS485), and whether a
    // switch failure has been logged. Same access rules as serial_fd (the
    // backend: see dir_ops above).
    int32_t dir_level = 0;
    int32_t dir_delay_before_us = 0;
    int32_t dir_delay_after_us = 0;
    int32_t gpio_line_fd = -1;
#if defined(__linux__)
    struct serial_rs485 rs485_found = {};
#endif
    bool rs485_restore = false;
    bool dir_failure_logged = false;
    // 1 busy, 0 free. Written by the reader thread, the handlers, open and
    // close, always through bus_status_store; read by senders. Atomic.
    std::atomic<int8_t> bus_status{1};
    // 1 while the reader thread is to keep looping. Atomic.
    std::atomic<uint8_t> thread_running{1};
    // 1 from a successful start of the reader thread until close begins to
    // stop it: senders give up instead of waiting for a bus that nobody
    // will ever free. Atomic.
    std::atomic<uint8_t> reader_active{0};
    // 1 once the reader has scanned the bytes that were waiting when the
    // port opened (a reply left over from before a close must not reach the
    // first sender). Set by the reader, cleared by close. Atomic.
    std::atomic<uint8_t> reader_ready{0};
    // Incremented by every close as it begins: a sender that read it before
    // waiting tells a close (and reopen) during its wait by a change, and a
    // write of an earlier open's session is refused (port_write_session).
    std::atomic<uint32_t> generation{0};
    // Monotonic nanoseconds of the last activity on the line: the last
    // byte heard, or the end of our own last transmission (after the
    // drain). The idle rule frees a busy bus a second after it. Atomic.
    std::atomic<int64_t> last_activity_ns{0};
    // Handle of the reader thread; valid while read_thread_started is true.
    // Written by open and close only.
    pthread_t read_thread{};
    bool read_thread_started = false;
    // The device's last close cut a transaction's wait short: its reply
    // may still be on its way, so the reader starts with the bus busy.
    // Written by open under port_lock, read by the reader it starts.
    bool start_busy = false;
    // The running reader's session; null while none runs. Written by open
    // and close only.
    reader_session *session = nullptr;
    // The reader session's eventfd (-1 while closed), for diagnostics.
    int32_t wake_fd = -1;
    // Identity of the open device (st_dev, st_ino), so a second open of the
    // same device finds this port; 0 while closed. Written under the port
    // registry's lock.
    uint64_t device_dev = 0;
    uint64_t device_ino = 0;
    // Settings of the last successful open, so a second opener of the
    // device can tell whether it agrees (pin_path "" for no pin; a longer
    // path than fits is kept cut). Written by open under port_lock.
    int32_t open_baud = 0;
    int32_t open_level = 0;
    char open_pin[256] = {};
    int32_t open_direction = VEXO_DIRECTION_NONE;
    int32_t open_line = -1;
    int32_t open_delay_before_us = 0;
    int32_t open_delay_after_us = 0;
    // Called by close once the reader is told to stop and before it is
    // joined, so the layer above wakes senders waiting for a reply. True
    // when it cut a wait for an echo or a reply short.
    std::atomic<bool (*)(serial_port *)> close_hook{nullptr};
    // Called by the reader after each scan, with no lock held: the layer
    // above makes its up-calls there (see serial_upcall_begin). False when
    // close abandoned the reader meanwhile.
    std::atomic<bool (*)(serial_port *)> after_scan_hook{nullptr};
    // Called by close when it abandoned a reader inside an up-call (which
    // will not come back to the port): the layer above ends what waits for
    // that up-call.
    std::atomic<void (*)(serial_port *)> abandon_hook{nullptr};
    // The installed command table: the caller's rows, used by reference.
    // Written under table_lock; read by the reader under it and by
    // serial_get_cmd_table without it.
    cmd_table_t cmd_table = {nullptr, 0};
    // Held for every installation and for each whole scan with its handler
    // calls. Lock order: table_lock before the bus layer's trx_lock.
    pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
    // Senders asleep until the bus frees. bus_cond gets its monotonic clock
    // on first use, under bus_lock (bus_cond_ready).
    pthread_mutex_t bus_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t bus_cond = PTHREAD_COND_INITIALIZER;
    bool bus_cond_ready = false;
    // The last successful open was vexo_port_open_options's (with the
    // open_ settings above; written by open under port_lock).
    bool open_from_options = false;
    // Senders inside the bus-free wait: a store of 0 broadcasts only when
    // one is there, so the receive path pays nothing otherwise.
    std::atomic<int32_t> bus_waiters{0};
    // The reader thread's own: accumulation buffer and pending count.
    uint8_t rx_buf[RX_BUF_SIZE] = {};
    int32_t rx_pending = 0;
    // What happened on the bus since the open (stats.cpp).
    port_counters counters;
    // The path of the last successful open, for the close line.
    char open_path[256] = {};
    // The layer above's object that embeds this port; set once, before the
    // port is first opened.
    void *owner = nullptr;
};

// The port of the exported serial_* functions. Lives as long as the
// library.
extern serial_port serial_default_port;

// The default port's state under the names it had when the library served
// one port only (tests and diagnostics read them).
extern int32_t &serial_fd;
extern int32_t &rs485_fd;
extern int32_t &rs485_level;
extern std::atomic<uint8_t> &thread_running;
extern std::atomic<uint8_t> &reader_active;
extern std::atomic<uint8_t> &reader_ready;
extern pthread_t &read_thread;
extern int32_t &serial_wake_fd;
extern cmd_table_t &cmd_table;
extern pthread_mutex_t &table_lock;

// --- port lifecycle (port.cpp) ---
// serial_open and serial_close on a given port, with the direction control
// dir. A device that another port has open already is refused by
// port_open (logged).
int32_t port_open(serial_port *port, const char *path, const port_direction *dir, int32_t baud);
// What serial_open(path, pin_path, level, ...) asks: the sysfs pin, or
// none without a path.
port_direction direction_of_pin(const char *pin_path, int32_t level);
// fd, or a duplicate above descriptor 0 when it landed there (0 counts as
// "not open" throughout the library).
int serial_fd_above_zero(int fd);
int32_t port_close(serial_port *port);
// Calls fn(port, ctx) with the registry locked for the open port that has
// the device at path open (null when none, or when path cannot be looked
// at), and returns its result. fn must not open or close ports.
void *serial_with_open_port(const char *path, void *(*fn)(serial_port *, void *), void *ctx);

// The port a call without a port argument acts on: the calling reader
// thread's own (a frame handler's), else the default port.
serial_port *serial_call_port(void);

// --- command table (cmd_table.cpp) ---
void port_set_cmd_table(serial_port *port, cmd_entry *entries, int32_t count);

// --- transmit path (transmit.cpp) ---
int32_t port_write(serial_port *port, const uint8_t *data, int32_t len);
// port_write for a sender of the open whose generation it read: -1, with
// nothing sent, once that open has been closed (even if the port has been
// opened again since, maybe on another device).
int32_t port_write_session(serial_port *port, const uint8_t *data, int32_t len,
                           uint32_t generation);

// --- bus-busy flag (bus_wait.cpp) ---
// Every store of bus_status goes through here: storing 0 wakes the senders
// blocked in port_wait_bus_free.
void bus_status_store(serial_port *port, int8_t value);
// Wakes every sender blocked in port_wait_bus_free so it looks at the flags
// again (the reader started, became ready, or is stopping).
void port_bus_wake_all(serial_port *port);
// Blocks until the bus reads free with a ready reader (0), no reader runs
// any more or the port has been closed since generation was read (-1), or
// the monotonic deadline passes with the bus still busy (-2). Burns no CPU
// while it waits.
int32_t port_wait_bus_free(serial_port *port, const struct timespec *deadline, uint32_t generation);

// --- scanner (frame_scanner.cpp): pure, no I/O, no locks ---
int32_t serial_match_frame(const cmd_entry *rows, int32_t count, const uint8_t *pos,
                           int32_t remaining);
// counts, when given, gets the frames matched (by row) and the bytes
// discarded.
int32_t serial_scan_frames(const cmd_table_t *table, uint8_t *buf, int32_t len,
                           port_counters *counts = nullptr);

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

// --- exclusive use (exclusive.cpp) ---
// Takes the exclusive advisory lock on the open device fd (path for the
// log): true when taken, or when it cannot be taken for another reason
// than another holder (logged once a process; the open goes on); false,
// logged with the holder where /proc/locks names it, when another process
// holds the device.
bool serial_lock_device(int fd, const char *path);

// --- reader thread (read_loop.cpp) ---
// Entry of a port's reader thread; arg is the serial_port.
void *serial_read_loop(void *arg);
// True on a reader thread (frame handlers and their up-calls).
bool serial_on_reader_thread(void);
// The port whose reader thread this is, or null on any other thread.
serial_port *serial_current_port(void);
// An up-call to the host from the reader (after a scan): begin returns
// false when close has begun (nothing more is delivered); end returns
// false when close gave up waiting for the call and abandoned the reader,
// which must then touch nothing of the port. Off a reader thread both
// return true.
bool serial_upcall_begin(void);
bool serial_upcall_end(void);
// Logs "<what> refused on the read thread" under tag and returns true when
// called on the reader thread: the calls that would wait for the reader,
// or tear down what it holds, use it to refuse.
bool serial_refuse_on_reader(const char *tag, const char *what);

// --- direction control ---
extern const direction_ops direction_sysfs;
extern const direction_ops direction_gpiochip;
extern const direction_ops direction_rs485;
extern const direction_ops direction_rts;
// The backend of a VEXO_DIRECTION_ kind; null for none.
const direction_ops *direction_backend(int32_t kind);
// Around a transmission (io_lock held): false when the line could not be
// driven (nothing may be sent); the delays are kept.
bool direction_to_transmit(serial_port *port);
void direction_to_receive(serial_port *port);
// Logs a switch that failed, once an open.
void direction_failed(serial_port *port, const char *what, int err);

// --- transmit path (transmit.cpp) ---
int32_t write_rs485_pin(int32_t fd, int32_t level);
void serial_log_hex(const char *prefix, const uint8_t *data, int32_t len);

#endif  // VEXO_SERIAL_CORE_INTERNAL_H
