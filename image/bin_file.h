#pragma once

#include <cstdint>

#include "image/bin_section.h"

// Reader of an OS image: a 724-byte header (version, format, build, header
// checksum, up to sixteen section records) followed by the section bytes. It
// views the caller's bytes in place and never owns them.
class CBinFile {
public:
    static constexpr uint32_t kHeaderSize = 724;
    static constexpr unsigned kMaxSections = 16;

    CBinFile(const uint8_t* bytes, uint32_t size);

    // The image check: not erased, header checksum true, format 1, exactly one
    // "CODE" section, every section named in printable ASCII and its stored
    // bytes inside the image with a true checksum. An image shorter than its
    // header or with a section count of 0 or above 16 is invalid.
    bool Validate() const;

    uint16_t GetVersion() const { return m_version; }
    uint16_t GetBuild() const { return m_build; }
    uint8_t GetFormat() const { return m_format; }
    uint16_t GetHeaderChecksum() const { return m_headerChecksum; }
    uint8_t GetSectionCount() const { return m_info[sizeof m_info - 1]; }
    // Record i (0 to 15); an empty record for any other i.
    const CBinSection& GetSection(unsigned i) const;

    const uint8_t* GetData() const { return m_data; }
    uint32_t GetSize() const { return m_size; }

private:
    uint16_t m_version = 0;
    uint8_t m_format = 0;
    uint8_t m_reserved = 0;
    uint16_t m_build = 0;
    uint16_t m_headerChecksum = 0;
    uint8_t m_info[12] = {};  // header bytes 8 to 19; the last is the section count
    CBinSection m_sections[kMaxSections];
    const uint8_t* m_data;
    uint32_t m_size;
};
