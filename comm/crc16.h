#pragma once

#include <cstddef>
#include <cstdint>

namespace Torvin::Comm {

// CRC-16/CCITT-FALSE: polynomial 0x1021, most significant bit first, no
// reflection, no final XOR. Frames start from 0xFFFF; the check value over
// "123456789" is 0x29B1. Sixteen bytes per step through tables built at
// compile time, the tail byte by byte.
uint16_t Crc16(const uint8_t* bytes, size_t length, uint16_t initial = 0xFFFF);

// The same CRC one bit at a time, straight from its definition: the
// reference the fast form is checked against.
uint16_t Crc16Bitwise(const uint8_t* bytes, size_t length, uint16_t initial = 0xFFFF);

}  // namespace Torvin::Comm
