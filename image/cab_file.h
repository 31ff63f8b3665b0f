#pragma once

#include <cstdint>

// Reader of the OS image container: a 32-byte table of four regions
// (offset, size; big-endian), region 0 being the OS image. It views the
// caller's bytes in place and never owns them.
class CCabFile {
public:
    static constexpr uint32_t kHeaderSize = 32;
    static constexpr uint32_t kRegionCount = 4;

    CCabFile(const uint8_t* bytes, uint32_t size);

    // True when at least one region is present, every present region lies
    // inside the container and no two present regions overlap. A container
    // shorter than its header is invalid.
    bool IsValid() const;

    // Entry i (0 to 3) as stored; 0 for any other i.
    uint32_t GetRegionOffset(unsigned i) const {
        return i < kRegionCount ? m_regions[i].offset : 0;
    }
    uint32_t GetRegionSize(unsigned i) const { return i < kRegionCount ? m_regions[i].size : 0; }

    // Whether entry i names a region: an offset other than 0xFFFFFFFF and a
    // size other than 0 and 0xFFFFFFFF.
    bool IsRegionPresent(unsigned i) const;

private:
    struct Region {
        uint32_t offset = 0;
        uint32_t size = 0;
    };

    Region m_regions[kRegionCount];
    uint32_t m_size;
    const uint8_t* m_data;
};
