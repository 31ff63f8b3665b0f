/*
 * Turns a received frame into a typed message and calls the matching handler. OnMessage filters on
 * version and id, narrows the buffer to the announced frame and picks the message class by id.
 * Deliver then builds that message on the stack, parses it, and calls the handler if the parse
 * stayed in bounds. Requests end in OnRequest and answers in OnReply, where the message type
 * selects the overload.
 */
#include "comm/it/it_base.h"

#include <algorithm>

#include "comm/it/it_messages.h"
#include "comm/msg_buffer.h"

namespace Torvin::Comm::IT {

namespace {

// Counted into the frame because each message's Read also consumes the CRC; without it a complete
// message would run out of bounds.
constexpr uint32_t kTrailerBits = 16;

}  // namespace

template <typename Message, typename Handler>
void CITBase::Deliver(CMsgBuffer& frame, Handler handler) {
    Message message(*this);
    if (message.ReadChecked(frame)) handler(message);
}

void CITBase::OnMessage(CMsgBuffer& buffer, const MsgHeader& header) {
    if (header.protocolVersion > 1 || header.messageId > kLastMessageId) return;

    // Messages read only the payload the header announces and the CRC after
    // it: a field or data length running past them leaves the read buffer out
    // of bounds, and the frame is dropped. The buffer is read-only, and never
    // larger than the bytes received.
    const uint64_t end = std::min<uint64_t>(
        buffer.GetSize(), buffer.GetPos() + uint64_t{header.payloadLength} * 8 + kTrailerBits);
    // With the cursor at bit 128 and a payload of 8 bytes, end is 128 + 64 + 16 = 208. The 64-bit
    // sum keeps a huge payloadLength from wrapping.
    CMsgBuffer frame(buffer.GetData(), static_cast<uint32_t>(end));
    // Both buffers start at the same byte, so the position carries over unchanged; Read expects it
    // at the first payload byte.
    frame.SetPos(buffer.GetPos());

    // Generic, so that the handler overload is resolved separately for each message type.
    const auto request = [this](const auto& message) { OnRequest(message); };
    const auto reply = [this](const auto& message) { OnReply(message); };
    switch (header.messageId) {
        case kQryInfo:
            Deliver<CQryInfo>(frame, request);
            break;
        case kRpyInfo:
            Deliver<CRpyInfo>(frame, reply);
            break;
        case kReqXfrBegin:
            Deliver<CReqXfrBegin>(frame, request);
            break;
        case kAckXfrBegin:
            Deliver<CAckXfrBegin>(frame, reply);
            break;
        case kReqXfrData:
            Deliver<CReqXfrData>(frame, request);
            break;
        case kAckXfrData:
            Deliver<CAckXfrData>(frame, reply);
            break;
        case kReqXfrEnd:
            Deliver<CReqXfrEnd>(frame, request);
            break;
        case kAckXfrEnd:
            Deliver<CAckXfrEnd>(frame, reply);
            break;
        case kReqErase:
            Deliver<CReqErase>(frame, request);
            break;
        case kAckErase:
            Deliver<CAckErase>(frame, reply);
            break;
        case kReqReset:
            Deliver<CReqReset>(frame, request);
            break;
        case kAckReset:
            Deliver<CAckReset>(frame, reply);
            break;
        case kReqChecksum:
            Deliver<CReqChecksum>(frame, request);
            break;
        case kRpyChecksum:
            Deliver<CRpyChecksum>(frame, reply);
            break;
        case kReqMemDump:
            Deliver<CReqMemDump>(frame, request);
            break;
        case kAckMemDump:
            Deliver<CAckMemDump>(frame, reply);
            break;
        case kReqMemWrite:
            Deliver<CReqMemWrite>(frame, request);
            break;
        case kAckMemWrite:
            Deliver<CAckMemWrite>(frame, reply);
            break;
    }
}

}  // namespace Torvin::Comm::IT
