/*
 * Computes the carrier's choices from the arguments alone: the ep0 answer, the bulk-out buffer
 * size, the wait before another bind and whether shutdown may finish.
 */
#include "sim/gadget/ep0_decision.h"

#include <algorithm>

namespace tamby::sim {

Ep0Decision DecideControlRequest(bool deviceToHost, bool dataStageRead, driver::UsbStatus verdict) {
    using driver::UsbStatus;
    if (dataStageRead) {
        // Acknowledged already: a refusal can only be noted.
        return {Ep0Io::None,
                verdict == UsbStatus::Ok ? Ep0Note::None : Ep0Note::RefusedAfterDataStage};
    }
    if (verdict == UsbStatus::Timeout) return {Ep0Io::None, Ep0Note::LeftUnanswered, true};
    if (verdict == UsbStatus::Ok) {
        return {deviceToHost ? Ep0Io::WriteAnswer : Ep0Io::ReadEmpty, Ep0Note::None};
    }
    return {deviceToHost ? Ep0Io::ReadEmpty : Ep0Io::WriteEmpty, Ep0Note::Refused};
}

std::size_t BulkOutBufferSize(std::size_t largestFrame, std::uint16_t packetSize) {
    // At least 1, so a packet size of zero cannot divide by zero below.
    const std::size_t packet = std::max<std::size_t>(packetSize, 1);
    const std::size_t wanted = std::clamp<std::size_t>(largestFrame, 1, kMaxBulkOutBuffer);
    // Rounds up to whole packets: 1000 bytes with 512-byte packets give 1024.
    return (wanted + packet - 1) / packet * packet;
}

std::optional<std::chrono::milliseconds> BindRetryDelay(int failures) {
    // Failure 1 waits 250 ms, failure 5 and later 4 s, and failure 20 ends the attempts.
    if (failures < 1 || failures >= kBindAttempts) return std::nullopt;
    // 250 ms, doubling to 4 s: about a minute in all.
    return std::chrono::milliseconds(250) * (1 << std::min(failures - 1, 4));
}

Drain ShutdownDrain(bool ioInFlight, std::chrono::steady_clock::duration waited) {
    if (!ioInFlight) return Drain::Done;
    // Exactly at the grace limit the answer is already Cancel.
    return waited < kShutdownGrace ? Drain::Wait : Drain::Cancel;
}

}  // namespace tamby::sim
