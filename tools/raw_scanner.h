// vexo-serial monitor --raw: the bytes of a line cut into frames by the
// rows of a command table, with the library's own rule at each byte
// (vexo_match_frame): too few bytes yet, a frame, or a byte no row takes,
// discarded. Pure: no I/O.
#ifndef VEXO_TOOLS_RAW_SCANNER_H
#define VEXO_TOOLS_RAW_SCANNER_H

#include <stddef.h>
#include <stdint.h>
#include <vexo_serial.h>

#include <vector>

namespace vcli {

// What a run of bytes turned out to be: a frame of the table, or bytes
// that start none.
struct RawMark {
    bool frame;
    uint64_t end;                // just past the run's last byte, counted from the first byte fed
    uint64_t length;             // bytes of the run
    std::vector<uint8_t> bytes;  // the run's bytes (a frame's, or those discarded)
};

class RawScanner {
public:
    // rows: the table, in the order a port tries them (a port sorts its
    // rows by ascending length when they are installed; the default
    // table's are all of one length). Only head, tail and length are read.
    explicit RawScanner(std::vector<cmd_entry> rows);

    // The next bytes heard: appends the marks they decide, in the order of
    // the bytes. Bytes that may still begin a frame wait for more.
    void feed(const uint8_t *bytes, size_t n, std::vector<RawMark> *marks);
    // No more bytes: those that wait are discarded (as a port's close
    // counts them).
    void finish(std::vector<RawMark> *marks);
    // Bytes fed so far.
    uint64_t fed() const { return start_ + pending_.size(); }

private:
    std::vector<cmd_entry> rows_;
    std::vector<uint8_t> pending_;  // fed, not yet decided
    uint64_t start_ = 0;            // the offset of pending_[0]
};

}  // namespace vcli

#endif  // VEXO_TOOLS_RAW_SCANNER_H
