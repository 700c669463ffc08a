// Capture files of the library's format (vexo_serial.h, Captures) through
// libpcap: the writer of monitor --pcap and the reader of replay. The
// reader refuses anything that is not such a file, with a message that
// says what is wrong and where.
#ifndef VEXO_TOOLS_CAPTURE_FILE_H
#define VEXO_TOOLS_CAPTURE_FILE_H

#include <pcap/pcap.h>
#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

namespace vcli {

// One record: its time, the library's header fields and the bytes after
// the header.
struct CaptureRecord {
    int64_t sec = 0;
    int32_t nsec = 0;
    uint16_t port = 0;
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint16_t row = 0;
    std::vector<uint8_t> bytes;

    double seconds() const { return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9; }
};

// command, reply, frame, discarded, sent, bus, hangup, dropped; "kind N"
// for any other.
std::string capture_kind_name(uint8_t kind);

// Writes records with pcap_dump, from any thread (one at a time).
class CaptureWriter {
public:
    CaptureWriter() = default;
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter &) = delete;
    CaptureWriter &operator=(const CaptureWriter &) = delete;

    // Creates (or empties) path; false with "cannot write PATH: reason".
    bool open(const std::string &path, std::string *error);
    bool is_open() const { return dumper_ != nullptr; }
    // One record stamped now (the real-time clock). Nothing when not open.
    void record(uint16_t port, uint8_t kind, uint8_t flags, uint16_t row, const uint8_t *bytes,
                size_t n);
    // What was recorded so far reaches the file.
    void flush();
    // Flushes and closes; false with a message when the file could not
    // take it all (a full disk, say).
    bool close(std::string *error);

private:
    std::mutex lock_;
    pcap_t *dead_ = nullptr;
    pcap_dumper_t *dumper_ = nullptr;
    std::string path_;
};

// Reads the capture at path; false with "PATH: what is wrong" in *error.
bool read_capture(const std::string &path, std::vector<CaptureRecord> *out, std::string *error);
// The same from an open file, named name in messages; takes f (closed
// here, whatever the outcome).
bool read_capture_stream(FILE *f, const std::string &name, std::vector<CaptureRecord> *out,
                         std::string *error);

}  // namespace vcli

#endif  // VEXO_TOOLS_CAPTURE_FILE_H
