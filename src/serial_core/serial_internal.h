// Serial core module state and internal functions. The library serves one
// port, so this is one instance per process.
#ifndef VEXO_SERIAL_CORE_INTERNAL_H
#define VEXO_SERIAL_CORE_INTERNAL_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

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

// --- command table (cmd_table.cpp) ---
// Written by serial_set_cmd_table under table_lock; read by the reader
// thread under table_lock and by serial_get_cmd_table without it.
extern cmd_table_t cmd_table;
// Statically initialised, lives as long as the library. Held for every
// installation and for each whole scan with its handler calls. Lock order:
// table_lock before the bus layer's trx_lock.
extern pthread_mutex_t table_lock;

// --- port state (port.cpp) ---
// Held by serial_open and serial_close for their whole run, so the two
// never overlap whatever threads call them. Taken before io_lock.
extern pthread_mutex_t port_lock;
// Held by serial_write for one transmission and by serial_open and
// serial_close while they change or close the descriptors: a descriptor
// is never closed (and its number reused) under a writer.
extern pthread_mutex_t io_lock;
// Written by serial_open / serial_close under port_lock and io_lock; read
// by the reader thread (started after the write, joined before the next
// one) and by serial_write under io_lock. > 0: open.
extern int32_t serial_fd;
// Direction pin's value file; > 0 only while a pin is in use. Same access
// rules as serial_fd.
extern int32_t rs485_fd;
// Receive (idle) level of the pin. Same access rules as serial_fd.
extern int32_t rs485_level;
// 1 busy, 0 free. Written by the reader thread, the handlers, open and
// close; polled by senders. Atomic, no lock.
extern std::atomic<int8_t> bus_status;
// 1 while the reader thread is to keep looping. Atomic, no lock.
extern std::atomic<uint8_t> thread_running;
// 1 from a successful start of the reader thread until serial_close begins
// to stop it. Senders read it to give up instead of waiting for a bus that
// nobody will ever free. Atomic, no lock.
extern std::atomic<uint8_t> reader_active;
// 1 once the reader has scanned the bytes that were waiting when the port
// opened (a reply left over from before a close must not reach the first
// sender). Set by the reader thread, cleared by serial_close. Atomic.
extern std::atomic<uint8_t> reader_ready;
// Handle of the reader thread; valid while read_thread_started is true.
// Written by serial_open and serial_close only.
extern pthread_t read_thread;
extern bool read_thread_started;
// An eventfd beside the port: serial_close writes to it to end the
// reader's wait at once. Same access rules as serial_fd.
extern int32_t serial_wake_fd;
// Incremented by every serial_close as it begins. A sender that read it
// before waiting tells a close (and reopen) during its wait by a change.
extern std::atomic<uint32_t> port_generation;
// Called by serial_close once the reader is told to stop and before it is
// joined, so the layer above can wake senders waiting for a reply. Set by
// that layer; null when nothing is registered.
extern std::atomic<void (*)(void)> serial_close_hook;

// --- bus-busy flag (bus_wait.cpp) ---
// Every store of bus_status goes through here: storing 0 wakes the
// senders blocked in serial_wait_bus_free.
void bus_status_store(int8_t value);
// Wakes every sender blocked in serial_wait_bus_free so it looks at the
// flags again (the reader started, became ready, or is stopping).
void serial_bus_wake_all(void);
// Blocks until the bus reads free with a ready reader (0), no reader runs
// any more or the port has been closed since generation was read (-1), or
// the monotonic deadline passes with the bus still busy (-2). Burns no CPU
// while it waits.
int32_t serial_wait_bus_free(const struct timespec *deadline, uint32_t generation);

// --- scanner (frame_scanner.cpp): pure, no I/O, no locks ---
int32_t serial_match_frame(const cmd_entry *rows, int32_t count, const uint8_t *pos,
                           int32_t remaining);
int32_t serial_scan_frames(const cmd_table_t *table, uint8_t *buf, int32_t len);

// --- baud rates (baud.cpp) ---
// termios speed constant of a rate, or -1 for a rate Linux does not define.
int32_t serial_baud_to_speed(int32_t baud);

// --- reader thread (read_loop.cpp) ---
void *serial_read_loop(void *arg);
// True on the reader thread itself (frame handlers and their up-calls).
bool serial_on_reader_thread(void);
// Logs "<what> refused on the read thread" under tag and returns true when
// called on the reader thread: the calls that would wait for the reader,
// or tear down what it holds, use it to refuse.
bool serial_refuse_on_reader(const char *tag, const char *what);

// --- transmit path (transmit.cpp) ---
int32_t write_rs485_pin(int32_t fd, int32_t level);
void serial_log_hex(const char *prefix, const uint8_t *data, int32_t len);
void serial_hex_string(char *out, const uint8_t *data, int32_t len);

#endif  // VEXO_SERIAL_CORE_INTERNAL_H
