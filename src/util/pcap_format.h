// The pcap file format as the library writes it: a 24-byte file header,
// then records of a 16-byte header and their bytes. Both headers are in
// the writer's own byte order; a reader tells it by the magic number.
#ifndef VEXO_UTIL_PCAP_FORMAT_H
#define VEXO_UTIL_PCAP_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#define PCAP_FILE_HEADER_SIZE 24
#define PCAP_RECORD_HEADER_SIZE 16
// The magic of a file whose time stamps count nanoseconds.
#define PCAP_MAGIC_NANOSECONDS 0xA1B23C4Du
#define PCAP_VERSION_MAJOR 2
#define PCAP_VERSION_MINOR 4

// The file header: format 2.4, time stamps in UTC with nanoseconds, no
// record longer than snaplen bytes, every record of link type linktype.
void pcap_file_header(uint8_t out[PCAP_FILE_HEADER_SIZE], uint32_t snaplen, uint32_t linktype);

// A record's header: its time (seconds since the epoch, nanoseconds), the
// bytes the file holds of it (captured) and the bytes it had (original).
void pcap_record_header(uint8_t out[PCAP_RECORD_HEADER_SIZE], int64_t seconds, int32_t nanoseconds,
                        uint32_t captured, uint32_t original);

// Big-endian (network order) fields of the records' own headers.
inline void pcap_put_be16(uint8_t *out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}

inline void pcap_put_be32(uint8_t *out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

#endif  // VEXO_UTIL_PCAP_FORMAT_H
