/*
 * Answers Ctrl requests for the simulated instrument. Each handler first reports its request to
 * firmware_.Step, which decides whether the handler goes on and may supply a result that replaces
 * the normal one. Replies are then filled in and sent through Answer.
 */
#include "sim/ctrl_side.h"

#include "comm/ctrl/ctrl_messages.h"
#include "comm/msg_buffer.h"

namespace tamby::sim {

using namespace Torvin::Comm::Ctrl;

void CtrlSide::Answer(Torvin::Comm::CMsgBase& message) {
    // The buffer's size is given in bits. Every reply is written into the same memory_, over the
    // one before.
    Torvin::Comm::CMsgBuffer buffer(memory_.data(), kAnswerMemory * 8);
    message.Write(buffer);
    Send(buffer);
}

void CtrlSide::OnRequest(const CQryVersion&) {
    const StepAction action = firmware_.Step(Request::QryVersion);
    if (!action.answer) return;
    CRpyVersion reply(this);
    reply.byte0 = static_cast<uint8_t>(firmware_.Config().hardwareRev);
    reply.mode = firmware_.RunningMode();
    Answer(reply);
}

void CtrlSide::OnRequest(const CQryProtocol&) {
    const StepAction action = firmware_.Step(Request::QryProtocol);
    if (!action.answer) return;
    CRpyProtocol reply(this);
    reply.SetProtocol(kProtocolId, kProtocolVersion);
    // Outside update mode only the first protocol is reported.
    if (firmware_.RunningMode() == kModeUpdate) {
        reply.SetProtocol(2, 1);
        if (firmware_.DisplayOffered()) reply.SetProtocol(6, 1);
    }
    Answer(reply);
}

void CtrlSide::OnRequest(const CQryVersionSpec& msg) {
    const StepAction action = firmware_.Step(Request::QryVersionSpec);
    if (!action.answer) return;
    CRpyVersionSpec reply(this);
    // Stays empty for an unknown target; the reply then goes out with its fields as constructed.
    std::optional<FirmwareVersion> version;
    if (msg.target == CQryVersionSpec::kTargetOS) {
        version = firmware_.Store().InstalledOs();
    } else if (msg.target == CQryVersionSpec::kTargetBoot) {
        version = firmware_.Config().boot;
    }
    if (action.result) {
        reply.status = *action.result;
    } else if (version) {
        reply.status = 0;
        reply.version = version->version;
        reply.build = version->build;
    }
    Answer(reply);
}

void CtrlSide::OnRequest(const CReqReboot& msg) {
    if (!firmware_.Step(Request::Reboot).answer) return;
    firmware_.Reboot(msg.mode);
}

// Step is still told of the request, but nothing is answered.
void CtrlSide::OnRequest(const CReqBoot&) { firmware_.Step(Request::Boot); }

void CtrlSide::OnRequest(const CReqSetSerial& msg) {
    const StepAction action = firmware_.Step(Request::SetSerial);
    if (!action.answer) return;
    CAckSetSerial reply(this);
    if (action.result) {
        // A forced result also means the serial is not stored.
        reply.result = *action.result;
    } else {
        firmware_.SetSerial(msg.serial);
    }
    Answer(reply);
}

}  // namespace tamby::sim
