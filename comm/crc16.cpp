/*
 * Computes a 16-bit CRC in two ways that give the same result: a fast one using sixteen lookup
 * tables and a plain one working bit by bit. The tables are built at compile time from the same
 * polynomial. Neither function keeps state, so a long message can be split by passing one block's
 * result as the next block's initial value.
 */
#include "comm/crc16.h"

#include <array>

namespace Torvin::Comm {
namespace {

constexpr uint16_t kPolynomial = 0x1021;
constexpr size_t kSlices = 16;

using Tables = std::array<std::array<uint16_t, 256>, kSlices>;

// tables[0][b]: the CRC register after byte b from a zero register.
// tables[k][b]: the same register after k more zero bytes, i.e. what byte b
// contributes when k bytes follow it in a block.
constexpr Tables MakeTables() {
    Tables tables{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned crc = b << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? (crc << 1) ^ kPolynomial : crc << 1;
        // Bits shifted past bit 15 pile up in crc without affecting the 0x8000 test, and the cast
        // drops them. For b = 1, seven shifts give 0x8000 and the eighth gives 0x1021.
        tables[0][b] = static_cast<uint16_t>(crc);
    }
    for (size_t k = 1; k < kSlices; ++k) {
        for (unsigned b = 0; b < 256; ++b) {
            const uint16_t prev = tables[k - 1][b];
            // Feeds one more zero byte through the register: tables[1][1] is 0x2100 ^
            // tables[0][0x10] = 0x2100 ^ 0x1231 = 0x3331.
            tables[k][b] = static_cast<uint16_t>((prev << 8) ^ tables[0][prev >> 8]);
        }
    }
    return tables;
}

constexpr Tables kTables = MakeTables();

}  // namespace

uint16_t Crc16(const uint8_t* bytes, size_t length, uint16_t initial) {
    const auto& t = kTables;
    uint32_t crc = initial;
    while (length >= kSlices) {
        const uint8_t* p = bytes;
        // The CRC is linear, so each byte's share is looked up alone and XORed in. The old
        // register overlaps just the first two bytes, and p[0], with fifteen bytes after it, uses
        // t[15]. The entries are 16 bits wide, so crc >> 8 stays a valid index.
        crc = t[15][p[0] ^ (crc >> 8)] ^ t[14][p[1] ^ (crc & 0xFF)] ^ t[13][p[2]] ^ t[12][p[3]] ^
              t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^
              t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
        bytes += kSlices;
        length -= kSlices;
    }
    while (length--) crc = ((crc << 8) ^ t[0][((crc >> 8) ^ *bytes++) & 0xFF]) & 0xFFFF;
    return static_cast<uint16_t>(crc);
}

uint16_t Crc16Bitwise(const uint8_t* bytes, size_t length, uint16_t initial) {
    unsigned crc = initial;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<unsigned>(bytes[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? (crc << 1) ^ kPolynomial : crc << 1;
        // Keeps the register to 16 bits before the next byte is mixed into its upper half.
        crc &= 0xFFFF;
    }
    return static_cast<uint16_t>(crc);
}

}  // namespace Torvin::Comm
