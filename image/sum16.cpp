#include "image/sum16.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

uint64_t SumBytes(const uint8_t* bytes, size_t length) {
    uint64_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}

}  // namespace

uint16_t Sum16(const uint8_t* bytes, size_t length, uint16_t initial) {
    // Only the low 16 bits of the sum matter, so any accumulator at least
    // that wide gives the same result.
    uint64_t sum = initial;
    size_t done = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: the sum of absolute differences against zero
    // adds eight bytes into each 64-bit half of the register.
    const __m128i zero = _mm_setzero_si128();
    __m128i lanes = zero;
    for (; done + 16 <= length; done += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + done));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(block, zero));
    }
    sum += static_cast<uint64_t>(_mm_cvtsi128_si64(lanes)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
#endif
    sum += SumBytes(bytes + done, length - done);
    return static_cast<uint16_t>(sum);
}
