#pragma once

#include <cstdint>

// Which of the model's requests still belong to the link of the FunctionFS
// carrier. A pure function, called on the carrier's thread.

namespace tamby::sim {

// What the model sends or asks for carries the connection it was on; the
// carrier acts on it only while that connection lasts.
constexpr bool ForCurrentConnection(bool bound, std::uint64_t tag, std::uint64_t connection) {
    return bound && tag == connection;
}

}  // namespace tamby::sim
