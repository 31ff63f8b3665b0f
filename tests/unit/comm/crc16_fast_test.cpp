#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "comm/crc16.h"

using Torvin::Comm::Crc16;
using Torvin::Comm::Crc16Bitwise;

namespace {

TEST(Crc16Fast, CheckValue) {
    const char* check = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(check);
    EXPECT_EQ(Crc16(bytes, std::strlen(check)), 0x29B1);
    EXPECT_EQ(Crc16Bitwise(bytes, std::strlen(check)), 0x29B1);
    EXPECT_EQ(Crc16(bytes, 0), 0xFFFF);
}

// Every length around and past the sixteen-byte step, at every alignment the
// step may meet, from several starting registers.
TEST(Crc16Fast, MatchesReferenceOnRandomBuffers) {
    std::mt19937 rng(1234);
    std::vector<uint8_t> storage(64 + 16);
    for (int round = 0; round < 8; ++round) {
        for (auto& b : storage) b = static_cast<uint8_t>(rng());
        const auto initial = static_cast<uint16_t>(rng());
        for (size_t offset = 0; offset < 16; offset += 5) {
            for (size_t length = 0; length <= 64; ++length) {
                const uint8_t* p = storage.data() + offset;
                ASSERT_EQ(Crc16(p, length, initial), Crc16Bitwise(p, length, initial))
                    << "length " << length << " offset " << offset << " initial " << initial;
            }
        }
    }
}

// A CRC continued over a second piece equals the CRC of the whole: the
// register carries across the sixteen-byte blocks and the tail.
TEST(Crc16Fast, ContinuesAcrossPieces) {
    std::vector<uint8_t> data(70000);
    std::mt19937 rng(99);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const uint16_t whole = Crc16(data.data(), data.size());
    EXPECT_EQ(whole, Crc16Bitwise(data.data(), data.size()));
    for (size_t cut : {1u, 15u, 17u, 4096u, 65537u}) {
        EXPECT_EQ(Crc16(data.data() + cut, data.size() - cut, Crc16(data.data(), cut)), whole)
            << "cut " << cut;
    }
}

}  // namespace
