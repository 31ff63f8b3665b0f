/*
 * Decodes the header of an OS image once, in the constructor, and leaves judging it to Validate,
 * which sums the raw bytes again. The getters return what was decoded even from an invalid image,
 * so only Validate tells whether the values can be used.
 */
#include "image/bin_file.h"

#include <algorithm>

#include "comm/msg_buffer.h"
#include "image/sum16.h"

namespace {

constexpr uint32_t kChecksummedFrom = 8;  // the header checksum covers bytes 8 to 723

bool IsErased(const uint8_t* header) {
    return std::all_of(header, header + 8, [](uint8_t b) { return b == 0xFF; });
}

uint16_t Complement(uint16_t sum) { return static_cast<uint16_t>(~sum); }

}  // namespace

CBinFile::CBinFile(const uint8_t* bytes, uint32_t size) : m_data(bytes), m_size(size) {
    // A short image reads as zeros past its end; Validate refuses it.
    Torvin::Comm::CMsgBuffer in(bytes, bytes != nullptr ? std::min(size, kHeaderSize) * 8 : 0);
    // The order of reads is the header layout: 8 bytes of fields, 12 of info and 16 records of 44
    // make 724.
    m_version = in.Read16();
    m_format = in.Read8();
    m_reserved = in.Read8();
    m_build = in.Read16();
    m_headerChecksum = in.Read16();
    for (uint8_t& b : m_info) b = in.Read8();
    for (CBinSection& s : m_sections) s.Read(in);
}

const CBinSection& CBinFile::GetSection(unsigned i) const {
    // Static, so the returned reference outlives the call.
    static const CBinSection empty;
    return i < kMaxSections ? m_sections[i] : empty;
}

bool CBinFile::Validate() const {
    if (m_data == nullptr || m_size < kHeaderSize) return false;
    if (IsErased(m_data)) return false;
    const uint16_t headerSum = Sum16(m_data + kChecksummedFrom, kHeaderSize - kChecksummedFrom);
    if (Complement(headerSum) != m_headerChecksum) return false;
    if (m_format != 1) return false;

    const unsigned count = GetSectionCount();
    // The bound must hold before the count is used to walk m_sections.
    if (count == 0 || count > kMaxSections) return false;
    const auto codeSections = std::count_if(m_sections, m_sections + count,
                                            [](const CBinSection& s) { return s.IsCode(); });
    if (codeSections != 1) return false;

    for (unsigned i = 0; i < count; ++i) {
        const CBinSection& s = m_sections[i];
        if (!s.HasPrintableName()) return false;
        // Summed in 64 bits: offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32 bits and
        // pass the test.
        const uint64_t end = uint64_t{s.GetOffset()} + s.GetStoredSize();
        if (end > m_size) return false;
        const uint16_t sum = Sum16(m_data + s.GetOffset(), s.GetStoredSize());
        if (Complement(sum) != s.GetStoredChecksum()) return false;
    }
    return true;
}
