/*
 * Sorts received control frames by message id and passes each, as a typed object, to the handler a
 * derived class supplies. OnMessage drops a frame of another protocol version, then picks the
 * message type; Deliver builds that message, lets it read the buffer and calls the handler only if
 * the read succeeded. A new message needs a case here as well as its own handler overload.
 */
#include "comm/ctrl/ctrl_base.h"

#include "comm/ctrl/ctrl_messages.h"

namespace Torvin::Comm::Ctrl {

namespace {

// Reads the message and hands it over only when the frame held all of it.
template <typename Message>
void Deliver(CCtrlBase& protocol, CMsgBuffer& buffer, void (CCtrlBase::*handler)(const Message&)) {
    // The message lives on this stack frame, so a handler has to copy what it wants to keep.
    Message msg(&protocol);
    if (msg.ReadChecked(buffer)) (protocol.*handler)(msg);
}

}  // namespace

CCtrlBase::CCtrlBase(CPortBase* port) : CProtocolBase(port, kProtocolVersion) {}

void CCtrlBase::OnMessage(CMsgBuffer& buffer, const MsgHeader& header) {
    // Checked before the id, because the ids and layouts below hold for this version only.
    if (header.protocolVersion != kProtocolVersion) return;
    switch (header.messageId) {
        case CQryVersion::kId:
            // Naming the message type selects the right overload of OnRequest; the call through
            // the member pointer is still virtual and reaches the derived class.
            return Deliver<CQryVersion>(*this, buffer, &CCtrlBase::OnRequest);
        case CRpyVersion::kId:
            return Deliver<CRpyVersion>(*this, buffer, &CCtrlBase::OnReply);
        case CQryProtocol::kId:
            return Deliver<CQryProtocol>(*this, buffer, &CCtrlBase::OnRequest);
        case CRpyProtocol::kId:
            return Deliver<CRpyProtocol>(*this, buffer, &CCtrlBase::OnReply);
        case CReqReboot::kId:
            return Deliver<CReqReboot>(*this, buffer, &CCtrlBase::OnRequest);
        case CReqBoot::kId:
            return Deliver<CReqBoot>(*this, buffer, &CCtrlBase::OnRequest);
        case CQryVersionSpec::kId:
            return Deliver<CQryVersionSpec>(*this, buffer, &CCtrlBase::OnRequest);
        case CRpyVersionSpec::kId:
            return Deliver<CRpyVersionSpec>(*this, buffer, &CCtrlBase::OnReply);
        case CReqSetSerial::kId:
            return Deliver<CReqSetSerial>(*this, buffer, &CCtrlBase::OnRequest);
        case CAckSetSerial::kId:
            return Deliver<CAckSetSerial>(*this, buffer, &CCtrlBase::OnReply);
        default:
            // Unknown ids are dropped with the payload unread.
            return;
    }
}

}  // namespace Torvin::Comm::Ctrl
