/*
 * Exercises a buffer addressed in bits, most significant bit first, and the septet and string
 * helpers built on it. Sequential reads and writes share one cursor, while peeks and pokes name
 * their own position and leave the cursor alone. An access that passes the end is cut there and
 * recorded in a flag, so a caller can run a whole series of accesses and check once. The cases lay
 * a buffer over a small byte array, then compare the bytes, the cursor and the flag.
 */
#include "comm/msg_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using Torvin::Comm::CMsgBuffer;
using Bytes = std::vector<uint8_t>;

// The size is passed in bits. The buffer works directly on the vector's memory, so the vector must
// outlive it and must not be resized meanwhile.
CMsgBuffer Over(Bytes& bytes) {
    return CMsgBuffer(bytes.data(), static_cast<uint32_t>(bytes.size() * 8));
}

TEST(MsgBuffer, ReadsBigEndianAndBitFields) {
    Bytes bytes{0x12, 0x34, 0xA5, 0xDE, 0xAD, 0xBE, 0xEF};
    CMsgBuffer b = Over(bytes);
    EXPECT_EQ(b.Read16(), 0x1234);
    // The high half of 0xA5 comes first; the cursor then stands inside the byte, at 16 + 4 = 20.
    EXPECT_EQ(b.ReadBits(4), 0xAu);
    EXPECT_EQ(b.GetPos(), 20u);
    EXPECT_EQ(b.ReadBits(4), 0x5u);
    EXPECT_EQ(b.GetPos(), 24u);
    EXPECT_EQ(b.Read32(), 0xDEADBEEFu);
    EXPECT_FALSE(b.IsOutOfBounds());
}

TEST(MsgBuffer, ReadBitsAcrossByteBoundary) {
    Bytes bytes{0x0F, 0xF0};
    CMsgBuffer b = Over(bytes);
    b.SetPos(4);
    // The field joins the low half of 0x0F to the high half of 0xF0.
    EXPECT_EQ(b.ReadBits(8), 0xFFu);
    EXPECT_EQ(b.PeekBits(2, 7), 0x1Fu);  // bits 2..8: 0011111
    EXPECT_EQ(b.PeekBits(0, 16), 0x0FF0u);
    // Bits 3 to 12 are one zero, the eight ones and one more zero.
    EXPECT_EQ(b.PeekBits(3, 10), 0b0111111110u);
}

TEST(MsgBuffer, WritesBigEndian) {
    Bytes bytes(8, 0xEE);
    CMsgBuffer b = Over(bytes);
    b.Write32(0x01020304);
    b.Write16(0x0506);
    b.Write8(0x07);
    EXPECT_EQ(bytes, (Bytes{1, 2, 3, 4, 5, 6, 7, 0xEE}));
    EXPECT_EQ(b.GetPos(), 56u);
}

TEST(MsgBuffer, SetPosReturnsPreviousAndWriteGoesThere) {
    Bytes bytes(8, 0);
    CMsgBuffer b = Over(bytes);
    b.SetPos(12);
    // The returned old position lets a caller jump away, patch something and come back.
    EXPECT_EQ(b.SetPos(32), 12u);
    b.Write32(0xAABBCCDD);
    EXPECT_EQ(bytes, (Bytes{0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}));
}

TEST(MsgBuffer, PokeChangesExactlyItsField) {
    Bytes bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x77};
    CMsgBuffer b = Over(bytes);
    b.SetPos(40);
    // The arguments are position, value and width. Unlike WriteBits, a poke keeps the neighbouring
    // bits on both sides of its field.
    b.PokeBits(0, 18, 32);
    EXPECT_EQ(bytes, (Bytes{0, 0, 0, 0x12, 0xFF, 0x77}));
    EXPECT_EQ(b.GetPos(), 40u);

    b.PokeBits(33, 0, 2);  // bits 1..2 of byte 4
    EXPECT_EQ(bytes[4], 0x9F);
    b.PokeBits(44, 0xF, 8);  // high half clears the low bits of byte 5
    EXPECT_EQ(bytes[5], 0x70);
    EXPECT_TRUE(b.IsOutOfBounds());  // the low half ran past the end
}

TEST(MsgBuffer, WriteBitsIsASequentialWriter) {
    // The bits before the cursor survive; the rest of each byte touched is
    // replaced by the field and then zeros.
    Bytes bytes{0xFF, 0xFF, 0xFF};
    CMsgBuffer b = Over(bytes);
    b.SetPos(2);
    b.WriteBits(0x1, 3);  // bits 2..4 = 001, bits 5..7 cleared
    // Two surviving ones, the field 001 and three cleared bits make 11001000.
    EXPECT_EQ(bytes[0], 0xC8);
    b.WriteBits(0xAB, 8);  // bits 5..12 straddle bytes 0 and 1
    // 0xAB is 10101011: its first three bits, 101, finish byte 0, and the other five, 01011, open
    // byte 1, followed by zeros (0x58).
    EXPECT_EQ(bytes[0], 0xCD);
    EXPECT_EQ(bytes[1], 0x58);
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(b.GetPos(), 13u);
    b.WriteBits(0xFF, 3);  // only the low three bits are stored
    EXPECT_EQ(bytes[1], 0x5F);
}

TEST(MsgBuffer, SeptetHelpers) {
    struct Case {
        Bytes bytes;
        uint16_t value;
    };
    // Three bytes carry 2 + 7 + 7 bits. The surplus high bits are ignored, so three times 0xFF
    // reads like 03 7F 7F; 01 00 01 is 1 << 14 plus 1, or 0x4001.
    for (const Case& c : {Case{{0x03, 0x7F, 0x7F}, 0xFFFF}, Case{{0xFF, 0xFF, 0xFF}, 0xFFFF},
                          Case{{0x01, 0x00, 0x01}, 0x4001}, Case{{0x00, 0x02, 0x03}, 0x0103}}) {
        Bytes bytes = c.bytes;
        CMsgBuffer b = Over(bytes);
        EXPECT_EQ(Torvin::Comm::ReadSeptet16(b), c.value);
        EXPECT_EQ(b.GetPos(), 24u);
    }

    // Thirty-two bits take five bytes, 4 + 7 + 7 + 7 + 7, which is why the first byte of the
    // largest value is 0x0F.
    for (uint32_t value : {0xFFFFFFFFu, 0u, 0x12345678u, 0x80000001u}) {
        Bytes bytes(5, 0xEE);
        CMsgBuffer w = Over(bytes);
        Torvin::Comm::WriteSeptet32(w, value);
        // The top bit of a septet byte has to stay clear.
        for (uint8_t byte : bytes) EXPECT_LT(byte, 0x80);
        CMsgBuffer r = Over(bytes);
        EXPECT_EQ(Torvin::Comm::ReadSeptet32(r), value);
        if (value == 0xFFFFFFFFu) {
            EXPECT_EQ(bytes, (Bytes{0x0F, 0x7F, 0x7F, 0x7F, 0x7F}));
        }
    }
}

TEST(MsgBuffer, WriteStringCutsAt33) {
    Bytes bytes(64, 0xEE);
    CMsgBuffer b = Over(bytes);
    const std::string text(40, 'x');
    Torvin::Comm::WriteString(b, text.c_str());
    // A 32-bit length precedes the characters, and no terminator follows: the 33 characters fill
    // bytes 4 to 36, and byte 37 keeps its filler.
    EXPECT_EQ(b.GetPos(), (4u + 33u) * 8);
    EXPECT_EQ(b.PeekBits(0, 32), 33u);
    EXPECT_EQ(bytes[36], 'x');
    EXPECT_EQ(bytes[37], 0xEE);

    CMsgBuffer n = Over(bytes);
    // A null text is written as a length of zero; the 'x' left from the first write shows that
    // nothing follows it.
    Torvin::Comm::WriteString(n, nullptr);
    EXPECT_EQ(n.GetPos(), 32u);
    EXPECT_EQ(n.PeekBits(0, 32), 0u);
    EXPECT_EQ(bytes[4], 'x');
}

TEST(MsgBuffer, ReadStringStoresWhatFits) {
    Bytes bytes{0, 0, 0, 33};
    for (int i = 0; i < 33; ++i) bytes.push_back(static_cast<uint8_t>('a' + i % 26));
    bytes.push_back(0x99);
    CMsgBuffer b = Over(bytes);
    std::array<char, 40> text;
    text.fill('#');
    // The capacity counts the terminator, so 32 of the 33 characters are stored. The cursor still
    // passes the whole string, 4 + 33 bytes, so that the next field is read from the right place.
    EXPECT_EQ(Torvin::Comm::ReadString(b, text.data(), 33), 32u);
    EXPECT_EQ(std::string(text.data()), std::string(bytes.begin() + 4, bytes.begin() + 36));
    EXPECT_EQ(text[33], '#');
    EXPECT_EQ(b.GetPos(), 37u * 8);
    EXPECT_FALSE(b.IsOutOfBounds());

    Bytes empty{0, 0, 0, 0, 'z'};
    CMsgBuffer e = Over(empty);
    text.fill('#');
    // An empty string still stores its terminator, and nothing beyond it.
    EXPECT_EQ(Torvin::Comm::ReadString(e, text.data(), 33), 0u);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], '#');
    EXPECT_EQ(e.GetPos(), 32u);

    // Capacity 0 stores nothing at all, the cursor still skips the string.
    Bytes two{0, 0, 0, 2, 'a', 'b'};
    CMsgBuffer z = Over(two);
    EXPECT_EQ(Torvin::Comm::ReadString(z, nullptr, 0), 0u);
    EXPECT_EQ(z.GetPos(), 48u);
}

// Everything past the end: reads give zeros, writes vanish, the cursor stops
// at the end and the flag records it. The buffer sits in the middle of a
// larger array whose guard bytes must never change (the asan preset also
// catches any stray access when the buffer is the whole allocation).
TEST(MsgBuffer, OutOfBoundsAccessStaysInside) {
    Bytes arena(10, 0x5A);
    uint8_t* inner = arena.data() + 3;

    CMsgBuffer r(inner, 3 * 8);
    r.SetPos(16);
    EXPECT_EQ(r.Read16(), 0x5A00u);  // the missing half reads as zeros
    EXPECT_TRUE(r.IsOutOfBounds());
    EXPECT_EQ(r.GetPos(), 24u);
    EXPECT_EQ(r.Read32(), 0u);
    EXPECT_EQ(r.GetPos(), 24u);
    // Four bits remain from bit 20, the low half of 0x5A; zeros fill the rest, giving 0xA0.
    EXPECT_EQ(r.PeekBits(20, 8), 0xA0u);
    // Position plus width would wrap to 16 in 32 bits and seem to lie inside, so the bounds check
    // must not rest on that sum.
    EXPECT_EQ(r.PeekBits(0xFFFFFFF0u, 32), 0u);

    CMsgBuffer w(inner, 3 * 8);
    w.SetPos(16);
    w.Write32(0x11223344);
    EXPECT_TRUE(w.IsOutOfBounds());
    EXPECT_EQ(w.GetPos(), 24u);
    w.PokeBits(0xFFFFFFFFu, 0xFFFFFFFF, 32);
    w.PokeBits(20, 0xFF, 8);
    const std::string text(20, 'q');
    Torvin::Comm::WriteString(w, text.c_str());
    Torvin::Comm::WriteSeptet32(w, 0x12345678);
    // Only the last byte of the window changed: Write32 put its first byte, 0x11, there, and the
    // poke at bit 20 turned the low half into F. The string and the septets began at the end and
    // left no trace.
    EXPECT_EQ(arena, (Bytes{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x1F, 0x5A, 0x5A, 0x5A, 0x5A}));

    CMsgBuffer s(inner, 3 * 8);
    // A position past the end is held to the size, here 24, and raises the flag.
    EXPECT_EQ(s.SetPos(100), 0u);
    EXPECT_EQ(s.GetPos(), 24u);
    EXPECT_TRUE(s.IsOutOfBounds());
    s.ClearOutOfBounds();
    EXPECT_FALSE(s.IsOutOfBounds());
}

TEST(MsgBuffer, ReadStringRunningPastTheEndStopsThere) {
    Bytes bytes{0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'};
    CMsgBuffer b = Over(bytes);
    std::array<char, 8> text{};
    // The length field claims far more than the three bytes left, so the count returned is what
    // was really there.
    EXPECT_EQ(Torvin::Comm::ReadString(b, text.data(), text.size()), 3u);
    EXPECT_STREQ(text.data(), "abc");
    EXPECT_TRUE(b.IsOutOfBounds());
    EXPECT_EQ(b.GetPos(), b.GetSize());

    Bytes cut{0, 0};  // even the length is cut short
    CMsgBuffer c = Over(cut);
    EXPECT_EQ(Torvin::Comm::ReadString(c, text.data(), text.size()), 0u);
    EXPECT_TRUE(c.IsOutOfBounds());
}

TEST(MsgBuffer, ViewsAndByteCopies) {
    Bytes bytes(6, 0);
    CMsgBuffer w = Over(bytes);
    const uint8_t src[] = {1, 2, 3, 4};
    w.Write8(9);
    w.WriteBytes(src, 4);
    EXPECT_EQ(bytes, (Bytes{9, 1, 2, 3, 4, 0}));
    // A copy that does not fit is cut, not refused.
    w.WriteBytes(src, 4);  // only the first byte fits
    EXPECT_EQ(bytes[5], 1);
    EXPECT_TRUE(w.IsOutOfBounds());

    CMsgBuffer r = Over(bytes);
    r.Read8();
    const uint8_t* view = r.ReadView(4);
    // The view points into the buffer's own memory; nothing is copied.
    ASSERT_EQ(view, bytes.data() + 1);
    EXPECT_EQ(r.GetPos(), 40u);
    // One byte is left. A view cannot be shortened or padded like a read, so the result is null.
    EXPECT_EQ(r.ReadView(2), nullptr);
    EXPECT_TRUE(r.IsOutOfBounds());

    CMsgBuffer u = Over(bytes);
    u.ReadBits(3);
    EXPECT_EQ(u.ReadView(1), nullptr);  // not on a byte boundary
}

TEST(MsgBuffer, ConstBytesAreReadOnly) {
    const Bytes bytes{0xAB, 0xCD};
    // Constructing from a const pointer makes the buffer read-only: the writes below are dropped
    // and raise the flag.
    CMsgBuffer b(bytes.data(), 16);
    EXPECT_EQ(b.Read8(), 0xAB);
    b.SetPos(0);
    b.Write8(0);
    b.PokeBits(8, 0, 8);
    EXPECT_EQ(bytes, (Bytes{0xAB, 0xCD}));
    EXPECT_TRUE(b.IsOutOfBounds());
}

TEST(MsgBuffer, NullDataIsAnEmptyBuffer) {
    // The stated 64 bits are ignored for a null pointer; with size zero, the ordinary bounds
    // handling covers the accesses.
    CMsgBuffer b(static_cast<uint8_t*>(nullptr), 64);
    EXPECT_EQ(b.GetSize(), 0u);
    EXPECT_EQ(b.Read32(), 0u);
    b.Write32(1);
    EXPECT_TRUE(b.IsOutOfBounds());
}

}  // namespace
