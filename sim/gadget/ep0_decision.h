#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "driver/usb_types.h"

// The decisions the FunctionFS carrier takes on its own, as plain functions
// of what it knows, so that they are tested without a kernel: how a control
// request on ep0 is answered, refused or left open; which of the model's
// requests still belong to the link; when a bulk transfer needs a
// zero-length packet; and how long the carrier waits for its I/O when it
// stops.

namespace tamby::sim {

// What the carrier does on ep0 about one control request, given the model's
// verdict. FunctionFS's conventions: an IN request is answered by writing
// ep0 and refused by reading it; an OUT request without data is acknowledged
// by reading ep0 and refused by writing it; one with data was acknowledged
// when its data stage was read, before the model saw it.
enum class Ep0Io {
    None,
    WriteAnswer,  // the model's answer, cut to wLength (FunctionFS ends a short one)
    ReadEmpty,    // a zero-length read
    WriteEmpty,   // a zero-length write
};

enum class Ep0Note { None, Refused, RefusedAfterDataStage, LeftUnanswered };

struct Ep0Decision {
    Ep0Io io = Ep0Io::None;
    Ep0Note note = Ep0Note::None;
    // A request left unanswered stays pending until the host sends its next
    // one: any read or write of ep0 before that would end it (FunctionFS
    // stalls or acknowledges a pending request that way), so ep0 is left
    // alone for kUnansweredHold.
    bool holdEp0 = false;

    friend bool operator==(const Ep0Decision&, const Ep0Decision&) = default;
};

// `dataStageRead`: an OUT request whose data stage was read (and so
// acknowledged) before the model decided.
Ep0Decision DecideControlRequest(bool deviceToHost, bool dataStageRead, driver::UsbStatus verdict);

// Longer than a host waits for a control request (USB allows a device five
// seconds for one with a data stage): by then the host has given up on the
// request it left, and a stall ep0 gets for it reaches nobody.
inline constexpr std::chrono::seconds kUnansweredHold{6};

// What the model sends or asks for carries the connection it was on; the
// carrier acts on it only while that connection lasts.
constexpr bool ForCurrentConnection(bool bound, std::uint64_t tag, std::uint64_t connection) {
    return bound && tag == connection;
}

// Whether a bulk-in transfer of `length` bytes needs a zero-length packet
// after it to end it: FunctionFS sends none by itself, and a host reading
// with a larger buffer would otherwise wait for more.
constexpr bool NeedsZeroLengthPacket(std::size_t length, std::uint16_t packetSize) {
    return packetSize != 0 && length != 0 && length % packetSize == 0;
}

// The bulk-out read buffer for a model whose longest frame is `largestFrame`,
// in whole packets of `packetSize` as USB reads are; at most
// kMaxBulkOutBuffer (a longer transfer reaches the model in pieces).
inline constexpr std::size_t kMaxBulkOutBuffer = 1u << 20;
std::size_t BulkOutBufferSize(std::size_t largestFrame, std::uint16_t packetSize);

// Bind attempts after a failed bind: the delay before attempt `failures` + 1,
// growing to a few seconds; none after kBindAttempts in a row have failed.
inline constexpr int kBindAttempts = 20;
std::optional<std::chrono::milliseconds> BindRetryDelay(int failures);

// At stop, the carrier waits for the kernel to end the I/O it has in flight
// (so that no completion lands in freed memory), at most kShutdownGrace;
// what is left then is cancelled.
inline constexpr std::chrono::seconds kShutdownGrace{3};
enum class Drain { Done, Wait, Cancel };
Drain ShutdownDrain(bool ioInFlight, std::chrono::steady_clock::duration waited);

}  // namespace tamby::sim
