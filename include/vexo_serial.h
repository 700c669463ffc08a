/*
 * vexo_serial.h - half-duplex serial bus access for BaseSerialModule.
 *
 * The library serves serial ports (UARTs, optionally wired as RS-485 with
 * a sysfs GPIO direction pin): a default port for the functions without a
 * port argument, and any number more through vexo_port_open. On each, one
 * reader thread cuts the incoming bytes into fixed-length frames by an
 * installed command table and hands each frame to the handler of its row.
 * Senders transmit with the direction pin switched around each write and
 * may wait for a reply frame. Every port counts what happens on its bus
 * (serial_get_stats, vexo_port_stats).
 *
 * Layers and name prefixes
 *   serial_...        serial core: port, direction pin, reader thread,
 *                     command table and frame scanner.
 *   uart_...          bus layer: plain, echo-verified and request/reply
 *                     transactions.
 *   get_.../set_...   accessors.
 *   lowerCamelCase, *_crc32
 *                     utilities: hex rendering, hex logging, CRC-32C.
 *   g_...             exported data.
 *   Java_...          native methods of
 *                     com.tamsel.sdk.controller.module.BaseSerialModule.
 *
 * Results (named below)
 *   Serial core: 1 success / 0 failure (serial_open), or a byte count
 *   (serial_write, -1 when nothing could be written).
 *   Write functions of the bus layer: 0 success, -1 not written whole,
 *   -2 no echo heard, -3 another frame heard instead of the echo.
 *   uart_write_and_recv: 1 reply received, 0 no reply before the deadline,
 *   a negative write code when the transmission failed.
 *
 * Pointers
 *   A pointer parameter may be NULL only where its function says so. A
 *   NULL port (vexo_port_...) is always refused quietly.
 *
 * Threads and locks
 *   Frame handlers run on the reader thread, one frame at a time, with the
 *   command table's lock held. A handler may call serial_get_cmd_table,
 *   get_bus_status/set_bus_status and the utilities. Calls that would wait
 *   for the reader or tear down what it holds are refused at once with a
 *   log line "<name> refused on the read thread": serial_open (0),
 *   serial_close (-1), serial_set_cmd_table, uart_trx_create (-1),
 *   uart_trx_destroy, and transactions (uart_write_and_recv, -1).
 *   Transactions from several threads are run one at a time. serial_open
 *   and serial_close may be called from any thread at any time; a close
 *   releases every sender that waits for the bus, an echo or a reply.
 *   Java's onCmdRecvCallback, when it receives a reply frame, runs on the
 *   reader thread after the frame's scan, with none of the library's locks
 *   held; no frame is read meanwhile, so it should return promptly. There,
 *   open and close are refused (open returns false), and so are write,
 *   write_wait and send_recv; set_write_timeout works. A close waits at
 *   most a second for a reader inside (or blocked entering) that callback,
 *   then returns: no callback begins after close returns, one already begun
 *   may end after it (the reader then ends by itself), and the device can
 *   be opened again at once.
 *
 *   The bus flag: a command frame heard marks the bus busy, and so does
 *   every transmission of a transaction; a reply frame frees it, and so
 *   does one second without activity on the line (no byte heard and no
 *   transmission of ours ending), counted on the monotonic clock whatever
 *   else wakes the reader. A close that cut a wait for an echo or a reply
 *   short leaves the device busy: its next open starts with the bus busy
 *   until a reply frees it or that second passes, so a reply still on its
 *   way reaches nobody.
 *
 * Logging
 *   Every message goes to the Android log: tag "serial_core" for the serial
 *   core, "vexo_serial" for the bus layer, the Java bridge and the
 *   utilities. Steps of opening are logged at debug priority, frames at
 *   info. The library drops lines below a minimum priority of its own:
 *   vexo_set_log_priority, or the environment variable VEXO_LOG_PRIORITY
 *   read once at load (verbose, debug, info, warn, error, fatal, or
 *   Android's number; VEXO_LOG_PRIORITY=warn drops the frame lines). By
 *   default every line goes to liblog, whose own filtering still applies
 *   (on Android: setprop log.tag.vexo_serial; on a host build:
 *   __android_log_set_minimum_priority).
 */
#ifndef VEXO_SERIAL_H
#define VEXO_SERIAL_H

#include <stdint.h>
#include <time.h>

/* The library's version: of this header (the macros) and of the library
 * loaded (vexo_serial_version()). */
#define VEXO_SERIAL_VERSION_MAJOR 0
#define VEXO_SERIAL_VERSION_MINOR 1
#define VEXO_SERIAL_VERSION_PATCH 0
#define VEXO_SERIAL_VERSION "0.1.0"

/* serial_open */
#define SERIAL_OPEN_OK 1
#define SERIAL_OPEN_FAILED 0
/* uart_write_no_syn, uart_write_syn, and the negative results of
 * uart_write_and_recv */
#define UART_WRITE_OK 0
#define UART_WRITE_FAILED (-1)      /* not written whole, or refused */
#define UART_WRITE_NO_ECHO (-2)     /* nothing heard on the last attempt */
#define UART_WRITE_OTHER_FRAME (-3) /* another frame heard on the last attempt */
/* uart_write_and_recv, vexo_port_transact */
#define UART_REPLY 1
#define UART_NO_REPLY 0

#if defined(_WIN32)
#define VEXO_API
#else
#define VEXO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library loaded, as VEXO_SERIAL_VERSION. */
VEXO_API const char *vexo_serial_version(void);

/* Lines below priority (Android's numbers: 2 verbose ... 6 error, 7 fatal)
 * are dropped from now on; 0 or less keeps every line (the default). */
VEXO_API void vexo_set_log_priority(int32_t priority);

/* ------------------------------------------------------------------------
 * Command table
 * ---------------------------------------------------------------------- */

/*
 * Handler of one frame kind. frame points to the frame's first byte inside
 * the reader's buffer and is valid only during the call (copy what you
 * need later); len is the row's length. The result is ignored.
 */
typedef int32_t (*cmd_handler)(uint8_t *frame, int32_t len);

/* One row of the command table: a frame is len bytes, starting with head
 * and ending with tail (the tail is not checked for rows of length 1). */
typedef struct cmd_entry {
    uint8_t head;
    uint8_t tail;
    uint16_t length;
    cmd_handler handler;
} cmd_entry;

/*
 * Installs a command table. The rows are used by reference and sorted in
 * place by ascending length, so the array must be writable and stay valid
 * until the next installation. count <= 0 installs an empty table (every
 * received byte is discarded). Rows of length 0 or above 2048 are kept in
 * the table but never match. Waits for a scan in progress. Never call from
 * a frame handler.
 */
VEXO_API void serial_set_cmd_table(cmd_entry *entries, int32_t count);

/* Writes the installed row pointer and count (NULL and 0 before any
 * installation); an out-parameter that is NULL is not written. From a frame
 * handler: its own port's table. Takes no lock. */
VEXO_API void serial_get_cmd_table(cmd_entry **entries, int32_t *count);

/* ------------------------------------------------------------------------
 * Port lifecycle and transmit path
 * ---------------------------------------------------------------------- */

/*
 * Opens the tty at path raw at baud (one of the Linux termios rates, 0
 * included), opens the direction pin's value file at pin_path (NULL: no
 * pin) and puts the pin at its receive level, then starts the reader
 * thread. Returns 1 when the port is open (also when it already was, in
 * which case nothing changes), 0 on failure (the reason is logged; a file
 * that cannot be opened also with its path and the system's reason).
 * Both files are opened O_NOCTTY (the port never becomes the process's
 * controlling terminal, so a hang-up sends no SIGHUP) and O_CLOEXEC.
 * Bytes that were waiting in the tty are scanned before any transaction
 * may start.
 */
VEXO_API int32_t serial_open(const char *path, const char *pin_path, int32_t level, int32_t baud);

/* Stops and joins the reader thread (at once: its wait is woken), then
 * closes the port and the pin file once no write is in progress. Senders
 * waiting for the bus, an echo or a reply return at once. Harmless without
 * an open (it then logs "serial thread: pthread_join failed", as there is
 * no thread to join). Returns 0; -1 when refused on the reader thread.
 *
 * A device that goes away (hang-up, error, end of file) is logged once,
 * "serial port hung up: <why>"; the bus is freed and the reader waits for
 * this close without touching the port. Writes then fail. */
VEXO_API int32_t serial_close(void);

/* The baud rates serial_open accepts (the Linux termios rates, 0 included),
 * ascending: writes the first capacity of them to rates (NULL: none) and
 * returns how many there are. */
VEXO_API int32_t serial_baud_rates(int32_t *rates, int32_t capacity);

/* 1 while the bus is busy, 0 free. Before an open and after a close it
 * reads 1 unless set_bus_status stored another value meanwhile; senders
 * wait for a running reader either way. */
VEXO_API int32_t get_bus_status(void);

/* Stores the low 8 bits of status as the bus flag. */
VEXO_API void set_bus_status(int32_t status);

/*
 * Transmits len bytes: pin to transmit level, one write, drain, pin back
 * to receive level. Returns what the write reported (possibly short), or
 * -1 when no port is open, len is negative, or the pin cannot be switched
 * to transmit (then nothing is sent: with the line driver off the bytes
 * would never reach the bus). Direct callers must not write while a
 * transaction is in progress.
 */
VEXO_API int32_t serial_write(const uint8_t *data, int32_t len);

/* ------------------------------------------------------------------------
 * Bus layer: transactions
 *
 * A native caller brackets its use of the port with uart_trx_create before
 * serial_open and uart_trx_destroy after serial_close (the Java open and
 * close do the same).
 * ---------------------------------------------------------------------- */

/* Creates the transaction lock and condition (monotonic clock). Does
 * nothing when they exist already. 0 on success, -1 on failure (logged). */
VEXO_API int32_t uart_trx_create(void);

/* Destroys them, after waiting for a sender still inside a transaction
 * (serial_close releases it at once). Call after serial_close. Harmless
 * when they do not exist. */
VEXO_API void uart_trx_destroy(void);

/* Fills deadline with the monotonic time ms milliseconds from now (a time
 * already past for ms < 0). */
/* Declared here too: strict C99 and C11 (no _POSIX_C_SOURCE) leave
 * struct timespec out of <time.h>, and a struct first named in a
 * parameter list would be a type of that prototype alone. */
struct timespec;
VEXO_API void get_wait_time(struct timespec *deadline, int32_t ms);

/* A step of uart_write_and_recv, not a call of its own: transmits once;
 * 0 when all len bytes were written (the bus then counts as busy until the
 * reply or a second of silence), -1 otherwise. Called outside a
 * transaction it returns -1 with a log line and sends nothing. */
VEXO_API int32_t uart_write_no_syn(const uint8_t *data, int32_t len);

/*
 * A step of uart_write_and_recv (sync nonzero), not a call of its own:
 * echo-verified write. Transmits, then waits up to 200 ms for the next
 * command frame heard on the bus; up to 5 attempts. 0 own echo heard, -1
 * not written whole (no further attempt), -2 nothing heard (also when the
 * port closes meanwhile), -3 another frame heard (on the last attempt).
 * Called outside a transaction it returns -1 with a log line.
 */
VEXO_API int32_t uart_write_syn(const uint8_t *data, int32_t len);

/*
 * One transaction: waits for a free bus, writes (echo-verified when sync is
 * nonzero), then waits up to timeout ms for a reply frame. With dst and
 * size > 0 the first size bytes of the reply go to dst (zero-filled beyond
 * a shorter reply); otherwise the reply goes to Java's onCmdRecvCallback.
 * Returns 1 reply received, 0 none before the deadline ("read to"), or the
 * negative write code. The wait for a free bus, and for the transactions
 * of other senders on the port before it, blocks (no CPU) for at most
 * timeout plus one second (the idle rule) in all; a bus still busy then
 * gives 0 with "uart send: bus stayed busy, nothing sent", and nothing is
 * sent. A
 * close during the reply wait gives 0 at once ("uart send: port closed
 * while waiting for the reply"). Returns -1 at once, with a log line, when
 * called on the reader thread, when no port is open (or it closes while
 * waiting for the bus), or without transaction objects. Calls from several
 * threads run one at a time.
 */
VEXO_API int32_t uart_write_and_recv(const uint8_t *data, int32_t n, uint8_t *dst, int32_t size,
                                     int32_t sync, int32_t timeout);

/* ------------------------------------------------------------------------
 * Ports
 *
 * The functions above act on one default port. A port object serves any
 * number of ports at once: each has its own reader thread, command table
 * and transaction; transactions on one port run one at a time, ports run
 * in parallel. Opening a device that is open already (through either API,
 * or by a Java module) joins the open port, shared, when the settings
 * agree, and gives NULL (logged) when they do not: two ports never fight
 * over one device. A port closes with its last opener. The default port is
 * closed only by serial_close (or the last Java module on it).
 *
 * A vexo_port * is a handle, not an address: compare handles with
 * vexo_port_same, never dereference one. Every successful vexo_port_open
 * gives its opener a handle of its own, good until that opener's
 * vexo_port_close; after it every call on the handle returns its not-open
 * result (-1, 1 for the bus flag, VEXO_STATS_INVALID) with one log line and
 * sends nothing, whatever has been opened since, on any device. A handle's
 * calls also fail so once its port has been closed under it (serial_close
 * on the default port). A transaction runs whole on the device of the open
 * it started on, or sends nothing.
 * ---------------------------------------------------------------------- */

typedef struct vexo_port vexo_port;

/* Opens path (as serial_open does) with the default command table
 * installed, or joins the port that has it open. The opener's own handle,
 * or NULL on failure, with the reason logged. pin_path NULL: no direction
 * pin. */
VEXO_API vexo_port *vexo_port_open(const char *path, const char *pin_path, int32_t level,
                                   int32_t baud);

/* uart_write_and_recv on port, with its results (-1 for a NULL or closed
 * handle). A reply without dst goes to no Java object unless port is the
 * default port. */
VEXO_API int32_t vexo_port_transact(vexo_port *port, const uint8_t *data, int32_t n, uint8_t *dst,
                                    int32_t size, int32_t sync, int32_t timeout);

/*
 * Direction control: how the transceiver is switched between receive and
 * transmit around each transmission.
 *   NONE      nothing is switched (RS-232, or a transceiver that switches
 *             itself).
 *   SYSFS     pin: a sysfs GPIO value file, written '0' or '1' around the
 *             write and drain (as serial_open's pin). The sysfs GPIO
 *             interface is deprecated and missing from many kernels.
 *   GPIOCHIP  pin: a GPIO character device (/dev/gpiochipN), line: its
 *             offset; the line is requested as an output ("vexo_serial")
 *             at its receive level while the port is open.
 *   RS485     the UART driver's own RS-485 mode (TIOCSRS485): the driver
 *             raises RTS for the transmission and drops it at the last
 *             stop bit, without the drain's lateness; the best choice where
 *             the driver has it. Its configuration found at open is
 *             restored at close. The kernel counts its delays in whole
 *             milliseconds: delay_before_us and delay_after_us are rounded
 *             up to them.
 *   RTS       the library raises and drops RTS around the write and drain
 *             (TIOCMBIS/TIOCMBIC), for USB adapters without RS-485 mode.
 * level is the receive (idle) level: of the pin, or for RTS and RS485 of
 * the RTS bit. A switch that fails sends nothing (the write fails, is
 * logged once and counts as a write failure); the delays are kept.
 */
#define VEXO_DIRECTION_NONE 0
#define VEXO_DIRECTION_SYSFS 1
#define VEXO_DIRECTION_GPIOCHIP 2
#define VEXO_DIRECTION_RS485 3
#define VEXO_DIRECTION_RTS 4

typedef struct vexo_port_options {
    uint32_t size; /* sizeof(vexo_port_options), set by the caller */
    int32_t baud;
    int32_t direction;       /* VEXO_DIRECTION_... */
    const char *pin;         /* SYSFS: value file; GPIOCHIP: character device */
    int32_t line;            /* GPIOCHIP: line offset */
    int32_t level;           /* receive (idle) level, 0 or 1 */
    int32_t delay_before_us; /* from driving the line to the first byte */
    int32_t delay_after_us;  /* from the end of the last byte to releasing the line */
    cmd_entry *table;        /* installed before the reader scans a byte; NULL: default */
    int32_t table_rows;      /* rows of table */
} vexo_port_options;

/* vexo_port_open with a direction control of options. A size smaller than
 * the library knows reads only the fields it covers (the rest as 0); a
 * size that does not cover the baud rate, an unknown direction, or a
 * level other than 0 and 1 gives NULL (logged). Joining an open port needs
 * the same settings, except that a Java module naming no pin joins a port
 * with any direction control (the port owns it).
 *
 * An app's native code taking the port in RS-485 mode before its Java
 * modules open it (they open it with GPIO -1 and join):
 *
 *     vexo_port_options o = {sizeof o};
 *     o.baud = 115200;
 *     o.direction = VEXO_DIRECTION_RS485;
 *     o.level = 0;
 *     vexo_port *bus = vexo_port_open_options("/dev/ttyS1", &o);
 */
VEXO_API vexo_port *vexo_port_open_options(const char *path, const vexo_port_options *options);

/* serial_write on port (-1 for a NULL or closed handle). */
VEXO_API int32_t vexo_port_write(vexo_port *port, const uint8_t *data, int32_t n);

/* serial_set_cmd_table on port: the rows are used by reference and sorted
 * in place. Refused from a frame handler. NULL or closed handle: nothing. */
VEXO_API void vexo_port_set_cmd_table(vexo_port *port, cmd_entry *entries, int32_t count);

/* The port's bus flag, as get_bus_status (1 for a NULL or closed handle). */
VEXO_API int32_t vexo_port_bus_status(vexo_port *port);

/* Ends this opener's handle; the port closes with its last opener (the
 * default port stays open). A handle closes once: a second close, or a
 * close of a handle that is no opener's (vexo_port_default,
 * vexo_current_port), is refused with a log line and changes nothing. NULL:
 * nothing. Refused from a frame handler. */
VEXO_API void vexo_port_close(vexo_port *port);

/* Called from a frame handler: a handle of the port whose reader thread
 * runs it, the port its frame came from; NULL on any other thread. It is
 * the port's own handle, not an opener's: good until that port closes,
 * equal under vexo_port_same to every opener's handle of the port, usable
 * for vexo_port_bus_status, vexo_port_write and vexo_port_stats; it cannot
 * be closed. get_bus_status, set_bus_status, serial_get_cmd_table and
 * serial_write called from a handler act on this port. */
VEXO_API vexo_port *vexo_current_port(void);

/* The default port's handle, for the vexo_port_ functions: always good,
 * for whatever open of the default port is in force; it cannot be
 * closed. */
VEXO_API vexo_port *vexo_port_default(void);

/* 1 when a and b are good handles of the same open port, 0 otherwise. */
VEXO_API int32_t vexo_port_same(vexo_port *a, vexo_port *b);

/* A pointer of the caller's, kept with the port until it closes: a frame
 * handler reads it with vexo_port_context(vexo_current_port()). NULL or
 * closed handle: nothing is set, and NULL is read. */
VEXO_API void vexo_port_set_context(vexo_port *port, void *context);
VEXO_API void *vexo_port_context(vexo_port *port);

/* Where a reply in callback mode goes on a port that no Java module sent
 * it from (vexo_port_transact and uart_write_and_recv without dst): fn,
 * called on the port's reader thread with no lock of the library held,
 * with port the port's own handle and the context given here. A Java
 * module's replies still go to its onCmdRecvCallback. fn NULL: such replies
 * end the wait only (on the default port they go to the Java object of
 * the last open, as before). Kept until the port closes. 0, or -1 for a
 * NULL or closed handle. */
typedef void (*vexo_reply_callback)(vexo_port *port, const uint8_t *frame, int32_t len,
                                    void *context);
VEXO_API int32_t vexo_port_set_reply_callback(vexo_port *port, vexo_reply_callback fn,
                                              void *context);

/* What a frame of the default command table is, by its head and tail. */
#define VEXO_FRAME_OTHER 0
#define VEXO_FRAME_COMMAND 1
#define VEXO_FRAME_REPLY 2
VEXO_API int32_t vexo_frame_kind(const uint8_t *frame, int32_t len);

/* ------------------------------------------------------------------------
 * Counters
 *
 * Every port counts what happened on its bus, always, without locks. The
 * counters start from zero when the port opens, stay readable after it
 * closes (until the next open or a reset), and a close logs them in one
 * info line under "serial_core" beginning "port closed: ".
 *
 * The struct only grows at its end: set size to sizeof(vexo_stats) before
 * the call; the library fills at most size bytes and sets size to the
 * number it filled, so a caller built against a newer header than the
 * library sees which fields it got.
 * ---------------------------------------------------------------------- */

/* Rows of the command table counted one by one (frames_by_row). */
#define VEXO_STATS_ROWS 8

/* serial_get_stats, vexo_port_stats */
#define VEXO_STATS_OK 0
#define VEXO_STATS_INVALID (-1) /* NULL out or port, or size below 8 */

typedef struct vexo_stats {
    uint32_t size; /* set by the caller; the bytes filled on return */
    /* 1: the uart_* fields hold the driver's error counters since the
     * open (TIOCGICOUNT); 0: the driver has none (a pty, USB adapters) and
     * they read 0. */
    uint32_t uart_counters;
    uint64_t bytes_in;  /* bytes read from the port */
    uint64_t bytes_out; /* bytes written to the port */
    uint64_t frames;    /* frames matched by the command table */
    /* Frames matched by row i of the installed table (in its sorted
     * order, as serial_get_cmd_table reads it); rows beyond VEXO_STATS_ROWS
     * count in frames only. */
    uint64_t frames_by_row[VEXO_STATS_ROWS];
    uint64_t discarded; /* bytes no row matched (and, at close, those of
                         * a frame that never completed) */
    /* Frames the bus layer's handlers took for commands and for replies
     * (the default table's kinds, and on_frame_callback's heads 0x5A, 0xA5
     * and 0xBB). */
    uint64_t commands;
    uint64_t reply_frames;
    /* uart_write_and_recv calls that began: past the refusals (reader
     * thread, no transaction objects, port not open or closed handle) */
    uint64_t transactions;
    uint64_t replies;        /* ... that received their reply */
    uint64_t timeouts;       /* ... whose reply did not come in time */
    uint64_t echo_attempts;  /* transmissions of echo-verified writes */
    uint64_t echo_retries;   /* of those, the second attempt on */
    uint64_t echo_timeouts;  /* attempts that heard nothing */
    uint64_t collisions;     /* attempts that heard another frame */
    uint64_t write_failures; /* transmissions not written whole */
    /* Senders that found the bus busy and waited: how many, for how long
     * in all and at most (milliseconds), and how many gave up. */
    uint64_t busy_waits;
    uint64_t busy_wait_ms;
    uint64_t busy_wait_max_ms;
    uint64_t busy_giveups;
    uint64_t hangups; /* the device went away */
    /* The UART driver's own counts (see uart_counters). */
    uint64_t uart_frame_errors;
    uint64_t uart_overruns;
    uint64_t uart_parity_errors;
    uint64_t uart_breaks;
    uint64_t uart_buffer_overruns;
} vexo_stats;

/* The default port's counters into out. */
VEXO_API int32_t serial_get_stats(vexo_stats *out);

/* Port's counters into out. */
VEXO_API int32_t vexo_port_stats(vexo_port *port, vexo_stats *out);

/* Sets the default port's (port's) counters to zero; the UART's count
 * from now on. NULL port: nothing. */
VEXO_API void serial_reset_stats(void);
VEXO_API void vexo_port_reset_stats(vexo_port *port);

/* ------------------------------------------------------------------------
 * Bus layer: frame handlers and the default table
 * ---------------------------------------------------------------------- */

/* Handler of every row of the default table: classifies 14-byte frames by
 * tail and head (tail 0xEF: 0x55 command, 0xAA reply; tail 0xDF: 0xAA
 * command, 0xAB reply), logs them and drives the transaction and the bus
 * flag. */
VEXO_API int32_t vexo_cmd_callback(uint8_t *frame, int32_t len);

/* A second handler for tables of your own: heads 0x5A and 0xA5 serve as
 * echoes, head 0xBB as a reply into a waiting sender's buffer. Logs
 * nothing and never touches the bus flag. */
VEXO_API int32_t on_frame_callback(uint8_t *frame, int32_t len);

/* The default table's rows (library storage; install it with
 * serial_set_cmd_table(rows, count)). Writes the row count to count. */
VEXO_API cmd_entry *get_default_cmd_table(int32_t *count);

/* ------------------------------------------------------------------------
 * Utilities
 * ---------------------------------------------------------------------- */

/* Writes exactly 2*n upper-case hex digits into out (no NUL); nothing for
 * n <= 0. */
VEXO_API void charArrayToHexString(char *out, const uint8_t *data, int32_t n);

/* Logs one info line under "vexo_serial": prefix followed by the hex text
 * of the n bytes (the prefix alone for n <= 0). */
VEXO_API void logOutHexString(const char *prefix, const uint8_t *data, int32_t n);

/* CRC-32C (Castagnoli) of n bytes: init 0xFFFFFFFF, final XOR 0xFFFFFFFF. */
VEXO_API uint32_t do_crc32(const uint8_t *data, uint32_t n);

/* Runs the CRC-32C register crc over n bytes; no inversion. Start a
 * piecewise CRC with 0xFFFFFFFF. */
VEXO_API uint32_t update_crc32(uint32_t crc, const uint8_t *data, uint32_t n);

/* As update_crc32, then XOR 0xFFFFFFFF: pass the last piece (may be empty)
 * through this one. */
VEXO_API uint32_t final_crc32(uint32_t crc, const uint8_t *data, uint32_t n);

#ifdef __cplusplus
}
#endif

/* The Java binding's declarations need jni.h: where it can be found (the
 * NDK, a JDK's include folders), they come with this header; a C program
 * without Java does not need them. */
#if defined(__has_include)
#if __has_include(<jni.h>)
#include "vexo_serial_jni.h"
#endif
#endif

#endif /* VEXO_SERIAL_H */
