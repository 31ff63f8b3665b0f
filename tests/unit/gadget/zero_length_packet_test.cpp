/*
 * Checks a table of lengths: the extra packet is due when a nonzero length divides evenly by the
 * packet size, so 576 needs one at 64 but not at 512, and packet size 0 gives false.
 */
#include "sim/gadget/zero_length_packet.h"

#include <gtest/gtest.h>

namespace tamby::sim {
namespace {

TEST(ZeroLengthPacket, ZeroLengthPacketAfterEveryWholePacketTransfer) {
    struct Case {
        std::size_t length;
        std::uint16_t packet;
        bool needed;
    };
    for (const Case c : {Case{0, 512, false}, Case{1, 512, false}, Case{511, 512, false},
                         Case{512, 512, true}, Case{513, 512, false}, Case{16384, 512, true},
                         Case{576, 512, false}, Case{576, 64, true}, Case{64, 0, false}}) {
        EXPECT_EQ(NeedsZeroLengthPacket(c.length, c.packet), c.needed)
            << c.length << " bytes in packets of " << c.packet;
    }
}

}  // namespace
}  // namespace tamby::sim
