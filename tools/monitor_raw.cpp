/*
 * Reads the bytes of one or more ttys on a single thread and prints one line per read: the bytes
 * in hex, with marks where a frame or a discarded run ends. run_raw_monitor gets the stop
 * descriptor, opens the devices, polls them all together and finally prints what the scanners
 * still held. Each device's scanner counts the bytes fed to it, and marks give their ends in that
 * same count, which is how a mark finds its place in a line even when its run began in an earlier
 * read. With a capture, the marks are recorded as well.
 */
#include "monitor_raw.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vexo_serial.h>

#include <memory>

#include "capture_file.h"
#include "cli_args.h"
#include "cli_wait.h"
#include "monitor_common.h"
#include "raw_tty.h"
#include "stats_line.h"

namespace vcli {

namespace {

// Kept behind a unique_ptr, so the pointer read_until_stopped returns stays good as long as the
// RawDevices vector owns the entry.
struct RawDevice {
    std::string label;
    uint16_t index = 0;  // its place among the DEVICEs
    RawTty tty;
    std::unique_ptr<RawScanner> scanner;
    uint64_t waiting = 0;  // of the bytes waiting at the start, those not read yet
};

const char *frame_kind(const std::vector<uint8_t> &frame) {
    switch (vexo_frame_kind(frame.data(), static_cast<int32_t>(frame.size()))) {
        case VEXO_FRAME_COMMAND:
            return "command";
        case VEXO_FRAME_REPLY:
            return "reply";
        default:
            return "frame";
    }
}

// A frame mark must hold at least one byte, because front() and back() need one. A reply that
// starts with AA and ends with 55 gives " [reply AA..55]"; a discarded run shows only its length.
void append_mark(std::string *line, const RawMark &m) {
    char text[64];
    if (m.frame) {
        snprintf(text, sizeof text, " [%s %02X..%02X]", frame_kind(m.bytes), m.bytes.front(),
                 m.bytes.back());
    } else {
        snprintf(text, sizeof text, " [discarded %llu]", static_cast<unsigned long long>(m.length));
    }
    *line += text;
}

// The cast drops the fraction: 1.2345678 s becomes 1234567.
long long micros(double seconds) {
    return static_cast<long long>(seconds * 1e6);
}

// Copies the library's table, so each caller owns its rows; a count of zero or less gives an empty
// vector.
std::vector<cmd_entry> default_rows() {
    int32_t count = 0;
    cmd_entry *rows = get_default_cmd_table(&count);
    return std::vector<cmd_entry>(rows, rows + (count > 0 ? count : 0));
}

// --pcap: a record for each mark, the frames with their row of the
// default table.
void record_marks(CaptureWriter *out, const RawDevice &d, bool waiting,
                  const std::vector<RawMark> &marks) {
    // Built on the first call and kept for the run, so the row numbers of all devices refer to the
    // same copy.
    static const std::vector<cmd_entry> rows = default_rows();
    for (const RawMark &m : marks) {
        uint8_t kind = VEXO_CAPTURE_DISCARDED;
        uint16_t row = VEXO_CAPTURE_NO_ROW;
        if (m.frame) {
            int32_t len = static_cast<int32_t>(m.bytes.size());
            int32_t kind_of = vexo_frame_kind(m.bytes.data(), len);
            kind = kind_of == VEXO_FRAME_COMMAND ? VEXO_CAPTURE_COMMAND
                   : kind_of == VEXO_FRAME_REPLY ? VEXO_CAPTURE_REPLY
                                                 : VEXO_CAPTURE_FRAME;
            int32_t r = vexo_match_frame(rows.data(), static_cast<int32_t>(rows.size()),
                                         m.bytes.data(), len);
            row = r >= 0 ? static_cast<uint16_t>(r) : VEXO_CAPTURE_NO_ROW;
        }
        out->record(d.index, kind, waiting ? VEXO_CAPTURE_WAITING : 0, row, m.bytes.data(),
                    m.bytes.size());
    }
}

// --json.
bool json_lines = false;

void print_line(long long us, const RawDevice &d, bool labelled, bool waiting, uint64_t first,
                const uint8_t *bytes, size_t n, const std::vector<RawMark> &marks) {
    // The label is left out of a text line when there is one device, but a JSON line names its
    // device regardless.
    std::string line =
        json_lines ? raw_json_line(us, d.label, waiting, first, bytes, n, marks)
                   : raw_line(us, labelled ? &d.label : nullptr, waiting, first, bytes, n, marks);
    printf("%s\n", line.c_str());
    // Each line goes out at once, even when stdout is a pipe or a file and would otherwise be
    // buffered.
    fflush(stdout);
}

// Reads what d has now: one line. false when the device went away.
bool read_device(RawDevice *d, double origin, bool labelled, CaptureWriter *capture) {
    uint8_t buf[4096];
    size_t room = sizeof buf;
    bool waiting = d->waiting > 0;
    // The bytes that waited get lines of their own.
    if (waiting && d->waiting < room) {
        // No read may mix waiting and fresh bytes, since the mark applies to a whole line. With
        // 5000 bytes waiting, full reads take 4096 and then 904, and the next line is unmarked.
        room = static_cast<size_t>(d->waiting);
    }
    ssize_t got = read(d->tty.fd(), buf, room);
    // Nothing to read after all, or a signal came first: the device is still there, and the caller
    // polls again.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    // End of file and every other error count as the device having gone.
    if (got <= 0) {
        return false;
    }
    // Taken once per read, so all bytes of a line share the time at which the read returned.
    long long us = micros(monotonic_seconds() - origin);
    size_t n = static_cast<size_t>(got);
    // Taken before feed() moves the count on: this is the stream position of buf[0], against which
    // the marks' ends are measured.
    uint64_t first = d->scanner->fed();
    std::vector<RawMark> marks;
    d->scanner->feed(buf, n, &marks);
    // Cannot wrap below zero, because room was capped at d->waiting whenever waiting is true.
    d->waiting -= waiting ? n : 0;
    print_line(us, *d, labelled, waiting, first, buf, n, marks);
    if (capture != nullptr) {
        record_marks(capture, *d, waiting, marks);
    }
    return true;
}

// Two names of one device would split its bytes between two readers.
bool same_device(const std::string &a, const std::string &b) {
    struct stat sa;
    struct stat sb;
    // stat follows symbolic links, so a link and its target compare equal by device number. A path
    // that cannot be looked up matches nothing, which leaves the error to the open.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && S_ISCHR(sa.st_mode) &&
           S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

}  // namespace

// Needs marks in ascending order of end, as k only moves forward. An end is the position just past
// the run's last byte: with first 10 and n 3, a mark ending at 12 is printed after the second
// byte.
std::string raw_line(long long us, const std::string *device, bool waiting, uint64_t first,
                     const uint8_t *bytes, size_t n, const std::vector<RawMark> &marks) {
    char head[48];
    snprintf(head, sizeof head, "%lld.%06lld", us / 1000000, us % 1000000);
    std::string line = head;
    if (device != nullptr) {
        line += " " + *device;
    }
    line += waiting ? " raw waiting-at-start" : " raw";
    size_t k = 0;
    // Runs that ended in bytes of an earlier line, settled only now, come ahead of this line's
    // hex.
    for (; k < marks.size() && marks[k].end <= first; k++) {
        append_mark(&line, marks[k]);
    }
    for (size_t i = 0; i < n; i++) {
        char hex[4];
        snprintf(hex, sizeof hex, " %02X", bytes[i]);
        line += hex;
        for (; k < marks.size() && marks[k].end <= first + i + 1; k++) {
            append_mark(&line, marks[k]);
        }
    }
    // Marks that end beyond these bytes are still printed, so none is lost.
    for (; k < marks.size(); k++) {
        append_mark(&line, marks[k]);
    }
    return line;
}

// Unlike raw_line, keeps the hex as one unbroken string and lists the marks in an array of their
// own, each with its place counted in bytes.
std::string raw_json_line(long long us, const std::string &device, bool waiting, uint64_t first,
                          const uint8_t *bytes, size_t n, const std::vector<RawMark> &marks) {
    char head[80];
    snprintf(head, sizeof head,
             "{\"type\":\"raw\",\"seconds\":%lld.%06lld,\"device\":", us / 1000000, us % 1000000);
    std::string line = head + json_string(device);
    line += waiting ? ",\"waiting_at_start\":true,\"hex\":\""
                    : ",\"waiting_at_start\":false,\"hex\":\"";
    for (size_t i = 0; i < n; i++) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", bytes[i]);
        line += hex;
    }
    line += "\",\"marks\":[";
    for (size_t k = 0; k < marks.size(); k++) {
        const RawMark &m = marks[k];
        // Where the mark stands among this read's bytes: after the byte that
        // ends its run, or before them all when that byte came earlier.
        uint64_t after = m.end > first ? m.end - first : 0;
        // Keeps the place within this line's bytes: with first 10 and n 3, an end of 9 gives 0, 12
        // gives 2 and 15 is cut to 3.
        if (after > n) {
            after = n;
        }
        char text[128];
        if (m.frame) {
            snprintf(text, sizeof text,
                     "%s{\"after\":%llu,\"kind\":\"%s\",\"head\":\"%02X\",\"tail\":\"%02X\","
                     "\"length\":%llu}",
                     k > 0 ? "," : "", static_cast<unsigned long long>(after), frame_kind(m.bytes),
                     m.bytes.front(), m.bytes.back(), static_cast<unsigned long long>(m.length));
        } else {
            snprintf(text, sizeof text, "%s{\"after\":%llu,\"kind\":\"discarded\",\"length\":%llu}",
                     k > 0 ? "," : "", static_cast<unsigned long long>(after),
                     static_cast<unsigned long long>(m.length));
        }
        line += text;
    }
    return line + "]}";
}

namespace {

using RawDevices = std::vector<std::unique_ptr<RawDevice>>;

// Opens each device raw, in turn, and counts (or with flush drops) what
// waits in its input; false, said on stderr, when one cannot be opened or
// is one opened already.
bool open_devices(const RawMonitorOptions &o, RawDevices *devices) {
    for (size_t i = 0; i < o.devices.size(); i++) {
        // Compared before the open, so a second name for a port has its input neither counted nor
        // flushed.
        for (size_t j = 0; j < i; j++) {
            if (same_device(o.devices[i], o.devices[j])) {
                fprintf(stderr, "vexo-serial monitor: %s is the same port as %s\n",
                        o.devices[i].c_str(), o.devices[j].c_str());
                return false;
            }
        }
        std::unique_ptr<RawDevice> d(new RawDevice());
        d->label = o.devices[i];
        d->index = static_cast<uint16_t>(i);
        std::string error;
        if (!d->tty.open(d->label, o.baud, o.format, &error)) {
            fprintf(stderr, "vexo-serial monitor: %s\n", error.c_str());
            return false;
        }
        d->scanner.reset(new RawScanner(default_rows()));
        if (o.flush) {
            d->tty.flush();
        } else {
            // Counted before the first read. With flush it stays 0, so no line is marked as
            // waiting.
            d->waiting = d->tty.waiting();
        }
        devices->push_back(std::move(d));
    }
    return true;
}

// Reads the devices as their bytes come until a stop signal (on sig_fd),
// the end of the duration or a device that goes away: that device, or null.
const RawDevice *read_until_stopped(const RawMonitorOptions &o, const RawDevices &devices,
                                    int sig_fd, double origin) {
    // Here 0 stands for no end, and the poll below then blocks until something happens.
    const double end = o.duration > 0 ? origin + o.duration : 0;
    const bool labelled = devices.size() > 1;
    // One slot per device, in the same order, and a last one for the signal descriptor.
    std::vector<struct pollfd> fds(devices.size() + 1);
    for (;;) {
        for (size_t i = 0; i < devices.size(); i++) {
            fds[i] = {devices[i]->tty.fd(), POLLIN, 0};
        }
        fds[devices.size()] = {sig_fd, POLLIN, 0};
        int timeout = -1;
        if (end > 0) {
            double left = end - monotonic_seconds();
            if (left <= 0) {
                return nullptr;
            }
            // Rounded up: with 0.4 ms left, a timeout of 0 would make the loop spin until the end,
            // while 1 sleeps past it.
            timeout = static_cast<int>(left * 1000.0) + 1;
        }
        // After EINTR the revents are still the zeros set above, so this pass reads nothing and
        // the next works out the time left again.
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            return nullptr;
        }
        // Looked at before the devices, so a stop wins over bytes that became ready in the same
        // pass.
        if (fds[devices.size()].revents != 0) {
            return nullptr;
        }
        for (size_t i = 0; i < devices.size(); i++) {
            short ev = fds[i].revents;
            // Input comes before a hang-up reported with it, so the last bytes are read first. One
            // read per device and pass keeps a busy device from holding up the others.
            if ((ev & POLLIN) != 0) {
                if (!read_device(devices[i].get(), origin, labelled, o.capture)) {
                    return devices[i].get();
                }
            } else if ((ev & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                return devices[i].get();
            }
        }
    }
}

// The bytes still waiting for the rest of a frame never got it: a last
// line for each device that has some.
void finish_devices(const RawMonitorOptions &o, const RawDevices &devices, double origin) {
    long long us = micros(monotonic_seconds() - origin);
    const bool labelled = devices.size() > 1;
    for (const std::unique_ptr<RawDevice> &d : devices) {
        std::vector<RawMark> marks;
        // No new bytes come with these marks, so the line has n 0 and its null byte pointer is
        // never followed.
        uint64_t first = d->scanner->fed();
        d->scanner->finish(&marks);
        if (!marks.empty()) {
            print_line(us, *d, labelled, false, first, nullptr, 0, marks);
            if (o.capture != nullptr) {
                record_marks(o.capture, *d, false, marks);
            }
        }
    }
}

}  // namespace

int run_raw_monitor(const RawMonitorOptions &o) {
    // print_line picks its format from this, so it is set before any device is read.
    json_lines = o.json;
    // Comes before the devices are opened, so a failure here leaves them untouched.
    int sig_fd = stop_signal_fd();
    if (sig_fd < 0) {
        fprintf(stderr, "vexo-serial monitor: signalfd: %s\n", strerror(errno));
        return EXIT_FAILED;
    }
    // The zero of the timestamps and the start of the duration; the time spent opening devices
    // counts towards both.
    const double origin = monotonic_seconds();
    RawDevices devices;
    if (!open_devices(o, &devices)) {
        close(sig_fd);
        return EXIT_FAILED;
    }
    for (const std::unique_ptr<RawDevice> &d : devices) {
        say_listening(d->label, d->waiting, "their lines");
    }
    const RawDevice *gone = read_until_stopped(o, devices, sig_fd, origin);
    // Runs after a stop and after a hang-up alike, and before the hang-up record, so in the
    // capture the leftover bytes precede the device's going away.
    finish_devices(o, devices, origin);
    close(sig_fd);
    if (gone != nullptr) {
        if (o.capture != nullptr) {
            record_went_away(o.capture, gone->index);
        }
        fprintf(stderr, "vexo-serial monitor: %s went away; stopping\n", gone->label.c_str());
        return EXIT_HUNG_UP;
    }
    return EXIT_OK;
}

}  // namespace vcli
