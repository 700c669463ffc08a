// A tty the monitor opens itself, beside the library: to count or drop the
// bytes waiting in its input before a port of the library opens it, and in
// --raw mode to read every byte it hears.
#ifndef VEXO_TOOLS_RAW_TTY_H
#define VEXO_TOOLS_RAW_TTY_H

#include <stdint.h>

#include <string>

#include "cli_args.h"

namespace vcli {

class RawTty {
public:
    RawTty() = default;
    ~RawTty();
    RawTty(const RawTty &) = delete;
    RawTty &operator=(const RawTty &) = delete;

    // Opens path read-write and non-blocking, never as the controlling
    // terminal, takes its exclusive advisory lock (the one a port of the
    // library takes, so no other process's port shares the line meanwhile)
    // and sets it raw (no flow control, no echo) at baud with the character
    // format (as a port of the library sets it: with parity, bytes with a
    // parity or framing error are dropped). false with a message naming
    // path on failure (a rate or format the device did not take
    // included), with nothing left open.
    bool open(const std::string &path, long baud, const LineFormat &format, std::string *error);
    int fd() const { return fd_; }
    // The bytes waiting in its input now.
    uint64_t waiting() const;
    // Drops them.
    void flush() const;
    // Gives the advisory lock up; the descriptor stays open.
    void unlock() const;
    void close();

private:
    int fd_ = -1;
};

}  // namespace vcli

#endif  // VEXO_TOOLS_RAW_TTY_H
