#pragma once

#include <cstddef>
#include <cstdint>

// When a bulk-in transfer of the FunctionFS carrier needs a zero-length
// packet after it. A pure function, called on the carrier's thread.

namespace tamby::sim {

// Whether a bulk-in transfer of `length` bytes needs a zero-length packet
// after it to end it: FunctionFS sends none by itself, and a host reading
// with a larger buffer would otherwise wait for more.
constexpr bool NeedsZeroLengthPacket(std::size_t length, std::uint16_t packetSize) {
    return packetSize != 0 && length != 0 && length % packetSize == 0;
}

}  // namespace tamby::sim
