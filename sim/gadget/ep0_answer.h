#pragma once

#include <chrono>

#include "driver/usb_types.h"

// How the FunctionFS carrier answers one control request on ep0, refuses it
// or leaves it open, as a plain function of the request's direction and the
// model's verdict, so that it is tested without a kernel. Called on the
// carrier's thread; holds no state.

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

}  // namespace tamby::sim
