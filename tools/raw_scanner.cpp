/*
 * Cuts a stream into frames and runs of discarded bytes, however the reads divide it. feed() adds
 * new bytes to pending_, tries the match rule at each position and erases what was decided, so
 * pending_ keeps only an undecided tail and start_ is that tail's offset in the stream. finish()
 * turns the tail into one discarded run.
 */
#include "raw_scanner.h"

#include <stdint.h>

#include <utility>

namespace vcli {

namespace {

// The library's own rule at one position (what its ports scan with).
int match(const std::vector<cmd_entry> &rows, const uint8_t *at, size_t remaining) {
    int32_t len = remaining < INT32_MAX ? static_cast<int32_t>(remaining) : INT32_MAX;
    return vexo_match_frame(rows.data(), static_cast<int32_t>(rows.size()), at, len);
}

void add_discarded(uint64_t end, uint8_t byte, std::vector<RawMark> *marks, bool *open_run) {
    if (*open_run && !marks->empty()) {
        marks->back().end = end;
        marks->back().length++;
        marks->back().bytes.push_back(byte);
        return;
    }
    marks->push_back(RawMark{false, end, 1, {byte}});
    *open_run = true;
}

}  // namespace

RawScanner::RawScanner(std::vector<cmd_entry> rows) : rows_(std::move(rows)) {}

void RawScanner::feed(const uint8_t *bytes, size_t n, std::vector<RawMark> *marks) {
    pending_.insert(pending_.end(), bytes, bytes + n);
    size_t pos = 0;
    bool discarding = false;  // the last mark is a run of discarded bytes still growing
    while (pos < pending_.size()) {
        int m = match(rows_, pending_.data() + pos, pending_.size() - pos);
        // Later bytes may complete this frame, so pos stays here and the next feed() tries again
        // from the same byte.
        if (m == VEXO_MATCH_INCOMPLETE) {
            break;
        }
        if (m == VEXO_MATCH_NONE) {
            // Only one byte is given up, since a frame may begin at the very next one.
            pos++;
            add_discarded(start_ + pos, pending_[pos - 1], marks, &discarding);
            continue;
        }
        size_t length = rows_[static_cast<size_t>(m)].length;
        const uint8_t *frame = pending_.data() + pos;
        pos += length;
        // start_ does not move until the loop is over: with start_ 100 and a 14-byte frame at
        // position 2, pos is now 16 and end is 116.
        marks->push_back(RawMark{true, start_ + pos, length, {frame, frame + length}});
        discarding = false;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    start_ += pos;
}

void RawScanner::finish(std::vector<RawMark> *marks) {
    if (!pending_.empty()) {
        start_ += pending_.size();
        marks->push_back(RawMark{false, start_, pending_.size(), pending_});
        pending_.clear();
    }
}

}  // namespace vcli
