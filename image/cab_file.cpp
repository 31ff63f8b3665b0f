/*
 * Decodes the container's region table in the constructor and checks it on request, with
 * IsRegionPresent deciding which entries IsValid looks at.
 */
#include "image/cab_file.h"

#include <algorithm>

#include "comm/msg_buffer.h"

CCabFile::CCabFile(const uint8_t* bytes, uint32_t size) : m_size(size), m_data(bytes) {
    // Only the header is read; a short container reads as zeros past its end.
    Torvin::Comm::CMsgBuffer in(bytes, bytes != nullptr ? std::min(size, kHeaderSize) * 8 : 0);
    for (Region& r : m_regions) {
        r.offset = in.Read32();
        r.size = in.Read32();
    }
}

bool CCabFile::IsRegionPresent(unsigned i) const {
    if (i >= kRegionCount) return false;
    const Region& r = m_regions[i];
    return r.offset != 0xFFFFFFFF && r.size != 0 && r.size != 0xFFFFFFFF;
}

bool CCabFile::IsValid() const {
    if (m_data == nullptr || m_size < kHeaderSize) return false;
    bool anyPresent = false;
    for (unsigned i = 0; i < kRegionCount; ++i) {
        if (!IsRegionPresent(i)) continue;
        anyPresent = true;
        const uint64_t firstI = m_regions[i].offset;
        // Inclusive end: offset 32 with size 16 covers 32 to 47. A present region's size is never
        // 0, and 64 bits keep the sum from wrapping.
        const uint64_t lastI = firstI + m_regions[i].size - 1;
        if (lastI >= m_size) return false;
        for (unsigned j = i + 1; j < kRegionCount; ++j) {
            if (!IsRegionPresent(j)) continue;
            const uint64_t firstJ = m_regions[j].offset;
            const uint64_t lastJ = firstJ + m_regions[j].size - 1;
            // Ranges overlap when each starts no later than the other ends: 32 to 47 and 48 to 63
            // pass.
            if (lastI >= firstJ && lastJ >= firstI) return false;
        }
    }
    return anyPresent;
}
