// Cuts pending bytes into frames by the command table. Pure: no I/O, no
// locks, no allocation; the caller holds table_lock.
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

}  // namespace

int32_t serial_scan_frames(const cmd_table_t *table, uint8_t *buf, int32_t len,
                           port_counters *counts, const std::atomic<bool> *stop) {
    int32_t pos = 0;
    // Discarded bytes are tallied here and added once a run of them ends.
    int32_t discarded = 0;
    while (pos < len) {
        const cmd_entry *rows = table->entries;
        int32_t count = rows != nullptr ? table->count : 0;
        int32_t m = serial_match_frame(rows, count, buf + pos, len - pos);
        if (m == MATCH_NONE) {
            pos++;
            discarded++;
        } else if (m == MATCH_INCOMPLETE || rows == nullptr) {
            break;  // (no rows never match)
        } else {
            const cmd_entry *row = &rows[m];
            if (counts != nullptr) {
                count_frame(counts, m, &discarded);
            }
            if (row->handler != nullptr) {
                row->handler(buf + pos, row->length);
            }
            pos += row->length;
            // The handler flushed the port: nothing after its frame is
            // handed out.
            if (stop != nullptr && stop->load()) {
                break;
            }
        }
    }
    if (counts != nullptr && discarded > 0) {
        count_event(counts->discarded, static_cast<uint64_t>(discarded));
    }
    int32_t kept = len - pos;
    if (pos > 0 && kept > 0) {
        memmove(buf, buf + pos, static_cast<size_t>(kept));
    }
    return kept;
}
