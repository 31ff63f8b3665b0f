#pragma once

#include <cstdint>
#include <string_view>

namespace Torvin::Comm {
class CMsgBuffer;
}

// One 44-byte section record of an OS image header.
class CBinSection {
public:
    static constexpr uint32_t kRecordSize = 44;

    // Reads the record's fields in their order from the buffer's cursor.
    void Read(Torvin::Comm::CMsgBuffer& in);

    // The four name characters, not terminated.
    std::string_view GetName() const { return {m_name, sizeof m_name}; }
    uint32_t GetOffset() const { return m_offset; }
    uint32_t GetSize() const { return m_size; }
    uint32_t GetLoadAddress() const { return m_loadAddress; }
    uint32_t GetChecksum() const { return m_checksum; }
    uint32_t GetPackedSize() const { return m_packedSize; }
    uint32_t GetPackedChecksum() const { return m_packedChecksum; }

    bool IsPacked() const { return m_packedSize != 0; }
    bool IsCode() const { return GetName() == "CODE"; }
    // Every name character printable ASCII (0x20 to 0x7E).
    bool HasPrintableName() const;

    // Where the stored bytes begin (from the first header byte), how many
    // there are, and the low 16 bits of their expected sum's complement.
    uint32_t GetStoredSize() const { return IsPacked() ? m_packedSize : m_size; }
    uint16_t GetStoredChecksum() const {
        return static_cast<uint16_t>(IsPacked() ? m_packedChecksum : m_checksum);
    }

private:
    char m_name[4] = {};
    uint32_t m_offset = 0;
    uint32_t m_size = 0;
    uint32_t m_loadAddress = 0;
    uint32_t m_checksum = 0;
    uint32_t m_packedSize = 0;
    uint32_t m_packedChecksum = 0;
    uint8_t m_reserved[16] = {};
};
