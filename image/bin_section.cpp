/*
 * Decodes one section record from a cursor shared with the rest of the header and checks its name.
 */
#include "image/bin_section.h"

#include "comm/msg_buffer.h"

void CBinSection::Read(Torvin::Comm::CMsgBuffer& in) {
    for (char& c : m_name) c = static_cast<char>(in.Read8());
    m_offset = in.Read32();
    m_size = in.Read32();
    m_loadAddress = in.Read32();
    m_checksum = in.Read32();
    m_packedSize = in.Read32();
    m_packedChecksum = in.Read32();
    // Read to move the cursor: 4 + 24 + 16 bytes make the full 44.
    for (uint8_t& b : m_reserved) b = in.Read8();
}

bool CBinSection::HasPrintableName() const {
    for (char c : m_name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) return false;
    }
    return true;
}
