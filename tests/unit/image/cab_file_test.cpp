/*
 * Checks the byte sum and the region table reader against small inputs built by hand. Sum16 is
 * compared with fixed results, then with a plain loop over reproducible pseudo-random bytes.
 * Container turns four offset and size pairs into a 32-byte header, cut or padded to the wanted
 * size, which CCabFile then judges or reads back. Reading entries does not depend on the container
 * being valid.
 */
#include "image/cab_file.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "image/sum16.h"

namespace {

// Empty input returns the initial value unchanged. In the wrapping case 258 * 255 = 65790, and
// less 65536 that leaves 254, or 0x00FE.
TEST(Sum16Test, SumsModulo65536FromInitial) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint16_t initial;
        uint16_t sum;
    } cases[] = {
        {{}, 0, 0},
        {{}, 0x1234, 0x1234},
        {{0x01, 0x02, 0xFF}, 0, 0x0102},
        {{0x01}, 0xFFFF, 0x0000},                          // carry out of the initial value
        {std::vector<uint8_t>(257, 0xFF), 0, 0xFFFF},      // 257 * 255 = 65535
        {std::vector<uint8_t>(258, 0xFF), 0, 0x00FE},      // wraps
        {std::vector<uint8_t>(0x10000, 0x01), 7, 0x0007},  // a full turn
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sum16(c.bytes.data(), c.bytes.size(), c.initial), c.sum)
            << c.bytes.size() << " bytes from " << c.initial;
}

// The wide loop must agree with a byte at a time for every length around
// its block size and at every alignment of the first byte.
TEST(Sum16Test, AgreesWithByteAtATimeForEveryLengthAndAlignment) {
    // The highest start, 15, plus the longest length, 4096, stays within these 4112 bytes.
    std::vector<uint8_t> bytes(4096 + 16);
    uint32_t seed = 12345;
    // The fixed seed gives the same bytes on each run; unsigned overflow wraps by definition, and
    // bits 16 to 23 become the byte.
    for (auto& b : bytes) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    const auto reference = [](const uint8_t* p, size_t n, uint16_t initial) {
        uint16_t sum = initial;
        // The cast drops the carry at each step, which keeps the sum modulo 65536.
        for (size_t i = 0; i < n; ++i) sum = static_cast<uint16_t>(sum + p[i]);
        return sum;
    };
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 100, 4096}) {
            const uint8_t* p = bytes.data() + offset;
            // From 0xFFF0 a total of 16 is enough to wrap, so even short lengths can exercise the
            // carry.
            EXPECT_EQ(Sum16(p, length, 0xFFF0), reference(p, length, 0xFFF0))
                << length << " bytes at offset " << offset;
        }
    }
}

using Table = std::array<std::pair<uint32_t, uint32_t>, 4>;

// A container of exactly `size` bytes (on the heap, so that the sanitizer sees
// any read past it) whose header holds as much of the table as fits.
std::vector<uint8_t> Container(const Table& table, uint32_t size) {
    // Holds at least 32 bytes at first, so the loops can write the full table even when the wanted
    // size is smaller.
    std::vector<uint8_t> bytes(std::max<uint32_t>(size, 32), 0xFF);
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) {
            // Entry i starts at byte 8 * i, offset before size, high byte first: 0x11F is stored
            // as 00 00 01 1F.
            bytes[8 * i + b] = static_cast<uint8_t>(table[i].first >> (24 - 8 * b));
            bytes[8 * i + 4 + b] = static_cast<uint8_t>(table[i].second >> (24 - 8 * b));
        }
    // Below 32 this cuts into the table; at 31 the last byte of the fourth size is gone.
    bytes.resize(size);
    return bytes;
}

constexpr uint32_t kNone = 0xFFFFFFFF;

// An entry is absent if either value is 0xFFFFFFFF or its size is 0, and a container with no
// present region is invalid. Ranges exclude their end: 0x20 + 0x100 = 0x120, so a neighbour may
// start there but not at 0x11F. 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and seem to fit
// into 4096, yet must be refused.
TEST(CabFileTest, ContainerCheck) {
    struct Case {
        const char* what;
        Table table;
        uint32_t size;
        bool valid;
    } cases[] = {
        {"all absent (0xFFFFFFFF, 0)",
         {{{kNone, 0}, {kNone, 0}, {kNone, 0}, {kNone, 0}}},
         4096,
         false},
        {"all absent (0, 0)", {{{0, 0}, {0, 0}, {0, 0}, {0, 0}}}, 4096, false},
        {"size 0xFFFFFFFF is absent",
         {{{0x20, kNone}, {kNone, 0x10}, {0, 0}, {0, 0}}},
         4096,
         false},
        {"one region", {{{0x20, 0x100}, {0, 0}, {0, 0}, {0, 0}}}, 4096, true},
        {"adjacent", {{{0x20, 0x100}, {0x120, 0x10}, {0, 0}, {0, 0}}}, 4096, true},
        {"overlap by one byte", {{{0x20, 0x100}, {0x11F, 0x10}, {0, 0}, {0, 0}}}, 4096, false},
        {"overlap, later entry first",
         {{{0x11F, 0x10}, {kNone, 0}, {0x20, 0x100}, {0, 0}}},
         4096,
         false},
        {"contained", {{{0x20, 0x100}, {0, 0}, {0, 0}, {0x40, 0x10}}}, 4096, false},
        {"absent entries do not overlap",
         {{{0x20, 0x100}, {0x20, kNone}, {kNone, 0x100}, {0x20, 0}}},
         4096,
         true},
        {"region ends at the end", {{{0x20, 0x100}, {0, 0}, {0, 0}, {0, 0}}}, 0x120, true},
        {"region one byte past the end", {{{0x20, 0x100}, {0, 0}, {0, 0}, {0, 0}}}, 0x11F, false},
        {"region past 4 GiB", {{{0x20, 0x10}, {0xFFFFFFF0, 0x20}, {0, 0}, {0, 0}}}, 4096, false},
        {"region 0 at offset 0", {{{0, 0x40}, {0, 0}, {0, 0}, {0, 0}}}, 4096, true},
        {"shorter than the header", {{{0x0, 0x10}, {0, 0}, {0, 0}, {0, 0}}}, 31, false},
        {"empty", {{{0, 0}, {0, 0}, {0, 0}, {0, 0}}}, 0, false},
    };
    for (const auto& c : cases) {
        const auto bytes = Container(c.table, c.size);
        EXPECT_EQ(CCabFile(bytes.data(), c.size).IsValid(), c.valid) << c.what;
    }
    EXPECT_FALSE(CCabFile(nullptr, 4096).IsValid());
}

TEST(CabFileTest, ReadsEntriesBigEndianAsStored) {
    // These regions reach far beyond the 64 bytes given, but the entries must still read back as
    // stored.
    const auto bytes = Container({{{0x20, 0x14EB96}, {0x14EBB6, 0x20156}, {kNone, 0}, {0, 0}}}, 64);
    const CCabFile cab(bytes.data(), 64);
    const uint32_t expected[4][2] = {{0x20, 0x14EB96}, {0x14EBB6, 0x20156}, {kNone, 0}, {0, 0}};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(cab.GetRegionOffset(i), expected[i][0]) << i;
        EXPECT_EQ(cab.GetRegionSize(i), expected[i][1]) << i;
    }
    EXPECT_TRUE(cab.IsRegionPresent(0));
    EXPECT_FALSE(cab.IsRegionPresent(2));
    EXPECT_FALSE(cab.IsRegionPresent(3));
    // An index past the four entries gives zeros.
    EXPECT_EQ(cab.GetRegionOffset(4), 0u);
    EXPECT_EQ(cab.GetRegionSize(4), 0u);
}

}  // namespace
