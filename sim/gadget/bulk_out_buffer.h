#pragma once

#include <cstddef>
#include <cstdint>

// How large the FunctionFS carrier's bulk-out read buffer is made. A pure
// function, called when the carrier sets up its endpoints.

namespace tamby::sim {

// The bulk-out read buffer for a model whose longest frame is `largestFrame`,
// in whole packets of `packetSize` as USB reads are; at most
// kMaxBulkOutBuffer (a longer transfer reaches the model in pieces).
inline constexpr std::size_t kMaxBulkOutBuffer = 1u << 20;
std::size_t BulkOutBufferSize(std::size_t largestFrame, std::uint16_t packetSize);

}  // namespace tamby::sim
