/*
 * Reads and writes big-endian bit fields, byte blocks and text at a cursor over memory supplied by
 * the caller. Positions and sizes count bits, and bit 0 is the top bit of the first byte. An
 * access past the end sets m_outOfBounds, and cursor operations then stop at the end, so a caller
 * can run a whole sequence of fields and test the flag once. The septet and string functions are
 * built on the same cursor calls.
 */
#include "comm/msg_buffer.h"

#include <algorithm>
#include <cstring>

namespace Torvin::Comm {

// Null data gets size 0, so the bounds tests fail before the pointer is used.
CMsgBuffer::CMsgBuffer(uint8_t* data, uint32_t sizeBits)
    : m_data(data), m_size(data ? sizeBits : 0), m_readOnly(false) {}

// The cast lets both constructors share one pointer. From then on m_readOnly alone keeps writes
// off this memory, so a new write path must test it.
CMsgBuffer::CMsgBuffer(const uint8_t* data, uint32_t sizeBits)
    : m_data(const_cast<uint8_t*>(data)), m_size(data ? sizeBits : 0), m_readOnly(true) {}

uint32_t CMsgBuffer::SetPos(uint32_t position) {
    const uint32_t previous = m_position;
    if (position > m_size) {
        m_outOfBounds = true;
        position = m_size;
    }
    m_position = position;
    return previous;
}

void CMsgBuffer::Advance(unsigned n) {
    // Summed in 64 bits because a position near the top of the u32 range could wrap and pass the
    // test.
    if (static_cast<uint64_t>(m_position) + n > m_size) {
        m_outOfBounds = true;
        m_position = m_size;
    } else {
        m_position += n;
    }
}

uint32_t CMsgBuffer::GetBits(uint64_t position, unsigned n) {
    if (n == 0 || n > 32) {
        m_outOfBounds = true;
        return 0;
    }
    const bool inside = position + n <= m_size;
    if (!inside) m_outOfBounds = true;
    // Whole aligned bytes are assembled directly. The bit loop below also serves reads that cross
    // the end, where missing bits count as 0: a 16-bit read with only the byte 0x12 left returns
    // 0x1200 and sets the flag.
    if (inside && position % 8 == 0 && n % 8 == 0) {
        const uint8_t* p = m_data + position / 8;
        uint32_t value = 0;
        for (unsigned i = 0; i < n / 8; ++i) value = (value << 8) | p[i];
        return value;
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < n; ++i) {
        const uint64_t bit = position + i;
        unsigned b = 0;
        if (bit < m_size) b = (m_data[bit / 8] >> (7 - bit % 8)) & 1u;
        value = (value << 1) | b;
    }
    return value;
}

void CMsgBuffer::PutBit(uint64_t position, bool bit) {
    if (position >= m_size || m_readOnly) {
        m_outOfBounds = true;
        return;
    }
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (position % 8));
    uint8_t& byte = m_data[position / 8];
    byte = bit ? (byte | mask) : (byte & ~mask);
}

uint32_t CMsgBuffer::ReadBits(unsigned n) {
    const uint32_t value = GetBits(m_position, n);
    Advance(n);
    return value;
}

uint32_t CMsgBuffer::PeekBits(uint32_t position, unsigned n) { return GetBits(position, n); }

// Leaves the cursor and the neighbouring bits alone, unlike WriteBits, so it can fill in a field
// that was passed earlier.
void CMsgBuffer::PokeBits(uint32_t position, uint32_t value, unsigned n) {
    if (n == 0 || n > 32) {
        m_outOfBounds = true;
        return;
    }
    for (unsigned i = 0; i < n; ++i) {
        PutBit(static_cast<uint64_t>(position) + i, (value >> (n - 1 - i)) & 1u);
    }
}

void CMsgBuffer::WriteBits(uint32_t value, unsigned n) {
    if (n == 0 || n > 8) {
        m_outOfBounds = true;
        return;
    }
    const uint64_t p = m_position;
    if (p % 8 == 0 && n == 8 && p + 8 <= m_size && !m_readOnly) {
        m_data[p / 8] = static_cast<uint8_t>(value);
    } else {
        for (unsigned i = 0; i < n; ++i) PutBit(p + i, (value >> (n - 1 - i)) & 1u);
        // The rest of the last byte touched is cleared, up to the end of the
        // buffer.
        const uint64_t end = std::min<uint64_t>((p + n + 7) / 8 * 8, m_size);
        // Writing 3 bits at position 4 gives end = 14 / 8 * 8 = 8, so bit 7 is cleared.
        for (uint64_t bit = p + n; bit < end; ++bit) PutBit(bit, false);
    }
    Advance(n);
}

void CMsgBuffer::Write16(uint16_t value) {
    Write8(static_cast<uint8_t>(value >> 8));
    Write8(static_cast<uint8_t>(value));
}

void CMsgBuffer::Write32(uint32_t value) {
    Write16(static_cast<uint16_t>(value >> 16));
    Write16(static_cast<uint16_t>(value));
}

void CMsgBuffer::WriteBytes(const uint8_t* bytes, uint32_t count) {
    if (count == 0) return;
    const uint64_t p = m_position;
    // Passing this test also means that 8 * count fits in 32 bits for the cursor step.
    if (p % 8 == 0 && p + 8ull * count <= m_size && !m_readOnly) {
        std::memcpy(m_data + p / 8, bytes, count);
        m_position += 8 * count;
        return;
    }
    for (uint32_t i = 0; i < count; ++i) Write8(bytes[i]);
}

const uint8_t* CMsgBuffer::ReadView(uint32_t count) {
    const uint64_t p = m_position;
    // A pointer cannot start inside a byte, so an unaligned cursor fails just like an overrun.
    if (p % 8 != 0 || p + 8ull * count > m_size) {
        m_outOfBounds = true;
        m_position = m_size;
        return nullptr;
    }
    m_position += 8 * count;
    return m_data + p / 8;
}

uint16_t ReadSeptet16(CMsgBuffer& buffer) {
    const uint32_t s0 = buffer.Read8();
    const uint32_t s1 = buffer.Read8();
    const uint32_t s2 = buffer.Read8();
    // The groups give 2 + 7 + 7 = 16 bits: 0x03, 0x7F, 0x7F yields 0xFFFF.
    return static_cast<uint16_t>(((s0 & 0x03) << 14) | ((s1 & 0x7F) << 7) | (s2 & 0x7F));
}

uint32_t ReadSeptet32(CMsgBuffer& buffer) {
    uint32_t value = buffer.Read8() & 0x0Fu;
    for (int i = 0; i < 4; ++i) value = (value << 7) | (buffer.Read8() & 0x7Fu);
    return value;
}

void WriteSeptet32(CMsgBuffer& buffer, uint32_t value) {
    // The top 4 bits go first, then four groups of 7, which keeps each byte below 0x80: 0x12345678
    // becomes 01 11 51 2C 78.
    buffer.Write8(static_cast<uint8_t>(value >> 28));
    for (int shift = 21; shift >= 0; shift -= 7) {
        buffer.Write8(static_cast<uint8_t>((value >> shift) & 0x7F));
    }
}

void WriteString(CMsgBuffer& buffer, const char* text) {
    uint32_t length = 0;
    if (text) {
        while (length < kMaxStringLength && text[length] != '\0') ++length;
    }
    buffer.Write32(length);
    // Null text has length 0 here, and WriteBytes returns before using the pointer.
    buffer.WriteBytes(reinterpret_cast<const uint8_t*>(text), length);
}

size_t ReadString(CMsgBuffer& buffer, char* destination, size_t capacity) {
    const uint32_t length = buffer.Read32();
    // Limits the loop to the bytes present, so a false length such as 0xFFFFFFFF does not cause
    // billions of reads.
    const uint32_t remaining = (buffer.GetSize() - buffer.GetPos()) / 8;
    size_t stored = 0;
    for (uint32_t i = 0; i < std::min(length, remaining); ++i) {
        const char c = static_cast<char>(buffer.Read8());
        // Characters that do not fit are still consumed, which leaves the cursor behind the text.
        // One place is kept for the terminator: with capacity 4, "abcde" is stored as "abc" and 3
        // is returned.
        if (stored + 1 < capacity) destination[stored++] = c;
    }
    if (length > remaining) {
        buffer.SetPos(buffer.GetSize());
        buffer.MarkOutOfBounds();
    }
    if (capacity > 0) destination[stored] = '\0';
    return stored;
}

}  // namespace Torvin::Comm
