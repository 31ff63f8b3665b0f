#include "image/sum16.h"

uint16_t Sum16(const uint8_t* bytes, size_t length, uint16_t initial) {
    // A wide accumulator keeps the loop simple enough to vectorise; only its
    // low 16 bits matter.
    uint64_t sum = initial;
    for (size_t i = 0; i < length; ++i) sum += bytes[i];
    return static_cast<uint16_t>(sum);
}
