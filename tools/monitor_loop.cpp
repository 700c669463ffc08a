// vexo-serial monitor: the watched ports' life after the start: waiting
// for a stop, a device that goes away (and, with --reopen, comes back),
// the counters every period, and the close.
#include <stdio.h>
#include <sys/stat.h>
#include <vexo_serial.h>

#include <limits>
#include <memory>
#include <string>

#include "capture_file.h"
#include "cli_wait.h"
#include "monitor_ports.h"
#include "raw_tty.h"

namespace vcli {

bool reopen_ports = false;
vexo_port_options reopen_options;

namespace {

// How often the monitor looks for a device that went away.
const double HANG_UP_CHECK_S = 0.1;
// --reopen: how often the path of a device that went away is looked for.
const double REOPEN_RETRY_S = 0.2;
// The longest pause between tries of a device whose path is back but that
// cannot be opened (each try logs the library's reason).
const double REOPEN_RETRY_MAX_S = 5.0;

// --reopen: opens w's device again; false while it cannot. What waits in
// it now is no longer from before the start.
bool open_watched(Watched *w) {
    w->waiting = 0;
    w->frame_bytes = 0;
    w->past_waiting = true;
    vexo_port *port = open_port(w);
    if (port == nullptr) {
        return false;
    }
    w->port.store(port, std::memory_order_release);
    return true;
}

// --reopen: closes the ports whose device went away, and opens again those
// whose device is back. Their paths are looked for every REOPEN_RETRY_S,
// and only a path that is there is opened: a device that is away costs no
// failed open, so nothing is logged while it is away, however long. A path
// that is there but cannot be opened (its node not yet given to us, say)
// is tried again at doubling intervals up to REOPEN_RETRY_MAX_S, the
// library's lines saying why each time; the monitor says so once.
void reopen_gone_ports(double now, double *next_try) {
    for (const std::unique_ptr<Watched> &w : watched) {
        vexo_port *port = w->port.load();
        vexo_stats s;
        s.size = sizeof s;
        if (port != nullptr && vexo_port_stats(port, &s) == VEXO_STATS_OK && s.hangups > 0) {
            if (capture_out != nullptr) {
                record_gone(w.get());
            }
            w->port.store(nullptr, std::memory_order_release);
            vexo_port_close(port);
            w->next_open = 0;
            w->retry_s = REOPEN_RETRY_S;
            w->said_unopenable = false;
            fprintf(stderr, "vexo-serial monitor: %s went away; reopening once it is back\n",
                    w->label.c_str());
        }
    }
    if (now < *next_try) {
        return;
    }
    *next_try = now + REOPEN_RETRY_S;
    for (const std::unique_ptr<Watched> &w : watched) {
        if (w->port.load() != nullptr) {
            continue;
        }
        struct stat st;
        if (stat(w->label.c_str(), &st) != 0) {
            w->next_open = 0;  // away: tried at once when its path is back
            w->retry_s = REOPEN_RETRY_S;
            continue;
        }
        if (now < w->next_open) {
            continue;
        }
        if (open_watched(w.get())) {
            w->said_unopenable = false;
            fprintf(stderr, "vexo-serial monitor: reopened %s\n", w->label.c_str());
            continue;
        }
        if (!w->said_unopenable) {
            w->said_unopenable = true;
            fprintf(stderr,
                    "vexo-serial monitor: %s is back but cannot be opened (see above); trying "
                    "again at growing intervals\n",
                    w->label.c_str());
        }
        w->next_open = now + w->retry_s;
        w->retry_s = w->retry_s * 2 < REOPEN_RETRY_MAX_S ? w->retry_s * 2 : REOPEN_RETRY_MAX_S;
    }
}

// The first watched port whose device has gone away, or null.
const Watched *hung_up_port() {
    for (const std::unique_ptr<Watched> &w : watched) {
        vexo_stats s;
        s.size = sizeof s;
        if (vexo_port_stats(w->port.load(), &s) == VEXO_STATS_OK && s.hangups > 0) {
            return w.get();
        }
    }
    return nullptr;
}

}  // namespace

// Opens w's device with the monitor's table installed before its reader
// scans a byte; null while it cannot.
vexo_port *open_port(Watched *w) {
    vexo_port_options options = reopen_options;
    options.table = w->rows.data();
    options.table_rows = static_cast<int32_t>(w->rows.size());
    return vexo_port_open_options(w->label.c_str(), &options);
}

// Right before the port opens: with flush, drops what waits in the input
// of device, otherwise counts it. Done on a descriptor of the monitor's own
// (tty: kept open until the port has the device, so the input cannot go
// with a last close) while it holds the device's lock; a device another
// process holds, or one that cannot be opened, is left alone, and the
// port's open then says why.
uint64_t waiting_input(RawTty *tty, const std::string &device, long baud, const LineFormat &format,
                       bool flush) {
    std::string ignored;
    if (!tty->open(device, baud, format, &ignored)) {
        return 0;
    }
    uint64_t n = 0;
    if (flush) {
        tty->flush();
    } else {
        n = tty->waiting();
    }
    tty->unlock();  // the port's to take
    return n;
}

// Waits for SIGINT, SIGTERM, the end of duration (0: none) or a device that
// goes away, printing the counters every stats_period seconds meanwhile
// (0: never). The port that went away, or null.
const Watched *run_until_stopped(double duration, double stats_period) {
    const double never = std::numeric_limits<double>::infinity();
    const double start = origin_seconds();
    const double end = duration > 0 ? start + duration : never;
    double next_stats = stats_period > 0 ? start + stats_period : never;
    double next_reopen = 0;
    for (;;) {
        if (reopen_ports) {
            reopen_gone_ports(monotonic_seconds(), &next_reopen);
        }
        const Watched *gone = reopen_ports ? nullptr : hung_up_port();
        if (gone != nullptr) {
            if (capture_out != nullptr) {
                record_gone(gone);
            }
            return gone;
        }
        if (capture_out != nullptr) {
            // The idle rule frees a bus with no frame to tell it.
            for (const std::unique_ptr<Watched> &w : watched) {
                vexo_port *port = w->port.load();
                if (port != nullptr) {
                    record_bus_flag(w.get(), port);
                }
            }
            capture_out->flush();
        }
        double until = end < next_stats ? end : next_stats;
        double left = until - monotonic_seconds();
        if (left > HANG_UP_CHECK_S) {
            left = HANG_UP_CHECK_S;
        }
        if (left > 0 && wait_for_stop(left) != 0) {
            return nullptr;
        }
        double now = monotonic_seconds();
        if (now >= end) {
            return nullptr;
        }
        if (now >= next_stats) {
            print_stats();
            next_stats += stats_period;
            // A line late by more than a period is not made up for.
            if (next_stats <= now) {
                next_stats = now + stats_period;
            }
        }
    }
}

// --pcap: closes the capture (nothing without one); false, said on
// stderr, when its file could not take it all.
bool finish_capture(CaptureWriter *pcap, const std::string &path) {
    if (!pcap->is_open()) {
        return true;
    }
    std::string error;
    if (!pcap->close(&error)) {
        fprintf(stderr, "vexo-serial monitor: %s\n", error.c_str());
        return false;
    }
    fprintf(stderr, "vexo-serial monitor: capture written to %s\n", path.c_str());
    return true;
}

void close_all() {
    for (const std::unique_ptr<Watched> &w : watched) {
        vexo_port *port = w->port.load();
        if (port != nullptr) {
            vexo_port_close(port);
        }
    }
}

}  // namespace vcli
