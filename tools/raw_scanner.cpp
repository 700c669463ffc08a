#include "raw_scanner.h"

#include <algorithm>
#include <utility>

namespace vcli {

namespace {

// Rows longer than a port's buffer, or of length 0, never match there.
const uint16_t MAX_ROW = 2048;

enum { NO_ROW = -1, TOO_FEW = -2 };

int match(const std::vector<cmd_entry> &rows, const uint8_t *at, size_t remaining) {
    for (size_t i = 0; i < rows.size(); i++) {
        const cmd_entry &row = rows[i];
        if (row.length == 0 || row.length > MAX_ROW || at[0] != row.head) {
            continue;
        }
        if (remaining < row.length) {
            return TOO_FEW;
        }
        if (row.length < 2 || at[row.length - 1] == row.tail) {
            return static_cast<int>(i);
        }
    }
    return NO_ROW;
}

void add_discarded(uint64_t end, std::vector<RawMark> *marks, bool *open_run) {
    if (*open_run && !marks->empty()) {
        marks->back().end = end;
        marks->back().length++;
        return;
    }
    marks->push_back(RawMark{false, end, 1, {}});
    *open_run = true;
}

}  // namespace

RawScanner::RawScanner(std::vector<cmd_entry> rows) : rows_(std::move(rows)) {
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const cmd_entry &a, const cmd_entry &b) { return a.length < b.length; });
}

void RawScanner::feed(const uint8_t *bytes, size_t n, std::vector<RawMark> *marks) {
    pending_.insert(pending_.end(), bytes, bytes + n);
    size_t pos = 0;
    bool discarding = false;  // the last mark is a run of discarded bytes still growing
    while (pos < pending_.size()) {
        int m = match(rows_, pending_.data() + pos, pending_.size() - pos);
        if (m == TOO_FEW) {
            break;
        }
        if (m == NO_ROW) {
            pos++;
            add_discarded(start_ + pos, marks, &discarding);
            continue;
        }
        size_t length = rows_[static_cast<size_t>(m)].length;
        const uint8_t *frame = pending_.data() + pos;
        pos += length;
        marks->push_back(RawMark{true, start_ + pos, length, {frame, frame + length}});
        discarding = false;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    start_ += pos;
}

void RawScanner::finish(std::vector<RawMark> *marks) {
    if (!pending_.empty()) {
        start_ += pending_.size();
        marks->push_back(RawMark{false, start_, pending_.size(), {}});
        pending_.clear();
    }
}

}  // namespace vcli
