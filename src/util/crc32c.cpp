// CRC-32C (Castagnoli), reflected, one table lookup per byte.
#include "vexo_serial.h"

namespace {

constexpr uint32_t CRC32C_POLY_REFLECTED = 0x82F63B78u;

struct Crc32cTable {
    uint32_t entry[256];
};

constexpr Crc32cTable make_crc32c_table() {
    Crc32cTable t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; bit++) {
            r = (r & 1u) != 0 ? (r >> 1) ^ CRC32C_POLY_REFLECTED : r >> 1;
        }
        t.entry[i] = r;
    }
    return t;
}

// Evaluated by the compiler: the table lives in read-only data and nothing
// builds it at run time.
constexpr Crc32cTable CRC32C_TABLE = make_crc32c_table();
static_assert(CRC32C_TABLE.entry[1] == 0xF26B8303u, "CRC-32C table entry 1");
static_assert(CRC32C_TABLE.entry[255] == 0xAD7D5351u, "CRC-32C table entry 255");

uint32_t crc32c_run(uint32_t crc, const uint8_t *data, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        crc = CRC32C_TABLE.entry[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

}  // namespace

extern "C" VEXO_API uint32_t update_crc32(uint32_t crc, const uint8_t *data, uint32_t n) {
    return crc32c_run(crc, data, n);
}

extern "C" VEXO_API uint32_t final_crc32(uint32_t crc, const uint8_t *data, uint32_t n) {
    return crc32c_run(crc, data, n) ^ 0xFFFFFFFFu;
}

extern "C" VEXO_API uint32_t do_crc32(const uint8_t *data, uint32_t n) {
    return crc32c_run(0xFFFFFFFFu, data, n) ^ 0xFFFFFFFFu;
}
