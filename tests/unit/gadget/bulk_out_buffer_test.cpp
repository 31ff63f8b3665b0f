/*
 * Checks the size of a read buffer: the frame rounded up to whole packets, so 65558 bytes need 129
 * × 512 = 66048.
 */
#include "sim/gadget/bulk_out_buffer.h"

#include <gtest/gtest.h>

namespace tamby::sim {
namespace {

TEST(BulkOutBuffer, TheBulkOutBufferHoldsTheLargestFrameInWholePackets) {
    struct Case {
        std::size_t largestFrame;
        std::uint16_t packet;
        std::size_t buffer;
    };
    // No frame still gets one packet, and packet size 0 skips the rounding.
    for (const Case c : {Case{16384, 512, 16384}, Case{65558, 512, 66048}, Case{65558, 64, 65600},
                         Case{0, 512, 512}, Case{1, 0, 1}, Case{4'294'967'295u, 512, 1u << 20}}) {
        EXPECT_EQ(BulkOutBufferSize(c.largestFrame, c.packet), c.buffer)
            << c.largestFrame << " bytes in packets of " << c.packet;
    }
}

}  // namespace
}  // namespace tamby::sim
