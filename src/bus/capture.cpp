// Captures: what a port hears and sends, recorded as pcap records of the
// library's own format (vexo_serial.h, Captures) into a capture's file.
// The serial core tells the port's observer (record_sight) of each event
// on the thread that sees it; this turns it into a record, with its kind,
// row and flags, and copies it into the file's buffer under the capture's
// own lock. The file's own thread writes it out.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "bus/bus_internal.h"
#include "util/log.h"
#include "util/pcap_format.h"

namespace {

// No record is longer in the file than this: the longest transmission's
// first bytes are kept.
const uint32_t SNAPLEN = 65535;
// How long a capture's end waits for room for its last drop record.
const long ROOM_PAUSE_NS = 5L * 1000 * 1000;
const int END_ROOM_TRIES = 40;

}  // namespace

// One capture of one port. Capture objects are never freed: a finished
// one goes back to a pool for the next capture of any port, so a recording
// thread that found it on its port a moment before it was taken off still
// locks a live object, and finds it is not its port's any more.
struct bus_capture {
    // The capture lock: held by whoever records an event of the port only
    // while the record is copied into the file's buffer (the file takes one
    // producer at a time), and by the capture's start and end while they
    // hand the capture to its port and take it back. Innermost: nothing is
    // taken under it.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // The port this records, under lock: null before the start and once
    // taken off (capture_take).
    const bus_port *port = nullptr;
    capture_file *file = nullptr;
    uint16_t port_index = 0;
    // Under lock while the capture is on its port; its end's alone once
    // taken off.
    uint64_t records = 0;
    uint64_t dropped = 0;
    // Dropped since the last record that got in: told by the next one.
    uint32_t dropped_untold = 0;
    char device[256] = {};
    char path[256] = {};
    // The pool's list of finished captures (pool_lock).
    bus_capture *next_free = nullptr;
};

namespace {

// Finished captures, for the next start to reuse. The pool's lock is taken
// by a start (under the registry lock) and by a capture's end (with no
// lock held), never with a capture's lock; nothing is taken under it.
pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
bus_capture *pool = nullptr;

// A capture to start, counters zeroed: one from the pool, or a new one.
bus_capture *capture_new(void) {
    pthread_mutex_lock(&pool_lock);
    bus_capture *c = pool;
    if (c != nullptr) {
        pool = c->next_free;
    }
    pthread_mutex_unlock(&pool_lock);
    if (c == nullptr) {
        return new bus_capture();
    }
    c->next_free = nullptr;
    c->file = nullptr;
    c->port_index = 0;
    c->records = 0;
    c->dropped = 0;
    c->dropped_untold = 0;
    c->device[0] = '\0';
    c->path[0] = '\0';
    return c;
}

void capture_recycle(bus_capture *c) {
    pthread_mutex_lock(&pool_lock);
    c->next_free = pool;
    pool = c;
    pthread_mutex_unlock(&pool_lock);
}

// The kind of a frame of row (the table's rows are the reader's: it holds
// the table lock while it scans).
uint8_t frame_kind(const serial_port *core, int32_t row, const uint8_t *frame, int32_t len) {
    const cmd_table_t &table = core->cmd_table;
    if (table.entries != nullptr && row >= 0 && row < table.count &&
        table.entries[row].handler == on_frame_callback && len >= 1) {
        return frame[0] == 0x5A || frame[0] == 0xA5 ? VEXO_CAPTURE_COMMAND
               : frame[0] == 0xBB                   ? VEXO_CAPTURE_REPLY
                                                    : VEXO_CAPTURE_FRAME;
    }
    switch (frame_kind_of(frame, len)) {
        case VEXO_FRAME_COMMAND:
            return VEXO_CAPTURE_COMMAND;
        case VEXO_FRAME_REPLY:
            return VEXO_CAPTURE_REPLY;
        default:
            return VEXO_CAPTURE_FRAME;
    }
}

// One record into the capture's file (the capture's lock held), or
// counted as dropped. A drop not yet told is told first.
void put_record(bus_capture *c, uint8_t kind, uint8_t flags, int32_t row, const uint8_t *bytes,
                size_t len);

void put_untold_drops(bus_capture *c, const struct timespec &now) {
    uint8_t head[PCAP_RECORD_HEADER_SIZE + VEXO_CAPTURE_HEADER_SIZE + 4];
    uint32_t payload = VEXO_CAPTURE_HEADER_SIZE + 4;
    pcap_record_header(head, now.tv_sec, static_cast<int32_t>(now.tv_nsec), payload, payload);
    uint8_t *v = head + PCAP_RECORD_HEADER_SIZE;
    v[0] = VEXO_CAPTURE_VERSION;
    v[1] = VEXO_CAPTURE_HEADER_SIZE;
    pcap_put_be16(v + 2, c->port_index);
    v[4] = VEXO_CAPTURE_DROPPED;
    v[5] = 0;
    pcap_put_be16(v + 6, VEXO_CAPTURE_NO_ROW);
    pcap_put_be32(v + VEXO_CAPTURE_HEADER_SIZE, c->dropped_untold);
    if (capture_file_put(c->file, head, sizeof head, nullptr, 0)) {
        c->records++;
        c->dropped_untold = 0;
    }
}

void put_record(bus_capture *c, uint8_t kind, uint8_t flags, int32_t row, const uint8_t *bytes,
                size_t len) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (c->dropped_untold > 0) {
        put_untold_drops(c, now);
    }
    uint8_t head[PCAP_RECORD_HEADER_SIZE + VEXO_CAPTURE_HEADER_SIZE];
    size_t original = VEXO_CAPTURE_HEADER_SIZE + len;
    size_t kept = original < SNAPLEN ? original : SNAPLEN;
    pcap_record_header(head, now.tv_sec, static_cast<int32_t>(now.tv_nsec),
                       static_cast<uint32_t>(kept),
                       static_cast<uint32_t>(original < UINT32_MAX ? original : UINT32_MAX));
    uint8_t *v = head + PCAP_RECORD_HEADER_SIZE;
    v[0] = VEXO_CAPTURE_VERSION;
    v[1] = VEXO_CAPTURE_HEADER_SIZE;
    pcap_put_be16(v + 2, c->port_index);
    v[4] = kind;
    v[5] = flags;
    pcap_put_be16(v + 6, row >= 0 && row < VEXO_CAPTURE_NO_ROW ? static_cast<uint16_t>(row)
                                                               : VEXO_CAPTURE_NO_ROW);
    if (c->dropped_untold == 0 &&
        capture_file_put(c->file, head, sizeof head, bytes, kept - VEXO_CAPTURE_HEADER_SIZE)) {
        c->records++;
        return;
    }
    c->dropped++;
    if (c->dropped_untold < UINT32_MAX) {
        c->dropped_untold++;
    }
}

// The port's observer while a capture runs (port_events' kin: set on the
// serial core's port). On the thread that saw the event, with its locks.
void record_sight(serial_port *core, const port_sight *s) {
    bus_port *port = bus_port_of(core);
    uint8_t kind = 0;
    uint8_t flags = 0;
    switch (s->kind) {
        case SIGHT_FRAME:
            kind = frame_kind(core, s->row, s->bytes, s->len);
            break;
        case SIGHT_DISCARDED:
            kind = VEXO_CAPTURE_DISCARDED;
            break;
        case SIGHT_SENT:
            kind = VEXO_CAPTURE_SENT;
            break;
        case SIGHT_SEND_FAILED:
            kind = VEXO_CAPTURE_SENT;
            flags = VEXO_CAPTURE_FAILED;
            break;
        case SIGHT_BUS_FLAG:
            kind = VEXO_CAPTURE_BUS;
            break;
        case SIGHT_HANGUP:
            kind = VEXO_CAPTURE_HANGUP;
            break;
        default:
            return;
    }
    if ((s->kind == SIGHT_FRAME || s->kind == SIGHT_DISCARDED) && port_reader_starting(core)) {
        flags |= VEXO_CAPTURE_WAITING;
    }
    size_t len = s->bytes != nullptr && s->len > 0 ? static_cast<size_t>(s->len) : 0;
    bus_capture *c = port->capture.load();
    if (c == nullptr) {
        return;
    }
    pthread_mutex_lock(&c->lock);
    // Taken off meanwhile (and maybe started again on another port): not
    // this port's capture any more.
    if (c->port == port) {
        put_record(c, kind, flags, s->kind == SIGHT_FRAME ? s->row : -1, s->bytes, len);
    }
    pthread_mutex_unlock(&c->lock);
}

// The port's place in the registry (registry lock held).
uint16_t index_of_locked(const bus_port *port) {
    uint16_t i = 0;
    for (const bus_port *p = bus_default_port(); p != nullptr && p != port; p = p->next) {
        if (i < UINT16_MAX - 1) {
            i++;
        }
    }
    return i;
}

}  // namespace

int32_t capture_start_locked(bus_port *port, const char *path, const char *who) {
    serial_port *core = &port->core;
    if (port->closing || !port_usable(core)) {
        // A port whose device went away is still open: it says so.
        if (!port->closing && port_hung_up(core)) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: %s hung up", who, core->open_path);
        } else {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: serial port not open", who);
        }
        return -1;
    }
    // Captures start under the registry lock only: none starts meanwhile.
    if (port->capture.load() != nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: a capture of %s runs already", who, core->open_path);
        return -1;
    }
    capture_file *file = capture_file_open(path);
    if (file == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "%s: %s: %s", who, path, strerror(errno));
        return -1;
    }
    bus_capture *c = capture_new();
    c->file = file;
    c->port_index = index_of_locked(port);
    (void)snprintf(c->device, sizeof c->device, "%s", core->open_path);
    (void)snprintf(c->path, sizeof c->path, "%s", path);
    uint8_t header[PCAP_FILE_HEADER_SIZE];
    pcap_file_header(header, SNAPLEN, VEXO_CAPTURE_LINKTYPE);
    // The buffer is empty: the header always fits.
    (void)capture_file_put(file, header, sizeof header, nullptr, 0);
    pthread_mutex_lock(&c->lock);
    c->port = port;
    pthread_mutex_unlock(&c->lock);
    port->capture.store(c);
    core->observer.store(record_sight);
    VLOG(ANDROID_LOG_INFO, BUS_TAG, "capture of %s started: %s", c->device, c->path);
    return 0;
}

bus_capture *capture_take(bus_port *port) {
    port->core.observer.store(nullptr);
    bus_capture *c = port->capture.exchange(nullptr);
    if (c != nullptr) {
        // A recording thread that found the capture before it was taken off
        // has finished its record once this lock is had; any later one
        // finds it is not the port's any more.
        pthread_mutex_lock(&c->lock);
        c->port = nullptr;
        pthread_mutex_unlock(&c->lock);
    }
    return c;
}

void capture_finish(bus_capture *c) {
    if (c == nullptr) {
        return;
    }
    // Nobody records into it any more: the last drops are told at the end,
    // once the writer has made room (for a file that takes nothing, a
    // while at most).
    for (int i = 0; c->dropped_untold > 0 && i < END_ROOM_TRIES; i++) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        put_untold_drops(c, now);
        if (c->dropped_untold > 0) {
            struct timespec pause = {0, ROOM_PAUSE_NS};
            nanosleep(&pause, nullptr);
        }
    }
    size_t peak = capture_file_peak(c->file);
    bool whole = capture_file_close(c->file);
    VLOG(ANDROID_LOG_INFO, BUS_TAG,
         "capture of %s ended: %s: %llu records, %llu dropped, buffer peak %zu bytes%s", c->device,
         c->path, static_cast<unsigned long long>(c->records),
         static_cast<unsigned long long>(c->dropped), peak, whole ? "" : ", file incomplete");
    c->file = nullptr;
    capture_recycle(c);
}

void capture_end_at_close(bus_port *port) {
    // No capture starts on a port that is closing: whatever runs now is
    // the last.
    capture_finish(capture_take(port));
}

extern "C" VEXO_API int32_t vexo_port_capture_start(vexo_port *handle, const char *path) {
    if (serial_refuse_on_reader(BUS_TAG, "vexo_port_capture_start")) {
        return -1;
    }
    if (path == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_capture_start: no path");
        return -1;
    }
    bus_registry_lock();
    handle_target t;
    int32_t result = -1;
    if (handle_resolve(handle_of(handle), &t) && handle_current(t)) {
        result = capture_start_locked(t.port, path, "vexo_port_capture_start");
    } else {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "vexo_port_capture_start: serial port not open");
    }
    bus_registry_unlock();
    return result;
}

extern "C" VEXO_API int32_t vexo_port_capture_stop(vexo_port *handle) {
    if (serial_refuse_on_reader(BUS_TAG, "vexo_port_capture_stop")) {
        return -1;
    }
    bus_registry_lock();
    handle_target t;
    bus_capture *c = nullptr;
    if (handle_resolve(handle_of(handle), &t) && handle_current(t)) {
        c = capture_take(t.port);
    }
    bus_registry_unlock();
    if (c == nullptr) {
        return -1;
    }
    capture_finish(c);
    return 0;
}
