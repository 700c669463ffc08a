// A port's counters: the UART driver's error counts, the snapshot handed
// to callers, reset, and the line a close logs.
#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

// Reports a port's activity from one set of relaxed atomic counters. A restart zeroes them and
// records the driver's error counts as a base; a later sample stores each driver count's distance
// from that base, and a snapshot copies everything into a vexo_stats for a caller or for the close
// line. A sample therefore has to come before the snapshot that should show it. The functions
// ending in _locked take no lock themselves: port_get_stats and port_reset_stats hold io_lock
// around them, which keeps the base and the counts derived from it in step. The enum's values
// index both the base and the derived counts.
enum { UART_FRAME, UART_OVERRUN, UART_PARITY, UART_BREAK, UART_BUF_OVERRUN, UART_COUNTS };

// The driver's error counts since it was loaded; false where it keeps none
// (a pty, many USB adapters: ENOTTY or EINVAL).
bool read_uart_counts(int fd, uint64_t counts[UART_COUNTS]) {
#if defined(__linux__) && defined(TIOCGICOUNT)
    struct serial_icounter_struct ic;
    memset(&ic, 0, sizeof ic);
    // On failure counts is left untouched, so callers must preset it or not read it.
    if (fd < 0 || ioctl(fd, TIOCGICOUNT, &ic) != 0) {
        return false;
    }
    // The driver's fields are signed: going through uint32_t keeps a count past INT32_MAX from
    // being sign-extended, so -1 becomes 4294967295 and not a 64-bit giant.
    counts[UART_FRAME] = static_cast<uint32_t>(ic.frame);
    counts[UART_OVERRUN] = static_cast<uint32_t>(ic.overrun);
    counts[UART_PARITY] = static_cast<uint32_t>(ic.parity);
    counts[UART_BREAK] = static_cast<uint32_t>(ic.brk);
    counts[UART_BUF_OVERRUN] = static_cast<uint32_t>(ic.buf_overrun);
    return true;
#else
    (void)fd;
    (void)counts;
    return false;
#endif
}

uint64_t load(const std::atomic<uint64_t> &counter) {
    return counter.load(std::memory_order_relaxed);
}

void zero(std::atomic<uint64_t> &counter) {
    counter.store(0, std::memory_order_relaxed);
}

// Rounds down: 1999999 ns gives 1. Waits are summed in nanoseconds and divided only here, so three
// waits of 400000 ns still show as 1 ms.
uint64_t ns_to_ms(uint64_t ns) {
    return ns / 1000000;
}

// Each counter is read whole, but the set is not one instant: events counted meanwhile may show in
// one field and not yet in a related one.
void snapshot(serial_port *port, vexo_stats *s) {
    const port_counters &c = port->counters;
    memset(s, 0, sizeof *s);
    s->size = sizeof *s;
    s->uart_counters = c.uart_available.load(std::memory_order_relaxed);
    s->bytes_in = load(c.bytes_in);
    s->bytes_out = load(c.bytes_out);
    s->frames = load(c.frames);
    for (int i = 0; i < VEXO_STATS_ROWS; i++) {
        s->frames_by_row[i] = load(c.frames_by_row[i]);
    }
    s->discarded = load(c.discarded);
    s->commands = load(c.commands);
    s->reply_frames = load(c.reply_frames);
    s->transactions = load(c.transactions);
    s->replies = load(c.replies);
    s->timeouts = load(c.timeouts);
    s->failures = load(c.failures);
    s->echo_attempts = load(c.echo_attempts);
    s->echo_retries = load(c.echo_retries);
    s->echo_timeouts = load(c.echo_timeouts);
    s->collisions = load(c.collisions);
    s->write_failures = load(c.write_failures);
    s->busy_waits = load(c.busy_waits);
    s->busy_wait_ms = ns_to_ms(load(c.busy_wait_ns));
    s->busy_wait_max_ms = ns_to_ms(load(c.busy_wait_max_ns));
    s->busy_giveups = load(c.busy_giveups);
    s->hangups = load(c.hangups);
    s->uart_frame_errors = load(c.uart[UART_FRAME]);
    s->uart_overruns = load(c.uart[UART_OVERRUN]);
    s->uart_parity_errors = load(c.uart[UART_PARITY]);
    s->uart_breaks = load(c.uart[UART_BREAK]);
    s->uart_buffer_overruns = load(c.uart[UART_BUF_OVERRUN]);
}

// " (by row 3 0 5 0)" for the rows of the installed table that are
// counted one by one; "" without a table.
void format_rows(int32_t rows, const vexo_stats *s, char *out, size_t size) {
    // Leaves a valid empty string when rows is zero or negative; size must be at least 1.
    out[0] = '\0';
    rows = rows < VEXO_STATS_ROWS ? rows : VEXO_STATS_ROWS;
    size_t used = 0;
    for (int32_t i = 0; i < rows && used < size; i++) {
        int n = snprintf(out + used, size - used, "%s%" PRIu64, i == 0 ? " (by row " : " ",
                         s->frames_by_row[i]);
        // snprintf returns the length it wanted, so after a cut used may reach or pass size. The
        // checks on used < size then stop the writing before size - used can wrap.
        used += n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (rows > 0 && used < size) {
        (void)snprintf(out + used, size - used, ")");
    }
}

}  // namespace

void stats_restart_locked(serial_port *port) {
    port_counters &c = port->counters;
    zero(c.bytes_in);
    zero(c.bytes_out);
    zero(c.frames);
    for (std::atomic<uint64_t> &row : c.frames_by_row) {
        zero(row);
    }
    zero(c.discarded);
    zero(c.commands);
    zero(c.reply_frames);
    zero(c.transactions);
    zero(c.replies);
    zero(c.timeouts);
    zero(c.echo_attempts);
    zero(c.echo_retries);
    zero(c.echo_timeouts);
    zero(c.collisions);
    zero(c.write_failures);
    zero(c.busy_waits);
    zero(c.busy_wait_ns);
    zero(c.busy_wait_max_ns);
    zero(c.busy_giveups);
    zero(c.hangups);
    zero(c.failures);
    for (std::atomic<uint64_t> &u : c.uart) {
        zero(u);
    }
    // Stays all zero when the driver gives no counts.
    uint64_t base[UART_COUNTS] = {};
    bool available = port->serial_fd >= 0 && read_uart_counts(port->serial_fd, base);
    memcpy(c.uart_base, base, sizeof c.uart_base);
    // Decided once per restart: while this is 0, sampling does not ask the driver again.
    c.uart_available.store(available ? 1 : 0, std::memory_order_relaxed);
}

// Stores totals since the restart instead of adding to them, so sampling twice counts nothing
// twice. If the driver refuses, the last stored counts stand.
void stats_sample_uart_locked(serial_port *port) {
    port_counters &c = port->counters;
    uint64_t now[UART_COUNTS];
    if (c.uart_available.load(std::memory_order_relaxed) == 0 ||
        !read_uart_counts(port->serial_fd, now)) {
        return;
    }
    // With a base of 4294967290 and a count now of 5, the difference cut to 32 bits is 11.
    for (int i = 0; i < UART_COUNTS; i++) {
        // The driver's counts are 32 bits wide and may wrap.
        uint64_t delta = static_cast<uint32_t>(now[i] - c.uart_base[i]);
        c.uart[i].store(delta, std::memory_order_relaxed);
    }
}

void stats_busy_wait(serial_port *port, uint64_t ns, bool gave_up) {
    port_counters &c = port->counters;
    count_event(c.busy_waits);
    count_event(c.busy_wait_ns, ns);
    uint64_t longest = c.busy_wait_max_ns.load(std::memory_order_relaxed);
    // A failed exchange reloads longest, so the loop ends once ns is stored or another thread has
    // stored a wait at least as long.
    while (ns > longest &&
           !c.busy_wait_max_ns.compare_exchange_weak(longest, ns, std::memory_order_relaxed)) {
    }
    if (gave_up) {
        count_event(c.busy_giveups);
    }
}

int32_t port_get_stats(serial_port *port, vexo_stats *out) {
    // size and uart_counters at least: the one field every version has,
    // and a whole first word.
    if (out == nullptr || out->size < 2 * sizeof(uint32_t)) {
        return VEXO_STATS_INVALID;
    }
    // Read now, because the copy below overwrites it.
    size_t wanted = out->size;
    // The descriptor does not change under the sample; a writer holds
    // the lock for one transmission at most.
    pthread_mutex_lock(&port->io_lock);
    if (port->serial_fd >= 0) {
        stats_sample_uart_locked(port);
    }
    pthread_mutex_unlock(&port->io_lock);
    vexo_stats all;
    snapshot(port, &all);
    // A caller with a shorter struct gets just the leading fields, and one with a longer struct
    // keeps its tail untouched. A size of 16 gets 16 bytes back, with size reading 16.
    size_t filled = wanted < sizeof all ? wanted : sizeof all;
    all.size = static_cast<uint32_t>(filled);
    memcpy(out, &all, filled);
    return VEXO_STATS_OK;
}

void port_reset_stats(serial_port *port) {
    pthread_mutex_lock(&port->io_lock);
    stats_restart_locked(port);
    pthread_mutex_unlock(&port->io_lock);
}

void stats_log_close_locked(serial_port *port, int32_t table_rows) {
    // Bytes of a frame that never completed are lost with the port.
    if (port->rx_pending > 0) {
        count_event(port->counters.discarded, static_cast<uint64_t>(port->rx_pending));
        // Cleared so that these bytes cannot be counted as discarded a second time.
        port->rx_pending = 0;
    }
    // A device that went away was let go of then, with its last counts.
    if (port->serial_fd >= 0) {
        stats_sample_uart_locked(port);
    }
    vexo_stats s;
    snapshot(port, &s);
    // A row takes at most 20 digits and a space. The first row's longer lead-in adds 8, the
    // bracket and terminator 2, so 16 spare bytes are enough.
    char rows[VEXO_STATS_ROWS * 21 + 16];
    format_rows(table_rows, &s, rows, sizeof rows);
    char uart[160];
    // Tells a driver without counts apart from one that counted no errors.
    if (s.uart_counters != 0) {
        (void)snprintf(uart, sizeof uart,
                       "frame %" PRIu64 ", overrun %" PRIu64 ", parity %" PRIu64 ", break %" PRIu64
                       ", buffer overrun %" PRIu64,
                       s.uart_frame_errors, s.uart_overruns, s.uart_parity_errors, s.uart_breaks,
                       s.uart_buffer_overruns);
    } else {
        (void)snprintf(uart, sizeof uart, "n/a");
    }
    VLOG(ANDROID_LOG_INFO, SERIAL_TAG,
         "port closed: %s: in %" PRIu64 " bytes, out %" PRIu64 " bytes, frames %" PRIu64
         "%s, discarded %" PRIu64 ", commands %" PRIu64 ", reply frames %" PRIu64
         ", transactions %" PRIu64 ", replies %" PRIu64 ", timeouts %" PRIu64 ", failed %" PRIu64
         ", echo attempts %" PRIu64 " (retries %" PRIu64 ", no echo %" PRIu64
         ", collisions %" PRIu64 "), write failures %" PRIu64 ", busy waits %" PRIu64 " (%" PRIu64
         " ms, longest %" PRIu64 " ms, gave up %" PRIu64 "), hang-ups %" PRIu64 ", uart errors: %s",
         port->open_path, s.bytes_in, s.bytes_out, s.frames, rows, s.discarded, s.commands,
         s.reply_frames, s.transactions, s.replies, s.timeouts, s.failures, s.echo_attempts,
         s.echo_retries, s.echo_timeouts, s.collisions, s.write_failures, s.busy_waits,
         s.busy_wait_ms, s.busy_wait_max_ms, s.busy_giveups, s.hangups, uart);
}
