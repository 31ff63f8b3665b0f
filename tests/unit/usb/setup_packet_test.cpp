/*
 * Compares the packets of three request builders with hand-written wire bytes, one table row per
 * request. A row's packet is built with the table and turned into eight bytes only in the loop,
 * where a mismatch prints the row's name.
 */
#include "usb/setup_packet.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace Torvin::USB {
namespace {

using Bytes = std::array<std::uint8_t, 8>;

TEST(SetupPacketTest, BuildersLayOutTheRequestsTheQueryUses) {
    struct Case {
        const char* what;
        SetupPacket packet;
        Bytes bytes;
    };
    // Two-byte fields go out low byte first: length 0x1234 ends the last row as 0x34, 0x12. The
    // device descriptor row passes language 0x0409 yet expects zeros there, while the string row
    // carries it as 0x09, 0x04.
    const Case cases[] = {
        {"device descriptor",
         DescriptorRequest(1, 1, 0, 18, 0x0409),
         {0x80, 6, 0x00, 0x01, 0x00, 0x00, 18, 0}},
        {"string 3, header",
         DescriptorRequest(1, 3, 3, 2, 0x0409),
         {0x80, 6, 0x03, 0x03, 0x09, 0x04, 2, 0}},
        {"set descriptor",
         DescriptorRequest(0, 3, 1, 4, 0x0409),
         {0x00, 7, 0x01, 0x03, 0x09, 0x04, 4, 0}},
        {"vendor 8 to device", VendorDeviceRequest(1, 8, 4, 0), {0xC0, 8, 0, 0, 0, 0, 4, 0}},
        {"vendor 9 to interface 0x0102",
         VendorInterfaceRequest(1, 9, 0x0102, 2, 0x0304),
         {0xC1, 9, 0x04, 0x03, 0x02, 0x01, 2, 0}},
        {"vendor 6, long answer",
         VendorInterfaceRequest(1, 6, 1, 255, 0),
         {0xC1, 6, 0, 0, 1, 0, 255, 0}},
        {"host to device vendor",
         VendorDeviceRequest(0, 1, 0x1234, 0),
         {0x40, 1, 0, 0, 0, 0, 0x34, 0x12}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.packet.ToBytes(), c.bytes) << c.what;
    }
}

}  // namespace
}  // namespace Torvin::USB
