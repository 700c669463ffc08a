/*
 * vexo_serial.h - half-duplex serial bus access for BaseSerialModule.
 *
 * The library serves serial ports (UARTs, optionally wired as RS-485 with
 * a direction control: a GPIO pin, the driver's RS-485 mode or RTS). A
 * port is opened with vexo_port_open or vexo_port_open_options and named
 * by the handle they give; the default port, the one the first Java module
 * opens and the one of the functions without a port argument, has the
 * handle vexo_port_default(). On each port, one reader thread cuts the
 * incoming bytes into fixed-length frames by an installed command table
 * and hands each frame to the handler of its row. Senders transmit with
 * the direction control switched around each write and may wait for a
 * reply frame. Every port counts what happens on its bus
 * (vexo_port_stats), and can record it into a pcap file
 * (vexo_port_capture_start).
 *
 * This header documents the port functions (vexo_port_...) on their own
 * terms; the functions without a port argument follow, in one table, as
 * the port function each acts as.
 *
 * Layers and name prefixes
 *   vexo_port_..., vexo_current_port
 *                     bus layer: ports named by a handle (open, close,
 *                     transactions, writes, command table, bus flag,
 *                     counters, context, reply callback, captures).
 *   serial_...        serial core: the default port's open, close,
 *                     command table, writes and counters, and the baud
 *                     rates every open accepts.
 *   uart_...          bus layer on the default port: plain, echo-verified
 *                     and request/reply transactions.
 *   get_.../set_...   accessors: the bus flag, a wait's deadline, the
 *                     default command table.
 *   vexo_...          the library (version, log priority, the list of the
 *                     machine's serial ports), the default table's frame
 *                     kinds and handler, the command and reply handlers for
 *                     tables of your own.
 *   on_frame_callback bus layer: a frame handler for tables of your own.
 *   lowerCamelCase, *_crc32
 *                     utilities: hex rendering, hex logging, CRC-32C.
 *   g_...             exported data.
 *   Java_...          native methods of
 *                     com.tamsel.sdk.controller.module.BaseSerialModule
 *                     and ...SerialCapture.
 *
 * Results (named below)
 *   Opens: vexo_port_open and vexo_port_open_options give the opener's
 *   handle, or NULL on failure (the reason logged); serial_open gives
 *   1 success / 0 failure.
 *   Writes (vexo_port_write, serial_write): a byte count, -1 when nothing
 *   could be written.
 *   Transactions (vexo_port_transact, uart_write_and_recv): 1 reply
 *   received, 0 no reply before the deadline, or a negative write code
 *   when the transmission failed. Write codes, also of the transaction's
 *   write steps (uart_write_no_syn, uart_write_syn): 0 success, -1 not
 *   written whole (or refused), -2 no echo heard (nothing, or only garbled
 *   bytes), -3 another frame heard instead of the echo.
 *   Counters (vexo_port_stats, serial_get_stats): VEXO_STATS_OK, or
 *   VEXO_STATS_INVALID.
 *   A NULL, closed or stale handle (see Ports) gets the function's
 *   not-open result: NULL or -1, 1 for the bus flag, VEXO_STATS_INVALID
 *   (but see vexo_port_stats), 0 from vexo_port_same, NULL from
 *   vexo_port_context; nothing is sent, nothing of any port changes.
 *
 * Pointers
 *   A pointer parameter may be NULL only where its function says so. A
 *   port handle may be NULL anywhere: a NULL port (vexo_port_...) is always
 *   refused, as a closed handle is.
 *
 * Threads and locks
 *   Every function may be called from any thread, except that the calls
 *   that would wait for a reader thread or tear down what it holds are
 *   refused at once on every reader thread (in a frame handler or a reply
 *   callback, of any port), with a log line
 *   "<name> refused on the read thread": vexo_port_open and
 *   vexo_port_open_options (NULL), vexo_port_close, vexo_port_set_cmd_table
 *   and serial_set_cmd_table (both named serial_set_cmd_table in the line),
 *   serial_open (0), serial_close (-1), uart_trx_create (-1),
 *   uart_trx_destroy, the transactions vexo_port_transact and
 *   uart_write_and_recv (-1, named "uart send"), and
 *   vexo_port_capture_start and vexo_port_capture_stop (-1).
 *   vexo_port_flush is refused in a frame handler of another port than the
 *   one it flushes (-1; see there).
 *   Frame handlers run on their port's reader thread, one frame at a time,
 *   with that port's command table lock held; every other function may be
 *   called from them (vexo_current_port names their own port).
 *   Transactions on one port from several threads are run one at a time;
 *   ports run in parallel. Opens and closes may be called from any other
 *   thread at any time; a close releases every sender that waits on the
 *   port for the bus, an echo or a reply, and so does the device going
 *   away.
 *   Java's onCmdRecvCallback receives its replies on the thread whose
 *   write or write_wait sent the command, before that call returns and
 *   once the library holds none of its locks: a synchronized sender and a
 *   synchronized callback cannot deadlock, and every native method works
 *   from the callback. The library never runs Java on a thread of its own.
 *   A port's vexo_reply_callback runs on the port's reader thread after
 *   the frame's scan, with none of the library's locks held (but for the
 *   cases vexo_handle_reply names); its frame is valid during the call
 *   only. No frame is read meanwhile, so it should
 *   return promptly; a sender whose reply came in time returns at most a
 *   second after its deadline (the reply counted as received) even when
 *   the callback is still running, say blocked on a lock the sender holds.
 *   A close waits at most a second for a reader inside any frame handler or
 *   callback, with no lock held that another port's open or close needs,
 *   then returns: no handler or callback begins after close returns, one
 *   already begun may end after it (its reader then ends by itself, and
 *   acts on nothing of a later open: vexo_current_port() names no open
 *   port, its writes fail), and the device can be opened again at once (in
 *   another port; the port itself, the default one included, opens again
 *   once that reader has left).
 *
 *   The bus flag, one a port: a command frame heard marks the bus busy,
 *   and so does every transmission of a transaction; a reply frame frees
 *   it, and so does one second without activity on the line (no byte heard
 *   and no transmission of ours ending), counted on the monotonic clock
 *   whatever else wakes the reader. Senders wait for a running reader
 *   whatever the flag reads. A close that cut a wait for an echo or a
 *   reply short leaves the device busy: its next open (in any port)
 *   starts with the bus busy until a reply frees it or that second passes,
 *   so a reply still on its way reaches nobody.
 *
 * Logging
 *   Every message goes to the Android log: tag "serial_core" for the serial
 *   core (the open, close, reader and command table of every port,
 *   whichever function drives them), "vexo_serial" for the bus layer (the
 *   vexo_port_ functions' own lines among them), the Java bridge and the
 *   utilities. Steps of opening are logged at debug priority, frames at
 *   info. The library drops lines below a minimum priority of its own:
 *   vexo_set_log_priority, or the environment variable VEXO_LOG_PRIORITY
 *   read once at load (verbose, debug, info, warn, error, fatal, or
 *   Android's number; VEXO_LOG_PRIORITY=warn drops the frame lines). By
 *   default every line goes to liblog, whose own filtering still applies
 *   (on Android: setprop log.tag.vexo_serial; on a host build:
 *   __android_log_set_minimum_priority).
 *
 *   Failures are logged at error priority and name the device and what
 *   failed. The library's long-standing lines keep their text ("read to",
 *   "Invalid baudrate", "Cannot open port", "serial send data err!",
 *   "trx buffer alloc failed", "tcsetattr() failed", "select error!" ...)
 *   and are followed by a line that begins with the device's path and
 *   gives the figures, e.g. "read to" then "/dev/ttyS1: no reply within
 *   300 ms to 55121314...", "Invalid baudrate" then "/dev/ttyS1: baud 100
 *   is not a rate of this system". A transaction's lines show the first 4
 *   bytes of the frame it sends in hex ("..." when there are more), and the
 *   device of the open it was sent on ("(closed port)" when that open had
 *   ended before the transaction began).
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

/*
 * What stays across the 0.x releases (the SONAME stays libvexo_serial.so.0,
 * and find_package(vexo_serial 0.1) finds every later 0.x):
 *   - every exported name of this header and of vexo_serial_jni.h, with its
 *     parameters, its results and the behaviour documented here (a release
 *     may add names, and mends behaviour that is wrong; CHANGELOG.md says
 *     what changed), the values of the macros, and the default table's
 *     rows;
 *   - the Java class com.tamsel.sdk.controller.module.BaseSerialModule: its
 *     six native methods (open, close, write, write_wait, send_recv,
 *     set_write_timeout) and onCmdRecvCallback, by name and signature;
 *   - the structs with a size field (vexo_port_options, vexo_stats,
 *     vexo_port_info) only grow, at their end: no field moves, changes its
 *     type or goes, and a caller built against an older header (a smaller
 *     size) keeps working; cmd_entry stays as it is;
 *   - the log lines: a release may add lines, and follow a line with one
 *     that says more, but the long-standing texts ("read to", "write syn
 *     to!", "send ok", "bus busy", "serial send data err!", "Cannot open
 *     port", "Invalid baudrate" ...) stay as they are.
 * Not covered: the internal functions and headers under src/ (none is
 * exported), and the tool's output beyond what its --help promises.
 */

/* serial_open */
#define SERIAL_OPEN_OK 1
#define SERIAL_OPEN_FAILED 0
/* Write codes: the negative results of vexo_port_transact and
 * uart_write_and_recv, and the results of uart_write_no_syn and
 * uart_write_syn */
#define UART_WRITE_OK 0
#define UART_WRITE_FAILED (-1)      /* not written whole, or refused */
#define UART_WRITE_NO_ECHO (-2)     /* no frame heard on the last attempt */
#define UART_WRITE_OTHER_FRAME (-3) /* another frame heard on the last attempt */
/* vexo_port_transact, uart_write_and_recv */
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
 *
 * A port's reader matches the bytes it hears against the rows of the
 * port's installed table (vexo_port_set_cmd_table) and calls the matching
 * row's handler with the frame.
 * ---------------------------------------------------------------------- */

/*
 * Handler of one frame kind. frame points to the frame's first byte inside
 * the reader's buffer and is valid only during the call (copy what you
 * need later: the reader overwrites it with the next bytes); len is the
 * row's length. The result is ignored. Runs on the port's reader thread:
 * vexo_current_port() names the port.
 */
typedef int32_t (*cmd_handler)(uint8_t *frame, int32_t len);

/* One row of the command table: a frame is len bytes, starting with head
 * and ending with tail (the tail is not checked for rows of length 1).
 *
 * Which rows a transaction hears: only frames that reach the bus layer's
 * handlers take part in transactions (vexo_port_transact) and in the bus
 * flag. Those are the rows whose handler is
 *   vexo_handle_command  every frame of the row is a command (it marks the
 *                        bus busy, or is the echo an echo-verified write
 *                        awaits),
 *   vexo_handle_reply    every frame of the row is a reply (it frees the
 *                        bus and goes to the waiting sender),
 *   vexo_cmd_callback    the default table's handler: only 14-byte frames
 *                        of its kinds (vexo_frame_kind) count, as command
 *                        or reply, whatever the row's head and tail,
 *   on_frame_callback    heads 0x5A, 0xA5 and 0xBB only (see there),
 * or a handler of your own that calls one of them with its frame (after
 * its own work, say). A row whose handler calls none of them (or that has
 * no handler) is read, counted and handed to its handler, and that is
 * all: on a table of such rows alone every transaction gets 0 after its
 * timeout ("read to"), an echo-verified write -2 ("write syn to!"), and
 * the bus flag moves only by the idle rule and our own transmissions. */
typedef struct cmd_entry {
    uint8_t head;
    uint8_t tail;
    uint16_t length;
    cmd_handler handler;
} cmd_entry;

/* ------------------------------------------------------------------------
 * Ports
 *
 * A port is one open device with its reader thread, command table, bus
 * flag, transaction and counters; transactions on one port run one at a
 * time, ports run in parallel. A device is open in one port at most: an
 * open by vexo_port_open, vexo_port_open_options or a Java module of a
 * device that is open already (in any port, whoever opened it) joins the
 * open port, shared, when the settings agree, and gives NULL (logged
 * "<path> is open already with baud ... and ..., not baud ... and ...",
 * with the character formats after the rates where either is not 8N1:
 * "... with baud 9600, line 8E1 and ..., not baud 9600, line 8N1 and ...")
 * when they do not: two ports never fight over one device. A port closes
 * with its last opener, native or Java module.
 *
 * The default port is opened only by serial_open and the first Java
 * module (vexo_port_open never opens it, but joins it when it has the
 * device open), and closed only by serial_close and the Java modules'
 * close (its last module leaving; when native openers still hold it
 * then, it closes with the last of their vexo_port_close).
 *
 * A vexo_port * is a handle, not an address: compare handles with
 * vexo_port_same, never dereference one. Every successful vexo_port_open
 * gives its opener a handle of its own, good until that opener's
 * vexo_port_close; after it every call on the handle returns its not-open
 * result and sends nothing, whatever has been opened since, on any
 * device. A handle's calls also fail so once its port has been closed
 * under it (serial_close on the default port): the handle is stale, and
 * stays so when the port opens again. A transaction runs whole on the
 * device of the open it started on, or sends nothing. vexo_port_default()
 * and vexo_current_port() give handles of their own kinds (see there).
 *
 * A device that goes away (hang-up, error, end of file) is logged once,
 * "serial port hung up: <path>: <why>", and counted (hangups). The port
 * lets go of the device at once: its descriptors, its exclusive lock and
 * its direction control are released, so a replugged USB adapter comes
 * back under its old name and another port may open it (vexo_port_open of
 * the path opens a new port beside the hung-up one). Every sender waiting
 * on the port returns at once with -1 (logged "uart send: <path> hung up
 * ..."), and every call fails until the port is closed (transactions -1,
 * "uart send: <path> hung up: nothing sent until it is closed"; writes
 * -1; serial_open of the default port 0).
 * ---------------------------------------------------------------------- */

typedef struct vexo_port vexo_port;

/*
 * Opens the tty at path raw at baud (one of the Linux termios rates, 0
 * included: serial_baud_rates), 8N1 (for other character formats see
 * vexo_port_open_options), opens the direction pin's sysfs GPIO value
 * file at pin_path (NULL: no pin) and puts the pin at its receive level
 * (level), installs the port's own copy of the default command table and
 * makes its transaction objects, then starts the reader thread. A device
 * that a port has open already is joined instead (see above; nothing of
 * the open port changes). Returns the opener's own handle, or NULL on
 * failure with the reason logged (path NULL: "vexo_port_open: no path"; a
 * file that cannot be opened also with its path and the system's reason;
 * a device that another process holds, with the holder where it can be
 * named). Both files are opened O_NOCTTY (the port never becomes the
 * process's controlling terminal, so a hang-up sends no SIGHUP) and
 * O_CLOEXEC. path and pin_path are read during the call only (the library
 * keeps copies of them). Bytes that were waiting in the tty are scanned
 * before any transaction may start; the counters start from zero. Refused
 * on a reader thread (NULL).
 */
VEXO_API vexo_port *vexo_port_open(const char *path, const char *pin_path, int32_t level,
                                   int32_t baud);

/* The baud rates vexo_port_open, vexo_port_open_options and serial_open
 * accept (the Linux termios rates, 0 included), ascending: writes the
 * first capacity of them to rates (NULL: none) and returns how many there
 * are. Any thread. */
VEXO_API int32_t serial_baud_rates(int32_t *rates, int32_t capacity);

/* ------------------------------------------------------------------------
 * Listing ports
 *
 * vexo_list_ports names the serial ports of the machine, so nobody has to
 * guess /dev/ttyS1 or /dev/ttyUSB0: every tty of /sys/class/tty with a
 * device behind it (a "device" link; the virtual consoles, the console and
 * ptmx have none) whose node is in /dev, except the placeholders that the
 * 8250 driver registers without a UART (driver serial8250, sysfs "type"
 * 0: no UART found). It reads sysfs, /dev and /proc only (no udev); no
 * device is opened, so listing changes nothing on any line (opening a
 * tty would raise DTR and RTS). What the process may not read is left out:
 * a port whose sysfs entry it cannot read is not listed, a node it cannot
 * look at is listed without its links and lock, a field it cannot read
 * stays empty.
 *
 * The struct only grows at its end: set size in the first element to
 * sizeof(vexo_port_info) before the call. The library takes that size as
 * the size of every element of the array, fills the first size bytes of
 * each (at most sizeof(vexo_port_info) of the library's) and sets each
 * element's size to the number it filled, so a caller built against an
 * older header keeps working and one built against a newer header sees
 * which fields it got. Text fields are NUL-terminated UTF-8 as the kernel
 * gives them, "" where there is none; a text longer than its field is cut
 * at a character's boundary, except a path or link, which is left out
 * ("") instead (a port whose own path does not fit is not listed).
 * ---------------------------------------------------------------------- */

typedef struct vexo_port_info {
    uint32_t size;  /* set by the caller in the first element; the bytes
                     * filled, in each element filled */
    char path[256]; /* the device node: "/dev/ttyUSB0" */
    /* The kernel driver of the device: "ftdi_sio", "cp210x", "cdc_acm",
     * "uart-pl011", "serial8250", "serial" (an 8250 found by ACPI/PnP),
     * "dw-apb-uart" ...; "" when none is bound. */
    char driver[64];
    /* The links udev made to the node in /dev/serial/by-id and
     * /dev/serial/by-path ("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_
     * A50285BI-if00-port0"), the first in name order where there are
     * several; "" where there are none (no udev, as on Android; by-id names
     * only adapters with a serial number, such as USB ones). A by-id link
     * names the adapter whatever USB socket it is plugged into. */
    char by_id[256];
    char by_path[256];
    /* 1: the port is on a USB device; the USB fields below are its
     * descriptor's. 0: they are 0, -1 and "". */
    int32_t usb;
    uint16_t vendor_id;     /* idVendor: 0x0403 for FTDI */
    uint16_t product_id;    /* idProduct: 0x6001 for an FT232R */
    int32_t usb_interface;  /* bInterfaceNumber of the port's interface (the
                             * port of a multi-port adapter), -1 unknown */
    char serial[128];       /* the adapter's serial number */
    char manufacturer[128]; /* "FTDI" */
    char product[128];      /* "FT232R USB UART" */
    /* 1: a process holds an advisory flock on the device (as /proc/locks
     * names it), as the library does on every device it opens: any other
     * process's open of it fails ("Cannot open port"). A process that
     * opened the device without a lock is not seen. holder_pid is that
     * process (this process itself when it has the port open), 0 when it
     * is not visible here (another PID namespace); holder_name its command
     * name (/proc/<pid>/comm), "" when it cannot be read. 0, 0 and "" when
     * the device is free. */
    int32_t in_use;
    int32_t holder_pid;
    char holder_name[64];
} vexo_port_info;

/*
 * Lists the serial ports (see above) into out, at most max of them, in
 * the order of their names with numbers read as numbers (ttyS2 before
 * ttyS10). Returns how many ports there are, which may exceed max (then
 * only the first max are filled: call again with room for all), or -1
 * (logged) for max negative, out NULL with max above 0, a size in out[0]
 * that does not cover path, or /sys/class/tty unreadable. out NULL with
 * max 0 counts the ports. Any thread, a frame handler included; takes no
 * lock of the library.
 *
 *     vexo_port_info ports[16];
 *     ports[0].size = sizeof ports[0];
 *     int32_t n = vexo_list_ports(ports, 16);
 *     for (int32_t i = 0; i < n && i < 16; i++)
 *         printf("%s %s\n", ports[i].path, ports[i].driver);
 */
VEXO_API int32_t vexo_list_ports(vexo_port_info *out, int32_t max);

/*
 * Direction control: how the transceiver is switched between receive and
 * transmit around each transmission.
 *   NONE      nothing is switched (RS-232, or a transceiver that switches
 *             itself).
 *   SYSFS     pin: a sysfs GPIO value file, written '0' or '1' around the
 *             write and drain (vexo_port_open's pin). The sysfs GPIO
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

/* The longest delay_before_us and delay_after_us an open accepts (1 s):
 * they pause every transmission. */
#define VEXO_DIRECTION_DELAY_MAX_US 1000000

/*
 * Parity of the line (vexo_port_options.parity): none (also 0, the
 * default), even, odd, or a parity bit that is always 1 (mark) or always
 * 0 (space). With parity, a byte received with a parity or framing error
 * is dropped by the kernel (termios INPCK and IGNPAR) and never reaches
 * the command table; the UART driver counts it (vexo_stats
 * uart_parity_errors, uart_frame_errors). Without parity the input is
 * taken as it comes, as at 8N1.
 */
#define VEXO_PARITY_NONE 0
#define VEXO_PARITY_EVEN 1
#define VEXO_PARITY_ODD 2
#define VEXO_PARITY_MARK 3
#define VEXO_PARITY_SPACE 4

/* Options to fill for vexo_port_open_options: start from
 * VEXO_PORT_OPTIONS_INIT (below), which sets size and leaves every other
 * field 0, also the fields a later release adds at the end. */
typedef struct vexo_port_options {
    uint32_t size; /* sizeof(vexo_port_options), set by the caller */
    int32_t baud;
    int32_t direction;       /* VEXO_DIRECTION_... */
    const char *pin;         /* SYSFS: value file; GPIOCHIP: character device */
    int32_t line;            /* GPIOCHIP: line offset */
    int32_t level;           /* receive (idle) level, 0 or 1 */
    int32_t delay_before_us; /* from driving the line to the first byte */
    int32_t delay_after_us;  /* from the end of the last byte to releasing the line;
                              * both at most VEXO_DIRECTION_DELAY_MAX_US, a
                              * negative one counts as 0 */
    cmd_entry *table;        /* installed before the reader scans a byte; NULL: default;
                              * transactions hear only the rows that reach the
                              * bus layer's handlers (see cmd_entry) */
    int32_t table_rows;      /* rows of table */
    /* The line's character format; 0 in a field keeps that field's part
     * of 8N1 (8 data bits, no parity, 1 stop bit), the format of
     * vexo_port_open and serial_open. */
    int32_t data_bits; /* 5 to 8 */
    int32_t parity;    /* VEXO_PARITY_... */
    int32_t stop_bits; /* 1 or 2 */
} vexo_port_options;

/*
 * The initialiser of a vexo_port_options: size set, every other field 0
 * (no direction control, baud 0, the default table), whatever fields the
 * struct has. Warning-free under -Wall -Wextra in C (C99 and later) and
 * C++ (C++11 and later):
 *
 *     vexo_port_options o = VEXO_PORT_OPTIONS_INIT;
 *
 * In C it is an initialiser list (designated, so no field goes unnamed
 * that -Wmissing-field-initializers would count), usable for static
 * objects too; C++ has designated initialisers only from C++20, so there
 * it is an expression that gives a value-initialised struct with size set.
 */
#ifdef __cplusplus
#define VEXO_PORT_OPTIONS_INIT                                 \
    ([]() {                                                    \
        vexo_port_options vexo_options_ = vexo_port_options(); \
        vexo_options_.size = sizeof vexo_options_;             \
        return vexo_options_;                                  \
    }())
#else
#define VEXO_PORT_OPTIONS_INIT \
    { .size = sizeof(vexo_port_options) }
#endif

/* vexo_port_open with the direction control, the character format and
 * the command table of options. A size smaller than the library knows
 * reads only the fields it covers whole (the rest, a field the size cuts
 * through included, as 0); nothing beyond size is read. options, path and
 * pin are read during the call only (the library keeps copies of what it
 * compares later and the files it opened), so they may be freed or reused
 * once it returns; table is the exception (kept, see below). The size of the
 * struct before data_bits, parity and stop_bits were added reads them as
 * 0 (8N1), also where that struct's tail padding lies under data_bits.
 * NULL, logged, for path NULL, options NULL or a size that does not cover
 * the baud rate (all three "vexo_port_open_options: no path or no
 * options"), an unknown direction, a level other than 0 and 1, SYSFS or
 * GPIOCHIP without pin, a direction other than NONE with a delay above
 * VEXO_DIRECTION_DELAY_MAX_US ("vexo_port_open_options: delay_before_us
 * 2000000 above the bound of 1000000 us"; NONE ignores the delays), a
 * table with table_rows <= 0, or a format field out of its range
 * ("vexo_port_open_options: data_bits 9: not 5 to 8", "... parity 5: not
 * a VEXO_PARITY_ value", "... stop_bits 3: not 1 or 2").
 *
 * The format (data_bits, parity, stop_bits; 0 in a field: that part of
 * 8N1) is set after the line is made raw, and read back once set, as the
 * rate is: a driver that keeps another format fails the open
 * ("/dev/ttyS1: line 8E1 not taken: the port runs 8N1"). A pty keeps only
 * the stop bits: there 8N2 opens, while any parity or fewer data bits is
 * refused so. With parity, a byte received with a parity or framing error
 * is dropped (see VEXO_PARITY_NONE). Every open sets the whole format, so
 * none inherits the stop bits or parity checking an earlier open of the
 * device left; 8N1 gives the line vexo_port_open gives it.
 *
 * table: the rows the open installs before the reader scans any byte, so
 * no byte is heard through another table; used by reference and sorted in
 * place as vexo_port_set_cmd_table says. NULL: the port's own copy of the
 * default table. A join leaves the open port's table as it is. Joining an
 * open port needs the same settings (baud, character format, direction,
 * pin, line, level, delays), except that a Java module naming no pin joins
 * a port with any direction control and format (the port owns them).
 * Refused on a reader thread (NULL).
 *
 * An app's native code taking the port in RS-485 mode before its Java
 * modules open it (they open it with GPIO -1 and join):
 *
 *     vexo_port_options o = VEXO_PORT_OPTIONS_INIT;
 *     o.baud = 115200;
 *     o.direction = VEXO_DIRECTION_RS485;
 *     o.level = 0;
 *     vexo_port *bus = vexo_port_open_options("/dev/ttyS1", &o);
 */
VEXO_API vexo_port *vexo_port_open_options(const char *path, const vexo_port_options *options);

/*
 * Ends this opener's handle; the port closes with its last opener (for
 * the default port see above). A port's close stops and joins the reader
 * thread (at once: its wait is woken); senders waiting on the port for the
 * bus, an echo or a reply return at once. Then it closes the device and
 * releases the direction control once no write is in progress, logs the
 * counters (see Counters), and forgets the port's context and reply
 * callback. The reader is waited for at most a second when it is inside a
 * frame handler or callback (see Threads and locks). When other openers
 * keep the port, what this opener gave it leaves with it: its reply
 * callback (a call under way is waited for, a second at most) and its
 * command table (the port's own copy of the default table is installed
 * instead, after the scan in progress): neither is used once this returns.
 * A handle closes once: a second close, or a close of a handle
 * that is no opener's (vexo_port_default, vexo_current_port), is refused
 * with a log line ("vexo_port_close: not an open handle of an opener")
 * and changes nothing; the close of a stale handle (its port closed under
 * it) ends the handle and changes nothing else. NULL: nothing. Refused on
 * a reader thread.
 */
VEXO_API void vexo_port_close(vexo_port *port);

/*
 * One transaction on port: waits for a free bus, transmits the n bytes of
 * data (echo-verified when sync is nonzero), then waits up to timeout ms
 * for a reply frame. With dst and size > 0 the first size bytes of the
 * reply go to dst (zero-filled beyond a shorter reply; untouched unless
 * this returns 1); otherwise the reply goes to the port's reply
 * callback (vexo_port_set_reply_callback, on the reader thread), without
 * one on the default port to the onCmdRecvCallback of the Java object that
 * opened it (on the calling thread, attached to the VM for the call when
 * it was not, before this returns), on any other port nowhere (it only
 * ends the wait).
 *
 * A reply callback runs on the port's reader thread while this call waits
 * for it to return, so it has normally run when the call returns 1. Only
 * a callback still running a second past the deadline (blocked, say, on a
 * lock the caller holds) is left running: the call returns 1 then, and
 * the callback ends by itself later, on the reader thread. Its frame is
 * the library's copy of the reply, valid during the callback only. No
 * reply in time (0), or a transmission that failed (negative), calls no
 * callback: neither a reply callback nor onCmdRecvCallback hears of it,
 * and a reply that comes after the deadline reaches nobody (the failure
 * frame of the Java methods comes from write and write_wait themselves).
 * The one exception is a reply callback: a reply heard while a plain
 * write was still going out, the write then failing (its drain, say),
 * may already have been given to it on the reader thread; this call then
 * returns -1 once that callback has returned, or a second later.
 *
 * The plain write (sync 0) transmits once: it succeeds when all n bytes
 * were written, and the bus then counts as busy until the reply or a
 * second of silence. The echo-verified write transmits, then waits up to
 * 200 ms for the next command frame heard on the bus; up to 5 attempts.
 * Its own echo heard: success; not written whole: -1 (no further attempt);
 * nothing heard: -2 (also when the port closes meanwhile, which ends the
 * attempts); another frame heard: -3 (on the last attempt). An attempt
 * that hears bytes but no frame (its echo garbled by another sender's
 * frame) logs "write syn to!" as one that heard nothing and also gives
 * -2, but counts as a collision, as one that heard another frame does.
 * After an attempt that heard nothing the next one follows at once. After
 * a collision the next attempt waits: for the bus to read free and the
 * line to be quiet for one frame time, then for r frame times, r drawn at
 * random (per process and thread) in [0, 2^k - 1] after the write's k-th
 * collision, then for a free bus and a quiet line once more; so two
 * masters whose frames met part instead of retransmitting together, and
 * the one that waits longer waits for the other's transaction. A frame
 * time is n bytes of 10 bits at the port's baud rate (1 ms per 14 bytes
 * at a rate the port does not know), a second at most. The transaction
 * awaits nothing meanwhile: a command heard marks the bus busy and a
 * reply frees it, as on a port without a transaction. These waits block
 * (no CPU), and come on top of the wait for a free bus before the first
 * attempt, which is unchanged (no wait beyond it on a free bus); each
 * wait for a free bus and a quiet line lasts 1.2 s at most (the idle
 * second and the echo timeout). A bus still busy then ends the attempts
 * ("write syn: bus stayed busy after a collision"), and a close ends them
 * at once; either gives the last attempt's result.
 *
 * Returns 1 reply received, 0 none before the deadline ("read to"), or
 * the negative write code. The wait for a free bus, and for the
 * transactions of other senders on the port before it, blocks (no CPU)
 * for at most timeout plus one second (the idle rule) in all; a bus still
 * busy then gives 0 with "uart send: bus stayed busy, nothing sent", and
 * nothing is sent. A close during the reply wait gives 0 at once
 * ("uart send: port closed while waiting for the reply"). The device
 * going away during any wait gives -1 at once ("uart send: <path> hung up
 * while waiting for ..."). A reply that came in time counts as received
 * even when the port's reply callback has not returned a second after
 * the deadline: the call returns then. Returns -1 at
 * once, with a log line: for a NULL, closed or stale handle, and when the
 * port is not open or closes while waiting for the bus
 * ("uart send: serial port not open"); when called on a reader thread
 * ("uart send refused on the read thread"); and on the default port
 * without its transaction objects
 * ("uart send: transaction objects not created"; see uart_trx_create).
 * Calls from several threads run one at a time.
 *
 * The echo and the reply are frames of the port's command table that
 * reach the bus layer's handlers: a row of vexo_handle_command (the echo,
 * or another sender's command), of vexo_handle_reply (the reply), the
 * default table's kinds through vexo_cmd_callback, or on_frame_callback's
 * heads (see cmd_entry). The first reply frame heard after the
 * transmission is the reply, whatever its length; nothing else ends the
 * wait, so on a table whose rows reach none of them this gives 0
 * ("read to") after timeout, or -2 with sync.
 */
VEXO_API int32_t vexo_port_transact(vexo_port *port, const uint8_t *data, int32_t n, uint8_t *dst,
                                    int32_t size, int32_t sync, int32_t timeout);

/*
 * Transmits n bytes on port, outside any transaction: direction control
 * to transmit, the write, drain, back to receive (only once the drain has
 * returned). The write goes on after a short write, a signal, or a full
 * driver buffer (waited for, up to 5 s beyond the time the n bytes take
 * at the line's rate); the drain is repeated after a signal. Returns n
 * once all n bytes were written and drained. A failure is logged with the
 * device and the reason ("<device>: write failed after 3 of 14 bytes:
 * <reason>", "<device>: drain failed after 14 bytes: <reason>") and counts
 * as a write failure: the write stopped short returns the bytes it wrote
 * (no drain then: a driver that took no more may never send the rest), -1
 * when it wrote none or the drain failed. Also -1 for a NULL, closed or
 * stale handle (the first two logged "vexo_port_write: serial port not
 * open"), when the port is not open, n is negative, or the line cannot be
 * switched to transmit (then nothing is sent: with the line driver off
 * the bytes would never reach the bus). Direct callers must not write
 * while a transaction is in progress on the port. Any thread, a frame
 * handler included.
 */
VEXO_API int32_t vexo_port_write(vexo_port *port, const uint8_t *data, int32_t n);

/*
 * Drops the bytes waiting for port: those in the device's input that the
 * reader has not read yet (tcflush, TCIFLUSH) and those in the reader's
 * buffer that no frame has taken yet (a frame not yet complete, frames of
 * the last read not yet handed out), the latter counted as discarded.
 * Bytes heard after the call are scanned from the first, with nothing
 * before them: a frame cut short on the line does not swallow the next
 * one. Frames handed out already are not taken back; the bus flag and a
 * transaction's waits stay as they are. Waits for a scan in progress, as
 * vexo_port_set_cmd_table does.
 *
 * From a frame handler of the port itself (its reader thread, in a scan):
 * the device's input goes at once, and the scan ends after the calling
 * handler's frame: no frame after it in the buffer reaches a handler.
 * From a frame handler of another port: refused, -1 ("vexo_port_flush
 * refused in another port's frame handler"), as the two ports' handlers
 * could wait for each other. A reply callback (no scan in progress) may
 * flush any port.
 *
 * 0; -1 for a NULL, closed or stale handle or a port not open
 * ("vexo_port_flush: serial port not open"), or a port whose device went
 * away ("vexo_port_flush: <path> hung up").
 */
VEXO_API int32_t vexo_port_flush(vexo_port *port);

/*
 * Installs a command table on port. The rows are used by reference and
 * sorted in place by ascending length, so the array must be writable and
 * stay valid until the next installation or the port's close (the default
 * port keeps its table across its closes). count <= 0 (or entries NULL)
 * installs an empty table (every received byte is
 * discarded). Rows of length 0 or above 2048 are kept in the table but
 * never match; a row without handler matches and its frame is skipped.
 * Waits for a scan in progress. Through an opener's handle the table is
 * then that opener's: it leaves the port with the opener's close (see
 * vexo_port_close).
 * Refused from a frame handler (on any reader thread: "serial_set_cmd_table
 * refused on the read thread"), which changes neither the table nor whose
 * it is. NULL, closed or stale handle: nothing (the first two logged
 * "vexo_port_set_cmd_table: serial port not open").
 */
VEXO_API void vexo_port_set_cmd_table(vexo_port *port, cmd_entry *entries, int32_t count);

/* The port's bus flag: 0 free, 1 busy (or whatever other value
 * set_bus_status stored: senders take anything but 0 for busy). 1 for a
 * NULL, closed or stale handle, without a log line. vexo_port_default()
 * reads the default port's flag also while it is closed: 1 unless
 * set_bus_status stored another value meanwhile. Any thread, a frame
 * handler included. */
VEXO_API int32_t vexo_port_bus_status(vexo_port *port);

/* Called from a frame handler (or a reply callback): a handle of the port
 * whose reader thread runs it, the port its frame came from; NULL on any
 * other thread. It is the port's own handle, not an opener's (on the
 * default port: vexo_port_default()): good until that port closes, equal
 * under vexo_port_same to every opener's handle of the port, usable for
 * every vexo_port_ call that a handler may make (vexo_port_bus_status,
 * vexo_port_write, vexo_port_stats, vexo_port_context ...); it cannot be
 * closed. From a handler or callback that its port's close gave up
 * waiting for, it names nothing (NULL, or a handle that fails every call).
 * The functions without a port argument that act on the handler's own
 * port act on this one. */
VEXO_API vexo_port *vexo_current_port(void);

/* The default port's handle, for the vexo_port_ functions: always good,
 * for whatever open of the default port is in force (while it is closed,
 * calls get a closed port's results); it cannot be closed. Any thread. */
VEXO_API vexo_port *vexo_port_default(void);

/* 1 when a and b are good handles of the same port, for the open of it
 * in force (vexo_port_default() always is), 0 otherwise (NULL, closed or
 * stale handles, or handles of two ports). Any thread. */
VEXO_API int32_t vexo_port_same(vexo_port *a, vexo_port *b);

/* A pointer of the caller's, kept with the port until it closes, read back
 * through any good handle of the port: a frame handler reads it with
 * vexo_port_context(vexo_current_port()). NULL, closed or stale handle:
 * nothing is set, and NULL is read (no log line). Any thread, a frame
 * handler included. */
VEXO_API void vexo_port_set_context(vexo_port *port, void *context);
VEXO_API void *vexo_port_context(vexo_port *port);

/* Where a reply in callback mode goes on a port that no Java module sent
 * it from (vexo_port_transact and uart_write_and_recv without dst): fn,
 * called on the port's reader thread with no lock of the library held
 * (see Threads and locks), with port the port's own handle and the context
 * given here, while the sender waits (see vexo_port_transact): frame is a
 * copy of the reply, valid during the call only, and len its length. It
 * is called for replies that came in time only: a timeout or a failed
 * transmission calls nothing. A Java module's replies still go to its
 * onCmdRecvCallback. fn NULL: such replies end the wait only (on the
 * default port they go to the Java object that opened it). Kept until the
 * close of the opener whose handle set it (or the port's close; a handle
 * that is no opener's keeps it until the port closes). 0, or -1 for a
 * NULL, closed or stale handle (the first two logged
 * "vexo_port_set_reply_callback: serial port not open"). Any thread, a
 * frame handler or a reply callback included. */
typedef void (*vexo_reply_callback)(vexo_port *port, const uint8_t *frame, int32_t len,
                                    void *context);
VEXO_API int32_t vexo_port_set_reply_callback(vexo_port *port, vexo_reply_callback fn,
                                              void *context);

/* What a frame of the default command table is, by its head (frame[0])
 * and its tail (frame[13]): tail 0xEF: head 0x55 a command, 0xAA a reply;
 * tail 0xDF: head 0xAA a command, 0xAB a reply. VEXO_FRAME_OTHER for any
 * other frame, frame NULL or len below 14. Any thread; takes no lock. */
#define VEXO_FRAME_OTHER 0
#define VEXO_FRAME_COMMAND 1
#define VEXO_FRAME_REPLY 2
VEXO_API int32_t vexo_frame_kind(const uint8_t *frame, int32_t len);

/* The scanner's rule at one position, for tools that cut bytes into frames
 * themselves (a raw monitor): the index of the first of count rows whose
 * head bytes[0] is and whose tail ends its length (a row of length 0 or
 * longer than a port's buffer never matches), VEXO_MATCH_INCOMPLETE when
 * that row needs more than len bytes, VEXO_MATCH_NONE when no row starts
 * here (the byte is discarded). Rows are tried in the order given; a
 * port's rows are in the order serial_set_cmd_table sorted them. Pure: no
 * locks, no I/O; len >= 1. */
#define VEXO_MATCH_INCOMPLETE (-1)
#define VEXO_MATCH_NONE (-2)
VEXO_API int32_t vexo_match_frame(const cmd_entry *rows, int32_t count, const uint8_t *bytes,
                                  int32_t len);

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

/* vexo_port_stats, serial_get_stats */
#define VEXO_STATS_OK 0
#define VEXO_STATS_INVALID (-1) /* NULL out or port, or size below 8 */

typedef struct vexo_stats {
    uint32_t size; /* set by the caller; the bytes filled on return */
    /* 1: the uart_* fields hold the driver's error counters since the
     * open (TIOCGICOUNT), where the driver answers it: the UARTs' drivers
     * (PL011, 8250) and some USB serial drivers (ftdi_sio); 0 where it
     * does not (a pty, USB serial drivers without counters) and they read
     * 0. */
    uint32_t uart_counters;
    uint64_t bytes_in;  /* bytes read from the port */
    uint64_t bytes_out; /* bytes written to the port */
    uint64_t frames;    /* frames matched by the command table */
    /* Frames matched by row i of the installed table (in its sorted
     * order, as serial_get_cmd_table reads it); rows beyond VEXO_STATS_ROWS
     * count in frames only. */
    uint64_t frames_by_row[VEXO_STATS_ROWS];
    uint64_t discarded; /* bytes no row matched (and, at close, those of
                         * a frame that never completed; and those
                         * vexo_port_flush dropped from the reader's
                         * buffer) */
    /* Frames the bus layer's handlers took for commands and for replies
     * (every frame handed to vexo_handle_command and vexo_handle_reply, the
     * default table's kinds, and on_frame_callback's heads 0x5A, 0xA5 and
     * 0xBB). */
    uint64_t commands;
    uint64_t reply_frames;
    /* Transactions (vexo_port_transact, uart_write_and_recv) that began:
     * past the refusals (reader thread, no transaction objects, port not
     * open or a NULL, closed or stale handle). Each ends as exactly one of
     * replies, timeouts, busy_giveups or failures, so transactions =
     * replies + timeouts + busy_giveups + failures once none is under
     * way. */
    uint64_t transactions;
    uint64_t replies;        /* ... that received their reply */
    uint64_t timeouts;       /* ... whose reply did not come in time */
    uint64_t echo_attempts;  /* transmissions of echo-verified writes */
    uint64_t echo_retries;   /* of those, the second attempt on */
    uint64_t echo_timeouts;  /* attempts that heard nothing */
    uint64_t collisions;     /* attempts that heard another frame, or only garbled bytes */
    uint64_t write_failures; /* transmissions not written whole and drained */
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
    /* Transactions that ended otherwise: nothing could be sent (the write
     * failed, no echo came), or a close or the device going away cut them
     * short. */
    uint64_t failures;
} vexo_stats;

/* Port's counters into out: VEXO_STATS_OK, or VEXO_STATS_INVALID for out
 * NULL, a size below 8, or a NULL, closed or stale handle (logged
 * "vexo_port_stats: serial port not open"), except that a closed opener's
 * handle still reads what its port counted, until that port opens again
 * (while it is one of the last 64 handles closed). Any thread, a frame
 * handler included. */
VEXO_API int32_t vexo_port_stats(vexo_port *port, vexo_stats *out);

/* Sets port's counters to zero; the UART's count from now on. NULL,
 * closed or stale handle: nothing (the first two logged
 * "vexo_port_reset_stats: serial port not open"). Any thread, a frame
 * handler included. */
VEXO_API void vexo_port_reset_stats(vexo_port *port);

/* ------------------------------------------------------------------------
 * Captures
 *
 * A port's traffic recorded into a pcap file, the format every packet tool
 * reads (Wireshark and tshark with the library's dissector, tcpdump,
 * vexo-serial replay; docs/capture.md describes it): link type DLT_USER0
 * (147), time stamps in nanoseconds of the real-time clock (magic
 * 0xa1b23c4d), one record per event, in the writer's byte order. Each
 * record's bytes begin with the library's own header of
 * VEXO_CAPTURE_HEADER_SIZE bytes, its 16-bit fields big-endian:
 *
 *   0     version (VEXO_CAPTURE_VERSION)
 *   1     header length (VEXO_CAPTURE_HEADER_SIZE; the bytes follow it)
 *   2..3  the port's index: 0 the default port, the others from 1 in the
 *         order the library first made them (vexo-serial monitor: the
 *         DEVICE's place on its command line)
 *   4     kind (VEXO_CAPTURE_COMMAND ...)
 *   5     flags (VEXO_CAPTURE_WAITING, VEXO_CAPTURE_FAILED)
 *   6..7  the table row of a frame (in the installed table's sorted
 *         order), VEXO_CAPTURE_NO_ROW for the other kinds
 *
 * and then the event's bytes: the frame, the bytes discarded, the bytes
 * sent, the bus flag's new value (one byte), the hang-up's reason (text),
 * or for VEXO_CAPTURE_DROPPED the number of records dropped (32 bits,
 * big-endian). Frames are commands and replies by the default table's
 * rules (vexo_frame_kind; on a row whose handler is on_frame_callback by
 * its heads: 0x5A and 0xA5 commands, 0xBB replies), every other one
 * VEXO_CAPTURE_FRAME.
 * ---------------------------------------------------------------------- */

#define VEXO_CAPTURE_LINKTYPE 147 /* DLT_USER0 */
#define VEXO_CAPTURE_VERSION 1
#define VEXO_CAPTURE_HEADER_SIZE 8
/* Kinds */
#define VEXO_CAPTURE_COMMAND 1   /* a command frame heard */
#define VEXO_CAPTURE_REPLY 2     /* a reply frame heard */
#define VEXO_CAPTURE_FRAME 3     /* any other frame of the table */
#define VEXO_CAPTURE_DISCARDED 4 /* bytes no row matched */
#define VEXO_CAPTURE_SENT 5      /* our own transmission, as it begins */
#define VEXO_CAPTURE_BUS 6       /* the bus flag changed */
#define VEXO_CAPTURE_HANGUP 7    /* the device went away */
#define VEXO_CAPTURE_DROPPED 8   /* records the capture had to drop */
/* Flags */
#define VEXO_CAPTURE_WAITING                    \
    0x01 /* heard while the reader scanned what \
          * was waiting in the device at the open */
#define VEXO_CAPTURE_FAILED                       \
    0x02 /* SENT: the transmission stopped short; \
          * the bytes are those that were written */
#define VEXO_CAPTURE_NO_ROW 0xFFFF

/*
 * Starts recording what port hears and sends into a new pcap file at path
 * (created, or emptied, with mode 0644 less the umask): each frame, each
 * run of discarded bytes, each transmission (a record as it begins, and
 * one more with VEXO_CAPTURE_FAILED when it stops short), each change of
 * the bus flag and a hang-up. The records are copied into a buffer of the
 * capture's own (512 KiB) by whichever thread sees the event, and written
 * to the file by a thread of the capture's own, every 50 ms: nothing of
 * the port waits for the file. When the file takes the records more slowly
 * than they come and the buffer is full, records are dropped, and a
 * VEXO_CAPTURE_DROPPED record tells how many once there is room again. A
 * write to the file that fails ends the recording (logged once; the
 * records from then on are dropped).
 *
 * 0 when the capture runs (logged "capture of <device> started: <path>");
 * -1, logged, for a NULL, closed or stale handle, path NULL, a port that is
 * not open or has hung up ("vexo_port_capture_start: <path> hung up"), a
 * port with a capture running already, or a file that cannot be opened
 * (with the system's reason). A capture runs
 * until vexo_port_capture_stop or the port's close. Refused on a reader
 * thread (-1). The first bytes of a port's open are scanned while this
 * may still be on its way: records with VEXO_CAPTURE_WAITING are those
 * heard before the reader was ready.
 */
VEXO_API int32_t vexo_port_capture_start(vexo_port *port, const char *path);

/*
 * Ends the port's capture: the records in its buffer are written out (for
 * a file that takes nothing, such as a pipe nobody reads, it gives up
 * after about a second), the file is closed, and one line sums it up ("capture of
 * <device> ended: <path>: N records, M dropped"). 0 when it ended a
 * capture; -1 when none was running (also for a NULL, closed or stale
 * handle; a port's close ends its capture as this does, once its reader
 * has stopped). Refused on a reader thread (-1).
 */
VEXO_API int32_t vexo_port_capture_stop(vexo_port *port);

/* ------------------------------------------------------------------------
 * Functions without a port argument
 *
 * Each acts as the vexo_port_ function given, on the default port
 * (vexo_port_default()), or has no vexo_port_ form, as said.
 *
 * On the calling frame handler's own port when called from a handler (or
 * a reply callback, on the reader thread), else on the default port:
 *   get_bus_status()
 *       acts as vexo_port_bus_status(vexo_port_default()); from a handler
 *       as vexo_port_bus_status(vexo_current_port()).
 *   set_bus_status(status)
 *       no vexo_port_ form: stores the bus flag that vexo_port_bus_status
 *       reads.
 *   serial_write(data, len)
 *       acts as vexo_port_write(vexo_port_default(), data, len); from a
 *       handler as vexo_port_write(vexo_current_port(), data, len).
 *   serial_get_cmd_table(entries, count)
 *       no vexo_port_ form: reads back the table that
 *       vexo_port_set_cmd_table installed.
 *
 * Always on the default port, whatever thread calls:
 *   serial_open(path, pin_path, level, baud)
 *       no exact vexo_port_ form: the default port is opened only by
 *       serial_open and the first Java module; vexo_port_open never opens
 *       it (it joins it when it has the device open).
 *   serial_close()
 *       no exact vexo_port_ form: the default port is closed only by
 *       serial_close and the Java modules' close (see Ports);
 *       vexo_port_close(vexo_port_default()) is refused.
 *   serial_set_cmd_table(entries, count)
 *       acts as vexo_port_set_cmd_table(vexo_port_default(), entries,
 *       count).
 *   serial_get_stats(out)
 *       acts as vexo_port_stats(vexo_port_default(), out).
 *   serial_reset_stats()
 *       acts as vexo_port_reset_stats(vexo_port_default()).
 *   uart_trx_create(), uart_trx_destroy()
 *       no vexo_port_ form: make and end the default port's transaction
 *       objects (a port of vexo_port_open has its own from its open).
 *   uart_write_and_recv(data, n, dst, size, sync, timeout)
 *       acts as vexo_port_transact(vexo_port_default(), data, n, dst,
 *       size, sync, timeout).
 *
 * Only inside a transaction, on the port of the transaction the calling
 * thread runs (called anywhere else, -1 and nothing sent):
 *   uart_write_no_syn(data, len), uart_write_syn(data, len)
 *       no vexo_port_ form: the plain (sync 0) and the echo-verified
 *       (sync nonzero) write step of vexo_port_transact.
 * ---------------------------------------------------------------------- */

/*
 * Opens the default port as vexo_port_open opens a port (tty, direction
 * pin, reader thread; the same files, flags and logs), but installs no
 * command table (the default port scans with the one installed last; the
 * Java open installs the default table) and makes no transaction objects
 * (uart_trx_create). Returns 1 when the port is open (also when it
 * already was, in which case nothing changes), 0 on failure (the reason
 * logged), also when another port has the device open ("Cannot open port",
 * "<path> is open in another port"). Refused on a reader thread (0).
 */
VEXO_API int32_t serial_open(const char *path, const char *pin_path, int32_t level, int32_t baud);

/* Closes the default port as the last opener's vexo_port_close closes a
 * port, whoever else uses it: the handles of native openers that joined
 * it go stale. Harmless without an open (it then logs
 * "serial thread: pthread_join failed", as there is no thread to join,
 * followed by "serial close: the port was not open: nothing to do").
 * Returns 0; -1 when refused on the reader thread. */
VEXO_API int32_t serial_close(void);

/* vexo_port_set_cmd_table on the default port, also before its first
 * open. Never call from a frame handler. */
VEXO_API void serial_set_cmd_table(cmd_entry *entries, int32_t count);

/* Writes the installed row pointer and count (NULL and 0 before any
 * installation); an out-parameter that is NULL is not written. From a frame
 * handler: its own port's table. Takes no lock. */
VEXO_API void serial_get_cmd_table(cmd_entry **entries, int32_t *count);

/* 1 while the bus is busy, 0 free. Before an open and after a close it
 * reads 1 unless set_bus_status stored another value meanwhile; senders
 * wait for a running reader either way. From a frame handler: its own
 * port's flag. */
VEXO_API int32_t get_bus_status(void);

/* Stores the low 8 bits of status as the bus flag (read back as a signed
 * byte); storing 0 frees the bus for the senders waiting for it. From a
 * frame handler: its own port's flag. */
VEXO_API void set_bus_status(int32_t status);

/* vexo_port_write on the default port (-1 also while it is not open);
 * from a frame handler on the handler's own port. Direct callers must not
 * write while a transaction is in progress. */
VEXO_API int32_t serial_write(const uint8_t *data, int32_t len);

/* vexo_port_stats on the default port: its counters into out (also while
 * it is closed). */
VEXO_API int32_t serial_get_stats(vexo_stats *out);

/* Sets the default port's counters to zero; the UART's count from now
 * on. */
VEXO_API void serial_reset_stats(void);

/* Makes the default port's transaction objects. A native caller brackets
 * its use of the port with uart_trx_create before serial_open and
 * uart_trx_destroy after serial_close (the Java open and close do the
 * same); without them, transactions on the default port return -1. Does
 * nothing when they exist already. 0 on success, -1 when refused on the
 * reader thread (logged). */
VEXO_API int32_t uart_trx_create(void);

/* Destroys them, after waiting for a sender still inside a transaction
 * (serial_close releases it at once). Call after serial_close. Harmless
 * when they do not exist. Refused on the reader thread. */
VEXO_API void uart_trx_destroy(void);

/* A step of vexo_port_transact and uart_write_and_recv (sync 0), not a
 * call of its own: transmits once; 0 when all len bytes were written (the
 * bus then counts as busy until the reply or a second of silence), -1
 * otherwise. Called outside a transaction it returns -1 with a log line
 * ("uart_write_no_syn called outside a transaction") and sends nothing. */
VEXO_API int32_t uart_write_no_syn(const uint8_t *data, int32_t len);

/*
 * A step of vexo_port_transact and uart_write_and_recv (sync nonzero), not
 * a call of its own: the echo-verified write as vexo_port_transact gives
 * it, with its waits between attempts. 0 own echo heard, -1 not written
 * whole (no further attempt), -2 no frame heard (nothing, or only garbled
 * bytes; also when the port closes meanwhile), -3 another frame heard (on
 * the last attempt). Called outside a transaction it returns -1
 * with a log line ("uart_write_syn called outside a transaction").
 */
VEXO_API int32_t uart_write_syn(const uint8_t *data, int32_t len);

/* vexo_port_transact on the default port, with its results: a reply
 * without dst goes to the default port's reply callback, or without one
 * to the onCmdRecvCallback of the Java object that opened the port. -1 at once when called on the
 * reader thread, when the default port is not open (or it closes while waiting for the bus), or
 * without transaction objects. Calls from several threads run one at a time. */
VEXO_API int32_t uart_write_and_recv(const uint8_t *data, int32_t n, uint8_t *dst, int32_t size,
                                     int32_t sync, int32_t timeout);

/* ------------------------------------------------------------------------
 * Bus layer: frame handlers and the default table
 * ---------------------------------------------------------------------- */

/* Handler of every row of the default table: classifies 14-byte frames by
 * tail and head (as vexo_frame_kind: tail 0xEF: 0x55 command, 0xAA reply;
 * tail 0xDF: 0xAA command, 0xAB reply), then takes a command as
 * vexo_handle_command and a reply as vexo_handle_reply take theirs (below):
 * logs it and drives the transaction and the bus flag of the port whose
 * reader calls it (called off a reader thread: of the default port).
 * Frames of no kind, and frames shorter than 14 bytes, are left alone. */
VEXO_API int32_t vexo_cmd_callback(uint8_t *frame, int32_t len);

/*
 * Handlers for the rows of tables of your own, whatever the rows' heads,
 * tails and lengths: every frame handed to vexo_handle_command is a
 * command, every frame handed to vexo_handle_reply a reply, taken as
 * vexo_cmd_callback takes the default table's commands and replies (the
 * same lines, "BUS_CMD: " and "BUS_RECV: " with the frame's hex, and the
 * same counters). A command marks the bus busy, except while an
 * echo-verified write awaits its echo: then it is that echo (compared with
 * what was sent; the bus flag stays). A reply frees the bus and, while a
 * transaction waits for its reply, ends the wait: its first size bytes go
 * to the sender's dst (zero-filled beyond a shorter frame), or without dst
 * to the reply callback (vexo_port_set_reply_callback) or Java's
 * onCmdRecvCallback, as vexo_port_transact says. On the port whose reader
 * calls them (off a reader thread: the default port). Called off a reader
 * thread, vexo_handle_reply calls the port's reply callback at once, on
 * the calling thread, with the port's state lock held; so does the reader
 * when it has no memory for the reply's copy (logged "reply copy alloc
 * failed: delivered under the locks").
 *
 * Install them as a row's handler, or call one from a handler of your own
 * with the frame and length it was given, after its own work:
 *
 *     static int32_t on_reply(uint8_t *frame, int32_t len) {
 *         note_reply(frame, len);
 *         return vexo_handle_reply(frame, len);
 *     }
 *     cmd_entry rows[] = {{0x3A, 0x0D, 8, vexo_handle_command},
 *                         {0x3C, 0x0D, 10, on_reply}};
 *
 * frame NULL, len below 1 or above 2048 (no frame is longer): nothing.
 * Return 0.
 */
VEXO_API int32_t vexo_handle_command(uint8_t *frame, int32_t len);
VEXO_API int32_t vexo_handle_reply(uint8_t *frame, int32_t len);

/* A second handler for tables of your own: heads 0x5A and 0xA5 serve as
 * echoes, head 0xBB as a reply into a waiting sender's buffer, on the
 * port whose reader calls it (as vexo_cmd_callback). Logs nothing and
 * never touches the bus flag. */
VEXO_API int32_t on_frame_callback(uint8_t *frame, int32_t len);

/* The default table's rows (library storage; install it with
 * serial_set_cmd_table(rows, count); every port of vexo_port_open has a
 * copy of its own). Writes the row count to count. */
VEXO_API cmd_entry *get_default_cmd_table(int32_t *count);

/* ------------------------------------------------------------------------
 * Utilities
 * ---------------------------------------------------------------------- */

/* Fills deadline with the monotonic time ms milliseconds from now (a time
 * already past for ms < 0). */
/* Declared here too: strict C99 and C11 (no _POSIX_C_SOURCE) leave
 * struct timespec out of <time.h>, and a struct first named in a
 * parameter list would be a type of that prototype alone. */
struct timespec;
VEXO_API void get_wait_time(struct timespec *deadline, int32_t ms);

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
