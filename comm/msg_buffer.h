#pragma once

#include <cstddef>
#include <cstdint>

namespace Torvin::Comm {

// A cursor over bytes that the caller owns, addressed in bits, most
// significant bit first: bit 0 is the top bit of byte 0, bit 8 the top bit of
// byte 1. Multi-byte values are big-endian. The buffer never owns, allocates
// or frees its bytes.
//
// No operation touches memory outside [data, data + size bits):
// - a read that runs past the end yields zero bits for the missing part;
// - a write that runs past the end is dropped for the missing part;
// - the cursor never moves past the end (it stops at GetSize());
// and each of these sets the out-of-bounds flag, which stays set until
// ClearOutOfBounds(). A received frame is parsed in a buffer of exactly its
// length, and every message read ends with the two-byte trailer, so a payload
// shorter than the message's fields always leaves the flag set.
//
// A buffer built over const bytes is read-only: every write to it is dropped
// and sets the flag.
class CMsgBuffer {
public:
    CMsgBuffer(uint8_t* data, uint32_t sizeBits);
    CMsgBuffer(const uint8_t* data, uint32_t sizeBits);

    uint32_t GetPos() const { return m_position; }
    // Moves the cursor and returns the position it replaced. A position past
    // the end puts the cursor at the end and sets the flag.
    uint32_t SetPos(uint32_t position);
    const uint8_t* GetData() const { return m_data; }
    uint32_t GetSize() const { return m_size; }

    // The n bits (1 to 32) at the cursor, right-aligned; the cursor moves by n.
    uint32_t ReadBits(unsigned n);
    uint8_t Read8() { return static_cast<uint8_t>(ReadBits(8)); }
    uint16_t Read16() { return static_cast<uint16_t>(ReadBits(16)); }
    uint32_t Read32() { return ReadBits(32); }

    // Sequential writer: stores the low n bits (1 to 8) of value at the cursor.
    // In the first byte it touches the bits before the cursor are kept; the
    // rest of the bytes it touches are replaced by the field and then zeros.
    void WriteBits(uint32_t value, unsigned n);
    void Write8(uint8_t value) { WriteBits(value, 8); }
    void Write16(uint16_t value);
    void Write32(uint32_t value);

    // The n bits (1 to 32) at position, right-aligned; the cursor stays.
    uint32_t PeekBits(uint32_t position, unsigned n);
    // Stores the low n bits (1 to 32) of value at position, changing exactly
    // those bits; the cursor stays.
    void PokeBits(uint32_t position, uint32_t value, unsigned n);

    // Copies count bytes to the cursor, as count calls of Write8 would.
    void WriteBytes(const uint8_t* bytes, uint32_t count);
    // A view of the count bytes at a byte-aligned cursor, which then moves past
    // them. Null (with the flag set and the cursor at the end) when they do not
    // all lie inside the buffer or the cursor is not on a byte boundary.
    const uint8_t* ReadView(uint32_t count);

    // Whether any access so far ran outside the buffer (or wrote to a
    // read-only buffer).
    bool IsOutOfBounds() const { return m_outOfBounds; }
    void ClearOutOfBounds() { m_outOfBounds = false; }
    // For readers that find a field inconsistent with what the buffer holds.
    void MarkOutOfBounds() { m_outOfBounds = true; }

private:
    uint32_t GetBits(uint64_t position, unsigned n);
    void PutBit(uint64_t position, bool bit);
    void Advance(unsigned n);

    uint32_t m_position = 0;
    uint8_t* m_data;
    uint32_t m_size;
    bool m_readOnly;
    bool m_outOfBounds = false;
};

// Septet form: every byte carries at most seven bits of the value.
uint16_t ReadSeptet16(CMsgBuffer& buffer);  // 3 bytes
uint32_t ReadSeptet32(CMsgBuffer& buffer);  // 5 bytes
void WriteSeptet32(CMsgBuffer& buffer, uint32_t value);

// The longest text WriteString puts on the wire.
inline constexpr uint32_t kMaxStringLength = 33;

// Writes a counted string: Write32 of the length (0 for a null text, else
// the text's length cut to kMaxStringLength), then the characters, with no
// terminator.
void WriteString(CMsgBuffer& buffer, const char* text);

// Reads a counted string; stores its first (capacity - 1) characters and a
// terminating zero in destination (nothing when capacity is 0). The cursor
// ends after the string; a length running past the buffer stops at its end
// and sets the out-of-bounds flag. Returns the number of characters stored.
size_t ReadString(CMsgBuffer& buffer, char* destination, size_t capacity);

}  // namespace Torvin::Comm
