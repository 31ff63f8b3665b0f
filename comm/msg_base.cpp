/*
 * Forwards a message's framing calls to its protocol and reduces a parse to success or failure. A
 * message without a protocol marks the buffer out of bounds and carries on, so this failure and a
 * short frame show up in the same flag, which ReadChecked tests once after Read.
 */
#include "comm/msg_base.h"

#include "comm/msg_buffer.h"
#include "comm/protocol_base.h"

namespace Torvin::Comm {

bool CMsgBase::ReadChecked(CMsgBuffer& buffer) {
    Read(buffer);
    return !buffer.IsOutOfBounds();
}

void CMsgBase::WriteHeader(CMsgBuffer& buffer, uint32_t messageId, bool* septet) {
    if (protocol) {
        protocol->WriteHeader(buffer, messageId, septet);
    } else {
        // Gives the caller a defined flag for the payload writes that still follow.
        if (septet) *septet = false;
        buffer.MarkOutOfBounds();
    }
}

void CMsgBase::WriteTrailer(CMsgBuffer& buffer) {
    if (protocol) {
        protocol->WriteTrailer(buffer);
    } else {
        buffer.MarkOutOfBounds();
    }
}

void CMsgBase::ReadHeader(CMsgBuffer& buffer, uint32_t messageId, MsgHeader* header) {
    if (protocol) {
        protocol->ReadHeader(buffer, messageId, header);
    } else {
        buffer.MarkOutOfBounds();
    }
}

void CMsgBase::ReadTrailer(CMsgBuffer& buffer) {
    if (protocol) {
        protocol->ReadTrailer(buffer);
    } else {
        buffer.MarkOutOfBounds();
    }
}

}  // namespace Torvin::Comm
