#pragma once

#include <chrono>

// How long the FunctionFS carrier waits, when it stops, for the I/O it has
// in flight. A pure function, called on the carrier's thread as it ends.

namespace tamby::sim {

// At stop, the carrier waits for the kernel to end the I/O it has in flight
// (so that no completion lands in freed memory), at most kShutdownGrace;
// what is left then is cancelled.
inline constexpr std::chrono::seconds kShutdownGrace{3};
enum class Drain { Done, Wait, Cancel };
Drain ShutdownDrain(bool ioInFlight, std::chrono::steady_clock::duration waited);

}  // namespace tamby::sim
