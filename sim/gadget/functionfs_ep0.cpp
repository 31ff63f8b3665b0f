// The FunctionFS carrier's ep0: the events FunctionFS reads out (the host
// configuring and deconfiguring the device, control requests), each control
// request handed to the model and answered, refused or left open as
// ep0_answer.h decides, a slow model's answer held back until it is due.
// Runs on the carrier's thread.
#include <endian.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/gadget/functionfs_carrier_loop.h"

namespace tamby::sim {
namespace {

constexpr int kMaxEventsPerRead = 4;

std::string Describe(const driver::SetupPacket& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%02x %02x %04x %04x %u", s.bmRequestType, s.bRequest,
                  s.wValue, s.wIndex, s.wLength);
    return text;
}

}  // namespace

void FunctionFsCarrier::Loop::OnEp0() {
    usb_functionfs_event events[kMaxEventsPerRead];
    const ssize_t n = ::read(ep0_, events, sizeof events);
    if (n < 0) {
        // EIDRM: a request was left open and the host has sent another since.
        if (errno != EINTR && errno != EAGAIN && errno != EIDRM) {
            Trace(std::string("ep0 read failed: ") + std::strerror(errno));
        }
        return;
    }
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof events[0]); ++i) {
        switch (events[i].type) {
            case FUNCTIONFS_ENABLE:
                OnEnable();
                break;
            case FUNCTIONFS_DISABLE:
                OnDisable();
                break;
            case FUNCTIONFS_SETUP:
                OnSetup(events[i].u.setup);
                break;
            default:  // bind, unbind, suspend, resume: nothing to do
                break;
        }
    }
}

// A request the composite layer did not answer itself (vendor and class
// requests, with device recipients too).
void FunctionFsCarrier::Loop::OnSetup(const usb_ctrlrequest& request) {
    driver::SetupPacket setup;
    setup.bmRequestType = request.bRequestType;
    setup.bRequest = request.bRequest;
    setup.wValue = le16toh(request.wValue);
    setup.wIndex = le16toh(request.wIndex);
    setup.wLength = le16toh(request.wLength);
    const bool in = setup.DeviceToHost();
    std::vector<std::uint8_t> data;
    if (!in && setup.wLength > 0) {
        // FunctionFS ends the status stage with the data stage: an OUT
        // request with data can no longer be refused once it is read.
        data.resize(setup.wLength);
        const ssize_t n = ::read(ep0_, data.data(), data.size());
        if (n < 0) {
            if (errno != EIDRM) {
                Trace("control request " + Describe(setup) +
                      ": data stage failed: " + std::strerror(errno));
            }
            return;
        }
        data.resize(static_cast<std::size_t>(n));
    }
    std::vector<std::uint8_t> answer;
    const driver::UsbStatus verdict = driver::AnswerControlRequest(*model_, setup, data, answer);
    const Ep0Decision decision = DecideControlRequest(in, !data.empty(), verdict);
    switch (decision.note) {
        case Ep0Note::None:
            break;
        case Ep0Note::Refused:
            Trace("control request " + Describe(setup) + " refused");
            break;
        case Ep0Note::RefusedAfterDataStage:
            Trace("control request " + Describe(setup) + " refused after its data stage");
            break;
        case Ep0Note::LeftUnanswered:
            Trace("control request " + Describe(setup) + " left unanswered");
            break;
    }
    // A slow model's answer: ep0 is left alone until it is due.
    const auto delay = decision.io == Ep0Io::None || decision.holdEp0 ? std::chrono::milliseconds(0)
                                                                      : model_->ControlDelay(setup);
    if (delay > std::chrono::milliseconds(0)) {
        ep0HeldUntil_ = Clock::now() + delay;
        lateAnswer_ = LateAnswer{decision.io, std::move(answer), Describe(setup)};
        return;
    }
    AnswerOnEp0(decision.io, answer, Describe(setup));
    if (decision.holdEp0) {
        ep0HeldUntil_ = Clock::now() + kUnansweredHold;
        heldRequestOut_ = !in;
    }
}

void FunctionFsCarrier::Loop::AnswerOnEp0(Ep0Io io, const std::vector<std::uint8_t>& answer,
                                          const std::string& request) {
    char none = 0;
    switch (io) {
        case Ep0Io::None:
            break;
        case Ep0Io::WriteAnswer:
            if (::write(ep0_, answer.data(), answer.size()) < 0 && errno != EIDRM) {
                Trace("control request " + request + ": answer not sent: " + std::strerror(errno));
            }
            break;
        case Ep0Io::ReadEmpty: {
            [[maybe_unused]] const ssize_t done = ::read(ep0_, &none, 0);
            break;
        }
        case Ep0Io::WriteEmpty: {
            [[maybe_unused]] const ssize_t done = ::write(ep0_, &none, 0);
            break;
        }
    }
}

void FunctionFsCarrier::Loop::OnEnable() {
    enabled_ = true;
    const std::string speed = gadget_->CurrentSpeed();
    fullSpeed_ = speed == "full-speed";
    Trace("configured by the host" + (speed.empty() ? std::string() : " at " + speed));
    for (Pipe& pipe : pipes_) StartIo(pipe);
}

// The host reset or deconfigured the device, or it was unbound: the
// endpoints' I/O ends, and what waited to be sent is gone with it.
void FunctionFsCarrier::Loop::OnDisable() {
    if (enabled_ && bound_) Trace("deconfigured by the host");
    enabled_ = false;
    for (Pipe& pipe : pipes_) pipe.queue.clear();
}

}  // namespace tamby::sim
