#include "comm/crc16.h"

#include <array>

namespace Torvin::Comm {
namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = 0;
        unsigned data = i << 8;
        for (int step = 0; step < 8; ++step) {
            crc = ((data ^ crc) & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
            data <<= 1;
            crc &= 0xFFFF;
        }
        table[i] = static_cast<uint16_t>(crc);
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = MakeTable();

}  // namespace

uint16_t Crc16(const uint8_t* bytes, size_t length, uint16_t initial) {
    uint16_t crc = initial;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
    }
    return crc;
}

}  // namespace Torvin::Comm
