/*
 * Writes and reads pcap files whose records each start with the library's own header. The writer
 * packs the header and payload into one buffer, stamps it with the real-time clock and hands it to
 * libpcap under a lock shared by recording, flushing and closing. The reader takes an open stream,
 * checks the link type, then validates and unpacks record after record until the end of the file
 * or the first bad one. Both sides use nanosecond precision, so the microseconds field of a time
 * stamp holds nanoseconds.
 */
#include "capture_file.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <vexo_serial.h>

namespace vcli {

namespace {

const int SNAPLEN = 65535;

// Big-endian, as record() stores port and row: the bytes 01 02 give 258.
uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

bool frame_kind(uint8_t kind) {
    return kind == VEXO_CAPTURE_COMMAND || kind == VEXO_CAPTURE_REPLY || kind == VEXO_CAPTURE_FRAME;
}

// Checks one record of pcap's and takes its fields: "" or what is wrong.
std::string take_record(const struct pcap_pkthdr &h, const u_char *data, CaptureRecord *r) {
    if (h.caplen < VEXO_CAPTURE_HEADER_SIZE) {
        return "shorter (" + std::to_string(h.caplen) + " bytes) than the library's header";
    }
    if (data[0] != VEXO_CAPTURE_VERSION) {
        return "version " + std::to_string(data[0]) + ", not " +
               std::to_string(VEXO_CAPTURE_VERSION);
    }
    uint8_t header = data[1];
    // The header may be longer than the one known here: the payload starts where the record says.
    // A header of 12 in a record of 26 leaves 14 bytes.
    if (header < VEXO_CAPTURE_HEADER_SIZE || header > h.caplen) {
        return "a header of " + std::to_string(header) + " bytes in a record of " +
               std::to_string(h.caplen);
    }
    r->port = be16(data + 2);
    r->kind = data[4];
    r->flags = data[5];
    r->row = be16(data + 6);
    if (r->kind < VEXO_CAPTURE_COMMAND || r->kind > VEXO_CAPTURE_DROPPED) {
        return "unknown kind " + std::to_string(r->kind);
    }
    // Only the frame kinds must be whole; a record of another kind is taken even when the snapshot
    // length cut it.
    if (frame_kind(r->kind) && h.caplen < h.len) {
        return "a frame cut short (" + std::to_string(h.caplen) + " of " + std::to_string(h.len) +
               " bytes)";
    }
    if (h.ts.tv_usec < 0 || h.ts.tv_usec >= 1000000000) {
        return "a time stamp of " + std::to_string(h.ts.tv_usec) + " ns";
    }
    r->sec = h.ts.tv_sec;
    r->nsec = static_cast<int32_t>(h.ts.tv_usec);
    r->bytes.assign(data + header, data + h.caplen);
    return "";
}

}  // namespace

std::string capture_kind_name(uint8_t kind) {
    static const char *const NAMES[] = {"command", "reply", "frame",  "discarded",
                                        "sent",    "bus",   "hangup", "dropped"};
    if (kind >= VEXO_CAPTURE_COMMAND && kind <= VEXO_CAPTURE_DROPPED) {
        // Relies on the kinds being numbered from 1 in the order of NAMES.
        return NAMES[kind - 1];
    }
    return "kind " + std::to_string(kind);
}

// A failure to write is lost here; a caller that needs to know calls close() first.
CaptureWriter::~CaptureWriter() {
    std::string ignored;
    close(&ignored);
}

bool CaptureWriter::open(const std::string &path, std::string *error) {
    // A handle without a device: it only supplies the link type, snapshot length and precision of
    // the file.
    dead_ = pcap_open_dead_with_tstamp_precision(DLT_USER0, SNAPLEN, PCAP_TSTAMP_PRECISION_NANO);
    if (dead_ == nullptr) {
        *error = "cannot write " + path + ": libpcap cannot make a capture";
        return false;
    }
    dumper_ = pcap_dump_open(dead_, path.c_str());
    if (dumper_ == nullptr) {
        *error = "cannot write " + path + ": " + pcap_geterr(dead_);
        // Released here because close() returns early without a dumper.
        pcap_close(dead_);
        dead_ = nullptr;
        return false;
    }
    path_ = path;
    return true;
}

void CaptureWriter::record(uint16_t port, uint8_t kind, uint8_t flags, uint16_t row,
                           const uint8_t *bytes, size_t n) {
    // Stamped before the lock is taken, so records from two threads can land in the file out of
    // time order.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::vector<u_char> data(VEXO_CAPTURE_HEADER_SIZE + n);
    data[0] = VEXO_CAPTURE_VERSION;
    data[1] = VEXO_CAPTURE_HEADER_SIZE;
    data[2] = static_cast<u_char>(port >> 8);
    data[3] = static_cast<u_char>(port);
    data[4] = kind;
    data[5] = flags;
    data[6] = static_cast<u_char>(row >> 8);
    data[7] = static_cast<u_char>(row);
    if (n > 0) {
        memcpy(data.data() + VEXO_CAPTURE_HEADER_SIZE, bytes, n);
    }
    struct pcap_pkthdr h;
    h.ts.tv_sec = now.tv_sec;
    h.ts.tv_usec = static_cast<suseconds_t>(now.tv_nsec);  // nanoseconds: the dumper's precision
    h.len = static_cast<bpf_u_int32>(data.size());
    // 70000 bytes would be stored as 65535 with len still 70000, which is how take_record sees the
    // cut.
    h.caplen = h.len < static_cast<bpf_u_int32>(SNAPLEN) ? h.len : SNAPLEN;
    std::lock_guard<std::mutex> guard(lock_);
    if (dumper_ != nullptr) {
        pcap_dump(reinterpret_cast<u_char *>(dumper_), &h, data.data());
    }
}

void CaptureWriter::flush() {
    std::lock_guard<std::mutex> guard(lock_);
    if (dumper_ != nullptr) {
        (void)pcap_dump_flush(dumper_);
    }
}

bool CaptureWriter::close(std::string *error) {
    std::lock_guard<std::mutex> guard(lock_);
    if (dumper_ == nullptr) {
        return true;
    }
    // Flushed first because pcap_dump_close reports no result.
    bool ok = pcap_dump_flush(dumper_) == 0;
    if (!ok) {
        *error = "cannot write " + path_ + ": " + strerror(errno);
    }
    pcap_dump_close(dumper_);
    pcap_close(dead_);
    dumper_ = nullptr;
    dead_ = nullptr;
    return ok;
}

bool read_capture(const std::string &path, std::vector<CaptureRecord> *out, std::string *error) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    return read_capture_stream(f, path, out, error);
}

bool read_capture_stream(FILE *f, const std::string &name, std::vector<CaptureRecord> *out,
                         std::string *error) {
    // After a bad record, *out still holds the good ones before it.
    out->clear();
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *p = pcap_fopen_offline_with_tstamp_precision(f, PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (p == nullptr) {
        // libpcap owns f only once the open succeeds; from then on pcap_close closes it.
        fclose(f);
        *error = name + ": not a pcap capture (" + errbuf + ")";
        return false;
    }
    int linktype = pcap_datalink(p);
    if (linktype != DLT_USER0) {
        pcap_close(p);
        *error = name + ": link type " + std::to_string(linktype) +
                 ", not the library's (147, DLT_USER0)";
        return false;
    }
    bool ok = true;
    for (size_t n = 1;; n++) {
        struct pcap_pkthdr *h = nullptr;
        const u_char *data = nullptr;
        // data belongs to libpcap and lasts until the next read, so take_record copies the
        // payload.
        int rc = pcap_next_ex(p, &h, &data);
        if (rc == PCAP_ERROR_BREAK) {
            break;  // the end of the file
        }
        if (rc != 1) {
            *error = name + ": record " + std::to_string(n) + ": " + pcap_geterr(p);
            ok = false;
            break;
        }
        CaptureRecord r;
        std::string wrong = take_record(*h, data, &r);
        if (!wrong.empty()) {
            *error = name + ": record " + std::to_string(n) + ": " + wrong;
            ok = false;
            break;
        }
        out->push_back(std::move(r));
    }
    pcap_close(p);
    return ok;
}

}  // namespace vcli
