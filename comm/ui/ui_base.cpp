/*
 * Turns a received frame into a typed call. The message id selects a message class, an object of
 * that class on the stack reads the payload, and the handler overload for the class receives it if
 * the read succeeded. Frames of another version or with an unknown id are dropped silently.
 */
#include "comm/ui/ui_base.h"

#include "comm/ui/ui_messages.h"

namespace Torvin::Comm::UI {

namespace {

// Reads the message and hands it over only when the frame held all of it.
template <typename Message>
void Deliver(CUIBase& protocol, CMsgBuffer& buffer, void (CUIBase::*handler)(const Message&)) {
    Message msg(&protocol);
    if (msg.ReadChecked(buffer)) (protocol.*handler)(msg);
}

}  // namespace

CUIBase::CUIBase(CPortBase* port) : CProtocolBase(port, kProtocolVersion) {}

void CUIBase::OnMessage(CMsgBuffer& buffer, const MsgHeader& header) {
    if (header.protocolVersion != kProtocolVersion) return;
    switch (header.messageId) {
        case CReqBegin::kId:
            // OnRequest has five overloads; the explicit template argument fixes the handler's
            // parameter type and so picks the one taking CReqBegin.
            return Deliver<CReqBegin>(*this, buffer, &CUIBase::OnRequest);
        case CAckBegin::kId:
            return Deliver<CAckBegin>(*this, buffer, &CUIBase::OnReply);
        case CReqEnd::kId:
            return Deliver<CReqEnd>(*this, buffer, &CUIBase::OnRequest);
        case CAckEnd::kId:
            return Deliver<CAckEnd>(*this, buffer, &CUIBase::OnReply);
        case CQryInfo::kId:
            return Deliver<CQryInfo>(*this, buffer, &CUIBase::OnRequest);
        case CRpyInfo::kId:
            return Deliver<CRpyInfo>(*this, buffer, &CUIBase::OnReply);
        case CReqText::kId:
            return Deliver<CReqText>(*this, buffer, &CUIBase::OnRequest);
        case CReqProgress::kId:
            return Deliver<CReqProgress>(*this, buffer, &CUIBase::OnRequest);
        default:
            return;
    }
}

}  // namespace Torvin::Comm::UI
