// The size of the bulk-out read buffer (bulk_out_buffer.h): a pure function.
#include "sim/gadget/bulk_out_buffer.h"

#include <algorithm>

namespace tamby::sim {

std::size_t BulkOutBufferSize(std::size_t largestFrame, std::uint16_t packetSize) {
    const std::size_t packet = std::max<std::size_t>(packetSize, 1);
    const std::size_t wanted = std::clamp<std::size_t>(largestFrame, 1, kMaxBulkOutBuffer);
    return (wanted + packet - 1) / packet * packet;
}

}  // namespace tamby::sim
