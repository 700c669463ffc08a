// Cuts pending bytes into frames by the command table. No I/O, no lock and
// no allocation of its own (the rows' handlers and the port's observer do
// what they do); the caller holds table_lock.
#include <string.h>

#include "serial_core/serial_internal.h"

int32_t serial_match_frame(const cmd_entry *rows, int32_t count, const uint8_t *pos,
                           int32_t remaining) {
    for (int32_t i = 0; i < count; i++) {
        const cmd_entry *row = &rows[i];
        // A row of length 0 would never advance the scan, and one longer
        // than the buffer could never complete and would hold the bytes
        // forever: such rows never match.
        if (row->length == 0 || row->length > RX_BUF_SIZE) {
            continue;
        }
        if (pos[0] != row->head) {
            continue;
        }
        if (remaining < row->length) {
            return MATCH_INCOMPLETE;
        }
        if (row->length < 2 || pos[row->length - 1] == row->tail) {
            return i;
        }
    }
    return MATCH_NONE;
}

extern "C" VEXO_API int32_t vexo_match_frame(const cmd_entry *rows, int32_t count,
                                             const uint8_t *bytes, int32_t len) {
    if (rows == nullptr || bytes == nullptr || len < 1) {
        return MATCH_NONE;
    }
    return serial_match_frame(rows, count, bytes, len);
}

namespace {

// A frame is counted before its handler runs (with the bytes discarded
// ahead of it), so whoever the handler wakes reads counters that hold it.
void count_frame(port_counters *counts, int32_t row, int32_t *discarded) {
    if (*discarded > 0) {
        count_event(counts->discarded, static_cast<uint64_t>(*discarded));
        *discarded = 0;
    }
    count_event(counts->frames);
    if (row < VEXO_STATS_ROWS) {
        count_event(counts->frames_by_row[row]);
    }
}

// The bytes discarded since the last frame (from unmatched_from up to pos),
// then the frame of row at pos.
void observe_frame(serial_port *observed, const uint8_t *buf, int32_t unmatched_from, int32_t pos,
                   int32_t row, int32_t length) {
    if (pos > unmatched_from) {
        port_observe(observed, SIGHT_DISCARDED, -1, buf + unmatched_from, pos - unmatched_from);
    }
    port_observe(observed, SIGHT_FRAME, row, buf + pos, length);
}

}  // namespace

int32_t serial_scan_frames(const cmd_table_t *table, uint8_t *buf, int32_t len,
                           port_counters *counts, serial_port *observed,
                           const std::atomic<bool> *stop) {
    int32_t pos = 0;
    // Discarded bytes are tallied here and added once a run of them ends.
    int32_t discarded = 0;
    // Where the bytes after the last frame begin, for the observer.
    int32_t unmatched_from = 0;
    while (pos < len) {
        const cmd_entry *rows = table->entries;
        int32_t count = rows != nullptr ? table->count : 0;
        int32_t m = serial_match_frame(rows, count, buf + pos, len - pos);
        if (m == MATCH_NONE) {
            pos++;
            discarded++;
        } else if (m == MATCH_INCOMPLETE || rows == nullptr) {
            break;  // (without rows no row can have matched)
        } else {
            const cmd_entry *row = &rows[m];
            if (counts != nullptr) {
                count_frame(counts, m, &discarded);
            }
            // The row is read before its handler runs: the caller's table
            // is not looked at again once the scan is told to stop.
            int32_t length = row->length;
            if (observed != nullptr) {
                observe_frame(observed, buf, unmatched_from, pos, m, length);
            }
            unmatched_from = pos + length;
            if (row->handler != nullptr) {
                row->handler(buf + pos, length);
            }
            pos += length;
            if (stop != nullptr && stop->load()) {
                break;
            }
        }
    }
    if (counts != nullptr && discarded > 0) {
        count_event(counts->discarded, static_cast<uint64_t>(discarded));
    }
    if (observed != nullptr && pos > unmatched_from) {
        port_observe(observed, SIGHT_DISCARDED, -1, buf + unmatched_from, pos - unmatched_from);
    }
    int32_t kept = len - pos;
    if (pos > 0 && kept > 0) {
        memmove(buf, buf + pos, static_cast<size_t>(kept));
    }
    return kept;
}
