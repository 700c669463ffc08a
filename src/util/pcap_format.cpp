// pcap headers, field by field in the host's byte order (as libpcap's
// writer does), without padding whatever the compiler would add.
#include "util/pcap_format.h"

#include <string.h>

namespace {

void put32(uint8_t *out, uint32_t v) {
    memcpy(out, &v, sizeof v);
}

void put16(uint8_t *out, uint16_t v) {
    memcpy(out, &v, sizeof v);
}

}  // namespace

void pcap_file_header(uint8_t out[PCAP_FILE_HEADER_SIZE], uint32_t snaplen, uint32_t linktype) {
    put32(out, PCAP_MAGIC_NANOSECONDS);
    put16(out + 4, PCAP_VERSION_MAJOR);
    put16(out + 6, PCAP_VERSION_MINOR);
    put32(out + 8, 0);   // time zone: UTC
    put32(out + 12, 0);  // accuracy of the time stamps: unknown
    put32(out + 16, snaplen);
    put32(out + 20, linktype);
}

void pcap_record_header(uint8_t out[PCAP_RECORD_HEADER_SIZE], int64_t seconds, int32_t nanoseconds,
                        uint32_t captured, uint32_t original) {
    put32(out, static_cast<uint32_t>(seconds));
    put32(out + 4, static_cast<uint32_t>(nanoseconds));
    put32(out + 8, captured);
    put32(out + 12, original);
}
