// The wait for the I/O in flight at stop (shutdown_drain.h): a pure function.
#include "sim/gadget/shutdown_drain.h"

namespace tamby::sim {

Drain ShutdownDrain(bool ioInFlight, std::chrono::steady_clock::duration waited) {
    if (!ioInFlight) return Drain::Done;
    return waited < kShutdownGrace ? Drain::Wait : Drain::Cancel;
}

}  // namespace tamby::sim
