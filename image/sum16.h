#pragma once

#include <cstddef>
#include <cstdint>

// The 16-bit sum of initial and every byte, modulo 65536. The image checks
// compare the one's complement of Sum16(bytes, length, 0) with a stored value.
uint16_t Sum16(const uint8_t* bytes, size_t length, uint16_t initial = 0);
